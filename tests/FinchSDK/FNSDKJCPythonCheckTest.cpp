// The Finch JSON codec checked against an independent reader, Python's json
// module, over 1,000 generated documents (FNSDKJCDocumentGenerator.h) and the
// documents of the grammar (FNSDKJCValidDocuments.h). For each document:
//   - the Finch decoder reads the text (one decoder for the whole corpus, as
//     callers use it: its value cache carries over from document to document);
//   - the serializer writes what the decoder made (compact, pretty, with
//     non-ASCII and slashes escaped: the options vary by document);
//   - Python reads the original text and the serializer's output;
// and all of them must agree: Python's reading of the text is what the
// decoder made, and Python's (and the Finch decoder's) reading of the
// serializer's output is that again, as the serializer's number format
// writes it (below). One Python process reads the whole corpus.
//
// Both sides print a value in one canonical text:
//   n  b:0 b:1  i:<decimal>  r:<IEEE bits, hex>  s:<UTF-8, hex>
//   [a,b,...]  {<key, UTF-8 hex>=v,...} with keys in byte order
// so integers and doubles, -0.0 and 0.0, and texts byte for byte are told
// apart. Python mirrors the one rule of the Finch grammar that differs from
// its own: the text "-0" is the double -0.0.
//
// The serializer writes doubles as "%.17g", which spells an integral double
// without a point or an exponent (1.0 as "1"): such a number reads back, with
// any reader, as the integer of the same value; -0.0 is written "-0" and
// reads back as -0.0 (with the Finch rule above). The expectation for the
// serializer's output follows that format; every other value keeps its kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONDecoder.h"
#include "tests/FinchSDK/FNSDKJCDocumentGenerator.h"
#include "tests/FinchSDK/FNSDKJCValidDocuments.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"
#include "tests/support/WrittenDouble.h"

using namespace finch;

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

enum class Reading {
    Exact,      // as decoded
    AsWritten,  // as the serializer's output reads back
};

std::string canonical(const FNSDKJCValue& v, Reading reading) {
    switch (v.kind()) {
        case FNSDKJCValue::Kind::Null:
            return "n";
        case FNSDKJCValue::Kind::Boolean:
            return *v.boolean() ? "b:1" : "b:0";
        case FNSDKJCValue::Kind::Integer:
            return "i:" + std::to_string(*v.integer());
        case FNSDKJCValue::Kind::UnsignedInteger:
            return "i:" + std::to_string(*v.unsignedInteger());
        case FNSDKJCValue::Kind::Real: {
            const double d = *v.real();
            std::string text;
            if (reading == Reading::AsWritten && testsupport::writtenAsInteger(d, &text)) return "i:" + text;
            uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof bits);
            char buffer[24];
            std::snprintf(buffer, sizeof buffer, "r:%016llx", static_cast<unsigned long long>(bits));
            return buffer;
        }
        case FNSDKJCValue::Kind::String:
            return "s:" + hex(*v.asString());
        case FNSDKJCValue::Kind::Array: {
            const FNSDKJCArray& array = **v.asArray();
            std::string out = "[";
            for (size_t i = 0; i < array.count(); ++i) {
                if (i) out += ',';
                out += canonical(array.objectAtIndex(i), reading);
            }
            return out + "]";
        }
        case FNSDKJCValue::Kind::Dictionary: {
            const FNSDKJCDictionary& dictionary = **v.asDictionary();
            std::vector<FNSDKJCValue> keys(dictionary.count()), objects(dictionary.count());
            dictionary.getObjects(objects.data(), keys.data());
            std::vector<std::pair<std::string, std::string>> pairs;
            for (size_t i = 0; i < keys.size(); ++i) {
                const std::string* key = keys[i].asString();
                pairs.emplace_back(key ? hex(*key) : "?" + canonical(keys[i], reading),
                                   canonical(objects[i], reading));
            }
            std::sort(pairs.begin(), pairs.end());
            std::string out = "{";
            for (size_t i = 0; i < pairs.size(); ++i) {
                if (i) out += ',';
                out += pairs[i].first + "=" + pairs[i].second;
            }
            return out + "}";
        }
        case FNSDKJCValue::Kind::Platform:
            return "?platform";
    }
    return "?";
}

// Reads records "<length>\n<bytes>" from standard input and prints, for each,
// the canonical text of what json.loads made of it (or "error: ...").
constexpr const char* kPythonReader = R"PY(
import json, struct, sys
sys.setrecursionlimit(20000)

def canon(v):
    if v is None: return 'n'
    if isinstance(v, bool): return 'b:%d' % v
    if isinstance(v, int): return 'i:%d' % v
    if isinstance(v, float): return 'r:' + struct.pack('>d', v).hex()
    if isinstance(v, str): return 's:' + v.encode('utf-8', 'surrogatepass').hex()
    if isinstance(v, list): return '[' + ','.join([canon(x) for x in v]) + ']'
    if isinstance(v, dict):
        pairs = sorted((k.encode('utf-8', 'surrogatepass').hex(), canon(x)) for k, x in v.items())
        return '{' + ','.join([k + '=' + x for k, x in pairs]) + '}'
    raise TypeError('unexpected %r' % (v,))

def integer(text):
    return -0.0 if text == '-0' else int(text)

def read(data):
    try:
        v = json.loads(data.decode('utf-8'), parse_int=integer)
    except Exception as e:
        return 'error: %s: %s' % (type(e).__name__, str(e).replace('\n', ' '))
    if not isinstance(v, (list, dict)): return 'error: not an array or object'
    return canon(v)

source = sys.stdin.buffer
lines = []
while True:
    header = source.readline()
    if not header: break
    lines.append(read(source.read(int(header))))
sys.stdout.write('\n'.join(lines) + '\n')
)PY";

struct Document {
    std::string name;
    std::string text;
};

std::string errorText(const platform::Error& error) {
    return error.domain + " " + std::to_string(error.code) + ": " + platform::Value(error.userInfo).description();
}

std::string shorten(const std::string& s, size_t most = 300) {
    return s.size() <= most ? s : s.substr(0, most) + "... (" + std::to_string(s.size()) + " bytes)";
}

// Two canonical texts where they first differ.
std::string difference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = at > 80 ? at - 80 : 0;
    return "at " + std::to_string(at) + ":\n  " + a.substr(from, 200) + "\n  " + b.substr(from, 200);
}

constexpr FNSDKJCSerializeOptionFlags kSerializeOptions[] = {
    FNSDKJCSerializeOptionNone,
    FNSDKJCSerializeOptionPretty,
    FNSDKJCSerializeOptionEscapeNonASCII | FNSDKJCSerializeOptionEscapeSlash,
    FNSDKJCSerializeOptionPretty | FNSDKJCSerializeOptionEscapeNonASCII,
};

// Runs the whole check over `documents`; every disagreement is a failure.
void checkWithPython(const std::vector<Document>& documents) {
    ASSERT_TRUE(std::filesystem::exists(testsupport::kPython)) << "python3 is needed (tools/setup.sh installs it)";

    struct Finch {
        std::string exact, asWritten, serialized, reread;
    };
    std::vector<Finch> finch(documents.size());
    auto decoder = FNSDKJSONDecoder::decoder();
    auto rereader = FNSDKJSONDecoder::decoder();
    ASSERT_TRUE(decoder && rereader);
    std::string input;
    int failures = 0;
    for (size_t i = 0; i < documents.size() && failures < 10; ++i) {
        const Document& doc = documents[i];
        platform::Error error;
        const auto value = decoder->objectWithUTF8String(doc.text.data(), doc.text.size(), &error);
        if (!value) {
            ADD_FAILURE() << doc.name << ": the decoder refused a valid document: "
                          << errorText(error) << "\n" << shorten(doc.text);
            ++failures;
            continue;
        }
        finch[i].exact = canonical(*value, Reading::Exact);
        finch[i].asWritten = canonical(*value, Reading::AsWritten);
        const auto mutableValue = decoder->mutableObjectWithUTF8String(doc.text.data(), doc.text.size(), &error);
        EXPECT_TRUE(mutableValue && canonical(*mutableValue, Reading::Exact) == finch[i].exact)
            << doc.name << ": the mutable form reads differently";

        const FNSDKJCSerializeOptionFlags options = kSerializeOptions[i % std::size(kSerializeOptions)];
        const auto serialized = finchsdk_FNSDKJSONStringWithOptions(*value, options, &error);
        if (!serialized) {
            ADD_FAILURE() << doc.name << ": the serializer refused what the decoder made (options " << options
                          << "): " << errorText(error);
            ++failures;
            continue;
        }
        finch[i].serialized = *serialized;
        const auto reread = rereader->objectWithUTF8String(serialized->data(), serialized->size(), &error);
        finch[i].reread = reread ? canonical(*reread, Reading::Exact)
                                 : "error: " + errorText(error);

        for (const std::string* text : {&doc.text, &*serialized}) {
            input += std::to_string(text->size()) + "\n";
            input += *text;
        }
    }
    ASSERT_EQ(failures, 0);

    const auto result =
        testsupport::runProcess({testsupport::kPython, "-c", kPythonReader}, input, std::chrono::seconds(120));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2 * documents.size());

    for (size_t i = 0; i < documents.size() && failures < 10; ++i) {
        const Document& doc = documents[i];
        const std::string& pythonText = lines[2 * i];
        const std::string& pythonSerialized = lines[2 * i + 1];
        const std::string context = doc.name + " (serialized with options " +
                                    std::to_string(kSerializeOptions[i % std::size(kSerializeOptions)]) +
                                    ")\ntext: " + shorten(doc.text) + "\nserialized: " + shorten(finch[i].serialized);
        bool same = true;
        if (pythonText != finch[i].exact) {
            ADD_FAILURE() << "Python reads the text otherwise than the Finch decoder: " << context
                          << "\nPython, then Finch " << difference(pythonText, finch[i].exact);
            same = false;
        }
        if (pythonSerialized != finch[i].asWritten) {
            ADD_FAILURE() << "Python reads the serializer's output otherwise than expected: " << context
                          << "\nPython, then expected " << difference(pythonSerialized, finch[i].asWritten);
            same = false;
        }
        if (finch[i].reread != finch[i].asWritten) {
            ADD_FAILURE() << "The Finch decoder reads the serializer's output otherwise than expected: " << context
                          << "\nFinch, then expected " << difference(finch[i].reread, finch[i].asWritten);
            same = false;
        }
        if (!same) ++failures;
    }
}

TEST(FNSDKJCPythonCheck, GeneratedDocumentsReadAlikeByFinchAndPython) {
    fnsdkjctest::JCDocumentGenerator generator(20240611);
    std::vector<Document> documents;
    for (int i = 0; i < 1000; ++i) documents.push_back({"generated document " + std::to_string(i), generator.document()});

    // The corpus holds what it is meant to exercise.
    struct Feature {
        const char* what;
        const char* text;
    };
    const Feature features[] = {
        {"a surrogate pair escape", "\\uD8"},        {"a control escape", "\\u001"},
        {"a short escape", "\\n"},                   {"a four-byte character", "\xF0"},
        {"a three-byte character", "\xE2"},          {"a two-byte character", "\xC3"},
        {"the signed minimum", "-9223372036854775808"}, {"the unsigned maximum", "18446744073709551615"},
        {"-0.0", "-0.0"},                            {"an exponent", "E+"},
        {"CR LF", "\r\n"},                           {"a tab", "\t"},
    };
    std::string all;
    for (const auto& doc : documents) all += doc.text;
    for (const auto& feature : features)
        EXPECT_NE(all.find(feature.text), std::string::npos) << "the corpus holds no " << feature.what;
    size_t longest = 0;
    for (const auto& doc : documents) longest = std::max(longest, doc.text.size());
    EXPECT_GT(longest, 4096u) << "the corpus holds no long document";

    checkWithPython(documents);
}

TEST(FNSDKJCPythonCheck, HardDoublesReadAlikeByFinchAndPython) {
    fnsdkjctest::JCDocumentGenerator generator(7);
    std::vector<Document> documents;
    for (int i = 0; i < 20; ++i) documents.push_back({"doubles " + std::to_string(i), generator.doubles(1000)});
    checkWithPython(documents);
}

TEST(FNSDKJCPythonCheck, GrammarDocumentsReadAlikeByFinchAndPython) {
    std::vector<Document> documents;
    for (const auto& doc : fnsdkjctest::JCValidDocuments()) documents.push_back({doc.name, doc.text});
    checkWithPython(documents);
}

}  // namespace
