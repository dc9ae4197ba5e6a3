// Bytes found as a crash note at the next start: reading never crashes, and
// a note that is read, written again field by field, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/internal/TLCrashNote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto note = analytics::TLCrashNoteParse(platform::Data(data, data + size));
    // Bytes that do not parse end the run here, so only an accepted note has to survive the round
    // trip.
    if (!note) return 0;
    std::string again(analytics::kTLCrashNoteMagic);
    again += analytics::TLCrashNoteField("session", note->sessionID);
    again += analytics::TLCrashNoteField("version", note->appVersion);
    // Numbers go out as decimal text and the flag below as "1" or "0", so a sessionStartMs of 1500
    // is written as "1500".
    again += analytics::TLCrashNoteField("start", std::to_string(note->sessionStartMs));
    again += analytics::TLCrashNoteField("active", note->sessionActive ? "1" : "0");
    again += analytics::TLCrashNoteField("crash", std::to_string(note->crashMs));
    // Image entries go out under their own keys; the isString test guards the dereference, and any
    // other kind of value becomes empty text.
    for (const auto& [key, value] : note->image)
        again += analytics::TLCrashNoteField(key, value.isString() ? *value.asString() : std::string());
    again += analytics::TLCrashNoteField("reason", note->reason);
    // Appended as it stands, whereas each stack line and the end marker get their newline here.
    again += analytics::kTLCrashNoteStack;
    for (const auto& line : note->stack) again += line + "\n";
    again += std::string(analytics::kTLCrashNoteEnd) + "\n";
    auto back = analytics::TLCrashNoteParse(platform::Data(again.begin(), again.end()));
    // The test of back comes first, so a failed second parse traps without being dereferenced.
    if (!back || back->sessionID != note->sessionID || back->appVersion != note->appVersion ||
        back->sessionStartMs != note->sessionStartMs || back->sessionActive != note->sessionActive ||
        back->crashMs != note->crashMs || back->image != note->image || back->reason != note->reason ||
        back->stack != note->stack)
        __builtin_trap();
    return 0;
}
