#include "tools/devserver/AnalyticsService.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>
#include <ostream>
#include <sstream>
#include <strings.h>

#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "tools/devserver/Listening.h"

namespace devserver {

namespace {

using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// The SDK sends a compressed body under 205 KiB; a post beyond this is no
// envelope of it.
constexpr size_t kMaxBodySize = 4u << 20;
// The SDK encodes no log entry of 4 MiB or more.
constexpr size_t kMaxLogEntrySize = 4u << 20;

// Gives the digest as raw bytes, 16 of them, not as text. The guid check compares these bytes
// directly, while the checksums pass them through hexText first.
std::string md5(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// Writes the high half of each byte first, so the byte 0x5a becomes "5a", or "5A" with upper set.
// The loop variable is unsigned so that bytes from 0x80 up do not give a negative index.
std::string hexText(std::string_view bytes, bool upper = false) {
    static const char* const lower = "0123456789abcdef";
    static const char* const capital = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bytes of 2n lower-case hexadecimal digits; nullopt for anything else.
std::optional<std::string> lowerHexBytes(std::string_view text, size_t bytes) {
    // The size is compared with the decoded length, so 32 bytes need exactly 64 digits. This also
    // makes the length even, which keeps the inner loop's second digit inside the text.
    if (text.size() != bytes * 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            if (c >= '0' && c <= '9') value = value * 16 + (c - '0');
            else if (c >= 'a' && c <= 'f') value = value * 16 + (c - 'a' + 10);
            else return std::nullopt;
        }
        // Two digits make one byte: "a7" gives 10, then 10 * 16 + 7 = 167.
        out += char(value);
    }
    return out;
}

// The binary protocol over the bytes of one input, reading only type codes
// that are type codes: the base protocol casts any byte to one. Texts and
// containers larger than the input are refused by the base protocol's
// limits, nesting by the transport's configuration.
class CheckedReadProtocol final : public TBinaryProtocolT<TMemoryBuffer> {
public:
    // The input's size serves as the limit for both texts and containers. The last two arguments
    // turn strict reading off and strict writing on; they concern message headers, which a bare
    // record does not have.
    CheckedReadProtocol(std::shared_ptr<TMemoryBuffer> buffer, int32_t limit)
        : TBinaryProtocolT<TMemoryBuffer>(std::move(buffer), limit, limit, false, true) {}

    uint32_t readFieldBegin_virt(std::string&, TType& fieldType, int16_t& fieldId) override {
        // The binary protocol carries no field names, so the name argument is left untouched. The
        // number of bytes read is summed and returned, as the other reads do.
        const uint32_t read = readType(fieldType);
        // A stop code ends a struct and has no field id behind it. Reading an id here would
        // swallow two bytes that belong to whatever follows the struct.
        if (fieldType == apache::thrift::protocol::T_STOP) {
            fieldId = 0;
            return read;
        }
        return read + readI16(fieldId);
    }
    uint32_t readListBegin_virt(TType& elementType, uint32_t& size) override {
        // On the wire an element type byte comes before the four-byte count; sets have the same
        // layout and share this method.
        const uint32_t read = readType(elementType);
        return read + readSize(size);
    }
    uint32_t readSetBegin_virt(TType& elementType, uint32_t& size) override {
        return readListBegin_virt(elementType, size);
    }
    uint32_t readMapBegin_virt(TType& keyType, TType& valueType, uint32_t& size) override {
        // The key type comes first, then the value type, then the number of pairs. A pair takes
        // more than one byte, so the bound in readSize is loose for maps but still holds.
        uint32_t read = readType(keyType);
        read += readType(valueType);
        return read + readSize(size);
    }
    // Skipping an unknown field goes through the checked reads above.
    uint32_t skip_virt(TType type) override {
        // The cast to the base class makes the library's skip call the virtual reads. Given the
        // concrete type, it would bind to the unchecked reads inherited from TBinaryProtocolT.
        return apache::thrift::protocol::skip(*static_cast<apache::thrift::protocol::TProtocol*>(this), type);
    }

private:
    uint32_t readType(TType& type) {
        using namespace apache::thrift::protocol;
        int8_t code = 0;
        const uint32_t read = readByte(code);
        // The byte is compared with the known codes before the cast. T_STOP has to be among them
        // because readFieldBegin_virt finds the end of a struct through this method.
        switch (code) {
            case T_STOP: case T_BOOL: case T_BYTE: case T_DOUBLE: case T_I16: case T_I32: case T_I64:
            case T_STRING: case T_STRUCT: case T_MAP: case T_SET: case T_LIST:
                type = static_cast<TType>(code);
                return read;
            default:
                throw TProtocolException(TProtocolException::INVALID_DATA, "no type code: " + std::to_string(code));
        }
    }
    // A count that is not negative, within the container limit and no more
    // than the bytes left (an element takes one byte at least).
    uint32_t readSize(uint32_t& size) {
        using apache::thrift::protocol::TProtocolException;
        int32_t count = 0;
        const uint32_t read = readI32(count);
        // The sign is tested first because the conversion below would turn -1 into 4294967295.
        if (count < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        // A count of 1000 with 12 bytes left is refused here, before the caller can size a
        // container by it.
        if (count > container_limit_ || uint32_t(count) > trans_->available_read()) {
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "more elements than bytes left");
        }
        size = uint32_t(count);
        return read;
    }
};

// Reads one record of the generated code from the whole of `bytes`. False
// with the reason.
template <class Record>
bool readWhole(std::string_view bytes, Record& record, std::string* error) {
    // Thrift reports malformed or short input by throwing. The catch turns that into false and a
    // reason, so callers need no exception handling. After a failure the record may be partly
    // filled and should not be used.
    try {
        // OBSERVE makes the buffer look at the caller's bytes without copying or owning them, so
        // they must outlive this call. The const_cast only satisfies the constructor's signature,
        // as the buffer is just read.
        auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                                      uint32_t(bytes.size()), TMemoryBuffer::OBSERVE);
        // Thrift's limits are signed 32-bit numbers, so the size is capped before the conversion
        // to keep it from turning negative.
        CheckedReadProtocol protocol(buffer, int32_t(std::min<size_t>(bytes.size(), 0x7fffffff)));
        record.read(&protocol);
        // A record ends at its stop code, so the reader itself would not notice extra bytes behind
        // it. Such input counts as a failure.
        if (const uint32_t left = buffer->available_read(); left != 0) {
            *error = std::to_string(left) + " bytes after the record";
            return false;
        }
        return true;
    } catch (const std::exception& exception) {
        *error = exception.what();
        return false;
    }
}

template <class Record>
std::string writeRecord(const Record& record) {
    // Here the buffer owns its memory and grows as the record is written. The returned string is a
    // copy, so it does not depend on the buffer.
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocolT<TMemoryBuffer> protocol(buffer);
    record.write(&protocol);
    return buffer->getBufferAsString();
}

// AES-128-CBC with PKCS7 padding, deciphered; nullopt when the cipher
// reports an error (a length that is not whole blocks, bad padding).
std::optional<std::string> decipher(std::string_view cipherText, std::string_view key) {
    // The key must hold at least 16 bytes, since OpenSSL reads that many from the pointer without
    // knowing the string's length.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context) return std::nullopt;
    // OpenSSL may write up to one block more than it was given, hence the 16 spare bytes.
    std::string plain(cipherText.size() + 16, '\0');
    int written = 0, last = 0;
    // The chain stops at the first step that fails, and the context is freed below either way. The
    // final step writes behind what the update step wrote.
    const bool ok =
        EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           kAnalyticsEntityIV) == 1 &&
        EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plain.data()), &written,
                          reinterpret_cast<const unsigned char*>(cipherText.data()), int(cipherText.size())) == 1 &&
        EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plain.data()) + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) return std::nullopt;
    // The padding is dropped here. For 32 bytes of cipher text holding 20 bytes of plain text, the
    // update step writes 16, holding back the last block, and the final step adds 4, so the string
    // shrinks from 48 to 20.
    plain.resize(size_t(written) + size_t(last));
    return plain;
}

// The zlib stream (header, deflate data, Adler-32) inflated, and nothing
// after it; nullopt with the reason.
std::optional<std::string> inflateStream(std::string_view stream, std::string* error) {
    // The zeroed structure leaves the allocator pointers null, which tells zlib to use its default
    // ones.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        *error = "inflateInit failed";
        return std::nullopt;
    }
    // zlib takes a non-const input pointer but does not write through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = uInt(stream.size());
    // The output grows a piece at a time, to one byte beyond the limit
    // (which shows a longer stream).
    std::string plain;
    int status = Z_OK;
    // Growing piecewise keeps a small input that inflates hugely from taking more memory than the
    // limit allows. At 64 KiB a piece, 64 full pieces reach 4194304 bytes, and one last piece of a
    // single byte shows whether there is more.
    while (status == Z_OK && plain.size() <= kMaxLogEntrySize) {
        const size_t produced = plain.size();
        const size_t piece = std::min<size_t>(64 * 1024, kMaxLogEntrySize + 1 - produced);
        plain.resize(produced + piece);
        // The output pointer is set again each round because the resize may have moved the
        // string's memory.
        z.next_out = reinterpret_cast<Bytef*>(plain.data() + produced);
        z.avail_out = uInt(piece);
        status = inflate(&z, Z_NO_FLUSH);
        // Cuts the string back to what was really produced: if 65536 bytes were offered and 536
        // stayed free, 65000 are kept.
        plain.resize(produced + piece - z.avail_out);
        // Z_BUF_ERROR means that no progress was possible. Without this break, a stream cut short
        // would loop for ever, since the next line turns the status back to Z_OK.
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ends before the stream
        if (status == Z_BUF_ERROR) status = Z_OK;             // only the output was full
    }
    // Input that zlib did not consume lies behind the end of the stream. It is judged only after
    // the stream itself has proved whole.
    const size_t leftOver = z.avail_in;
    inflateEnd(&z);
    // Both conditions are needed: a stream may end properly and still have produced the one byte
    // beyond the limit. Exactly 4194304 bytes pass, 4194305 do not.
    if (status != Z_STREAM_END || plain.size() > kMaxLogEntrySize) {
        *error = plain.size() > kMaxLogEntrySize
                     ? "the entity inflates beyond " + std::to_string(kMaxLogEntrySize) + " bytes"
                     : "the entity is no whole zlib stream (zlib status " + std::to_string(status) + ")";
        return std::nullopt;
    }
    if (leftOver != 0) {
        *error = std::to_string(leftOver) + " bytes after the entity's zlib stream";
        return std::nullopt;
    }
    return plain;
}

// The checksum of an envelope's fields: the MD5 of the text "%@%d%d%d%@" of
// signature, serial number, ts_secs, length and guid, lower-case hex.
std::string envelopeChecksum(const tally_records::TLEnvelope& e) {
    // The numbers are joined in decimal without separators, so serial 7, ts_secs 100 and length 50
    // stand as "710050" between the signature and the guid.
    return hexText(md5(e.signature + std::to_string(e.serial_num) + std::to_string(e.ts_secs) +
                       std::to_string(e.length) + e.guid));
}

// The imprint's checksum: its keys sorted without regard to case, per key
// "%@%@%qi%@" of key, value, ts and guid, then "%d" of the version; MD5,
// lower-case hex.
std::string imprintChecksum(const tally_records::Imprint& imprint) {
    // The map holds its keys in byte order, where "B" and "C" come before "a"; the checksum needs
    // "a", "B", "C", so the keys are sorted again.
    std::vector<std::string> keys;
    for (const auto& entry : imprint.property) keys.push_back(entry.first);
    // A stable sort keeps keys that differ only in case in the map's order, which makes the
    // checksum the same each time.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    std::string text;
    for (const std::string& key : keys) {
        const tally_records::ImprintValue& value = imprint.property.at(key);
        // A key "k" with value "v", ts 5 and guid "g" adds "kv5g"; with version 1 the whole text
        // is "kv5g1". Without entries the text is the version alone.
        text += key + value.value + std::to_string(value.ts) + value.guid;
    }
    text += std::to_string(imprint.version);
    return hexText(md5(text));
}

bool allDigits(std::string_view text) {
    // The empty text needs its own test, since all_of is true for it. The parameter is unsigned
    // because isdigit is undefined for negative values.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// What is wrong with the request's headers for an envelope of this app key.
std::vector<std::string> headerFailures(const httplib::Request& request, const std::string& address) {
    std::vector<std::string> failures;
    // A header that was not sent reads as an empty string, so it is reported like one with a wrong
    // value.
    const auto expect = [&](const char* name, const char* wanted) {
        const std::string value = request.get_header_value(name);
        if (value != wanted) {
            failures.push_back(std::string("header ") + name + " is \"" + value + "\", not \"" + wanted + "\"");
        }
    };
    expect("Msg-Type", "envelope");
    expect("Content-Type", "envelope");
    // "<sdk type>/<sdk version> <name>/<version> <model>/<os version> <MD5>".
    // The server hands header values percent-decoded, so the name and the
    // version may hold blanks and slashes again (the model may anyway): the
    // part between the first and the last blank holds two slashes at least.
    const std::string sdk = request.get_header_value("X-Tally-Sdk");
    const size_t first = sdk.find(' ');
    const size_t last = sdk.rfind(' ');
    // Something must stand between the two blanks. With a single blank first equals last and the
    // test fails, which also keeps the length passed to substr below from wrapping round.
    bool formed = first != std::string::npos && last > first + 1;
    if (formed) {
        const std::string type = sdk.substr(0, first);
        const std::string middle = sdk.substr(first + 1, last - first - 1);
        // For "iOS/1.2 My App/3.0 Phone/15.1 <MD5>" the middle part is "My App/3.0 Phone/15.1":
        // two slashes, and a blank to part the app from the model.
        formed = type.starts_with("iOS/") && type.size() > 4 && std::count(middle.begin(), middle.end(), '/') >= 2 &&
                 middle.find(' ') != std::string::npos;
    }
    // The digest is compared only when the header is well formed, so one malformed header gives
    // one failure. It is taken over the envelope's own address and in upper case, unlike the other
    // checksums here.
    if (!formed) {
        failures.push_back("header X-Tally-Sdk \"" + sdk +
                           "\" is not \"<sdk>/<version> <app>/<version> <model>/<os> <key MD5>\"");
    } else if (const std::string keyMD5 = sdk.substr(last + 1); keyMD5 != hexText(md5(address), true)) {
        failures.push_back("header X-Tally-Sdk ends in \"" + keyMD5 + "\", not the upper-case MD5 of the app key");
    }
    const std::string utc = request.get_header_value("X-Tally-UTC");
    if (!allDigits(utc)) failures.push_back("header X-Tally-UTC \"" + utc + "\" is not a number");
    return failures;
}

// Reads the wall clock, not a steady one, because the value is sent to clients as the time of an
// imprint entry.
int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* endpointName(AnalyticsEndpoint endpoint) {
    return endpoint == AnalyticsEndpoint::Primary ? "primary" : "fallback";
}

}  // namespace

std::optional<AnalyticsEnvelopeReading> readAnalyticsEnvelope(std::string_view body, std::string_view appKey,
                                                              std::string* error) {
    // Bad input has two grades. A body that is too large or does not decode gives nullopt and a
    // reason. One that decodes is returned even when it breaks rules, each of them listed in
    // failures, so the caller can still log it and answer it.
    std::string reason;
    if (body.size() > kMaxBodySize) {
        reason = "a body of " + std::to_string(body.size()) + " bytes is beyond " + std::to_string(kMaxBodySize);
    }
    AnalyticsEnvelopeReading reading;
    // Decoding is tried only after the size check has passed, so an oversized body never reaches
    // the Thrift reader.
    if (reason.empty() && !readWhole(body, reading.envelope, &reason)) reason = "not a TLEnvelope: " + reason;
    if (!reason.empty()) {
        if (error) *error = reason;
        return std::nullopt;
    }
    const tally_records::TLEnvelope& e = reading.envelope;
    auto& failures = reading.failures;
    const auto& set = e.__isset;
    // Thrift's __isset flags tell a missing field from one sent with an empty or zero value. Most
    // checks below also ask for the flag, so that a missing field is reported as missing and not
    // as wrong too.
    const std::pair<bool, const char*> required[] = {
        {set.version, "version"}, {set.address, "address"}, {set.signature, "signature"},
        {set.serial_num, "serial_num"}, {set.ts_secs, "ts_secs"}, {set.length, "length"},
        {set.entity, "entity"}, {set.guid, "guid"}, {set.checksum, "checksum"}};
    for (const auto& [isSet, name] : required) {
        if (!isSet) failures.push_back(std::string("no ") + name);
    }
    if (set.version && e.version != "V1.0") failures.push_back("version \"" + e.version + "\", not \"V1.0\"");
    if (set.address && e.address.empty()) failures.push_back("an empty address");
    // An empty appKey switches this comparison off, and an envelope for another app is then
    // accepted as far as this rule goes.
    if (set.address && !appKey.empty() && e.address != appKey) {
        failures.push_back("address \"" + e.address + "\" is not the app key \"" + std::string(appKey) + "\"");
    }
    if (set.serial_num && e.serial_num < 1) failures.push_back("serial number " + std::to_string(e.serial_num));
    // A signature that does not decode leaves nullopt. That turns off the check of the guid's end
    // bytes and makes a codex 1 entity impossible to decipher.
    const std::optional<std::string> signature = lowerHexBytes(e.signature, 32);
    if (set.signature && !signature) failures.push_back("the signature is not 64 lower-case hex digits");
    const std::optional<std::string> guid = lowerHexBytes(e.guid, 32);
    if (set.guid && !guid) failures.push_back("the guid is not 64 lower-case hex digits");
    // This checksum covers neither the entity nor the address. The entity is tied in through its
    // MD5 inside the guid, checked next.
    if (set.checksum && e.checksum != envelopeChecksum(e)) {
        failures.push_back("checksum " + e.checksum + ", not " + envelopeChecksum(e));
    }
    // The guid XORed with ts_secs's bytes (least significant first): its
    // even bytes are the entity's MD5, save the first and last, where the
    // signature's end bytes stand (so the guid's end bytes XORed with the
    // signature's give ts_secs's bytes).
    if (guid && set.entity) {
        const uint32_t ts = uint32_t(e.ts_secs);
        // The four bytes of ts_secs repeat along the guid. For 0x01020304 the bytes at positions 0
        // to 3 are 04, 03, 02, 01, and position 4 is 04 again. The unsigned copy keeps the shifts
        // plain for negative values.
        const auto tsByte = [&](size_t i) { return uint8_t(ts >> (8 * (i % 4))); };
        const std::string entityMD5 = md5(e.entity);
        bool matches = true;
        // Digest byte k sits at guid byte 2k, so k = 3 is guid byte 6, masked with time byte 6 % 4
        // = 2. Leaving out k = 0 and 15 skips guid bytes 0 and 30, which hold signature bytes
        // instead.
        for (size_t k = 1; k <= 14; ++k) {
            matches = matches && (uint8_t((*guid)[2 * k]) ^ tsByte(2 * k)) == uint8_t(entityMD5[k]);
        }
        if (!matches) failures.push_back("the guid does not hold the entity's MD5");
        if (signature) {
            bool ends = true;
            // Modulo 4, positions 0, 1, 30 and 31 give 0, 1, 2 and 3, so these four bytes cover
            // the whole of ts_secs.
            for (size_t i : {0, 1, 30, 31}) {
                ends = ends && (uint8_t((*guid)[i]) ^ uint8_t((*signature)[i])) == tsByte(i);
            }
            if (!ends) failures.push_back("the guid's end bytes are not the signature's XORed with ts_secs");
        }
    }
    // The entity: deciphered, inflated, the log entry.
    if (set.entity) {
        // Stays empty whenever a branch below reports a failure, which skips inflating and
        // reading. Codex 0 or no codex means the entity is only compressed. With codex 1 it is
        // enciphered too, and the key is the signature's 16 bytes from offset 1 on.
        std::optional<std::string> compressed;
        if (!set.codex || e.codex == 0) {
            compressed = e.entity;
        } else if (e.codex != 1) {
            failures.push_back("codex " + std::to_string(e.codex) + ", neither 0 nor 1");
        } else if (!signature) {
            failures.push_back("a codex 1 entity without a signature to decipher it with");
        } else if (!(compressed = decipher(e.entity, signature->substr(1, 16)))) {
            failures.push_back("the codex 1 entity does not decipher");
        }
        std::string why;
        if (compressed) {
            // On failure inflateStream puts a reason into why, so an empty why afterwards means
            // that plainEntity is filled. The next block relies on this.
            if (auto plain = inflateStream(*compressed, &why)) {
                reading.plainEntity = std::move(*plain);
            } else {
                failures.push_back(why);
            }
        }
        if (compressed && why.empty()) {
            // A wrong length is noted but does not stop the reading, so the log entry can still be
            // shown for such an envelope.
            if (set.length && size_t(e.length) != reading.plainEntity.size()) {
                failures.push_back("length " + std::to_string(e.length) + ", but the entity inflates to " +
                                   std::to_string(reading.plainEntity.size()) + " bytes");
            }
            tally_records::UALogEntry entry;
            if (readWhole(reading.plainEntity, entry, &why)) {
                // Stored only when the whole entity was read. A partly filled entry is dropped and
                // logEntry stays empty.
                reading.logEntry = std::move(entry);
            } else {
                failures.push_back("the entity is not a UALogEntry: " + why);
            }
        }
    }
    return reading;
}

std::string AnalyticsEnvelope::header(const std::string& name) const {
    // HTTP header names are compared without regard to case. The first match wins, and a missing
    // header gives the same empty string as one sent empty.
    const std::string wanted = platform::lowercase(name);
    for (const auto& [key, value] : headers) {
        if (platform::lowercase(key) == wanted) return value;
    }
    return {};
}

std::string formatAnalyticsEnvelope(const AnalyticsEnvelope& taken) {
    const tally_records::TLEnvelope& e = taken.envelope;
    std::ostringstream out;
    out << "analytics envelope (" << endpointName(taken.endpoint) << "): serial " << e.serial_num << ", guid " << e.guid
        << ", codex " << e.codex << ", app key " << e.address << ", " << taken.body.size() << " bytes, log entry "
        << taken.plainEntity.size() << " bytes" << (taken.accepted() ? "" : ", REFUSED") << "\n";
    for (const std::string& failure : taken.failures) out << "  failed: " << failure << "\n";
    // Without a log entry the text ends after the heading and the failures, as there is nothing
    // decoded to list.
    if (!taken.logEntry) return out.str();
    const tally_records::UALogEntry& entry = *taken.logEntry;
    if (entry.__isset.activate_msg) out << "  activation message at " << entry.activate_msg.ts << "\n";
    for (const auto& journal : entry.id_tracking.journals) {
        // An id seen for the first time has no old value; the flag tells this from an old value
        // that is empty.
        out << "  id journal " << journal.domain << ": " << (journal.__isset.old_id ? journal.old_id : "(none)")
            << " -> " << journal.new_id << " at " << journal.ts << "\n";
    }
    for (const auto& session : entry.sessions) {
        out << "  session " << session.id << ": " << session.start_time << " to " << session.end_time << ", "
            << session.duration << " ms\n";
        for (const auto& page : session.pages) out << "    page " << page.page_name << ", " << page.duration << " ms\n";
    }
    for (const auto& message : entry.instant_msgs) {
        for (const auto& event : message.events) {
            out << "  event " << event.name << " (session " << message.id << ")";
            for (const auto& [key, value] : event.properties) {
                // A property's value is either a number or a text, and the flag of the numeric
                // field decides which one is printed.
                out << " " << key << "="
                    << (value.__isset.long_value ? std::to_string(value.long_value) : value.string_value);
            }
            out << "\n";
        }
        for (const auto& event : message.game_events) {
            out << "  game event " << event.name << " (session " << message.id << ")\n";
        }
        for (const auto& error : message.errors) {
            out << "  error at " << error.ts << " (session " << message.id << "): " << error.context << "\n";
        }
    }
    return out.str();
}

namespace {

// The online services' routes.
bool isFormPath(std::string_view path) {
    // Whole paths are compared here, while the share route in handle() goes by prefix.
    return path == kAnalyticsConfigPath || path == kAnalyticsUpdatePath || path == kAnalyticsAdPath;
}

// The "content" field of an application/x-www-form-urlencoded body ("+" is a
// space, then percent escapes); nullopt without the field or when it does
// not decode.
std::optional<std::string> formContent(std::string_view body) {
    size_t start = 0;
    // The test allows start to equal the size, which is an empty last field and still a valid
    // substr position. After the last field start becomes size + 1, which ends the loop.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view field = body.substr(start, end - start);
        constexpr std::string_view kName = "content=";
        // substr clips a field shorter than the name, so the comparison fails cleanly. Only a name
        // at the very start of a field counts, and the first such field decides the result.
        if (field.substr(0, kName.size()) == kName) {
            std::string value(field.substr(kName.size()));
            // Plus signs must be replaced before the escapes are decoded: "x%2By+z" becomes "x%2By
            // z" and then "x+y z". The other way round, the escaped plus would turn into a space
            // as well.
            std::replace(value.begin(), value.end(), '+', ' ');
            return platform::percentUnescape(value);
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Keeps the state shared between the request handlers and the owner's calls. The members from
// replies on, and options.appKey, are read and written under the mutex; the listeners and error
// are used without it.
struct AnalyticsService::Impl {
    Options options;
    HTTPListeners primary;
    HTTPListeners fallback;
    std::string error;

    mutable std::mutex mutex;
    // Indexed by the endpoint's integer value, as formReplies is, so the two enumerators must stay
    // 0 and 1.
    AnalyticsReply replies[2];
    std::map<std::string, AnalyticsImprintValue> imprint;
    int32_t imprintVersion = 1;
    std::vector<AnalyticsEnvelope> envelopes;
    std::vector<AnalyticsPost> posts;
    size_t duplicates = 0;
    AnalyticsShareReply shareReply;
    // An entry here takes the place of shareReply for its key; shareReply answers the keys that
    // have none.
    std::map<std::string, AnalyticsShareReply> shareReplies;  // by app key
    std::vector<AnalyticsShareRequest> shareRequests;
    std::map<std::string, AnalyticsFormReply> formReplies[2];  // by path, per port
    std::vector<AnalyticsFormRequest> formRequests;
    // Holds indexes, as pointers would dangle when the vector grows. Refused envelopes are entered
    // too. It must be cleared together with envelopes, or the indexes would point past the end.
    std::map<std::string, size_t> byGuid;  // index into envelopes
    // What later envelopes of the same app are measured against: the signature must stay the same
    // and the serial number must rise. Refused envelopes leave it unchanged.
    struct AppState {
        std::string signature;
        int32_t lastSerial = 0;
    };
    std::map<std::string, AppState> apps;  // by app key, from accepted envelopes
    // Not owned; null means that nothing is printed.
    std::ostream* output = nullptr;

    HTTPListeners& listeners(AnalyticsEndpoint endpoint) {
        return endpoint == AnalyticsEndpoint::Primary ? primary : fallback;
    }
    const HTTPListeners& listeners(AnalyticsEndpoint endpoint) const {
        return endpoint == AnalyticsEndpoint::Primary ? primary : fallback;
    }

    // The answer to a taken envelope (under the lock).
    std::string answer(const AnalyticsEnvelope& taken, const AnalyticsReply& reply) const {
        tally_records::Response response;
        // A refusal carries resp_code 0 and only the first failure, and no imprint. The full list
        // stays in the stored envelope.
        if (!taken.accepted()) {
            response.__set_resp_code(0);
            response.__set_msg("refused: " + taken.failures.front());
            return writeRecord(response);
        }
        // A scripted code other than 1 changes the message to "refused", yet the imprint is still
        // sent with it.
        response.__set_resp_code(reply.respCode);
        response.__set_msg(reply.respCode == 1 ? "ok" : "refused");
        tally_records::Imprint signedImprint;
        std::map<std::string, tally_records::ImprintValue> property;
        for (const auto& [key, entry] : imprint) {
            tally_records::ImprintValue value;
            value.__set_value(entry.value);
            value.__set_ts(entry.ts);
            value.__set_guid(entry.guid);
            property.emplace(key, value);
        }
        signedImprint.__set_property(property);
        signedImprint.__set_version(imprintVersion);
        // Computed once property and version are in place, since it covers both.
        std::string checksum = imprintChecksum(signedImprint);
        // Changes the first digit to one that surely differs: "0" becomes "1" and any other digit
        // becomes "0". The result still looks like a checksum, so only a client that recomputes it
        // will notice.
        if (reply.wrongImprintChecksum) checksum[0] = checksum[0] == '0' ? '1' : '0';
        signedImprint.__set_checksum(checksum);
        response.__set_imprint(signedImprint);
        return writeRecord(response);
    }
};

AnalyticsService::AnalyticsService(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

// The handlers capture this and use impl_, so the listeners are ended while both still exist.
AnalyticsService::~AnalyticsService() { stop(); }

bool AnalyticsService::start(const std::string& host, int port, int fallbackPort) {
    Impl& s = *impl_;
    if (s.primary.started()) {
        s.error = "the service already ran";
        return false;
    }
    std::string reason;
    // Both ports share one handler. The endpoint is captured by value, which is how handle() knows
    // on which port a request came in.
    const auto listen = [&](AnalyticsEndpoint endpoint, int onPort) {
        return s.listeners(endpoint).listen(
            host, onPort, 0,
            [this, endpoint](const httplib::Request& request, httplib::Response& response, bool) {
                handle(endpoint, request, response);
            },
            reason);
    };
    // The fallback port is tried only when the primary one listens. If either fails, stop() ends
    // what was already opened, so a failed start leaves no half-running service.
    if (!listen(AnalyticsEndpoint::Primary, port) || !listen(AnalyticsEndpoint::Fallback, fallbackPort)) {
        s.error = reason;
        stop();
        return false;
    }
    return true;
}

void AnalyticsService::stop() {
    // The mutex is not taken here, since a handler still under way may need it to finish.
    impl_->primary.end();
    impl_->fallback.end();
}

// Read without the lock, as start() is the only place that writes it.
std::string AnalyticsService::error() const { return impl_->error; }

int AnalyticsService::port(AnalyticsEndpoint endpoint) const { return impl_->listeners(endpoint).port(); }

std::string AnalyticsService::hostPort(AnalyticsEndpoint endpoint) const {
    return impl_->listeners(endpoint).hostPort();
}

std::string AnalyticsService::url(AnalyticsEndpoint endpoint) const {
    return impl_->listeners(endpoint).url(false, kAnalyticsLogPath);
}

void AnalyticsService::setReply(AnalyticsReply reply) {
    // Affects log posts handled from now on. A request that has already copied its reply keeps the
    // old one.
    std::lock_guard lock(impl_->mutex);
    impl_->replies[0] = reply;
    impl_->replies[1] = reply;
}

void AnalyticsService::setReply(AnalyticsEndpoint endpoint, AnalyticsReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies[int(endpoint)] = reply;
}

AnalyticsReply AnalyticsService::reply(AnalyticsEndpoint endpoint) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->replies[int(endpoint)];
}

void AnalyticsService::setImprintValue(const std::string& key, std::optional<std::string> value) {
    // No value removes the key, so the next answers leave it out. An empty string is a value and
    // is stored.
    if (!value) {
        std::lock_guard lock(impl_->mutex);
        impl_->imprint.erase(key);
        return;
    }
    AnalyticsImprintValue entry;
    entry.ts = nowMilliseconds();
    // Deriving the guid from key, value and time gives a changed entry a new guid. It has to come
    // before the next line, which moves the value away.
    entry.guid = hexText(md5(key + "\n" + *value + "\n" + std::to_string(entry.ts)));
    entry.value = std::move(*value);
    // The lock is left to setImprintEntry. Taking it here as well would deadlock, as std::mutex is
    // not recursive.
    setImprintEntry(key, std::move(entry));
}

void AnalyticsService::setImprintEntry(const std::string& key, AnalyticsImprintValue entry) {
    // Takes ts and guid just as given, which lets a caller set up an entry with chosen times or
    // ids. An existing entry is replaced.
    std::lock_guard lock(impl_->mutex);
    impl_->imprint[key] = std::move(entry);
}

std::map<std::string, AnalyticsImprintValue> AnalyticsService::imprintValues() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->imprint;
}

void AnalyticsService::setImprintVersion(int32_t version) {
    // Changing imprint values does not raise the version; this call is what changes it.
    std::lock_guard lock(impl_->mutex);
    impl_->imprintVersion = version;
}

void AnalyticsService::setAppKey(std::string appKey) {
    // Holds for requests that read the key after this point. Envelopes already taken are not
    // judged again.
    std::lock_guard lock(impl_->mutex);
    impl_->options.appKey = std::move(appKey);
}

std::vector<AnalyticsEnvelope> AnalyticsService::envelopes() const {
    // Hands out a copy, so the caller can look through it while new posts are being stored.
    std::lock_guard lock(impl_->mutex);
    return impl_->envelopes;
}

size_t AnalyticsService::envelopeCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->envelopes.size();
}

std::vector<AnalyticsPost> AnalyticsService::posts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->posts;
}

size_t AnalyticsService::duplicateCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->duplicates;
}

void AnalyticsService::clear() {
    // Forgets requests and what was learnt from them, so an app may start again at serial number 1
    // and reuse a guid. The scripted replies, the imprint and its version, the app key and the
    // output stay as they were.
    std::lock_guard lock(impl_->mutex);
    impl_->envelopes.clear();
    impl_->posts.clear();
    impl_->duplicates = 0;
    impl_->byGuid.clear();
    impl_->apps.clear();
    impl_->shareRequests.clear();
    impl_->formRequests.clear();
}

void AnalyticsService::setOutput(std::ostream* output) {
    // The stream is written to while requests are handled, so it must stay alive until another
    // one, or null, is set here.
    std::lock_guard lock(impl_->mutex);
    impl_->output = output;
}

void AnalyticsService::setShareReply(AnalyticsShareReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->shareReply = std::move(reply);
}

void AnalyticsService::setShareReply(const std::string& appKey, AnalyticsShareReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->shareReplies[appKey] = std::move(reply);
}

std::vector<AnalyticsShareRequest> AnalyticsService::shareRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->shareRequests;
}

void AnalyticsService::setFormReply(const std::string& path, AnalyticsFormReply reply) {
    std::lock_guard lock(impl_->mutex);
    // Copies for the first port and moves for the second, so the two lines cannot change places.
    impl_->formReplies[0][path] = reply;
    impl_->formReplies[1][path] = std::move(reply);
}

void AnalyticsService::setFormReply(AnalyticsEndpoint endpoint, const std::string& path, AnalyticsFormReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->formReplies[int(endpoint)][path] = std::move(reply);
}

std::vector<AnalyticsFormRequest> AnalyticsService::formRequests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<AnalyticsFormRequest> found;
    // Compares whole paths and keeps the order in which the requests were logged, with both ports
    // mixed.
    for (const AnalyticsFormRequest& request : impl_->formRequests)
        if (request.path == path) found.push_back(request);
    return found;
}

void AnalyticsService::handle(AnalyticsEndpoint endpoint, const httplib::Request& request,
                              httplib::Response& response) {
    // Form paths are tried first, then the share prefix, then the log path; what fits none of them
    // gets the not-found reply. Each branch copies its scripted reply under the lock and fills the
    // response after letting go of it.
    Impl& s = *impl_;
    if (isFormPath(request.path)) {
        if (request.method != "POST") {
            sendReply(response, notFoundReply());
            return;
        }
        AnalyticsFormRequest logged;
        logged.endpoint = endpoint;
        logged.path = request.path;
        logged.contentType = request.get_header_value("Content-Type");
        logged.body = request.body;
        logged.content = formContent(request.body);
        // A body without usable content or without valid JSON is logged all the same, with those
        // members left empty, and it does not change the answer.
        if (logged.content) {
            if (auto json = platform::JSON::read(*logged.content)) logged.json = std::move(*json);
        }
        // Without a scripted entry for the path the default-constructed reply is sent.
        AnalyticsFormReply reply;
        {
            std::lock_guard lock(s.mutex);
            const auto& replies = s.formReplies[int(endpoint)];
            if (auto scripted = replies.find(request.path); scripted != replies.end()) reply = scripted->second;
            s.formRequests.push_back(std::move(logged));
        }
        response.status = reply.status;
        response.set_content(reply.body, reply.contentType);
        return;
    }
    const std::string_view sharePrefix = kAnalyticsSharePathPrefix;
    if (std::string_view(request.path).substr(0, sharePrefix.size()) == sharePrefix &&
        (request.method == "GET" || request.method == "POST")) {
        // "/share/api/<key>/": the key is what lies between the prefix and
        // the next "/".
        const std::string rest = request.path.substr(sharePrefix.size());
        const size_t slash = rest.find('/');
        // For "/share/api/abc/" the rest is "abc/", the slash is at 3 and 3 + 1 equals the size.
        // "abc" has no slash, "/" has an empty key and "abc/x" goes on after the slash, so all
        // three are not found.
        if (slash == std::string::npos || slash == 0 || slash + 1 != rest.size()) {
            sendReply(response, notFoundReply());
            return;
        }
        AnalyticsShareRequest logged;
        logged.endpoint = endpoint;
        logged.method = request.method;
        logged.appKey = rest.substr(0, slash);
        // The query is cut from the raw target, so it is logged as it was sent. Without a question
        // mark it stays empty.
        const size_t mark = request.target.find('?');
        if (mark != std::string::npos) logged.query = request.target.substr(mark + 1);
        logged.body = request.body;
        AnalyticsShareReply reply;
        {
            std::lock_guard lock(s.mutex);
            // The lookup needs logged.appKey, so it has to come before logged is moved into the
            // list.
            auto scripted = s.shareReplies.find(logged.appKey);
            reply = scripted != s.shareReplies.end() ? scripted->second : s.shareReply;
            s.shareRequests.push_back(std::move(logged));
        }
        response.status = reply.status;
        response.set_content(reply.body, reply.contentType);
        return;
    }
    AnalyticsPost post;
    post.endpoint = endpoint;
    // Other paths and methods leave before anything is recorded, so posts() lists only POSTs to
    // the log path. A share path with a method other than GET or POST ends here too.
    if (request.method != "POST" || request.path != kAnalyticsLogPath) {
        sendReply(response, notFoundReply());
        return;
    }
    // A copy lets the decoding below run without the lock, so a large body does not hold up other
    // requests.
    std::string appKey;
    {
        std::lock_guard lock(s.mutex);
        appKey = s.options.appKey;
    }
    std::string error;
    std::optional<AnalyticsEnvelopeReading> reading = readAnalyticsEnvelope(request.body, appKey, &error);
    if (!reading) {
        // Listed among the posts with its reason, but no envelope is kept, so envelopeCount() does
        // not change.
        post.outcome = AnalyticsPost::Outcome::NotEnvelope;
        post.error = error;
        {
            std::lock_guard lock(s.mutex);
            s.posts.push_back(post);
        }
        sendReply(response, HTTPReply{400, "text/plain; charset=utf-8", "bad envelope: " + error + "\n"});
        return;
    }
    // Read before the envelope is moved out of reading further down.
    post.guid = reading->envelope.guid;
    post.serial = reading->envelope.serial_num;

    AnalyticsEnvelope taken;
    taken.endpoint = endpoint;
    for (const auto& [name, value] : request.headers) {
        // httplib adds the peer's address and port as headers of its own.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        taken.headers.emplace_back(name, value);
    }
    taken.body = request.body;
    taken.envelope = std::move(reading->envelope);
    taken.plainEntity = std::move(reading->plainEntity);
    taken.logEntry = std::move(reading->logEntry);
    taken.failures = std::move(reading->failures);
    // Runs after the move because it needs the address now held by taken. A wrong header refuses
    // the envelope just as a wrong field does.
    for (std::string& failure : headerFailures(request, taken.envelope.address)) {
        taken.failures.push_back(std::move(failure));
    }

    // Held from here until the envelope is stored, so that two posts arriving together cannot both
    // pass the guid and serial checks. It is a unique_lock because several paths release it early,
    // before they fill the response.
    std::unique_lock lock(s.mutex);
    const AnalyticsReply reply = s.replies[int(endpoint)];
    // A scripted failure records the post, but not the envelope, its guid or its serial number.
    // When the client sends the same envelope again later, it is therefore treated as new and not
    // as a duplicate.
    if (reply.kind != AnalyticsReply::Kind::Answer) {
        post.outcome = AnalyticsPost::Outcome::Scripted;
        s.posts.push_back(post);
        lock.unlock();
        switch (reply.kind) {
            case AnalyticsReply::Kind::ServerError:
                sendReply(response, HTTPReply{500, "text/plain; charset=utf-8", "scripted server error\n"});
                break;
            case AnalyticsReply::Kind::EmptyBody:
                response.status = 200;
                break;
            case AnalyticsReply::Kind::NotThrift:
                sendReply(response, HTTPReply{200, "text/html; charset=utf-8",
                                              "<!DOCTYPE html><html><head><title>Sign in to the network</title></head>"
                                              "<body><p>Sign in to use the network.</p></body></html>\n"});
                break;
            default:
                shutDownConnection(request);
                // Whatever httplib now writes goes nowhere; the status is for its log.
                response.status = 500;
                break;
        }
        return;
    }

    const std::string& guid = taken.envelope.guid;
    // An empty guid never counts as a repeat, so envelopes without one go on to the ordinary
    // checks.
    if (auto found = s.byGuid.find(guid); !guid.empty() && found != s.byGuid.end()) {
        const AnalyticsEnvelope& first = s.envelopes[found->second];
        // The bodies are compared byte for byte. For a true repost only the first envelope's
        // failures count; those found in this post, its headers included, are dropped.
        if (first.body == taken.body) {
            // A repost of what was taken: answered as it was, kept once.
            ++s.duplicates;
            post.outcome = AnalyticsPost::Outcome::Duplicate;
            s.posts.push_back(post);
            // Built before the unlock, because first refers into the vector, which another request
            // could make grow. The reply and imprint used are the present ones.
            const std::string body = s.answer(first, reply);
            lock.unlock();
            response.status = 200;
            response.set_content(body, "application/octet-stream");
            return;
        }
        taken.failures.push_back("the guid of an envelope taken before, with other bytes");
    }
    // The checks against the envelopes taken before, per app key.
    const std::string& address = taken.envelope.address;
    if (auto app = s.apps.find(address); app != s.apps.end()) {
        if (taken.envelope.signature != app->second.signature) {
            taken.failures.push_back("signature " + taken.envelope.signature + ", but the app key's is " +
                                     app->second.signature);
        }
        // After serial 5, both 5 and 3 are refused while 6 and 9 pass: numbers must rise but may
        // leave gaps. The first accepted envelope of an app sets the mark and the signature.
        if (taken.envelope.serial_num <= app->second.lastSerial) {
            taken.failures.push_back("serial number " + std::to_string(taken.envelope.serial_num) +
                                     " after " + std::to_string(app->second.lastSerial));
        }
    }
    // Only an accepted envelope moves the mark. Otherwise one bad post with a high serial number
    // would make the good ones after it fail.
    if (taken.accepted()) {
        Impl::AppState& app = s.apps[address];
        app.signature = taken.envelope.signature;
        app.lastSerial = taken.envelope.serial_num;
    }
    // Decided only now, since the guid and app checks above may have added failures.
    post.outcome = taken.accepted() ? AnalyticsPost::Outcome::Accepted : AnalyticsPost::Outcome::Refused;
    s.posts.push_back(post);
    // The answer, the index and the printed text all need taken, or references into it such as
    // guid, so they come before the move below.
    const std::string body = s.answer(taken, reply);
    // The present size is the index the envelope gets from push_back below. A guid already known
    // keeps pointing to its first envelope, which later posts are compared with.
    if (!guid.empty() && !s.byGuid.count(guid)) s.byGuid.emplace(guid, s.envelopes.size());
    // Printing under the lock keeps the lines of two envelopes from mixing.
    if (s.output) {
        *s.output << formatAnalyticsEnvelope(taken);
        s.output->flush();
    }
    s.envelopes.push_back(std::move(taken));
    lock.unlock();
    // A refused envelope gets status 200 as well; the refusal is told by resp_code inside the
    // Thrift body.
    response.status = 200;
    response.set_content(body, "application/octet-stream");
}

}  // namespace devserver
