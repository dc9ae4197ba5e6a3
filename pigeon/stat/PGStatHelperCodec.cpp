// The wire format's byte codecs: the RC4 stream cipher (written here, it is a
// few lines and the key handling is ours), gzip and gunzip through zlib.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "pigeon/internal/PGStatDebug.h"
#include "pigeon/stat/PGStatHelper.h"
#include "platform/core/Log.h"

namespace pigeon {

namespace {

constexpr size_t kGZipChunk = 8192;

}  // namespace

void PGStatHelper::ChiperRC4(platform::Data& data) {
    const std::string_view key(kPGStatRC4Key);
    std::array<uint8_t, 256> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        j = static_cast<uint8_t>(j + s[i] + static_cast<uint8_t>(key[i % key.size()]));
        std::swap(s[i], s[j]);
    }
    uint8_t i = 0;
    j = 0;
    for (uint8_t& byte : data) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        byte ^= s[static_cast<uint8_t>(s[i] + s[j])];
    }
}

int PGStatHelper::GZip(const platform::Data& input, platform::Data* out) {
    if (input.empty() || out == nullptr || input.size() > UINT32_MAX) return -1;
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
    platform::Data buffer(kGZipChunk);
    // zlib's next_in is not const-qualified; deflate only reads from it.
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    do {
        if (stream.total_out >= buffer.size()) buffer.resize(buffer.size() + kGZipChunk);
        stream.next_out = buffer.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
        deflate(&stream, Z_FINISH);
    } while (stream.avail_out == 0);
    deflateEnd(&stream);
    buffer.resize(stream.total_out);
    *out = std::move(buffer);
    return 0;
}

int PGStatHelper::GUnzip(const platform::Data& input, platform::Data* out) {
    if (out == nullptr || input.empty() || input.size() > UINT32_MAX) return -1;
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    if (inflateInit2(&stream, 47) != Z_OK) {
        if (pgstatDebugEnabled()) platform::log("Failed to init gunzip.");
        return -1;
    }
    // One byte of room past the limit tells a stream that ends exactly at the
    // limit from one that goes on beyond it.
    const size_t capacity = kGUnzipOutputLimit + 1;
    // The buffer grows by half the input length, but by no less than a page,
    // so that a small stream that inflates to a lot needs few rounds.
    const size_t half = std::max<size_t>(input.size() / 2, 4096);
    platform::Data buffer(std::min(input.size() + half, capacity));
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.total_out >= buffer.size()) {
            if (buffer.size() >= capacity) break;
            buffer.resize(std::min(buffer.size() + half, capacity));
        }
        stream.next_out = buffer.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
        status = inflate(&stream, Z_SYNC_FLUSH);
    }
    if (stream.total_out > kGUnzipOutputLimit) status = Z_BUF_ERROR;
    const bool ended = inflateEnd(&stream) == Z_OK;
    if (status != Z_STREAM_END) {
        if (pgstatDebugEnabled()) platform::logFormat("Gunzip failed with status == %d", status);
        return -1;
    }
    if (!ended) {
        if (pgstatDebugEnabled()) platform::log("Gunzip inflateEnd failed.");
        return -1;
    }
    buffer.resize(stream.total_out);
    *out = std::move(buffer);
    return 0;
}

}  // namespace pigeon
