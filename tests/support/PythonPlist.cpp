/*
 * Turns property-list values into a comparable text on the C++ side and supplies the Python source
 * that does the same for plistlib's values. A test runs a script through runPython(), which puts
 * canon() in front of it, and compares what it prints with canonical(). The two renderers must
 * change together, down to the case of the hex digits and the order of the keys.
 */
#include "tests/support/PythonPlist.h"

#include <cmath>
#include <cstring>
#include <filesystem>

namespace testsupport {

namespace {

// Two lower-case digits a byte, high half first, as Python's bytes.hex() writes them: 0x5a gives
// "5a".
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string hex(const std::string& s) { return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

// The bool test has to come before the int test: Python's bool is a subclass of int, so True would
// otherwise print as i:1.
const char* const kPythonCanon = R"PY(
import datetime, plistlib, struct, sys

def canon(v):
    if v is None: return 'n'
    if isinstance(v, bool): return 'b:%d' % v
    if isinstance(v, int): return 'i:%d' % v
    if isinstance(v, float): return 'r:' + struct.pack('>d', v).hex()
    if isinstance(v, str): return 's:' + v.encode().hex()
    if isinstance(v, (bytes, bytearray)): return 'd:' + bytes(v).hex()
    if isinstance(v, datetime.datetime):
        return 't:%d' % ((v.replace(tzinfo=None) - datetime.datetime(2001, 1, 1)) // datetime.timedelta(microseconds=1))
    if isinstance(v, plistlib.UID): return 'u:%d' % v.data
    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict):
        if list(v.keys()) == ['CF$UID'] and isinstance(v['CF$UID'], int): return 'u:%d' % v['CF$UID']
        items = sorted(v.items(), key=lambda kv: kv[0].encode())
        return '{' + ','.join(k.encode().hex() + '=' + canon(x) for k, x in items) + '}'
    raise TypeError('cannot canonicalise %r' % (v,))
)PY";

bool pythonPlistAvailable() {
    if (!std::filesystem::exists(kPython)) return false;
    return runProcess({kPython, "-c", "import plistlib"}).exitCode == 0;
}

std::string canonical(const platform::Value& v) {
    using T = platform::Value::Type;
    // Both integer types share the prefix "i:" because Python has a single int type and canon()
    // cannot tell them apart.
    switch (v.type()) {
        case T::Null: return "n";
        case T::Boolean: return *v.boolean() ? "b:1" : "b:0";
        case T::Integer: return "i:" + std::to_string(*v.integer());
        case T::UnsignedInteger: return "i:" + std::to_string(*v.unsignedInteger());
        case T::Real: {
            const double d = *v.real();
            uint8_t bytes[8];
            uint64_t bits = 0;
            std::memcpy(&bits, &d, 8);
            // Shifting takes the most significant byte first whatever the host's byte order,
            // matching struct's '>d': 1.0 gives 3ff0000000000000.
            for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(bits >> (56 - 8 * i));
            return "r:" + hex(bytes, 8);
        }
        case T::String: return "s:" + hex(*v.asString());
        case T::Data: return "d:" + hex(v.asData()->data(), v.asData()->size());
        // Rounded, not cut off, as the product may fall just short of a whole microsecond; 0.5
        // seconds gives t:500000.
        case T::Date: return "t:" + std::to_string(std::llround(v.asDate()->timeIntervalSinceReferenceDate * 1e6));
        case T::Uid: return "u:" + std::to_string(v.asUid()->value);
        case T::Array: {
            std::string out = "[";
            for (const auto& item : *v.asArray()) out += (out.size() > 1 ? "," : "") + canonical(item);
            return out + "]";
        }
        case T::Dictionary: {
            std::string out = "{";
            // Nothing is sorted here: the text agrees with canon(), which sorts by the keys' UTF-8
            // bytes, only as long as the dictionary iterates in that order.
            for (const auto& [key, item] : *v.asDictionary())
                out += (out.size() > 1 ? "," : "") + hex(key) + "=" + canonical(item);
            return out + "}";
        }
    }
    return "?";
}

// resolve() follows UIDs recursively through keys and values and returns anything else as it is.
// An object of another class fails the assert, which ends the script with a non-zero exit code
// unless it catches it.
const char* const kPythonUnarchiveDictionaries = R"PY(
def resolve(objs, ref):
    if not isinstance(ref, plistlib.UID): return ref
    o = objs[ref.data]
    if not isinstance(o, dict): return o
    name = objs[o['$class'].data]['$classname']
    if name == 'NSDate': return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=o['NS.time'])
    assert name in ('NSDictionary', 'NSMutableDictionary'), name
    return {resolve(objs, k): resolve(objs, v) for k, v in zip(o['NS.keys'], o['NS.objects'])}
def unarchive(data):
    a = plistlib.loads(data)
    assert a['$archiver'] == 'KeyedArchiver' and a['$version'] == 100000, a
    return resolve(a['$objects'], a['$top']['root'])
)PY";

ProcessResult runPython(const std::string& script, const std::vector<std::string>& args) {
    // Only kPythonCanon is put in front; a script that needs unarchive() has to bring that source
    // itself. After "-c" and the source, Python hands the remaining arguments to the script from
    // sys.argv[1] on.
    std::vector<std::string> argv = {kPython, "-c", std::string(kPythonCanon) + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
}

}  // namespace testsupport
