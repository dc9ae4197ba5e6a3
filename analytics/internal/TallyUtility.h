// Where the analytics SDK keeps its files, and the operations on them: the
// local cache file in the caches directory, the envelope files in the
// analytics directory ("<caches>/.tally"), listing, sorting by age, writing
// without replacing, removing; the time since a moment; and the AES-128
// cipher of envelope bodies. Stateless apart from the analytics directory's
// path, worked out (and the directory made) once per process on first use.
// Used from the main thread and the upload worker's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"

namespace analytics {

class TallyUtility {
public:
    TallyUtility() = delete;

    // The first caches directory of the user domain, tilde expanded.
    static std::string cacheDirectory();
    // The analytics directory: cacheDirectory() + "/.tally", made with its
    // parents the first time it is asked for.
    static std::string tallyDirectory();
    // In the caches directory, named after the application's package name:
    // ".<package>_tallyCache.plist", ".<package>_tallybgCache.plist" and
    // ".<package>_tally_envelope.log" (the last two unused by the SDK).
    static std::string cacheFilePath();
    static std::string bgCacheFilePath();
    static std::string envelopeFilePath();

    // tallyDirectory() + "/" + ts + "_envelope.log".
    static std::string generateEnvelopeFileNameWithTS(const std::string& ts);
    // The full paths of the analytics directory's entries whose names end in
    // "_envelope.log", hidden ones (a leading dot) skipped, in listing order.
    static std::vector<std::string> envelopeFiles();
    // The full paths of the directory's entries, hidden ones skipped, in
    // listing order; empty when it cannot be listed.
    static std::vector<std::string> itemsInAbsDir(const std::string& dir);
    // Sorts the paths by creation date, the oldest file first; a file whose
    // date cannot be read counts as made now.
    static void sortFileWithCreatedTime(std::vector<std::string>& paths);

    static bool isExistAtPath(const std::string& path);
    // Makes the directory with its parents; whether it exists afterwards.
    static bool makeAbsDir(const std::string& path);
    // Writes the bytes when nothing exists at the path (an existing file is
    // never replaced), atomically: through a hidden file beside it, so a
    // write that fails leaves no file, never a partial one. Whether the
    // bytes were written; false for absent bytes.
    static bool saveData(const std::optional<platform::Data>& data, const std::string& inPath);
    // Removes the file when it exists; errors are ignored.
    static void removeFile(const std::string& path);

    // Now (seconds since 1970, the replaceable clock) minus the moment.
    static double durationNowWith1970TimeInterval(double seconds);

    // AES-128 in CBC mode with PKCS#7 padding under the 16-byte key and the
    // SDK's fixed initialisation vector. Nothing when the cipher reports an
    // error (a key that is not 16 bytes, cipher text that is not whole blocks,
    // padding that does not check), never partial bytes.
    static std::optional<platform::Data> AES128EncryptData(const std::optional<platform::Data>& data,
                                                           const platform::Data& withKey);
    static std::optional<platform::Data> AES128DecryptData(const std::optional<platform::Data>& data,
                                                           const platform::Data& withKey);
};

}  // namespace analytics
