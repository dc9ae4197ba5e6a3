// PGStatHelper: the statistics client's toolbox. The RC4 cipher and the
// gzip/gunzip routines of the wire format, JSON text from values, the enable
// flag that the online configuration can switch off, and the process-wide
// environment snapshot and user record that every event carries.
//
// The cipher and the gzip routines live in PGStatHelperCodec.cpp.
//
// One object per process, made on first use (safe from any thread) and never
// destroyed. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "pigeon/stat/PGStatEnv.h"
#include "pigeon/stat/PGStatUser.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace pigeon {

// The RC4 key of the wire format: these 32 characters as ASCII bytes.
inline constexpr const char* kPGStatRC4Key = "b74e20c9a15f83d6e0297a4c1d6b58f3";

class PGStatHelper {
public:
    static std::shared_ptr<PGStatHelper> getInstance();

    // RC4 in place with kPGStatRC4Key; a fresh key schedule for every buffer,
    // nothing dropped from the start of the stream.
    static void ChiperRC4(platform::Data& data);
    // 0 and the gzip stream of the input in *out; -1 for empty input, no out
    // place or a compressor that fails to start.
    static int GZip(const platform::Data& input, platform::Data* out);
    // 0 and the inflated bytes (gzip or zlib stream) in *out; -1 for a broken
    // or unfinished stream, no out place, or output beyond kGUnzipOutputLimit.
    static int GUnzip(const platform::Data& input, platform::Data* out);
    // The most bytes GUnzip hands out.
    static constexpr size_t kGUnzipOutputLimit = 16u << 20;

    // Device facts (PGStatEnv).
    static std::string getMacAddress();
    static bool isWiFiAvailable();

    // The environment snapshot taken when this object was made.
    std::shared_ptr<const PGStatEnv> getEnv() const;
    // The user record, loaded from the store on first use (tried again while
    // the store gives none) and brought up to date on every call: type 1 on a
    // new local day of the year, bit 2 after an app update, a changed type
    // written back with the current time. A copy; nullptr while there is none.
    std::shared_ptr<PGStatUser> getUser();
    // JSON text of the current Wi-Fi network.
    std::string fetchSSIDInfo() const;
    // The enable flag; when off, logs "PGStat is not enabled , because of the
    // online config" (with debugEnable).
    bool checkPGStatEnable() const;
    bool PGStatEnableFlag() const { return enableFlag_; }
    void setPGStatEnableFlag(bool enable) { enableFlag_ = enable; }
    // Compact UTF-8 JSON text of a dictionary or array; the empty string (and
    // the log line "error json format", always) for anything that is not a
    // valid JSON object.
    std::string getJson(const platform::Value& object) const;
    // The value under "pnDeviceToken" in the client's pasteboard store; "0"
    // when missing or empty.
    std::string getMid() const;
    void saveMid(const std::string& mid);

    PGStatHelper();
    PGStatHelper(const PGStatHelper&) = delete;
    PGStatHelper& operator=(const PGStatHelper&) = delete;

private:
    const std::shared_ptr<const PGStatEnv> env_;
    std::atomic<bool> enableFlag_{false};
    std::mutex userMutex_;
    std::shared_ptr<PGStatUser> user_;
};

}  // namespace pigeon
