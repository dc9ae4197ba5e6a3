// The image record of crash reports, read from a Mach-O or an ELF header.
//
// Every field is read through FieldReader, which knows the header's byte order
// and only reads within the given bytes; the walks check each entry against
// the header's stated total and against the bytes before reading it.
#include "analytics/internal/TLCrashImage.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/core/Log.h"
#include "platform/files/Bundle.h"

namespace analytics {

namespace {

// Mach-O magics as a word of the host's byte order reads them: the first two
// are headers in the host's byte order, the swapped ones headers in the other.
constexpr uint32_t kMachOMagic32 = 0xFEEDFACE;
constexpr uint32_t kMachOSwappedMagic32 = 0xCEFAEDFE;
constexpr uint32_t kMachOMagic64 = 0xFEEDFACF;
constexpr uint32_t kMachOSwappedMagic64 = 0xCFFAEDFE;
constexpr uint64_t kMachOHeaderSize32 = 28;
constexpr uint64_t kMachOHeaderSize64 = 32;

constexpr uint32_t kLoadCommandSegment = 0x1;
constexpr uint32_t kLoadCommandSegment64 = 0x19;
constexpr uint32_t kLoadCommandUUID = 0x1B;
constexpr uint64_t kLoadCommandHeaderSize = 8;  // cmd, cmdsize
constexpr uint64_t kSegmentCommandSize32 = 56;
constexpr uint64_t kSegmentCommandSize64 = 72;
constexpr uint64_t kSegmentNameOffset = 8;
constexpr uint64_t kSegmentNameSize = 16;
constexpr uint64_t kSegmentVMAddressOffset = 24;
constexpr uint64_t kUUIDCommandSize = 24;
constexpr uint64_t kUUIDSize = 16;

constexpr uint64_t kELFHeaderSize32 = 52;
constexpr uint64_t kELFHeaderSize64 = 64;
constexpr uint64_t kELFProgramHeaderSize32 = 32;
constexpr uint64_t kELFProgramHeaderSize64 = 56;
constexpr uint64_t kELFNoteHeaderSize = 12;  // namesz, descsz, type

// Processor names of Mach-O headers by processor type and subtype (no
// subtype: any subtype of the type).
constexpr int32_t kCPUTypeX86 = 7;
constexpr int32_t kCPUTypeX86_64 = 0x01000007;
constexpr int32_t kCPUTypeARM = 12;
constexpr int32_t kCPUTypeARM64 = 0x0100000C;
constexpr int32_t kCPUTypePowerPC = 18;

struct MachOProcessor {
    int32_t type;
    std::optional<int32_t> subtype;
    const char* name;
};
constexpr MachOProcessor kMachOProcessors[] = {
    {kCPUTypeX86, std::nullopt, "i386"},       {kCPUTypeX86_64, std::nullopt, "x86_64"},
    {kCPUTypeARM, 6, "armv6"},                 {kCPUTypeARM, 9, "armv7"},
    {kCPUTypeARM, 11, "armv7s"},               {kCPUTypeARM, std::nullopt, "arm-unknown"},
    {kCPUTypeARM64, std::nullopt, "arm64"},    {kCPUTypePowerPC, std::nullopt, "powerpc"},
};

// Processor names of ELF headers by machine type.
struct ELFProcessor {
    uint16_t machine;
    const char* name;
};
constexpr ELFProcessor kELFProcessors[] = {
    {EM_X86_64, "x86_64"}, {EM_AARCH64, "arm64"}, {EM_386, "i386"}, {EM_ARM, "arm-unknown"}, {EM_PPC, "powerpc"},
};

constexpr const char* kUnknownProcessor = "???";

const char* machOProcessorName(int32_t type, int32_t subtype) {
    for (const auto& processor : kMachOProcessors)
        if (processor.type == type && (!processor.subtype || *processor.subtype == subtype)) return processor.name;
    return kUnknownProcessor;
}

const char* elfProcessorName(uint16_t machine) {
    for (const auto& processor : kELFProcessors)
        if (processor.machine == machine) return processor.name;
    return kUnknownProcessor;
}

// Fixed-width unsigned fields of one byte order, read from the bytes. Callers
// check with `has` that a field lies within the bytes before reading it.
class FieldReader {
public:
    FieldReader(std::span<const uint8_t> bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

    // Whether [offset, offset + length) lies within the bytes.
    bool has(uint64_t offset, uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    uint64_t size() const { return bytes_.size(); }

    uint16_t u16(uint64_t offset) const { return static_cast<uint16_t>(read(offset, 2)); }
    uint32_t u32(uint64_t offset) const { return static_cast<uint32_t>(read(offset, 4)); }
    uint64_t u64(uint64_t offset) const { return read(offset, 8); }
    // A 32-bit field of a 32-bit header, a 64-bit one of a 64-bit header.
    uint64_t word(uint64_t offset, bool is64) const { return is64 ? u64(offset) : u32(offset); }
    const uint8_t* at(uint64_t offset) const { return bytes_.data() + offset; }

private:
    uint64_t read(uint64_t offset, size_t width) const {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            const uint64_t byte = bytes_[offset + i];
            value |= byte << (8 * (bigEndian_ ? width - 1 - i : i));
        }
        return value;
    }

    std::span<const uint8_t> bytes_;
    bool bigEndian_;
};

std::string hexAddress(uint64_t address, bool is64) {
    char text[32];
    std::snprintf(text, sizeof text, is64 ? "0x%016llx" : "0x%08llx", static_cast<unsigned long long>(address));
    return text;
}

// 32 upper-case hex digits in the 8-4-4-4-12 form.
std::string uuidText(const uint8_t* bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < kUUIDSize; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

// The magic as a word of the host's byte order; nothing for fewer than four
// bytes.
std::optional<uint32_t> hostMagic(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    uint32_t magic;
    std::memcpy(&magic, bytes.data(), sizeof magic);
    return magic;
}

bool isMachOMagic(uint32_t magic) {
    return magic == kMachOMagic32 || magic == kMachOSwappedMagic32 || magic == kMachOMagic64 ||
           magic == kMachOSwappedMagic64;
}

bool isELF(std::span<const uint8_t> bytes) {
    return bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
}

struct MachOLayout {
    bool is64;
    bool bigEndian;
    uint64_t headerSize;
};

MachOLayout machOLayout(uint32_t magic) {
    const bool is64 = magic == kMachOMagic64 || magic == kMachOSwappedMagic64;
    const bool swapped = magic == kMachOSwappedMagic32 || magic == kMachOSwappedMagic64;
    const bool hostBig = std::endian::native == std::endian::big;
    return {is64, swapped ? !hostBig : hostBig, is64 ? kMachOHeaderSize64 : kMachOHeaderSize32};
}

// ELF identification: class and data encoding; nothing for values of neither
// kind.
struct ELFLayout {
    bool is64;
    bool bigEndian;
    uint64_t headerSize;
    uint64_t programHeaderSize;
};

std::optional<ELFLayout> elfLayout(std::span<const uint8_t> bytes) {
    if (bytes.size() < EI_NIDENT) return std::nullopt;
    const uint8_t elfClass = bytes[EI_CLASS];
    const uint8_t data = bytes[EI_DATA];
    if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB))
        return std::nullopt;
    const bool is64 = elfClass == ELFCLASS64;
    return ELFLayout{is64, data == ELFDATA2MSB, is64 ? kELFHeaderSize64 : kELFHeaderSize32,
                     is64 ? kELFProgramHeaderSize64 : kELFProgramHeaderSize32};
}

struct ProgramHeader {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t filesz = 0;
    uint64_t align = 0;
};

struct ELFHeader {
    uint16_t machine = 0;
    // The program headers the walk read, in order.
    std::vector<ProgramHeader> programHeaders;
    // Where the walk ended: the end of the last program header read.
    uint64_t end = 0;
};

// Reads the ELF header and walks its program headers. The walk ends at the
// first entry that does not lie wholly within the bytes, and reads nothing
// when an entry (e_phentsize) is smaller than a program header: such entries
// would overlap each other and the table would run past its stated size.
std::optional<ELFHeader> readELFHeader(const FieldReader& reader, const ELFLayout& layout) {
    if (!reader.has(0, layout.headerSize)) return std::nullopt;
    const bool is64 = layout.is64;
    ELFHeader header;
    header.machine = reader.u16(18);
    const uint64_t tableOffset = reader.word(is64 ? 32 : 28, is64);
    const uint16_t entrySize = reader.u16(is64 ? 54 : 42);
    const uint16_t count = reader.u16(is64 ? 56 : 44);
    header.end = layout.headerSize;
    if (entrySize < layout.programHeaderSize) return header;
    for (uint64_t i = 0; i < count; ++i) {
        // i * entrySize is below 2^32; only the sum with the offset can overflow.
        uint64_t at;
        if (__builtin_add_overflow(tableOffset, i * entrySize, &at) || !reader.has(at, layout.programHeaderSize)) break;
        ProgramHeader entry;
        entry.type = reader.u32(at);
        if (is64) {
            entry.flags = reader.u32(at + 4);
            entry.offset = reader.u64(at + 8);
            entry.vaddr = reader.u64(at + 16);
            entry.filesz = reader.u64(at + 32);
            entry.align = reader.u64(at + 48);
        } else {
            entry.offset = reader.u32(at + 4);
            entry.vaddr = reader.u32(at + 8);
            entry.filesz = reader.u32(at + 16);
            entry.flags = reader.u32(at + 24);
            entry.align = reader.u32(at + 28);
        }
        header.programHeaders.push_back(entry);
        header.end = std::max(header.end, at + layout.programHeaderSize);
    }
    return header;
}

// The segment the header itself lies in: the loadable one at file offset 0.
const ProgramHeader* headerSegment(const ELFHeader& header) {
    for (const auto& entry : header.programHeaders)
        if (entry.type == PT_LOAD && entry.offset == 0) return &entry;
    return nullptr;
}

// Where a note segment lies relative to the header in memory, when it lies
// after it.
std::optional<uint64_t> noteOffset(const ProgramHeader& note, const ProgramHeader& first) {
    if (note.vaddr < first.vaddr) return std::nullopt;
    return note.vaddr - first.vaddr;
}

uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The build id's bytes in the notes of [start, end): the first GNU build-id
// note, when it holds 16 bytes. A note that does not fit ends the walk.
std::optional<const uint8_t*> buildIdInNotes(const FieldReader& reader, uint64_t start, uint64_t end,
                                             uint64_t segmentAlignment) {
    // Notes are 8-byte aligned in segments that say so, otherwise 4.
    const uint64_t alignment = segmentAlignment == 8 ? 8 : 4;
    uint64_t at = start;
    while (end - at >= kELFNoteHeaderSize) {
        const uint64_t nameSize = reader.u32(at);
        const uint64_t descSize = reader.u32(at + 4);
        const uint32_t type = reader.u32(at + 8);
        // Both sizes are below 2^32 and `at` within the bytes: no overflow.
        const uint64_t descAt = at + alignUp(kELFNoteHeaderSize + nameSize, alignment);
        if (descAt > end || descSize > end - descAt) break;
        if (type == NT_GNU_BUILD_ID && nameSize == sizeof ELF_NOTE_GNU &&
            std::memcmp(reader.at(at + kELFNoteHeaderSize), ELF_NOTE_GNU, sizeof ELF_NOTE_GNU) == 0) {
            if (descSize != kUUIDSize) return std::nullopt;
            return reader.at(descAt);
        }
        const uint64_t next = at + alignUp(descAt - at + descSize, alignment);
        if (next > end) break;
        at = next;
    }
    return std::nullopt;
}

std::optional<const uint8_t*> elfBuildId(const FieldReader& reader, const ELFHeader& header) {
    const ProgramHeader* first = headerSegment(header);
    if (!first) return std::nullopt;
    for (const auto& entry : header.programHeaders) {
        if (entry.type != PT_NOTE) continue;
        const auto start = noteOffset(entry, *first);
        if (!start || *start >= reader.size()) continue;
        // Only the part of the segment that lies within the bytes is read.
        const uint64_t end = *start + std::min(entry.filesz, reader.size() - *start);
        if (auto id = buildIdInNotes(reader, *start, end, entry.align)) return id;
    }
    return std::nullopt;
}

void recordELF(platform::Value::Dictionary& record, const FieldReader& reader, const ELFLayout& layout,
               const ELFHeader& header) {
    for (const auto& entry : header.programHeaders) {
        if (entry.type == PT_LOAD && (entry.flags & PF_X)) {
            record["slide_address"] = hexAddress(entry.vaddr, layout.is64);
            break;
        }
    }
    if (auto id = elfBuildId(reader, header)) record["binary_uuid"] = uuidText(*id);
    record["cpu_arch"] = elfProcessorName(header.machine);
}

// Walks the load commands (ncmds of them, within the header's stated
// sizeofcmds). A command smaller than a command header (size 0 included), or
// one that runs past the stated total or past the bytes, ends the walk: what
// came before it still counts.
void recordMachO(platform::Value::Dictionary& record, const FieldReader& reader, const MachOLayout& layout) {
    const int32_t cpuType = static_cast<int32_t>(reader.u32(4));
    const int32_t cpuSubtype = static_cast<int32_t>(reader.u32(8));
    const uint32_t commandCount = reader.u32(16);
    const uint64_t end = layout.headerSize + reader.u32(20);
    uint64_t at = layout.headerSize;
    std::optional<uint64_t> textAddress;
    const uint8_t* uuid = nullptr;
    for (uint32_t i = 0; i < commandCount; ++i) {
        if (end - at < kLoadCommandHeaderSize || !reader.has(at, kLoadCommandHeaderSize)) break;
        const uint32_t command = reader.u32(at);
        const uint64_t size = reader.u32(at + 4);
        if (size < kLoadCommandHeaderSize || size > end - at || !reader.has(at, size)) break;
        const bool segment32 = command == kLoadCommandSegment && size >= kSegmentCommandSize32;
        const bool segment64 = command == kLoadCommandSegment64 && size >= kSegmentCommandSize64;
        if (segment32 || segment64) {
            const auto* name = reinterpret_cast<const char*>(reader.at(at + kSegmentNameOffset));
            if (std::string_view(name, strnlen(name, kSegmentNameSize)) == "__TEXT")
                textAddress = reader.word(at + kSegmentVMAddressOffset, segment64);
        } else if (command == kLoadCommandUUID && size == kUUIDCommandSize) {
            uuid = reader.at(at + kLoadCommandHeaderSize);
        }
        at += size;
    }
    if (textAddress) record["slide_address"] = hexAddress(*textAddress, layout.is64);
    if (uuid) record["binary_uuid"] = uuidText(uuid);
    record["cpu_arch"] = machOProcessorName(cpuType, cpuSubtype);
}

void logInvalidMagic(uint32_t magic) { platform::logFormat("Invalid Mach-O header magic value: %x", magic); }

// The part of the page holding the address from the address on: mapped
// whenever the address is.
size_t restOfPage(const void* address) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return page - reinterpret_cast<uintptr_t>(address) % page;
}

// The path without "." and ".." components and without a trailing "/".
std::filesystem::path folderForm(std::filesystem::path path) {
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// Inside: every component of the folder, then at least one more.
bool isInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto file = folderForm(path);
    const auto parent = folderForm(folder);
    const auto [folderAt, fileAt] = std::mismatch(parent.begin(), parent.end(), file.begin(), file.end());
    return folderAt == parent.end() && fileAt != file.end();
}

// Whether the path lies in the application bundle's folder, as written or once
// links are resolved (a temporary folder reached through a link).
bool isInsideBundle(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    const std::string& bundlePath = platform::Bundle::main()->bundlePath();
    if (bundlePath.empty()) return false;
    if (isInsideFolder(path, bundlePath)) return true;
    std::error_code error;
    const auto realFolder = std::filesystem::weakly_canonical(bundlePath, error);
    if (error) return false;
    const auto realFile = std::filesystem::weakly_canonical(path, error);
    return !error && isInsideFolder(realFile, realFolder);
}

constexpr const char* kApplicationSupportPart = "/Library/Application Support/";
constexpr const char* kApplicationPrefixes[] = {"/var/mobile/Applications/",
                                                "/private/var/mobile/Containers/Bundle/Application/"};

}  // namespace

std::optional<platform::Value::Dictionary> TLImageRecordFromHeader(std::span<const uint8_t> bytes,
                                                                    const std::string& path,
                                                                    uint64_t baseAddress) {
    const auto magic = hostMagic(bytes);
    if (!magic) return std::nullopt;
    platform::Value::Dictionary record;
    record["image_name"] = lastPathComponent(path);
    record["image_base_address"] = hexAddress(baseAddress, true);
    if (isMachOMagic(*magic)) {
        const auto layout = machOLayout(*magic);
        if (bytes.size() < layout.headerSize) return std::nullopt;
        recordMachO(record, FieldReader(bytes, layout.bigEndian), layout);
        return record;
    }
    if (isELF(bytes)) {
        const auto layout = elfLayout(bytes);
        if (layout) {
            const FieldReader reader(bytes, layout->bigEndian);
            const auto header = readELFHeader(reader, *layout);
            if (!header) return std::nullopt;
            recordELF(record, reader, *layout, *header);
            return record;
        }
        if (bytes.size() < EI_NIDENT) return std::nullopt;
    }
    logInvalidMagic(*magic);
    return std::nullopt;
}

std::span<const uint8_t> TLMappedImageBytes(const platform::LoadedImage& image) {
    if (!image.header) return {};
    const auto* base = static_cast<const uint8_t*>(image.header);
    // Only the page of the header is known to be mapped until the header's own
    // sizes say more.
    const std::span<const uint8_t> page(base, restOfPage(base));
    const auto magic = hostMagic(page);
    if (!magic) return {};
    if (isMachOMagic(*magic)) {
        // The load commands follow the header in the same segment.
        const auto layout = machOLayout(*magic);
        if (page.size() < layout.headerSize) return {};
        const FieldReader reader(page, layout.bigEndian);
        return {base, layout.headerSize + reader.u32(20)};
    }
    if (!isELF(page)) return page.first(4);
    const auto layout = elfLayout(page);
    if (!layout) return page.first(std::min<size_t>(page.size(), EI_NIDENT));
    if (page.size() < layout->headerSize) return {};
    // The program headers are read where they lie in the header's page; the
    // walk stops at the page's end.
    const FieldReader reader(page, layout->bigEndian);
    const auto header = readELFHeader(reader, *layout);
    if (!header) return {};
    uint64_t end = header->end;
    // The header's segment is mapped, from the header on, for its file size:
    // the note segments that lie wholly in it are taken.
    if (const ProgramHeader* first = headerSegment(*header)) {
        for (const auto& entry : header->programHeaders) {
            if (entry.type != PT_NOTE) continue;
            const auto start = noteOffset(entry, *first);
            if (start && *start <= first->filesz && entry.filesz <= first->filesz - *start)
                end = std::max(end, *start + entry.filesz);
        }
    }
    return {base, static_cast<size_t>(end)};
}

bool TLIsApplicationImage(const platform::LoadedImage& image) {
    if (image.mainExecutable) return true;
    const std::string& path = image.path;
    if (path.find(kApplicationSupportPart) != std::string::npos) return true;
    for (const char* prefix : kApplicationPrefixes)
        if (path.starts_with(prefix)) return true;
    return isInsideBundle(path);
}

}  // namespace analytics
