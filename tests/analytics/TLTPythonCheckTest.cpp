// An independent reader and writer of the wire records: Python's Thrift
// library with the code that the Thrift compiler generated from the records'
// schema. Python reads what the SDK wrote (and writes it again to the same
// bytes), and the SDK reads what Python wrote; both sides describe what they
// hold in one canonical text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "analytics/records/TLTRecords.h"
#include "tests/analytics/TLTRecordsTestSupport.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"

using namespace analytics;

namespace {

// The canonical text of Python's side below: a record as its struct name and
// the fields that are on the wire ("id=value"), texts as hex of their UTF-8
// bytes, doubles as hex of their bits, maps by key.
std::string compactHex(const std::string& bytes) {
    // Turns each byte into two lowercase digits, high half first, so "ok" becomes 6f6b. Lowercase
    // matters: Python's hex() writes lowercase too, and the two sides are compared as plain
    // strings.
    std::string out;
    static const char* digits = "0123456789abcdef";
    // The loop variable is unsigned because a plain char may be signed: a UTF-8 byte such as 0xc3
    // would then be negative, and b >> 4 would index outside the digit table.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Both integer widths give the same "i" text, since Python has one int type and its side cannot
// tell an i32 from an i64. The width is still checked where the re-encoded bytes are compared.
std::string canon(int32_t v) { return "i" + std::to_string(v); }
std::string canon(int64_t v) { return "i" + std::to_string(v); }
std::string canon(bool v) { return v ? "b1" : "b0"; }
// Goes through the bits, high byte first like Python's struct.pack('>d'), so no rounding or number
// formatting can differ between the two sides. 1.0 gives d3ff0000000000000, and -0.0 gives
// d8000000000000000, which a numeric comparison would not tell from 0.0.
std::string canon(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((bits >> shift) & 0xff);
    return "d" + compactHex(bytes);
}
// Dereferences without a check, as do the overloads below for records, lists and maps: canonRecord
// calls them after it has dropped absent values.
std::string canon(const std::optional<std::string>& v) { return "s" + compactHex(*v); }
// Declared ahead of its body because the two templates call each other: canon of a nested record,
// list or map needs canonRecord, and canonRecord needs canon for its field values.
template <class R>
std::string canonRecord(const R& record);
template <class R>
std::string canon(const std::shared_ptr<R>& v) { return canonRecord(*v); }
// Elements keep their list order and are joined by commas. A present but empty list gives "[]",
// which keeps it apart from an absent one, whose field is left out of the record's text.
template <class R>
std::string canon(const std::optional<TLTList<R>>& v) {
    std::string out = "[";
    for (size_t n = 0; n < v->size(); ++n) out += (n ? "," : "") + canonRecord(*(*v)[n]);
    return out + "]";
}
// Keys are texts, so they appear as hex with the "s" mark: an entry under "a" starts with s61:.
// The script sorts by UTF-8 bytes to arrive at the same order.
template <class R>
std::string canon(const std::optional<TLTMap<R>>& v) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : *v) {  // std::map: byte order of the keys
        out += (first ? "" : ",") + canon(std::optional<std::string>(key)) + ":" + canonRecord(*value);
        first = false;
    }
    return out + "}";
}
// Lists the fields in the order visitFields gives them and must pick the same ones as the script's
// canon. A Latent with latency 1 and interval -1 gives Latent(1=i1,2=i-1).
template <class R>
std::string canonRecord(const R& record) {
    std::string out = std::string(R::kThriftName) + "(";
    bool first = true;
    record.visitFields([&](auto, int16_t id, const char*, bool, const auto& value, bool isSet) {
        // For a number the set mark alone decides, as testing !value would drop a set 0 such as
        // failed_requests=0. Objects, texts and containers may be set to nothing; those stay off
        // the wire, so they are left out here too.
        if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(value)>>) {
            if (!isSet) return;
        } else {
            if (!isSet || !value) return;
        }
        out += (first ? "" : ",") + std::to_string(id) + "=" + canon(value);
        first = false;
    });
    return out + ")";
}

// With python -c, argv[1] is the folder of generated code, argv[2] the mode and argv[3], in read
// mode, the struct's name. Both modes print two lines, the canonical text and then the encoding in
// hex. The script's canon tests bool before int because a Python bool is also an int, and True
// would otherwise come out as i1. The record built in write mode holds edge values such as -0.0,
// 2**31-1, a non-ASCII carrier, empty containers and map keys out of order.
const char* const kScript = R"PY(
import struct, sys
sys.path.insert(0, sys.argv[1])
from thrift.transport import TTransport
from thrift.protocol import TBinaryProtocol
from tally_records import ttypes

def canon(v):
    if isinstance(v, bool): return 'b%d' % v
    if isinstance(v, int): return 'i%d' % v
    if isinstance(v, float): return 'd' + struct.pack('>d', v).hex()
    if isinstance(v, str): return 's' + v.encode('utf-8').hex()
    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode('utf-8'))
        return '{' + ','.join(canon(k) + ':' + canon(v[k]) for k in keys) + '}'
    parts = []
    # The generated class's field table: (id, type, name, ...) per field id.
    for field in v.thrift_spec:
        if field is None: continue
        value = getattr(v, field[2])
        if value is not None: parts.append('%d=%s' % (field[0], canon(value)))
    return type(v).__name__ + '(' + ','.join(parts) + ')'

def encode(record):
    out = TTransport.TMemoryBuffer()
    record.write(TBinaryProtocol.TBinaryProtocol(out))
    return out.getvalue()

mode = sys.argv[2]
if mode == 'read':
    record = getattr(ttypes, sys.argv[3])()
    record.read(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(bytes.fromhex(sys.stdin.read()))))
    print(canon(record))
    print(encode(record).hex())
else:
    T = ttypes
    entry = T.UALogEntry(
        client_stats=T.ClientStats(successful_requests=2, failed_requests=0),
        app_info=T.AppInfo(key='k', sdk_type=1, sdk_version='3.4.8', channel='c', version_index=4,
                           wrapper_type='w', wrapper_version='1'),
        device_info=T.DeviceInfo(idmd5='m', slot_udid='s', cpu='arm', is_jailbroken=True,
                                 resolution=T.Resolution(height=-1, width=2**31 - 1),
                                 device_board='b', device_brand='br', device_manutime=2**62,
                                 device_manufacturer='mf', device_manuid='id', device_name='n'),
        misc_info=T.MiscInfo(latitude=-0.0, longitude=1e300, carrier='Çarrier', latency=5,
                             display_name='Shop', access_type=1, access_subtype='LTE'),
        instant_msgs=[T.InstantMsg(id='S', game_events=[T.Event(name='level', properties={}, ts=1)],
                                   errors=[T.Error(ts=2, context='e', source=1)])],
        sessions=[T.Session(id='S', start_time=1, end_time=2, duration=1, pages=[],
                            traffic=T.Traffic(upload_traffic=1, download_traffic=2))],
        imprint=T.Imprint(property={'b': T.ImprintValue(ts=1, guid='x'), 'a': T.ImprintValue(value='v', ts=2, guid='y')},
                          version=1, checksum='z'),
        id_tracking=T.IdTracking(snapshots={}, journals=[T.IdJournal(domain='oid', new_id='n', ts=3)]),
        active_user=T.ActiveUser(provider='p', puid='u'),
        control_policy=T.ControlPolicy(latent=T.Latent(latency=1, interval=-1)),
        activate_msg=T.ActivateMsg(ts=-5))
    print(canon(entry))
    print(encode(entry).hex())
)PY";

std::string gen() { return TOVARAN_ANALYTICS_RECORDS_GEN_PY; }

// Takes two digits per byte, so "0c00" gives 0x0c, 0x00. A single digit left at the end is
// ignored.
platform::Data fromHex(const std::string& text) {
    platform::Data out;
    for (size_t n = 0; n + 1 < text.size(); n += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(n, 2), nullptr, 16)));
    return out;
}

// A line counts once its newline is found, so "a\nb\n" gives two lines and text after the last
// newline is dropped. Python's print ends its output with a newline, which is why the callers can
// expect exactly two.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) out.push_back(text.substr(start, end - start));
    return out;
}

// Encodes the record, hands the hex to the script on standard input and checks both lines that
// come back. It is a template because kThriftName and canonRecord need the record's concrete type.
// A failed ASSERT leaves just this helper, so the caller goes on to its next record.
template <class R>
void expectPythonReads(const R& record) {
    const platform::Data bytes = TLTEncode(record);
    std::string hexText;
    for (uint8_t b : bytes) {
        static const char* digits = "0123456789abcdef";
        hexText += digits[b >> 4];
        hexText += digits[b & 15];
    }
    const auto result = testsupport::runProcess({testsupport::kPython, "-c", kScript, gen(), "read", R::kThriftName}, hexText);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto out = lines(result.out);
    ASSERT_EQ(out.size(), 2u) << result.out;
    EXPECT_EQ(out[0], canonRecord(record));
    EXPECT_EQ(out[1], hexText);  // Python writes what it read to the same bytes
}

TEST(TLTPythonCheckTest, PythonReadsWhatTheRecordsWrite) {
    const auto entry = tltest::sampleLogEntry();
    expectPythonReads(*entry);
    // The empty record is the smallest input: one stop byte, 00, which must come back as
    // UALogEntry() with no fields between the brackets.
    expectPythonReads(*std::make_shared<TLTUALogEntry>());
    TLTResponse response(kTLTAllFields, 1, std::string("ok"), entry->imprint());
    expectPythonReads(response);
    expectPythonReads(*entry->id_tracking());
    expectPythonReads(*entry->device_info());
}

// The opposite direction: the script builds the entry itself, so the C++ decoder faces bytes that
// its own encoder had no part in.
TEST(TLTPythonCheckTest, RecordsReadWhatPythonWrites) {
    const auto result = testsupport::runProcess({testsupport::kPython, "-c", kScript, gen(), "write"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto out = lines(result.out);
    ASSERT_EQ(out.size(), 2u) << result.out;
    const platform::Data bytes = fromHex(out[1]);
    platform::Error error;
    const auto entry = TLTDecoded<TLTUALogEntry>(bytes, &error);
    ASSERT_NE(entry, nullptr) << error.localizedDescription();
    // Both texts sort map keys, so the property map matches although the script inserted "b"
    // before "a".
    EXPECT_EQ(canonRecord(*entry), out[0]);
    // Python wrote its map in insertion order; the records write theirs by key.
    EXPECT_EQ(canonRecord(*TLTDecoded<TLTUALogEntry>(TLTEncode(*entry))), out[0]);
    // The script sent snapshots as an empty map. It must arrive as present with no entries, not as
    // absent.
    ASSERT_TRUE(entry->id_tracking()->snapshots());
    EXPECT_TRUE(entry->id_tracking()->snapshots()->empty());
    EXPECT_TRUE(entry->misc_info()->latitudeIsSet());
    // Checks the sign bit because -0.0 == 0.0 holds, so an equality check would pass even if the
    // sign had been lost.
    EXPECT_TRUE(std::signbit(entry->misc_info()->latitude()));
}

}  // namespace
