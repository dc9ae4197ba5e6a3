// The crash note: what a crashing process leaves in the analytics directory
// for the next start, written in signal context with write() only, and read
// back at the next start to become the crash's error record.
//
// A note is a hidden file ".crash-<ms>-<pid>.note" (written under
// ".crash.note.partial" and renamed into place when whole). Its text is a run
// of fields "<name> <length>\n<bytes>\n", then the stack lines:
//
//   TLCRASHNOTE 1\n
//   session <n>\n<id>\n            the session the crash happened in
//   version <n>\n<text>\n          the application version
//   start <n>\n<ms>\n              the session's start, ms since 1970
//   active <n>\n<0|1>\n            whether the session was running
//   crash <n>\n<ms>\n              the crash's time, ms since 1970
//   image_name <n>\n<text>\n ...   the image record's values (none without one)
//   reason <n>\n<text>\n
//   stack\n
//   <one line per frame>\n ...
//   TLCRASHNOTE END\n
//
// Unknown fields are skipped; a note cut short keeps the stack lines it has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace analytics {

inline constexpr std::string_view kTLCrashNoteMagic = "TLCRASHNOTE 1\n";
inline constexpr std::string_view kTLCrashNoteStack = "stack\n";
inline constexpr std::string_view kTLCrashNoteEnd = "TLCRASHNOTE END";
inline constexpr std::string_view kTLCrashNotePrefix = ".crash-";
inline constexpr std::string_view kTLCrashNoteSuffix = ".note";
inline constexpr std::string_view kTLCrashNotePartialName = ".crash.note.partial";

struct TLCrashNote {
    std::string sessionID;
    std::string appVersion;
    int64_t sessionStartMs = 0;
    bool sessionActive = false;
    int64_t crashMs = 0;
    // The image record's values, as stored when the image was added; empty
    // when there was no image record.
    platform::Value::Dictionary image;
    std::string reason;
    std::vector<std::string> stack;
};

// One field "<name> <length>\n<value>\n" (the writers of signal context build
// the same bytes with appendCrashNoteField on a fixed buffer).
std::string TLCrashNoteField(std::string_view name, std::string_view value);

// The note in the bytes; nothing when they are not a note (no magic, no
// reason).
std::optional<TLCrashNote> TLCrashNoteParse(const platform::Data& bytes);

// Whether the file name is a (whole) note's.
bool TLIsCrashNoteName(std::string_view name);

}  // namespace analytics
