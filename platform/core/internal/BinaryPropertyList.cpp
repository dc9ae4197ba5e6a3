/*
 * Reads binary property lists in two passes over the same bytes. check() takes the sizes and the
 * offset table's place from the trailer, then walks the object graph from the top object without
 * building anything: it verifies bounds, types, nesting and cycles, and adds up how large the
 * expanded tree would be. build() then makes the Value recursively and leaves out the bounds
 * checks, so it may run only after a successful check on the same reader. Some objects pass the
 * check and are refused by build(), so checkBinaryPropertyList accepts files that
 * readBinaryPropertyList does not.
 */
#include "platform/core/internal/BinaryPropertyList.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/core/internal/ReadFailedText.h"

namespace platform::detail {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerSize = 32;

// The dates that read: whole seconds (toward zero) since the reference date
// from 0000-01-01T00:00:00Z to 32767-12-31T23:59:59Z.
constexpr double kEarliestDate = -63145526400.0;
constexpr double kLatestDate = 970912655999.0;

// Reads len bytes, highest first: 01 02 with len 2 is 258. The default branch serves widths of 5
// to 8; a longer len would shift the leading bytes out, so callers pass at most 8.
inline uint64_t bigEndian(const uint8_t* p, unsigned len) {
    // References and offsets are mostly one to four bytes wide.
    switch (len) {
        case 1:
            return p[0];
        case 2:
            return uint64_t(p[0]) << 8 | p[1];
        case 3:
            return uint64_t(p[0]) << 16 | uint64_t(p[1]) << 8 | p[2];
        case 4:
            return uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
        default: {
            uint64_t v = 0;
            for (unsigned i = 0; i < len; ++i) v = (v << 8) | p[i];
            return v;
        }
    }
}

uint64_t addCapped(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// cp must be at most 0x10FFFF. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 |
// 0x2C give E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        const char b[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                           char(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

// Big-endian UTF-16 as UTF-8, surrogates paired as the header describes.
std::string utf16Text(const uint8_t* p, uint64_t units) {
    std::string out;
    out.reserve(size_t(units));
    uint32_t high = 0;  // a high surrogate waiting for its low one
    for (uint64_t i = 0; i < units; ++i) {
        const uint32_t u = uint32_t(p[2 * i]) << 8 | p[2 * i + 1];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A second high surrogate in a row drops both, and neither leaves any text.
            high = high ? 0 : u;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low
            // surrogate with no high one waiting writes nothing.
            if (high) appendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
            high = 0;
        } else {
            appendUTF8(out, u);
        }
    }
    return out;
}

// An ASCII string object's text: up to its first NUL byte, as UTF-8.
std::string asciiText(const uint8_t* p, uint64_t count) {
    const auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(count)));
    const std::string_view bytes(reinterpret_cast<const char*>(p), nul ? size_t(nul - p) : size_t(count));
    for (char c : bytes)
        if (uint8_t(c) >= 0x80) return validUTF8(bytes);
    return std::string(bytes);
}

class BinaryReader {
public:
    BinaryReader(const uint8_t* data, size_t size) : d_(data), n_(size) {
        // A tree no larger than a few nodes per input byte, and no more text
        // and data than a generous multiple of the input, is what honest
        // files with shared strings come to.
        maxNodes_ = 4 * uint64_t(size) + 4096;
        // For a 100-byte file the limits are 4 * 100 + 4096 = 4496 nodes and 64 * 100 + 1048576 =
        // 1054976 bytes.
        maxBytes_ = 64 * uint64_t(size) + (1u << 20);
    }

    // The first pass. On success the dates reached are in *dates, when given.
    bool check(std::vector<double>* dates) {
        dates_ = dates;
        if (n_ < kMagic.size() + kTrailerSize + 1) return fail("binary property list is too short", 0);
        const uint8_t* trailer = d_ + n_ - kTrailerSize;
        // Trailer layout: width of a table entry at byte 6, width of a reference at 7, then three
        // 8-byte numbers for the object count, the top object and the table's offset. Bytes 0 to 5
        // are not looked at.
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        numObjects_ = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 16, 8);
        tableOffset_ = bigEndian(trailer + 24, 8);
        const size_t trailerAt = n_ - kTrailerSize;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return fail("binary property list trailer has invalid integer sizes", trailerAt);
        if (numObjects_ == 0 || top_ >= numObjects_) return fail("binary property list has no top object", trailerAt);
        // Dividing the room by the entry size avoids the overflow that numObjects_ * offsetSize_
        // could have. The comparison with trailerAt comes first so that the subtraction cannot
        // wrap. With 10 bytes of room and 2-byte entries, 5 objects fit and 6 are refused.
        if (tableOffset_ < kMagic.size() + 1 || tableOffset_ > trailerAt ||
            numObjects_ > (trailerAt - tableOffset_) / offsetSize_)
            return fail("binary property list offset table lies outside the data", trailerAt);
        // Objects lie between the header and the offset table.
        end_ = tableOffset_;
        // The table test above bounds numObjects_ by the input's size, so an absurd count cannot
        // ask for a huge allocation.
        memo_.assign(numObjects_, Memo{});
        const bool ok = walk(top_);
        std::vector<Memo>().swap(memo_);
        if (ok && dates_) std::sort(dates_->begin(), dates_->end());
        return ok;
    }

    // The second pass, after a successful check.
    std::optional<Value> build(Error* error) {
        Value top;
        if (!build(top_, top)) {
            if (error) *error = propertyListReadError("binary property list is malformed");
            return std::nullopt;
        }
        // Looked at only after the whole tree was built, so a malformed object anywhere is
        // reported in preference to a bad date.
        if (dateOutOfRange_) {
            if (error) *error = propertyListReadError("property list date is out of range");
            return std::nullopt;
        }
        return top;
    }

    Error checkError() const {
        return propertyListReadError(error_ + " (at byte " + std::to_string(errorOffset_) + ")", errorOffset_);
    }

private:
    // What the check knows of an object: nodes 0 before its visit, kActive
    // while its contents are being walked, then the nodes and bytes of text
    // and data it expands to. key: 0 not yet asked, 1 a usable key, 2 not.
    struct Memo {
        uint64_t nodes = 0;
        uint64_t bytes : 62 = 0;
        uint64_t key : 2 = 0;
    };
    static constexpr uint64_t kActive = std::numeric_limits<uint64_t>::max();

    struct Frame {
        uint64_t object;
        uint64_t refsAt;  // offset of the first reference
        uint64_t count;   // references to visit
        uint64_t keys;    // how many of them are dictionary keys
        uint64_t next = 0;
        uint64_t nodes = 1;
        uint64_t bytes = 0;
    };

    bool fail(std::string what, uint64_t offset) {
        error_ = std::move(what);
        errorOffset_ = size_t(offset);
        return false;
    }

    uint64_t offsetOf(uint64_t object) const {
        return bigEndian(d_ + tableOffset_ + object * offsetSize_, offsetSize_);
    }

    // ---- the check ----

    // Whether the object can be a dictionary key: a string without NUL
    // characters (libplist asserts on keys holding them).
    bool isKey(uint64_t object) {
        // Each object is scanned once, however many dictionaries use it.
        Memo& m = memo_[object];
        if (!m.key) m.key = scanKey(object) ? 1 : 2;
        return m.key == 1;
    }

    bool scanKey(uint64_t object) const {
        const uint64_t at = offsetOf(object);
        if (at >= end_) return false;
        const uint8_t type = d_[at] >> 4;
        if (type != 0x5 && type != 0x6) return false;
        uint64_t pos = at + 1, count = d_[at] & 0x0F;
        if (count == 0x0F) {
            if (pos >= end_ || (d_[pos] & 0xF0) != 0x10) return false;
            const unsigned len = 1u << (d_[pos] & 0x0F);
            if (len > 8 || pos + 1 + len > end_) return false;
            count = bigEndian(d_ + pos + 1, len);
            pos += 1 + len;
        }
        const uint64_t unit = type == 0x6 ? 2 : 1;
        if (count > (end_ - pos) / unit) return false;
        const uint8_t* c = d_ + pos;
        if (unit == 1) return std::memchr(c, 0, size_t(count)) == nullptr;
        // In UTF-16 a NUL is a unit with both bytes zero; one zero byte is ordinary, as in 00 41
        // for "A".
        for (uint64_t i = 0; i < count; ++i, c += 2)
            if (c[0] == 0 && c[1] == 0) return false;
        return true;
    }

    // Reads the object's count (the low nibble, or the integer that follows
    // when the nibble is 0xF); pos moves past it.
    bool readCount(uint64_t at, uint64_t& pos, uint64_t& count) {
        const uint8_t info = d_[at] & 0x0F;
        pos = at + 1;
        if (info != 0x0F) {
            count = info;
            return true;
        }
        if (pos >= end_ || (d_[pos] & 0xF0) != 0x10) return fail("binary property list object has a bad count", at);
        // Bytes 5F 10 14 mean an ASCII string of 20 characters: the nibble is 0xF, 0x10 announces
        // 1 << 0 = 1 byte, which holds 0x14, and pos ends at at + 3.
        const unsigned len = 1u << (d_[pos] & 0x0F);
        if (len > 8 || pos + 1 + len > end_) return fail("binary property list object has a bad count", at);
        count = bigEndian(d_ + pos + 1, len);
        pos += 1 + len;
        return true;
    }

    // Parses one object's header. Leaves get their sizes; containers a frame.
    bool visit(uint64_t object, std::vector<Frame>& stack, uint64_t& nodes, uint64_t& bytes) {
        // On a true return, either nodes and bytes hold the object's totals, or a frame was pushed
        // and they do not count yet; walk() tells the cases apart by the stack's size.
        Memo& m = memo_[object];
        if (m.nodes == kActive) return fail("binary property list object contains itself", offsetOf(object));
        // A shared object was measured before: its totals are reused, and counted again for this
        // parent, without a second walk.
        if (m.nodes) {
            nodes = m.nodes;
            bytes = m.bytes;
            return true;
        }
        const uint64_t at = offsetOf(object);
        if (at < kMagic.size() || at >= end_) return fail("binary property list object offset is out of range", at);
        const uint8_t marker = d_[at];
        const uint8_t info = marker & 0x0F;
        uint64_t payload = 0;  // bytes after the marker
        uint64_t pos = at + 1;
        uint64_t count = 0;
        nodes = 1;
        bytes = 0;
        switch (marker >> 4) {
            case 0x0:
                if (info != 0x0 && info != 0x8 && info != 0x9 && info != 0xF)
                    return fail("binary property list has an unknown object type", at);
                break;
            case 0x1:
                if (info > 4) return fail("binary property list integer has a bad size", at);
                payload = 1u << info;
                break;
            case 0x2:
                if (info != 2 && info != 3) return fail("binary property list real has a bad size", at);
                payload = 1u << info;
                break;
            case 0x3: {
                if (info != 3) return fail("binary property list date has a bad size", at);
                payload = 8;
                if (!dates_ || pos + 8 > end_) break;
                const uint64_t bits = bigEndian(d_ + pos, 8);
                double t = 0;
                std::memcpy(&t, &bits, sizeof t);
                // NaN has no place in an order and would break the sort in check(), so non-finite
                // values are left out. A date shared by several containers is recorded once.
                if (std::isfinite(t)) dates_->push_back(t);
                break;
            }
            case 0x4:
            case 0x5:
            case 0x6: {
                if (!readCount(at, pos, count)) return false;
                const uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
                if (count > (end_ - pos) / unit) return fail("binary property list object runs past its end", at);
                payload = 0;
                pos += count * unit;
                bytes = count * unit;
                break;
            }
            case 0x8:
                payload = uint64_t(info) + 1;
                break;
            case 0xA:
            case 0xB:
            case 0xC:
            case 0xD: {
                if (!readCount(at, pos, count)) return false;
                const uint64_t refs = (marker >> 4) == 0xD ? 2 : 1;
                if (count > (end_ - pos) / refSize_ / refs)
                    return fail("binary property list container runs past its end", at);
                // stack.size() is the number of containers around this one, so
                // kPropertyListMaxDepth of them may be open at once; a leaf inside the deepest one
                // still passes.
                if (stack.size() >= size_t(kPropertyListMaxDepth))
                    return fail("binary property list is nested too deeply", at);
                // Holds until walk() pops the frame; meeting this mark again means that the object
                // is among its own ancestors.
                m.nodes = kActive;
                stack.push_back(Frame{object, pos, count * refs, refs == 2 ? count : 0});
                return true;
            }
            default:
                return fail("binary property list has an unknown object type", at);
        }
        if (payload > end_ - pos) return fail("binary property list object runs past its end", at);
        m.nodes = nodes;
        m.bytes = bytes;
        return true;
    }

    // Walks depth first on a stack of its own instead of the call stack. Each turn of the loop
    // takes the next reference of the top frame or closes that frame; the finished child's totals
    // are then added to its parent.
    bool walk(uint64_t top) {
        std::vector<Frame> stack;
        uint64_t nodes = 0, bytes = 0;
        if (!visit(top, stack, nodes, bytes)) return false;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next < f.count) {
                const uint64_t refAt = f.refsAt + f.next * refSize_;
                const uint64_t child = bigEndian(d_ + refAt, refSize_);
                ++f.next;
                if (child >= numObjects_) return fail("binary property list object reference is out of range", refAt);
                // next was already raised, so it counts from 1 here: with 2 keys, references 1 and
                // 2 are tested and 3 and 4 are values.
                if (f.next <= f.keys && !isKey(child))
                    return fail("binary property list dictionary key is not a string", refAt);
                const size_t depth = stack.size();
                // This may push a frame and move the others, so f is not used after it and the
                // parent is fetched again below.
                if (!visit(child, stack, nodes, bytes)) return false;
                if (stack.size() > depth) continue;  // a container: its frame is now on top
            } else {
                const Frame done = f;
                stack.pop_back();
                memo_[done.object].nodes = done.nodes;
                memo_[done.object].bytes = done.bytes;
                nodes = done.nodes;
                bytes = done.bytes;
                if (stack.empty()) break;
            }
            Frame& parent = stack.back();
            parent.nodes = addCapped(parent.nodes, nodes);
            parent.bytes = addCapped(parent.bytes, bytes);
            // Sharing can double the tree at each level: 40 nested arrays that each name the next
            // one twice take few bytes but would build more than 2^40 nodes. The sums show this
            // without building, since each array is walked once.
            if (parent.nodes > maxNodes_ || parent.bytes > maxBytes_)
                return fail("binary property list expands to too many objects", offsetOf(parent.object));
        }
        return true;
    }

    // ---- building ----

    // The count after an object's marker (already checked); p moves past it.
    static uint64_t countAt(const uint8_t*& p) {
        // Has no bounds tests of its own; readCount() made them during the check.
        const uint8_t info = *p++ & 0x0F;
        if (info != 0x0F) return info;
        const unsigned len = 1u << (*p & 0x0F);
        const uint64_t count = bigEndian(p + 1, len);
        p += 1 + len;
        return count;
    }

    // A dictionary key (the check made sure it is a string without NULs).
    bool keyText(uint64_t object, std::string& out) const {
        const uint8_t* p = d_ + offsetOf(object);
        const bool utf16 = (*p >> 4) == 0x6;
        const uint64_t count = countAt(p);
        if (!utf16) {
            out = asciiText(p, count);
            return true;
        }
        // An empty UTF-16 string is refused as a key and, in build(), as a value; an empty ASCII
        // string is accepted as either.
        if (count == 0) return false;
        out = utf16Text(p, count);
        return true;
    }

    // Builds the object into out; false where libplist refuses the file.
    bool build(uint64_t object, Value& out) {
        // Shared objects are built anew for each reference. The check's node and byte limits bound
        // that copying, and its nesting limit bounds the recursion.
        const uint8_t* p = d_ + offsetOf(object);
        const uint8_t marker = *p;
        const uint8_t info = marker & 0x0F;
        switch (marker >> 4) {
            case 0x0:
                if (info != 0x8 && info != 0x9) return false;  // null and fill
                out = Value(info == 0x9);
                return true;
            case 0x1: {
                // A 16-byte integer keeps its low 8 bytes, which start after the marker and 8 high
                // bytes, at p + 9. A value above the int64_t maximum becomes an unsigned Value.
                if (info == 4) {
                    const uint64_t v = bigEndian(p + 9, 8);
                    out = v > uint64_t(std::numeric_limits<int64_t>::max()) ? Value(static_cast<unsigned long long>(v))
                                                                             : Value(static_cast<long long>(v));
                } else {
                    // Widths 1, 2 and 4 are zero-extended, so 10 FF is 255; with 8 bytes the top
                    // bit is the sign, so eight FF bytes are -1.
                    out = Value(static_cast<long long>(bigEndian(p + 1, 1u << info)));
                }
                return true;
            }
            case 0x2:
                if (info == 2) {
                    const uint32_t bits = uint32_t(bigEndian(p + 1, 4));
                    float f = 0;
                    std::memcpy(&f, &bits, sizeof f);
                    out = Value(f);
                } else {
                    const uint64_t bits = bigEndian(p + 1, 8);
                    double d = 0;
                    std::memcpy(&d, &bits, sizeof d);
                    out = Value(d);
                }
                return true;
            case 0x3: {
                const uint64_t bits = bigEndian(p + 1, 8);
                double t = 0;
                std::memcpy(&t, &bits, sizeof t);
                // Truncation comes first, so half a second before kEarliestDate still counts as
                // that second and is accepted. Setting a flag instead of returning false lets the
                // caller name the date as the cause.
                if (!std::isfinite(t) || std::trunc(t) < kEarliestDate || std::trunc(t) > kLatestDate)
                    dateOutOfRange_ = true;
                out = Value(Date{t});
                return true;
            }
            case 0x4: {
                const uint64_t count = countAt(p);
                out = Value(Data(p, p + count));
                return true;
            }
            case 0x5: {
                const uint64_t count = countAt(p);
                out = Value(asciiText(p, count));
                return true;
            }
            case 0x6: {
                const uint64_t count = countAt(p);
                if (count == 0) return false;
                out = Value(utf16Text(p, count));
                return true;
            }
            case 0x8: {
                const unsigned size = info + 1u;
                const unsigned len = std::min(size, 8u);
                // Only the last 8 bytes of a longer number are read: for 16 bytes the read starts
                // at p + 1 + 8. A 3-byte one is read whole from p + 1.
                const uint64_t v = bigEndian(p + 1 + (size - len), len);
                if (v > std::numeric_limits<uint32_t>::max()) return false;
                out = Value(Uid{v});
                return true;
            }
            case 0xA:
            case 0xC: {
                const uint64_t count = countAt(p);
                Value::Array items;
                // The check bounded count by the bytes left in the input. With the room reserved,
                // the reference from emplace_back stays good while the child is built.
                items.reserve(size_t(count));
                for (uint64_t i = 0; i < count; ++i, p += refSize_)
                    if (!build(bigEndian(p, refSize_), items.emplace_back())) return false;
                out = Value(std::move(items));
                return true;
            }
            case 0xD: {
                const uint64_t count = countAt(p);
                // The key references come first, then the value references: 3 entries with 2-byte
                // references put the values 6 bytes after p.
                const uint8_t* values = p + count * refSize_;
                Value::Dictionary entries;
                std::string key;
                for (uint64_t i = 0; i < count; ++i, p += refSize_, values += refSize_) {
                    if (!keyText(bigEndian(p, refSize_), key)) return false;
                    // Keys usually come sorted: append without searching then.
                    Value& slot = entries.empty() || entries.rbegin()->first < key
                                      ? entries.emplace_hint(entries.end(), std::move(key), Value())->second
                                      : entries.insert_or_assign(std::move(key), Value()).first->second;
                    // A repeated key lands on the slot of the earlier one, reset to Value(), so
                    // the last value wins. The child is built before entries changes again, so
                    // slot stays valid meanwhile.
                    if (!build(bigEndian(values, refSize_), slot)) return false;
                }
                out = Value(std::move(entries));
                return true;
            }
            default:  // ordered sets
                return false;
        }
    }

    // Borrowed from the caller: the bytes must outlive the reader.
    const uint8_t* d_;
    size_t n_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    // end_ is where the objects stop and the offset table starts; check() sets it, and the first
    // pass tests its reads of objects against it.
    uint64_t numObjects_ = 0, top_ = 0, tableOffset_ = 0, end_ = 0;
    uint64_t maxNodes_ = 0, maxBytes_ = 0;
    std::vector<Memo> memo_;
    std::vector<double>* dates_ = nullptr;
    bool dateOutOfRange_ = false;
    std::string error_;
    size_t errorOffset_ = 0;
};

}  // namespace

Error propertyListReadError(const std::string& what, std::optional<size_t> offset) {
    Error e = Error::make(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt, what);
    if (offset) e.userInfo[kErrorOffsetKey] = Value(int64_t(*offset));
    e.userInfo[kLocalizedFailureReasonErrorKey] = Value(kReadFailedText);
    return e;
}

// Runs only the first pass, so nulls, ordered sets, empty UTF-16 strings and dates out of range
// pass here although readBinaryPropertyList refuses them. When dates is given, it receives the
// finite dates met, sorted; after a failure it may hold some, unsorted.
bool checkBinaryPropertyList(const uint8_t* data, size_t size, Error* error, std::vector<double>* dates) {
    BinaryReader reader(data, size);
    if (reader.check(dates)) return true;
    if (error) *error = reader.checkError();
    return false;
}

std::optional<Value> readBinaryPropertyList(const uint8_t* data, size_t size, Error* error) {
    // The bound of libplist's interface, kept so that both read the same files.
    if (size > std::numeric_limits<uint32_t>::max()) {
        if (error) *error = propertyListReadError("binary property list is too large");
        return std::nullopt;
    }
    BinaryReader reader(data, size);
    if (!reader.check(nullptr)) {
        if (error) *error = reader.checkError();
        return std::nullopt;
    }
    return reader.build(error);
}

}  // namespace platform::detail
