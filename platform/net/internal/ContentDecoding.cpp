/*
 * Undoes the gzip and deflate codings of a response body piece by piece with zlib. The header's
 * list becomes a chain of inflation stages, and a decode call passes its piece through them in
 * turn. The stages keep their zlib state between calls, so one decoder serves one body and takes
 * its pieces in order. A true result means that nothing was broken so far, not that the stream
 * reached its end.
 */
#include "platform/net/internal/ContentDecoding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace platform::detail {

namespace {

std::string lowercaseTrimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// One zlib inflation: a gzip stream, or a deflate body (zlib-wrapped as the
// standard says, or raw as some servers send it).
class Inflation {
public:
    enum class Kind { gzip, deflate };

    // The window bits choose the format zlib expects: 16 + 15 = 31 a gzip header, 15 a zlib
    // wrapper, and -15 (in retryRaw) raw data.
    explicit Inflation(Kind kind) : kind_(kind) { start(kind == Kind::gzip ? 16 + MAX_WBITS : MAX_WBITS); }
    ~Inflation() {
        if (started_) inflateEnd(&stream_);
    }
    // zlib's internal state points back at its z_stream, and a copy would also end the same state
    // twice.
    Inflation(const Inflation&) = delete;
    Inflation& operator=(const Inflation&) = delete;

    bool decode(const unsigned char* data, size_t length, Data& out) {
        if (!started_) return false;
        if (finished_) return true;
        // Kept before inflate sees the piece, so that a raw retry also gets the piece that failed.
        if (kind_ == Kind::deflate && !sawOutput_ && !triedRaw_) kept_.insert(kept_.end(), data, data + length);
        stream_.next_in = const_cast<unsigned char*>(data);
        stream_.avail_in = static_cast<uInt>(length);
        unsigned char buffer[16384];
        // A full buffer may leave output inside zlib although the input is used up: 40000 bytes
        // come out as 16384, 16384 and 7232, and only the last pass leaves room and ends the loop.
        while (stream_.avail_in > 0 || stream_.avail_out == 0) {
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            const size_t produced = sizeof buffer - stream_.avail_out;
            if (produced) {
                sawOutput_ = true;
                out.insert(out.end(), buffer, buffer + produced);
            }
            if (result == Z_STREAM_END) {
                finished_ = true;
                return true;
            }
            // Once output has come, a retry would append the body's start to it a second time, so
            // the error then stands.
            if (result == Z_DATA_ERROR && kind_ == Kind::deflate && !sawOutput_ && !triedRaw_) return retryRaw(out);
            if (result == Z_BUF_ERROR) return true;  // needs more input
            if (result != Z_OK) return false;
        }
        return true;
    }

private:
    void start(int windowBits) {
        stream_ = z_stream{};
        started_ = inflateInit2(&stream_, windowBits) == Z_OK;
    }

    // A deflate body without the zlib wrapper: start again, raw, from the
    // bytes seen so far.
    bool retryRaw(Data& out) {
        inflateEnd(&stream_);
        // Set before decode runs again: a second data error then fails instead of retrying without
        // end.
        triedRaw_ = true;
        start(-MAX_WBITS);
        Data seen;
        seen.swap(kept_);
        return decode(seen.data(), seen.size(), out);
    }

    const Kind kind_;
    z_stream stream_{};
    bool started_ = false;
    bool finished_ = false;
    bool sawOutput_ = false;
    bool triedRaw_ = false;
    Data kept_;  // deflate input until the first output, for the raw retry
};

class Chain final : public ContentDecoder {
public:
    // The codings in the order they were applied; undone from the last.
    explicit Chain(const std::vector<Inflation::Kind>& applied) {
        // For "deflate, gzip" the stages are gzip, then deflate.
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) stages_.push_back(std::make_unique<Inflation>(*it));
    }

    bool decode(const unsigned char* data, size_t length, Data& out) override {
        Data current(data, data + length);
        for (size_t i = 0; i < stages_.size(); ++i) {
            Data next;
            // Only the last stage writes to the caller's buffer; the others feed the next stage.
            if (!stages_[i]->decode(current.data(), current.size(), i + 1 == stages_.size() ? out : next)) return false;
            if (i + 1 < stages_.size()) current.swap(next);
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<Inflation>> stages_;
};

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::forContentEncoding(std::string_view contentEncoding) {
    std::vector<Inflation::Kind> applied;
    size_t start = 0;
    // The end itself is a valid start: "gzip," gives one more, empty piece at 5, which is skipped,
    // and start becomes 6.
    while (start <= contentEncoding.size()) {
        size_t comma = contentEncoding.find(',', start);
        if (comma == std::string_view::npos) comma = contentEncoding.size();
        const std::string coding = lowercaseTrimmed(contentEncoding.substr(start, comma - start));
        start = comma + 1;
        if (coding.empty() || coding == "identity") continue;
        if (coding == "gzip" || coding == "x-gzip")
            applied.push_back(Inflation::Kind::gzip);
        else if (coding == "deflate")
            applied.push_back(Inflation::Kind::deflate);
        else
            return nullptr;  // a coding the app undoes itself
    }
    if (applied.empty()) return nullptr;
    return std::make_unique<Chain>(applied);
}

}  // namespace platform::detail
