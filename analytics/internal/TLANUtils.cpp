/*
 * General helpers that read values out of dictionaries, take query strings apart and build them,
 * check and cut text, print trace lines and wrap a few application services. Most work on their
 * arguments alone; the trace printer is the exception, with its switch and prefix kept in one
 * shared instance behind a mutex. A trace line passes the switch first, then is formatted, given
 * its head and prefix, and written in one piece. The JSON calls make a fresh writer or parser each
 * time and log its error trace on failure.
 */
#include "analytics/internal/TLANUtils.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "analytics/TLANJsonParser.h"
#include "analytics/TLANJsonWriter.h"
#include "analytics/internal/TLANProtocolData.h"
#include "analytics/internal/TLANStringEncoding.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "platform/ui/View.h"

namespace analytics {

namespace {

// What a scanner that skips blanks and line ends leaves of the text.
std::string_view trimmed(std::string_view text) {
    const auto& skip = platform::CharacterSet::whitespaceAndNewlines();
    // The result is a view into the caller's bytes and must not outlive them.
    size_t begin = 0;
    while (begin < text.size()) {
        // Decoding moves a copy of the position, so begin stays on the first character to keep
        // when the loop breaks.
        size_t i = begin;
        char32_t c = platform::decodeUTF8(text, i);
        if (!skip.contains(c)) break;
        begin = i;
    }
    // Starting at begin makes a text of nothing but blanks come out empty.
    size_t end = begin;
    // Runs forward and remembers where the last kept character ended, because UTF-8 is decoded
    // from its lead byte. Blanks inside stay: " 1 2 " gives begin 1 and end 4, so "1 2".
    for (size_t i = begin; i < text.size();) {
        char32_t c = platform::decodeUTF8(text, i);
        if (!skip.contains(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

// Reads digits from text[i]; how many.
size_t skipDigits(std::string_view text, size_t& i) {
    // i is the caller's position and is left on the first character that is no digit. The cast
    // below matters: std::isdigit is undefined for a negative char, which bytes of non-ASCII text
    // can be.
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - start;
}


void writeOut(const std::string& text) {
    // Written by length, so a NUL inside the text does not end it. The flush makes the line appear
    // at once, even when standard output is buffered.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The byte length of the text in a string encoding as the platform counts it
// (without a byte-order mark); nullopt when it cannot be written there.
std::optional<size_t> byteLength(std::string_view text, uint64_t encoding) {
    // The forms with no fixed byte order are replaced by little-endian ones, as a mark would add
    // to the count of the whole text and of each prefix alike. Either order gives the same length:
    // "a" counts 2 and 4 bytes.
    if (encoding == platform::StringEncoding::Unicode) encoding = platform::StringEncoding::UTF16LittleEndian;
    if (encoding == platform::StringEncoding::UTF32) encoding = platform::StringEncoding::UTF32LittleEndian;
    // Counted after ill-formed bytes are replaced, so the count can be larger than the text's own
    // size.
    if (encoding == platform::StringEncoding::UTF8) return platform::validUTF8(text).size();
    auto bytes = platform::encodeText(text, encoding);
    if (!bytes) return std::nullopt;
    return bytes->size();
}

// How much of a long error trace is printed: its first and last few errors,
// each description cut at a fixed length.
constexpr size_t kTraceEnds = 4;
constexpr size_t kTraceEntryBytes = 256;

// An error of a trace on its own: without the chain beneath it (the trace
// lists that chain), cut at kTraceEntryBytes on a character's boundary.
std::string describeTraceEntry(const platform::Error& error) {
    // A copy, so that dropping the chain does not change the caller's error.
    platform::Error alone = error;
    alone.underlyingError.reset();
    std::string text = alone.description();
    if (text.size() <= kTraceEntryBytes) return text;
    // The text is longer than the cut here, so text[cut] exists. Bytes of the form 10xxxxxx
    // continue a character, and the loop steps back to its lead byte: a three-byte character
    // starting at 255 moves the cut from 256 to 255 and is dropped whole. The ellipsis comes on
    // top of the limit.
    size_t cut = kTraceEntryBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "\u2026";
}

// The "%@" text of an error trace: the list of the errors' descriptions,
// innermost first. A parse that fails deep in a nested text leaves an error
// for every level it was in; the list then keeps its first and last
// kTraceEnds errors and says how many stand between them, so the line stays
// under a fixed size whatever the input.
std::string describeTrace(const std::optional<std::vector<platform::Error>>& trace) {
    if (!trace) return "(null)";
    platform::Value list = platform::Value::array();
    const size_t count = trace->size();
    for (size_t i = 0; i < count; ++i) {
        // With 10 errors, entries 0 to 3 are listed, then the note says 2 more; i is set to 5 and
        // the loop's own step takes it to 6, so 6 to 9 follow. Up to 8 errors are listed in full.
        if (count > 2 * kTraceEnds && i == kTraceEnds) {
            list.push("\u2026 " + std::to_string(count - 2 * kTraceEnds) + " more errors \u2026");
            i = count - kTraceEnds - 1;
            continue;
        }
        list.push(describeTraceEntry((*trace)[i]));
    }
    return list.description();
}

}  // namespace

// C++ runs the initialiser of a local static once, even when several threads arrive together. The
// constructor is private, so std::make_shared could not reach it and plain new is used.
std::shared_ptr<TLANUtils> TLANUtils::sharedInstance() {
    // Never destroyed: other threads may print while the process exits.
    static const auto& instance = *new std::shared_ptr<TLANUtils>(new TLANUtils);
    return instance;
}

std::string TLANUtils::utilsVersion() {
    return "1.2.4";
}

std::string TLANUtils::md5Value(std::string_view text) {
    // Without a NUL, find gives npos and substr keeps the whole text. "ab\0cd" hashes like "ab".
    text = text.substr(0, text.find('\0'));
    return platform::Digest::hexString(platform::Digest::md5(text), /*upperCase=*/true);
}

std::string TLANUtils::getStringFromDictionary(const platform::Value& dictionary, std::string_view key) {
    if (!dictionary.isDictionary() || key.empty()) return {};
    const platform::Value* value = dictionary.find(key);
    if (!value || value->isNull()) return {};
    if (const std::string* text = value->asString()) return *text;
    return value->description();
}

int64_t TLANUtils::getIntergerFromDictionary(const platform::Value& dictionary, std::string_view key) {
    if (!dictionary.isDictionary() || key.empty()) return INT64_MAX;
    const platform::Value* value = dictionary.find(key);
    if (!value) return INT64_MAX;
    if (value->isNumber()) return value->integerValue();
    // The form is checked before converting, so "12abc" gives the "no value" mark and not a
    // partial number, while " 42 " is accepted. Callers must compare with INT64_MAX before using
    // the result.
    if (const std::string* text = value->asString(); text && isPureInt(*text)) return value->integerValue();
    return INT64_MAX;
}

platform::Value TLANUtils::getDictionaryFromDictionary(const platform::Value& dictionary, std::string_view key) {
    if (const platform::Value* value = dictionary.find(key); value && value->isDictionary()) return *value;
    return platform::Value::dictionary();
}

std::string TLANUtils::getStringFromDictionary(const TLANJsonValue& dictionary, std::string_view key) {
    if (!dictionary.isDictionary() || key.empty()) return {};
    const TLANJsonValue* value = dictionary.objectForKey(key);
    if (!value || value->isNull()) return {};
    if (const std::string* text = value->asString()) return *text;
    if (const TLANJsonNumber* number = value->asNumber()) return number->decimalText();
    if (const bool* boolean = value->asBoolean()) return *boolean ? "1" : "0";
    // Null, texts, numbers and booleans have been answered above, so what arrives here is a
    // container. One that has no platform form reads as the empty text.
    auto platformForm = value->platformValue();
    return platformForm ? platformForm->description() : std::string();
}

int64_t TLANUtils::getIntergerFromDictionary(const TLANJsonValue& dictionary, std::string_view key) {
    if (!dictionary.isDictionary() || key.empty()) return INT64_MAX;
    const TLANJsonValue* value = dictionary.objectForKey(key);
    if (!value) return INT64_MAX;
    if (const bool* boolean = value->asBoolean()) return *boolean ? 1 : 0;
    if (const TLANJsonNumber* number = value->asNumber()) {
        // The exact integer is tried first because a double holds only 53 bits of precision:
        // 9007199254740993 would come back as 9007199254740992. A number such as 12.7 has no exact
        // integer and goes on to the double, giving 12.
        if (auto exact = number->integerValue()) return *exact;
        // Not an integer or out of range: the integer part, saturated.
        return platform::Value(number->doubleValue()).integerValue();
    }
    if (const std::string* text = value->asString(); text && isPureInt(*text))
        return platform::Value(*text).integerValue();
    return INT64_MAX;
}

TLANJsonValue TLANUtils::getDictionaryFromDictionary(const TLANJsonValue& dictionary, std::string_view key) {
    if (const TLANJsonValue* value = dictionary.objectForKey(key); value && value->isDictionary()) return *value;
    return TLANJsonValue::dictionary();
}

platform::Value TLANUtils::dictionaryWithQueryString(std::string_view query) {
    platform::Value result = platform::Value::dictionary();
    for (const std::string& piece : platform::split(query, "&")) {
        std::vector<std::string> parts = platform::split(piece, "=");
        // "a" splits into one part and "a=1=2" into three, so both are passed over.
        if (parts.size() != 2) continue;
        // Decoding comes after both splits, so an escaped separator stays part of the text:
        // "a%3Db=1" gives the key "a=b".
        auto key = urlDecode(parts[0]);
        auto value = urlDecode(parts[1]);
        if (!key || !value) continue;  // a malformed escape: the piece is skipped
        result.set(*key, *value);
    }
    return result;
}

std::string TLANUtils::queryStringWithDictionary(const platform::Value& dictionary) {
    const platform::Value::Dictionary* entries = dictionary.asDictionary();
    if (!entries) return {};
    std::vector<std::string> pairs;
    pairs.reserve(entries->size());
    for (const auto& [key, value] : *entries) {
        const std::string* text = value.asString();
        // Only the value is escaped. A key that holds "&", "=" or "%" would not read back as the
        // same pair through dictionaryWithQueryString.
        pairs.push_back(key + "=" + urlEncode(text ? *text : value.description()));
    }
    return platform::join(pairs, "&");
}

std::optional<std::string> TLANUtils::subString(const std::optional<std::string>& text, uint64_t encode,
                                                 uint64_t bytesLength) {
    if (!text || text->empty()) return std::nullopt;
    if (bytesLength == 0) return text;
    auto length = byteLength(*text, encode);
    // A text the encoding cannot express has no length to compare, so it is returned uncut, like
    // one that fits.
    if (!length || *length <= bytesLength) return text;

    // Character boundaries, then the longest leading run of characters that
    // fits (byte lengths grow with each character, so a binary search finds it).
    std::vector<size_t> ends;
    // ends[k - 1] is the UTF-8 offset just past the k-th character, which lets the search count
    // characters and still cut by bytes.
    for (size_t i = 0; i < text->size();) {
        platform::decodeUTF8(*text, i);
        ends.push_back(i);
    }
    size_t low = 0, high = ends.size();  // the answer is a count of characters in [low, high)
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        // Each candidate is measured in the target encoding, as its length there can differ from
        // the UTF-8 offset. A prefix that cannot be measured is treated as too long.
        auto prefixLength = byteLength(std::string_view(*text).substr(0, ends[middle - 1]), encode);
        if (prefixLength && *prefixLength <= bytesLength)
            low = middle;
        else
            high = middle;
    }
    // The test for 0 keeps ends from being indexed below its start. When not even the first
    // character fits, the result is an empty text, not an absent one.
    return text->substr(0, low == 0 ? 0 : ends[low - 1]);
}

bool TLANUtils::isPureInt(std::string_view text) {
    text = trimmed(text);
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // At least one digit is required, so "+" alone fails, and the end must be reached, so "1 2"
    // fails. Only the form is judged: a run of digits too large for 64 bits still passes.
    return skipDigits(text, i) > 0 && i == text.size();
}

bool TLANUtils::isPureFloat(std::string_view text) {
    text = trimmed(text);
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Digits on both sides of the point are added up, so "5." and ".5" pass while "." alone does
    // not.
    size_t digits = skipDigits(text, i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        digits += skipDigits(text, i);
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // The exponent is scanned with a position of its own, and i moves only when digits follow.
        // In "1.5e3" i goes from 3 to 5, the end; in "1e" it stays on the "e" and the last test
        // fails.
        size_t exponent = i + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        if (skipDigits(text, exponent) > 0) i = exponent;
    }
    return i == text.size();
}

std::string TLANUtils::urlEncode(std::string_view text) {
    // Ill-formed bytes are replaced first, so the escaping works on well-formed UTF-8. "a b"
    // becomes "a%20b".
    return platform::percentEscape(platform::validUTF8(text), {}, "!*'\"();:@&=+$,/?%#[]% ").value_or(std::string());
}

std::optional<std::string> TLANUtils::urlDecode(std::string_view text) {
    return platform::percentUnescape(text);
}

std::string TLANUtils::base64Encode(std::string_view text) {
    return TLANStringEncoding::rfc4648Base64StringEncoding()->encodeString(text);
}

std::string TLANUtils::base64EncodeData(const platform::Data& data) {
    return TLANStringEncoding::rfc4648Base64StringEncoding()->encode(data);
}

void TLANUtils::setOpenLog(bool openLog) {
    auto instance = sharedInstance();
    // One mutex guards both openLog_ and prefix_, and each access to them takes it.
    std::lock_guard lock(instance->mutex_);
    instance->openLog_ = openLog;
}

bool TLANUtils::openLog() {
    auto instance = sharedInstance();
    std::lock_guard lock(instance->mutex_);
    // The answer is a snapshot. outLog tests it before it formats, so a line already past the test
    // is still printed when another thread turns printing off.
    return instance->openLog_;
}

void TLANUtils::setPrefix(const std::optional<std::string>& prefix) {
    auto instance = sharedInstance();
    std::lock_guard lock(instance->mutex_);
    instance->prefix_ = prefix;
}

void TLANUtils::printLine(const std::string& message) {
    std::optional<std::string> prefix;
    {
        // The prefix is copied inside this block so that the lock is released before formatting
        // and output; a slow write then does not hold up the setters.
        auto instance = sharedInstance();
        std::lock_guard lock(instance->mutex_);
        prefix = instance->prefix_;
    }
    char head[64];
    // snprintf is bounded by the buffer's size, and "%5d" pads a short thread number with blanks:
    // 1234 prints as "( 1234)".
    snprintf(head, sizeof head, "[%s(%5d)] - ", TLANProtocolData::timeMSString().c_str(), int(gettid()));
    std::string line = head;
    if (prefix && !prefix->empty()) line += *prefix + " ";
    // The message is text: it goes out as it is, never as a further format.
    line += message;
    line += " \n";
    // The finished line goes out in a single write, which keeps its parts together when several
    // threads print.
    writeOut(line);
}

uint32_t TLANUtils::getRand(uint32_t min, uint32_t max) {
    // For 5 and 7 the range is 3, and a random value of 10 gives 10 % 3 = 1, so 6. From 0 to
    // UINT32_MAX the sum wraps to 0, which the test below catches before it could become a
    // division by zero.
    uint32_t range = max - min + 1;
    uint32_t random = platform::SecureRandom::uint32();
    return min + (range == 0 ? random : random % range);
}

void TLANUtils::printViews(const std::vector<std::shared_ptr<platform::View>>& views, int32_t depth) {
    // "|-" padded with blanks (or cut) to exactly `depth` characters.
    std::string indent = "|-";
    // A depth of 5 gives "|-" and three blanks, a depth of 1 only "|". A negative depth is raised
    // to 0 first, as the cast to size_t would turn it into an enormous length.
    indent.resize(size_t(std::max(depth, 0)), ' ');
    for (const auto& view : views) {
        if (!view) continue;
        writeOut(indent + view->description() + "\n");
        // The nested call ends with its own empty line, so each printed level is closed before the
        // next sibling follows.
        if (!view->subviews().empty()) printViews(view->subviews(), depth + 2);
    }
    writeOut("\n");
}

void TLANUtils::printViewHierarchy(const std::shared_ptr<platform::View>& view, int32_t depth) {
    if (!view) return;
    // The view itself gets no line; the output starts with its subviews.
    printViews(view->subviews(), depth);
}

std::shared_ptr<platform::Image> TLANUtils::addImage(const std::shared_ptr<const platform::Image>& image,
                                                     const std::shared_ptr<const platform::Image>& toImage) {
    if (!toImage) return nullptr;
    platform::Size size = toImage->size();
    auto screen = platform::Screen::mainScreen();
    // Without a main screen the scale is 1. A failed start returns before any drawing, so the
    // matching end call below is reached only for a context that was opened.
    if (!platform::beginImageContextWithOptions(size, /*opaque=*/false, screen ? screen->scale() : 1)) return nullptr;
    // Drawing order decides what covers what: this one goes first so that the other image lies on
    // top. A missing top image leaves just the base.
    toImage->drawInRect(platform::Rect(0, 0, size.width, size.height));
    if (image) image->drawInRect(platform::Rect(0, 0, image->size().width, image->size().height));
    // Taken while the context is still current; after the end call there is nothing left to read
    // from.
    auto result = platform::imageFromCurrentImageContext();
    platform::endImageContext();
    return result;
}

std::optional<std::string> TLANUtils::getBundleRes(const std::optional<std::string>& resName,
                                                   const std::string& bundleName) {
    auto main = platform::Bundle::main();
    if (!main || !resName || resName->empty()) return std::nullopt;
    // The name is joined as given, so it must carry its own extension.
    auto bundle = platform::Bundle::bundleWithPath(main->resourcePath() + "/" + bundleName);
    if (!bundle) return std::nullopt;
    // Only the bundle was checked. The path is returned whether or not a file of that name exists
    // in it.
    return bundle->resourcePath() + "/" + *resName;
}

bool TLANUtils::canOpenUrl(const std::string& url) {
    return platform::Application::sharedApplication()->canOpenURL(platform::URL::create(url));
}

bool TLANUtils::openUrl(const std::string& url) {
    return platform::Application::sharedApplication()->openURL(platform::URL::create(url));
}

bool TLANUtils::makingACall(const std::string& number) {
    // The number is joined without escaping, so it must already hold only characters a URL allows.
    return openUrl("tel://" + number);
}

void TLANUtils::presentStoreProductForApp(
    const std::string& /*appId*/, const std::shared_ptr<platform::ViewController>& /*in*/,
    const std::function<void(bool result, const platform::Error* error)>& completionBlock) {
    // The store framework is absent on this platform: nothing loads, no page
    // is shown, and the caller hears that at once.
    if (completionBlock) completionBlock(false, nullptr);
}

std::optional<std::string> TLANUtils::JSONFragment(const TLANJsonValue& value) {
    TLANJsonWriter writer;
    auto text = writer.stringWithFragment(value);
    // The writer belongs to this call alone, so the trace describes this failure even when other
    // threads are writing JSON.
    if (!text) platform::log("-JSONFragment failed. Error trace is: " + describeTrace(writer.errorTrace()));
    return text;
}

std::optional<TLANJsonValue> TLANUtils::JSONValue(std::optional<std::string_view> text) {
    TLANJsonParser parser;
    auto value = parser.objectWithString(text);
    // An absent text goes to the parser as well, and any failure it reports by giving no value is
    // logged here.
    if (!value) platform::log("-JSONValue failed. Error trace is: " + describeTrace(parser.errorTrace()));
    return value;
}

}  // namespace analytics
