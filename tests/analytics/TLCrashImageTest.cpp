/*
 * Tests the crash image reader against Mach-O and ELF headers built byte by byte, and against the
 * running program itself. Header descriptions go through the two write overloads, which fill in
 * consistent sizes and counts unless a field overrides them, so a case can state one wrong value
 * and leave the rest right. The resulting bytes reach TLImageRecordFromHeader either from a heap
 * copy of their exact length or from a mapped page with an unreadable page behind it. The log sink
 * and the current sandbox are shared process state, so the tests that set them reset them
 * afterwards.
 */
#include "analytics/internal/TLCrashImage.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"

namespace {

using Record = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;
using UUID = std::array<uint8_t, 16>;

// The sixteen bytes all differ, so a swapped or shifted byte in a record shows up. They are
// written with raw(), never as integers, and so read the same in headers of either byte order.
constexpr UUID kUUID = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                        0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
// The same bytes in order, as uppercase hex with dashes after bytes 4, 6, 8 and 10. A reader that
// byte-swapped the UUID along with the integer fields would not match it.
constexpr const char* kUUIDText = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Writes the fields of a header in one byte order.
class Writer {
public:
    // The byte order is fixed for the writer's lifetime and affects the integer methods only; raw,
    // text and zeros append bytes as they are.
    explicit Writer(bool bigEndian) : bigEndian_(bigEndian) {}

    void u8(uint8_t value) { bytes_.push_back(value); }
    void u16(uint16_t value) { put(value, 2); }
    void u32(uint32_t value) { put(value, 4); }
    void u64(uint64_t value) { put(value, 8); }
    // For fields whose width follows the header's: 8 bytes in a 64-bit one, otherwise the low 4
    // bytes, with the upper half of the value dropped.
    void word(uint64_t value, bool is64) { put(value, is64 ? 8 : 4); }
    // Appends without swapping, which also lets a block already encoded by another Writer be
    // nested in this one.
    void raw(const void* data, size_t size) {
        const auto* begin = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), begin, begin + size);
    }
    // The text in a field of `width` bytes, padded with NULs.
    void text(const std::string& text, size_t width) {
        Bytes field(width, 0);
        // A text longer than the field is cut and then has no terminating NUL; a shorter one such
        // as "__TEXT" in 16 bytes is followed by ten NULs.
        std::memcpy(field.data(), text.data(), std::min(width, text.size()));
        raw(field.data(), width);
    }
    void zeros(size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    void alignTo(size_t alignment) {
        while (bytes_.size() % alignment) bytes_.push_back(0);
    }
    size_t size() const { return bytes_.size(); }
    // Moves the bytes out, so sizes must be taken from the returned vector afterwards and not from
    // the writer.
    Bytes take() { return std::move(bytes_); }

private:
    // Emits one byte per turn, choosing the shift by byte order. For 0x0102 at width 2, big-endian
    // shifts by 8 and then 0, giving 01 02; little-endian shifts by 0 and then 8, giving 02 01.
    void put(uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            const size_t shift = 8 * (bigEndian_ ? width - 1 - i : i);
            bytes_.push_back(static_cast<uint8_t>(value >> shift));
        }
    }

    bool bigEndian_;
    Bytes bytes_;
};

// Mach-O headers.

constexpr int32_t kX86 = 7, kX86_64 = 0x01000007, kARM = 12, kARM64 = 0x0100000C, kPowerPC = 18;

// One command to be written. The kind decides which fields count: segmentName and vmaddr for
// segments, extraBytes for the UUID command, and statedSize for any kind.
struct LoadCommand {
    enum Kind { Segment32, Segment64, UUIDCommand, Other } kind;
    std::string segmentName;
    uint64_t vmaddr = 0;
    // The size the command states; its real size when absent.
    std::optional<uint32_t> statedSize;
    // The UUID command's bytes past its 16-byte UUID.
    size_t extraBytes = 0;
};

// The segment's width is chosen apart from the header's, so a case can put a 32-bit segment
// command in a 64-bit header.
LoadCommand segment(const std::string& name, uint64_t vmaddr, bool is64 = true) {
    return {.kind = is64 ? LoadCommand::Segment64 : LoadCommand::Segment32, .segmentName = name, .vmaddr = vmaddr};
}
LoadCommand uuidCommand() { return {.kind = LoadCommand::UUIDCommand}; }
// Works on its own copy and changes just the size field to be written; the command's bytes are
// still written in full.
LoadCommand statedSize(LoadCommand command, uint32_t size) {
    command.statedSize = size;
    return command;
}

// Describes a whole Mach-O header. The optional fields replace a single derived value each, which
// is how malformed headers are made from otherwise valid ones.
struct MachO {
    bool is64 = true;
    // The case names call false the host order, which holds on a little-endian host; there the
    // big-endian bytes are the swapped ones.
    bool bigEndian = false;
    int32_t cpuType = kARM64;
    int32_t cpuSubtype = 0;
    std::vector<LoadCommand> commands;
    std::optional<uint32_t> commandCount;  // ncmds; the number of commands when absent
    std::optional<uint32_t> commandsSize;  // sizeofcmds; their real total when absent
    std::optional<size_t> keptBytes;       // the bytes cut to this many
};

// Commands are encoded before the header because the header states their total size. A 64-bit
// segment command comes to 72 bytes, a 32-bit one to 56 and a plain UUID command to 24.
Bytes write(const MachO& header) {
    Writer body(header.bigEndian);
    for (const auto& command : header.commands) {
        // The body gets its own writer because the command's size field precedes it and depends on
        // its length.
        Writer one(header.bigEndian);
        switch (command.kind) {
            case LoadCommand::Segment32:
            case LoadCommand::Segment64: {
                const bool is64 = command.kind == LoadCommand::Segment64;
                // The fields up to filesize widen with the segment: 16 + 4 * 8 + 4 * 4 = 64 bytes
                // for 64-bit and 16 + 4 * 4 + 4 * 4 = 48 for 32-bit, before the 8 bytes of cmd and
                // size.
                one.text(command.segmentName, 16);
                one.word(command.vmaddr, is64);
                one.word(0x4000, is64);  // vmsize
                one.word(0, is64);       // fileoff
                one.word(0x4000, is64);  // filesize
                one.u32(5);              // maxprot
                one.u32(5);              // initprot
                one.u32(0);              // nsects
                one.u32(0);              // flags
                break;
            }
            case LoadCommand::UUIDCommand:
                one.raw(kUUID.data(), kUUID.size());
                one.zeros(command.extraBytes);
                break;
            case LoadCommand::Other:
                one.zeros(16);
                break;
        }
        const uint32_t cmd = command.kind == LoadCommand::Segment32   ? 0x1
                             : command.kind == LoadCommand::Segment64 ? 0x19
                             : command.kind == LoadCommand::UUIDCommand ? 0x1B
                                                                         : 0x2;
        const Bytes rest = one.take();
        body.u32(cmd);
        // The 8 covers cmd and this size field. A stated size of 0 or 4 leaves the real bytes in
        // place, so a reader that steps by it stays inside this command instead of reaching the
        // next one.
        body.u32(command.statedSize.value_or(static_cast<uint32_t>(8 + rest.size())));
        body.raw(rest.data(), rest.size());
    }
    const Bytes commands = body.take();
    Writer out(header.bigEndian);
    // The magic is written in the header's byte order like the other integers, so reading it back
    // swapped is what tells a reader to swap the rest.
    out.u32(header.is64 ? 0xFEEDFACF : 0xFEEDFACE);
    out.u32(static_cast<uint32_t>(header.cpuType));
    out.u32(static_cast<uint32_t>(header.cpuSubtype));
    out.u32(2);  // filetype: executable
    out.u32(header.commandCount.value_or(static_cast<uint32_t>(header.commands.size())));
    // Defaults to the bytes really written, even when a command states another size for itself; a
    // case that needs the two to agree must set both.
    out.u32(header.commandsSize.value_or(static_cast<uint32_t>(commands.size())));
    out.u32(0);  // flags
    // The 64-bit header has one more 4-byte field at its end, making it 32 bytes instead of 28;
    // the cases' keptBytes sums start from that 32.
    if (header.is64) out.u32(0);
    out.raw(commands.data(), commands.size());
    Bytes bytes = out.take();
    // Cuts after everything is laid out, so the sizes and counts in the header still describe the
    // full bytes. A value above the real size would pad with zeros instead.
    if (header.keptBytes) bytes.resize(*header.keptBytes);
    return bytes;
}

// ELF headers: the header, its program headers, then the notes of the note
// segments, all in the header's segment (the loadable one at file offset 0).

struct Note {
    // Without its terminating NUL; the writer adds the NUL and counts it in the stated name size.
    std::string name;
    uint32_t type;
    Bytes desc;
};

// At the default size the description is exactly kUUID. Size 8 keeps its first half, and size 20
// appends four 0x5a bytes, so an id wrongly cut to 16 bytes would look like a valid UUID.
Note buildIdNote(size_t size = 16) {
    Bytes desc(kUUID.begin(), kUUID.end());
    desc.resize(size, 0x5a);
    return {"GNU", NT_GNU_BUILD_ID, desc};
}

// One program header. A PT_LOAD entry left at offset 0 stands for the segment holding the ELF
// header, and the writer treats it so.
struct ProgramHeader {
    uint32_t type;
    uint32_t flags = PF_R;
    uint64_t offset = 0;
    // For a note segment, 0 means that the writer derives the address from where it places the
    // notes.
    uint64_t vaddr = 0;
    std::vector<Note> notes;  // a note segment's notes, placed by the writer
    uint64_t align = 4;
    std::optional<uint64_t> filesz;  // the file size; its real one when absent
};

// The address the writer assumes for the start of the file when no PT_LOAD entry has offset 0.
constexpr uint64_t kLoadAddress64 = 0x400000;
constexpr uint64_t kLoadAddress32 = 0x8048000;

ProgramHeader headerLoad(uint64_t vaddr) { return {.type = PT_LOAD, .flags = PF_R, .offset = 0, .vaddr = vaddr}; }
ProgramHeader textLoad(uint64_t vaddr) {
    // The file offset is the low 20 bits of the address: 0x401000 gives 0x1000. The address must
    // not be a multiple of 0x100000, since offset 0 would make the writer take this for the
    // header's segment.
    return {.type = PT_LOAD, .flags = PF_R | PF_X, .offset = vaddr & 0xfffff, .vaddr = vaddr};
}
ProgramHeader notes(std::vector<Note> list, uint64_t align = 4) {
    return {.type = PT_NOTE, .notes = std::move(list), .align = align};
}

// Describes a whole ELF file. As with MachO, the optional fields change what the header states or
// how many bytes are kept, not how the contents are laid out.
struct ELF {
    bool is64 = true;
    bool bigEndian = false;
    uint16_t machine = EM_X86_64;
    std::vector<ProgramHeader> programHeaders;
    std::optional<uint16_t> entrySize;   // e_phentsize; a program header's size when absent
    std::optional<uint16_t> entryCount;  // e_phnum; the number written when absent
    // Changes the class byte alone; field widths and the table layout still follow is64.
    uint8_t elfClass = 0;                // EI_CLASS; from is64 when 0
    std::optional<size_t> keptBytes;
};

// Lays out the notes first, since the program headers, which come before them in the file, have to
// state the notes' offsets and sizes.
Bytes write(ELF header) {
    const bool is64 = header.is64;
    const size_t headerSize = is64 ? 64 : 52;
    const size_t entrySize = is64 ? 56 : 32;
    // The notes start here at the earliest. Three 64-bit program headers give 64 + 3 * 56 = 232.
    const size_t tableEnd = headerSize + entrySize * header.programHeaders.size();
    // Takes the address of the PT_LOAD entry at offset 0, the last one if there are several.
    // Without one the default stays, so the notes still get plausible addresses although no
    // segment maps them.
    uint64_t loadAddress = is64 ? kLoadAddress64 : kLoadAddress32;
    for (const auto& entry : header.programHeaders)
        if (entry.type == PT_LOAD && entry.offset == 0) loadAddress = entry.vaddr;

    // The notes after the program headers, each segment's at its alignment.
    Writer noteBytes(header.bigEndian);
    // Runs parallel to the program headers, so the second loop can look a segment up by its index;
    // entries other than notes get a placeholder pair to keep the indexes in step.
    std::vector<std::pair<uint64_t, uint64_t>> placed;  // file offset and size
    for (const auto& entry : header.programHeaders) {
        if (entry.type != PT_NOTE) {
            placed.emplace_back(0, 0);
            continue;
        }
        while ((tableEnd + noteBytes.size()) % entry.align) noteBytes.u8(0);
        // Taken after the padding, so the segment's offset is aligned and the padding before it
        // belongs to no segment.
        const uint64_t start = tableEnd + noteBytes.size();
        for (const auto& note : entry.notes) {
            // The stated sizes leave out the padding: "GNU" counts as 4 with its NUL, and a reader
            // has to round up by itself to find the description.
            noteBytes.u32(static_cast<uint32_t>(note.name.size() + 1));
            noteBytes.u32(static_cast<uint32_t>(note.desc.size()));
            noteBytes.u32(note.type);
            noteBytes.raw(note.name.c_str(), note.name.size() + 1);
            while ((tableEnd + noteBytes.size() - start) % entry.align) noteBytes.u8(0);
            // Name and description are padded relative to the segment's start. With 8-byte
            // alignment, "Tovaran" ends at 12 + 8 = 20 and its description begins at 24; with
            // 4-byte alignment it would begin at 20.
            noteBytes.raw(note.desc.data(), note.desc.size());
            while ((tableEnd + noteBytes.size() - start) % entry.align) noteBytes.u8(0);
        }
        // The size includes the padding after the last description.
        placed.emplace_back(start, tableEnd + noteBytes.size() - start);
    }
    const Bytes noteData = noteBytes.take();
    const uint64_t total = tableEnd + noteData.size();

    Writer out(header.bigEndian);
    out.raw(ELFMAG, SELFMAG);
    out.u8(header.elfClass ? header.elfClass : (is64 ? ELFCLASS64 : ELFCLASS32));
    out.u8(header.bigEndian ? ELFDATA2MSB : ELFDATA2LSB);
    out.u8(EV_CURRENT);
    // The magic, class, byte order and version take 7 bytes of the identification; zeros fill it
    // up to EI_NIDENT.
    out.zeros(EI_NIDENT - 7);
    out.u16(ET_EXEC);
    out.u16(header.machine);
    out.u32(EV_CURRENT);
    out.word(loadAddress + 0x1000, is64);  // e_entry
    out.word(headerSize, is64);            // e_phoff
    out.word(0, is64);                     // e_shoff
    out.u32(0);                            // e_flags
    out.u16(static_cast<uint16_t>(headerSize));
    // A stated entry size does not move the table: its entries are still written at their real
    // size.
    out.u16(header.entrySize.value_or(static_cast<uint16_t>(entrySize)));
    out.u16(header.entryCount.value_or(static_cast<uint16_t>(header.programHeaders.size())));
    out.u16(is64 ? 64 : 40);  // e_shentsize
    out.u16(0);               // e_shnum
    out.u16(0);               // e_shstrndx
    for (size_t i = 0; i < header.programHeaders.size(); ++i) {
        const auto& entry = header.programHeaders[i];
        uint64_t offset = entry.offset;
        uint64_t vaddr = entry.vaddr;
        // The header's segment spans the whole file, notes included, so the notes count as mapped
        // with it. Other segments state 0x2000 bytes, though none are written for them.
        uint64_t filesz = entry.offset == 0 && entry.type == PT_LOAD ? total : 0x2000;
        if (entry.type == PT_NOTE) {
            offset = placed[i].first;
            // File offset 0 lies at loadAddress, so notes at offset 232 in a file loaded at
            // 0x400000 get address 0x4000e8. An address given by the case wins, which puts the
            // notes outside the header's segment.
            vaddr = entry.vaddr ? entry.vaddr : loadAddress + offset;
            filesz = placed[i].second;
        }
        filesz = entry.filesz.value_or(filesz);
        out.u32(entry.type);
        if (is64) {
            // The flags come second in a 64-bit entry but after the sizes in a 32-bit one, so the
            // two layouts differ in order as well as in width.
            out.u32(entry.flags);
            out.u64(offset);
            out.u64(vaddr);
            out.u64(vaddr);   // p_paddr
            out.u64(filesz);
            out.u64(filesz);  // p_memsz
            out.u64(entry.align);
        } else {
            out.u32(static_cast<uint32_t>(offset));
            out.u32(static_cast<uint32_t>(vaddr));
            out.u32(static_cast<uint32_t>(vaddr));
            out.u32(static_cast<uint32_t>(filesz));
            out.u32(static_cast<uint32_t>(filesz));
            out.u32(entry.flags);
            out.u32(static_cast<uint32_t>(entry.align));
        }
    }
    out.raw(noteData.data(), noteData.size());
    Bytes bytes = out.take();
    if (header.keptBytes) bytes.resize(*header.keptBytes);
    return bytes;
}

// A value that is not a string fails the test under its key without stopping the walk, so the
// other entries are still compared.
Record textsOf(const platform::Value::Dictionary& dictionary) {
    Record record;
    for (const auto& [key, value] : dictionary) {
        EXPECT_TRUE(value.isString()) << key;
        record[key] = value.stringValue();
    }
    return record;
}

// The record without the name and base address, which every case gets from
// its path and address.
std::optional<Record> readRecord(const Bytes& bytes, std::vector<std::string>* logged) {
    // The sink keeps the caller's pointer and is process-wide, so it is removed right after the
    // read, before any return.
    platform::setLogSink([logged](std::string_view line) { logged->emplace_back(line); });
    // A copy of exactly the header's bytes: a read past them is a heap overflow.
    const auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    const auto dictionary =
        analytics::TLImageRecordFromHeader({copy.get(), bytes.size()}, "/var/mobile/Applications/A1/Shop.app/Shop",
                                           0x100004000);
    platform::setLogSink(nullptr);
    // A refused header gives no record at all, which the cases keep apart from a record with few
    // entries.
    if (!dictionary) return std::nullopt;
    Record record = textsOf(*dictionary);
    // The lookup by [] adds an empty text for a missing key, so an absent name fails here as a
    // mismatch. Both keys are then erased, leaving what depends on the header's bytes.
    EXPECT_EQ(record["image_name"], "Shop");
    EXPECT_EQ(record["image_base_address"], "0x0000000100004000");
    record.erase("image_name");
    record.erase("image_base_address");
    return record;
}

// Bytes and the exact outcome expected: the record without name and base address, or nullopt when
// the header is refused, and the log lines in order. An empty list demands that nothing is logged.
struct HeaderCase {
    const char* name;
    Bytes bytes;
    std::optional<Record> record;
    std::vector<std::string> logged;
};

Record arch(const char* name) { return {{"cpu_arch", name}}; }

// Covers processor names, both widths and byte orders, then sizes and counts that disagree with
// the bytes. An entry that cannot be read is expected to be missing from the record, while those
// found before it remain.
std::vector<HeaderCase> machOCases() {
    const auto textAndUUID = std::vector<LoadCommand>{segment("__PAGEZERO", 0), segment("__TEXT", 0x100000000),
                                                      segment("__DATA", 0x100008000), uuidCommand()};
    const auto text32 = std::vector<LoadCommand>{segment("__TEXT", 0x4000, false), uuidCommand()};
    const Record arm64Full = {{"cpu_arch", "arm64"}, {"slide_address", "0x0000000100000000"}, {"binary_uuid", kUUIDText}};
    // Takes the record by value, so the shared base records stay unchanged.
    auto with = [](Record record, const char* key, const char* value) {
        record[key] = value;
        return record;
    };
    // A 32-bit __TEXT address is expected with eight hex digits, a 64-bit one with sixteen. The
    // segment command decides this, not the header: a 32-bit header's case and the mixed case
    // differ.
    const Record armv7Record = {{"cpu_arch", "armv7"}, {"slide_address", "0x00004000"}, {"binary_uuid", kUUIDText}};
    // The sums in the cases count whole parts. 24 + 40 covers the UUID command and 40 of the
    // segment's 72 bytes. 32 + 72 + 12 keeps the header, the segment and half the UUID command,
    // and with + 4 just that command's first field is left.
    return {
        {"arm64, 64-bit, host order", write(MachO{.commands = textAndUUID}), arm64Full, {}},
        {"arm64, 64-bit, swapped order", write(MachO{.bigEndian = true, .commands = textAndUUID}), arm64Full, {}},
        {"x86_64, swapped order",
         write(MachO{.bigEndian = true, .cpuType = kX86_64, .cpuSubtype = 3, .commands = textAndUUID}),
         with(arm64Full, "cpu_arch", "x86_64"), {}},
        {"armv7, 32-bit", write(MachO{.is64 = false, .cpuType = kARM, .cpuSubtype = 9, .commands = text32}),
         armv7Record, {}},
        {"armv7s, 32-bit, swapped order",
         write(MachO{.is64 = false, .bigEndian = true, .cpuType = kARM, .cpuSubtype = 11, .commands = text32}),
         with(armv7Record, "cpu_arch", "armv7s"), {}},
        {"armv6", write(MachO{.is64 = false, .cpuType = kARM, .cpuSubtype = 6}), arch("armv6"), {}},
        {"another ARM subtype", write(MachO{.is64 = false, .cpuType = kARM, .cpuSubtype = 7}), arch("arm-unknown"), {}},
        {"x86", write(MachO{.is64 = false, .cpuType = kX86, .cpuSubtype = 3}), arch("i386"), {}},
        {"PowerPC, swapped order", write(MachO{.is64 = false, .bigEndian = true, .cpuType = kPowerPC}),
         arch("powerpc"), {}},
        {"another processor", write(MachO{.cpuType = 0x01000012}), arch("???"), {}},
        {"a 32-bit __TEXT in a 64-bit header", write(MachO{.commands = {segment("__TEXT", 0x4000, false)}}),
         Record{{"cpu_arch", "arm64"}, {"slide_address", "0x0000000000004000"}}, {}},
        {"no UUID command", write(MachO{.commands = {segment("__TEXT", 0x100000000)}}),
         Record{{"cpu_arch", "arm64"}, {"slide_address", "0x0000000100000000"}}, {}},
        {"a UUID command of another size", write(MachO{.commands = {{.kind = LoadCommand::UUIDCommand, .extraBytes = 8}}}),
         arch("arm64"), {}},
        {"no __TEXT", write(MachO{.commands = {segment("__DATA", 0x100008000), segment("__TEXTX", 1), uuidCommand()}}),
         Record{{"cpu_arch", "arm64"}, {"binary_uuid", kUUIDText}}, {}},
        {"a segment command shorter than a segment",
         write(MachO{.commands = {statedSize(segment("__TEXT", 0x100000000), 40)}, .commandsSize = 40}),
         arch("arm64"), {}},
        {"bad magic", Bytes{0xef, 0xbe, 0xad, 0xde, 0, 0, 0, 0}, std::nullopt,
         {"Invalid Mach-O header magic value: deadbeef"}},
        {"fewer bytes than the header", write(MachO{.keptBytes = 20}), std::nullopt, {}},
        {"fewer bytes than a magic", Bytes{0xcf, 0xfa}, std::nullopt, {}},
        // A command of size 0 ends the walk, however many commands the header
        // states; the UUID before it still counts.
        {"a command of size 0",
         write(MachO{.commands = {uuidCommand(), statedSize({.kind = LoadCommand::Other}, 0), segment("__TEXT", 0x100000000)},
                     .commandCount = 0xFFFFFFFF}),
         Record{{"cpu_arch", "arm64"}, {"binary_uuid", kUUIDText}}, {}},
        {"a command smaller than its own size fields",
         write(MachO{.commands = {uuidCommand(), statedSize({.kind = LoadCommand::Other}, 4), segment("__TEXT", 0x100000000)},
                     .commandCount = 0xFFFFFFFF}),
         Record{{"cpu_arch", "arm64"}, {"binary_uuid", kUUIDText}}, {}},
        // The __TEXT segment lies in the bytes but past the commands' stated total.
        {"a command running past sizeofcmds",
         write(MachO{.commands = {uuidCommand(), segment("__TEXT", 0x100000000)}, .commandsSize = 24 + 40}),
         Record{{"cpu_arch", "arm64"}, {"binary_uuid", kUUIDText}}, {}},
        {"a command running past the bytes",
         write(MachO{.commands = {segment("__TEXT", 0x100000000), uuidCommand()}, .keptBytes = 32 + 72 + 12}),
         Record{{"cpu_arch", "arm64"}, {"slide_address", "0x0000000100000000"}}, {}},
        {"a command header running past the bytes",
         write(MachO{.commands = {segment("__TEXT", 0x100000000), uuidCommand()}, .keptBytes = 32 + 72 + 4}),
         Record{{"cpu_arch", "arm64"}, {"slide_address", "0x0000000100000000"}}, {}},
        {"more commands stated than there are",
         write(MachO{.commands = {segment("__TEXT", 0x100000000), uuidCommand()}, .commandCount = 9}), arm64Full, {}},
    };
}

// The slide address is expected from the executable segment and the UUID from a 16-byte GNU build
// id note that the bytes hold in full; where either cannot be found, its key is absent.
std::vector<HeaderCase> elfCases() {
    const auto x86_64 = std::vector<ProgramHeader>{headerLoad(kLoadAddress64), textLoad(0x401000),
                                                   notes({buildIdNote()})};
    // With the executable segment first, a reader that computes note addresses from the first
    // loadable segment instead of the one at offset 0 would miss the build id.
    const auto textFirst = std::vector<ProgramHeader>{textLoad(0x401000), headerLoad(kLoadAddress64),
                                                      notes({buildIdNote()})};
    const Record x86_64Full = {{"cpu_arch", "x86_64"}, {"slide_address", "0x0000000000401000"}, {"binary_uuid", kUUIDText}};
    const Record x86_64Text = {{"cpu_arch", "x86_64"}, {"slide_address", "0x0000000000401000"}};
    // Shares the build id's vendor but not its type, while the next note shares the type but not
    // the vendor. Both have 16-byte descriptions, so size alone cannot rule them out and a reader
    // has to check name and type.
    const Note abiTag = {"GNU", NT_GNU_ABI_TAG, {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}};
    const Note otherVendor = {"Tovaran", NT_GNU_BUILD_ID, Bytes(16, 0x11)};
    ProgramHeader outside = notes({buildIdNote()});
    // The file is 264 bytes long, so an address 0x100000 past its start lies far beyond them.
    outside.vaddr = kLoadAddress64 + 0x100000;
    ProgramHeader before = notes({buildIdNote()});
    // Lies below the header's address, where an unsigned subtraction would wrap to a huge offset.
    before.vaddr = kLoadAddress64 - 0x1000;
    ProgramHeader oversized = notes({buildIdNote()});
    // Overstates the segment's size although its notes are all in the bytes; the build id is still
    // expected, so the size must be limited to what is there rather than rejected.
    oversized.filesz = 0xFFFFFFFFFFFF;
    // keptBytes counts along the layout: 64 + 3 * 56 + 12 + 4 + 8 ends halfway through the 16-byte
    // build id, and 64 + 56 + 40 ends inside the second program header. The logged 464c457f is the
    // ELF magic 7f 45 4c 46 read as a little-endian integer.
    return {
        {"64-bit LSB x86_64 with a build id", write(ELF{.programHeaders = x86_64}), x86_64Full, {}},
        {"64-bit MSB aarch64 with a build id",
         write(ELF{.bigEndian = true,
                   .machine = EM_AARCH64,
                   .programHeaders = {headerLoad(0x10000), textLoad(0x20000), notes({buildIdNote()})}}),
         Record{{"cpu_arch", "arm64"}, {"slide_address", "0x0000000000020000"}, {"binary_uuid", kUUIDText}}, {}},
        {"32-bit LSB i386 with a build id",
         write(ELF{.is64 = false,
                   .machine = EM_386,
                   .programHeaders = {headerLoad(kLoadAddress32), textLoad(0x8049000), notes({buildIdNote()})}}),
         Record{{"cpu_arch", "i386"}, {"slide_address", "0x08049000"}, {"binary_uuid", kUUIDText}}, {}},
        {"32-bit MSB PowerPC without a build id",
         write(ELF{.is64 = false,
                   .bigEndian = true,
                   .machine = EM_PPC,
                   .programHeaders = {headerLoad(0x10000000), textLoad(0x10001000), notes({abiTag})}}),
         Record{{"cpu_arch", "powerpc"}, {"slide_address", "0x10001000"}}, {}},
        {"32-bit ARM", write(ELF{.is64 = false, .machine = EM_ARM}), arch("arm-unknown"), {}},
        {"another machine", write(ELF{.machine = EM_RISCV}), arch("???"), {}},
        {"the build id after other notes, in 8-byte aligned notes",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000), notes({abiTag}),
                                      notes({otherVendor, abiTag, buildIdNote()}, 8)}}),
         x86_64Full, {}},
        {"the executable segment listed first", write(ELF{.programHeaders = textFirst}), x86_64Full, {}},
        {"no note segment", write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000)}}),
         x86_64Text, {}},
        {"no executable segment",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), notes({buildIdNote()})}}),
         Record{{"cpu_arch", "x86_64"}, {"binary_uuid", kUUIDText}}, {}},
        {"a 20-byte build id", write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000),
                                                            notes({buildIdNote(20)})}}),
         x86_64Text, {}},
        {"an 8-byte build id", write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000),
                                                            notes({buildIdNote(8)})}}),
         x86_64Text, {}},
        // Without the segment at file offset 0 there is no telling where the
        // notes lie in memory.
        {"no segment holding the header",
         write(ELF{.programHeaders = {textLoad(0x401000), notes({buildIdNote()})}}), x86_64Text, {}},
        {"a note segment outside the bytes",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000), outside}}), x86_64Text, {}},
        {"a note segment before the header",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000), before}}), x86_64Text, {}},
        {"a note segment stating more than the bytes hold",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000), oversized}}), x86_64Full, {}},
        {"the notes cut short by the bytes", write(ELF{.programHeaders = x86_64, .keptBytes = 64 + 3 * 56 + 12 + 4 + 8}),
         x86_64Text, {}},
        // The program headers are all in the bytes, but their stated entry
        // size is too small for one: nothing of them is read.
        {"phentsize 0", write(ELF{.programHeaders = textFirst, .entrySize = 0}), arch("x86_64"), {}},
        {"phentsize smaller than a program header", write(ELF{.programHeaders = textFirst, .entrySize = 32}),
         arch("x86_64"), {}},
        {"phnum past the bytes",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000)}, .entryCount = 0xFFFF}),
         x86_64Text, {}},
        {"a program header cut by the bytes",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000)}, .keptBytes = 64 + 56 + 40}),
         arch("x86_64"), {}},
        {"fewer bytes than the header", write(ELF{.programHeaders = x86_64, .keptBytes = 60}), std::nullopt, {}},
        {"fewer bytes than a 32-bit header", write(ELF{.is64 = false, .keptBytes = 51}), std::nullopt, {}},
        {"an unknown ELF class", write(ELF{.elfClass = 3}), std::nullopt,
         {"Invalid Mach-O header magic value: 464c457f"}},
    };
}

TEST(TLCrashImageTest, RecordsOfCraftedHeaders) {
    for (auto cases : {machOCases(), elfCases()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> logged;
            const auto record = readRecord(c.bytes, &logged);
            // Compares the optionals whole, so an unexpected extra key fails just as a missing one
            // does.
            EXPECT_EQ(record, c.record);
            EXPECT_EQ(logged, c.logged);
        }
    }
}

// Crafted ELF headers at the start of a mapped page followed by an
// inaccessible one: the mapped bytes never reach past what the header's
// segment maps, and the record read from them is the whole record.
TEST(TLCrashImageTest, MappedBytesStayWithinTheHeadersSegment) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Both pages come from one mapping, which guarantees that the second directly follows the
    // first.
    void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    // A read past the first page now faults instead of quietly returning whatever lies behind it.
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(mapping) + page, page, PROT_NONE), 0);
    const std::vector<ProgramHeader> full = {headerLoad(kLoadAddress64), textLoad(0x401000), notes({buildIdNote()})};
    // Header, three program headers, the note's three size and type fields, "GNU" with its NUL and
    // the 16-byte id: 264 bytes.
    const size_t fullSize = 64 + 3 * 56 + 12 + 4 + 16;
    ProgramHeader smallHeaderSegment = headerLoad(kLoadAddress64);
    // The notes begin at 232 and the segment ends at 236, inside the note's own header. The
    // expected size is 232, so the notes are left out as a whole rather than mapped in part.
    smallHeaderSegment.filesz = 64 + 3 * 56 + 4;  // the notes run past it
    ProgramHeader pastThePage = notes({buildIdNote()});
    // Starting at 232 and stating a full page, the notes would end 232 bytes into the inaccessible
    // page.
    pastThePage.filesz = page;  // from inside the page to past its end
    struct Case {
        const char* name;
        Bytes bytes;
        size_t mappedSize;
        bool buildId;
    };
    // The expected sizes end on whole parts. For the table running past the page, the division
    // counts the entries that fit: with 4096-byte pages (4096 - 64) / 56 is 72, which fills the
    // page exactly.
    const Case cases[] = {
        {"header, program headers and notes", write(ELF{.programHeaders = full}), fullSize, true},
        {"notes past the header's segment",
         write(ELF{.programHeaders = {smallHeaderSegment, textLoad(0x401000), notes({buildIdNote()})}}),
         64 + 3 * 56, false},
        {"a note segment running past the page",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000), pastThePage}}), 64 + 3 * 56,
         false},
        {"no segment at offset 0", write(ELF{.programHeaders = {textLoad(0x401000), notes({buildIdNote()})}}),
         64 + 2 * 56, false},
        // The table runs past the page: the walk stops at the page's end.
        {"program headers past the page",
         write(ELF{.programHeaders = {headerLoad(kLoadAddress64), textLoad(0x401000)}, .entryCount = 0xFFFF}),
         64 + (page - 64) / 56 * 56, false},
        {"phentsize 0", write(ELF{.programHeaders = full, .entrySize = 0}), 64, false},
        {"an unknown ELF class", write(ELF{.elfClass = 3}), EI_NIDENT, false},
        {"not a header", Bytes{1, 2, 3, 4}, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's bytes, which a header that states more than it holds would
        // otherwise lead the reader into.
        std::memset(mapping, 0, page);
        std::memcpy(mapping, c.bytes.data(), std::min(page, c.bytes.size()));
        const platform::LoadedImage image{mapping, 0, "/x/Shop", true};
        const auto bytes = analytics::TLMappedImageBytes(image);
        // The result must be a view of the mapping itself, starting at the header, and not a copy.
        EXPECT_EQ(bytes.data(), mapping);
        EXPECT_EQ(bytes.size(), c.mappedSize);
        // Some of these headers are refused with a log line; the texts are checked in the other
        // test, so they are dropped here.
        platform::setLogSink([](std::string_view) {});
        const auto record = analytics::TLImageRecordFromHeader(bytes, image.path, 0);
        platform::setLogSink(nullptr);
        // The last cases may give no record, so the build id is checked only where there is one.
        if (record) EXPECT_EQ(record->count("binary_uuid"), c.buildId ? 1u : 0u);
    }
    // An image without a header address has to give no bytes instead of being read.
    const platform::LoadedImage none{};
    EXPECT_TRUE(analytics::TLMappedImageBytes(none).empty());
    munmap(mapping, 2 * page);
}

// The build id of a file, read from its section headers (.note.gnu.build-id),
// as the image reader does not: a second opinion on the same bytes.
std::optional<Bytes> buildIdFromSections(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Reports false on a short read as well as on a failed one. The stream then stays failed, so
    // callers must give up at once, as they do below.
    auto readAt = [&](uint64_t offset, void* into, size_t size) {
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
        return static_cast<bool>(file);
    };
    Elf64_Ehdr header;
    // The structs are filled straight from the file, which works for a 64-bit file in the host's
    // byte order, as the running program's is.
    if (!readAt(0, &header, sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readAt(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return std::nullopt;
    // Section names are offsets into this section's text, so it has to be loaded before any
    // section can be told by name.
    const auto& names = sections.at(header.e_shstrndx);
    std::string nameTable(names.sh_size, '\0');
    if (!readAt(names.sh_offset, nameTable.data(), nameTable.size())) return std::nullopt;
    for (const auto& section : sections) {
        if (std::string(nameTable.c_str() + section.sh_name) != ".note.gnu.build-id") continue;
        Bytes note(section.sh_size);
        // The size is checked before the copy below, which takes a whole note header from the
        // front of the section.
        if (!readAt(section.sh_offset, note.data(), note.size()) || note.size() < sizeof(Elf64_Nhdr)) return std::nullopt;
        Elf64_Nhdr noteHeader;
        std::memcpy(&noteHeader, note.data(), sizeof noteHeader);
        // The description follows the name rounded up to 4 bytes: for "GNU" with its NUL, 12 + 4 =
        // 16. The check below keeps the returned range inside the section.
        const size_t desc = sizeof noteHeader + ((noteHeader.n_namesz + 3) & ~3u);
        if (noteHeader.n_type != NT_GNU_BUILD_ID || desc + noteHeader.n_descsz > note.size()) return std::nullopt;
        return Bytes(note.begin() + static_cast<ptrdiff_t>(desc),
                     note.begin() + static_cast<ptrdiff_t>(desc + noteHeader.n_descsz));
    }
    return std::nullopt;
}

// What the loader callback hands back. The bias is the amount added to a segment's p_vaddr to get
// its address in memory.
struct MainProgram {
    const ElfW(Phdr)* programHeaders = nullptr;
    size_t count = 0;
    uintptr_t bias = 0;
};

TEST(TLCrashImageTest, TheRunningProgramsOwnImage) {
    // The loader's first entry is the main program.
    MainProgram main;
    // The callback is a plain C function pointer, so the lambda cannot capture and gets its target
    // through the data argument.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* found = static_cast<MainProgram*>(data);
            *found = {info->dlpi_phdr, info->dlpi_phnum, info->dlpi_addr};
            // A nonzero result stops the iteration, so later libraries do not overwrite the first
            // entry.
            return 1;
        },
        &main);
    ASSERT_NE(main.programHeaders, nullptr);
    const ElfW(Phdr)* headerSegment = nullptr;
    const ElfW(Phdr)* textSegment = nullptr;
    for (size_t i = 0; i < main.count; ++i) {
        const auto& entry = main.programHeaders[i];
        if (entry.p_type != PT_LOAD) continue;
        // The two checks are independent and keep the first match each, since one segment may both
        // hold the header and be executable.
        if (entry.p_offset == 0 && !headerSegment) headerSegment = &entry;
        if ((entry.p_flags & PF_X) && !textSegment) textSegment = &entry;
    }
    ASSERT_NE(headerSegment, nullptr);
    ASSERT_NE(textSegment, nullptr);
    const uintptr_t headerAddress = main.bias + headerSegment->p_vaddr;
    const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    const platform::LoadedImage image{reinterpret_cast<const void*>(headerAddress), main.bias, path, true};

    const auto bytes = analytics::TLMappedImageBytes(image);
    ASSERT_FALSE(bytes.empty());
    // The view must not reach past what the header's segment takes from the file.
    EXPECT_LE(bytes.size(), headerSegment->p_filesz);
    const auto record = analytics::TLImageRecordFromHeader(bytes, image.path, headerAddress);
    ASSERT_TRUE(record);
    const Record texts = textsOf(*record);

    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(headerAddress));
    EXPECT_EQ(texts.at("image_base_address"), text);
    // The slide address is the address the file states, without the bias, while the base address
    // above is the one in memory. In a position-independent program the two differ by more than
    // the segment's offset.
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(textSegment->p_vaddr));
    EXPECT_EQ(texts.at("slide_address"), text);
    EXPECT_EQ(texts.at("image_name"), std::filesystem::path(path).filename().string());
#if defined(__x86_64__)
    EXPECT_EQ(texts.at("cpu_arch"), "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(texts.at("cpu_arch"), "arm64");
#endif

    // Read from the file on disk through its section headers, so an error in the reader's walk
    // over program headers and notes cannot repeat itself here.
    const auto buildId = buildIdFromSections("/proc/self/exe");
    ASSERT_TRUE(buildId);
    // The record takes only a 16-byte id, as the 8- and 20-byte cases show, so a program linked
    // with another length could not be compared below.
    ASSERT_EQ(buildId->size(), 16u) << "the program is linked with a 16-byte build id";
    std::string expected;
    for (size_t i = 0; i < buildId->size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits: 32
        // digits and 4 dashes make the 36 characters checked below.
        if (i == 4 || i == 6 || i == 8 || i == 10) expected += '-';
        std::snprintf(text, sizeof text, "%02X", (*buildId)[i]);
        expected += text;
    }
    // Stops the test when the key is missing, because at() would throw.
    ASSERT_TRUE(texts.count("binary_uuid"));
    EXPECT_EQ(texts.at("binary_uuid").size(), 36u);
    EXPECT_EQ(texts.at("binary_uuid"), expected);
}

TEST(TLCrashImageTest, ApplicationImages) {
    auto sandbox = platform::Sandbox::createTemporary();
    ASSERT_TRUE(sandbox);
    // Made current before the bundle is asked for its path, as the folders and the link are then
    // created at and beside that path.
    platform::Sandbox::setCurrent(sandbox);
    const std::string bundle = platform::Bundle::main()->bundlePath();
    ASSERT_FALSE(bundle.empty());
    // Plugins is deliberately not created, so its case covers a path with nothing on disk behind
    // it.
    std::filesystem::create_directories(bundle + "/Frameworks");
    // The bundle's folder reached through a link.
    const auto link = std::filesystem::path(bundle).parent_path() / "AppLink";
    std::filesystem::create_directory_symlink(bundle, link);

    // The path is an owned string because most cases build theirs from the bundle's path at run
    // time.
    struct Case {
        const char* name;
        std::string path;
        bool mainExecutable;
        bool application;
    };
    // The bundle must match by whole path components: a folder named like the bundle plus "Other"
    // shares its text but is not inside it, and a path that leaves through .. does not count
    // either. The main executable counts wherever it lies.
    const Case cases[] = {
        {"the main executable", "/usr/bin/shop", true, true},
        {"in the bundle's folder", bundle + "/Frameworks/libShopKit.so", false, true},
        {"in the bundle's folder, not yet written", bundle + "/Plugins/libLater.so", false, true},
        {"in the bundle's folder, with a doubled separator", bundle + "/" + "/libShopKit.so", false, true},
        {"in the bundle's folder through a link", link.string() + "/Frameworks/libShopKit.so", false, true},
        {"beside the bundle's folder, sharing its name's start", bundle + "Other/libShopKit.so", false, false},
        {"the bundle's folder itself", bundle, false, false},
        {"out of the bundle's folder through ..", bundle + "/../Home/libShopKit.so", false, false},
        {"Application Support", "/Users/me/Library/Application Support/Shop/libShopKit.dylib", false, true},
        {"an application's folder", "/var/mobile/Applications/A1/Shop.app/Shop", false, true},
        {"an application's container", "/private/var/mobile/Containers/Bundle/Application/A1/Shop.app/Shop", false,
         true},
        {"an application's folder further down", "/data/var/mobile/Applications/A1/Shop", false, false},
        {"a system library", "/usr/lib/x86_64-linux-gnu/libc.so.6", false, false},
        {"the loader", "/lib64/ld-linux-x86-64.so.2", false, false},
        {"no path", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header address is null, so the answer has to come from the path and the
        // main-executable flag alone.
        const platform::LoadedImage image{nullptr, 0, c.path, c.mainExecutable};
        EXPECT_EQ(analytics::TLIsApplicationImage(image), c.application) << c.path;
    }
    // Leaves no current sandbox behind for tests that run later in the same process.
    platform::Sandbox::setCurrent(nullptr);
}

}  // namespace
