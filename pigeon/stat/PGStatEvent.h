// The statistics events. Each event is a small value object of one kind: it
// knows its type code and turns itself into one JSON object, the unit the
// event store keeps (one row per event) and the dispatcher sends (a JSON
// array of such objects).
//
// An event is filled by its producer on one thread and then handed on (to
// the "HeronAnalysis" queue, the store, the dispatcher); only one thread uses
// it at a time. The send index is shared by every thread and advances
// atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace pigeon {

// The type codes.
inline constexpr int32_t kPGStatEventTypePageView = 1;
inline constexpr int32_t kPGStatEventTypeSessionEnv = 2;
inline constexpr int32_t kPGStatEventTypeError = 3;
inline constexpr int32_t kPGStatEventTypeCustom = 1000;
inline constexpr int32_t kPGStatEventTypeAddition = 1001;
inline constexpr int32_t kPGStatEventTypeAccount = 1001;
inline constexpr int32_t kPGStatEventTypeMonitorStat = 1002;
inline constexpr int32_t kPGStatEventTypeGameUser = 1003;
inline constexpr int32_t kPGStatEventTypeTestSpeed = 1004;

class PGStatEventProtocol {
public:
    virtual ~PGStatEventProtocol() = default;
    // The event's type code.
    virtual int32_t getType() const = 0;
    // Adds the event's own keys to the dictionary.
    virtual void encode(platform::Value::Dictionary& dictionary) = 0;
};

class PGStatEvent : public PGStatEventProtocol {
public:
    // `ts` = now (the replaceable clock), whole seconds since 1970.
    PGStatEvent();

    int32_t getType() const override { return 0; }
    void encode(platform::Value::Dictionary& dictionary) override { (void)dictionary; }

    // toJsonString(true).
    std::string toJsonString();
    // The event's JSON text: the common keys, then the kind's own. With true
    // the send index is first advanced by one; with false it is only read.
    // The empty text when the dictionary is not a valid JSON object (logged
    // as "error json format").
    std::string toJsonString(bool advanceSendIndex);

    // The send index as it stands (starts at 1, never persisted).
    static uint64_t currentSendIndex();

    // Bypasses the report strategy: sent at once.
    bool isRealTime = false;
    // The session the event belongs to.
    uint32_t sid = 0;
    // Creation time, whole seconds since 1970.
    uint32_t ts = 0;
    // The statistics app key of this event; none: the configured one.
    std::optional<std::string> appkey;
};

class PGStatPageView : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypePageView; }
    void encode(platform::Value::Dictionary& dictionary) override;

    uint32_t duration = 0;              // seconds the page was shown
    std::optional<std::string> page;    // page name
    std::optional<std::string> refer;   // previous page ("-" when equal to page, set by encode)
};

class PGStatSessionEnv : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypeSessionEnv; }
    void encode(platform::Value::Dictionary& dictionary) override;
};

class PGStatErrorEvent : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypeError; }
    void encode(platform::Value::Dictionary& dictionary) override;

    uint32_t attr = 0;  // 1 an uncaught exception, 0 a reported error
    std::optional<std::string> error;
    std::optional<std::string> availableMemory;
    std::optional<std::string> freeDiskSpace;
    std::optional<std::string> processName;
};

class PGStatCustomEvent : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypeCustom; }
    void encode(platform::Value::Dictionary& dictionary) override;

    uint32_t duration = 0;  // seconds of a timed event; 0 untimed
    std::optional<std::string> eventID;
    std::optional<platform::Value::Array> args;
    std::optional<platform::Value::Dictionary> kvs;
};

class PGStatAdditionEvent : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypeAddition; }
    void encode(platform::Value::Dictionary& dictionary) override;
};

class PGStatAccountEvent : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypeAccount; }
    void encode(platform::Value::Dictionary& dictionary) override;
};

// One monitored call of the host application's own interface.
class PGStatAppMonitorStat {
public:
    uint32_t requestPackageSize = 0;   // bytes sent
    uint32_t responsePackageSize = 0;  // bytes received
    int32_t returnCode = 0;
    int32_t resultType = 0;
    uint32_t sampling = 0;  // sampling rate; 0 means 1 (set to 1 when encoded)
    std::optional<std::string> interface;
    uint64_t consumedMilliseconds = 0;
};

class PGStatMonitorStatEvent : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypeMonitorStat; }
    void encode(platform::Value::Dictionary& dictionary) override;

    std::shared_ptr<PGStatAppMonitorStat> stat;
};

class PGStatGameUserEvent : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypeGameUser; }
    void encode(platform::Value::Dictionary& dictionary) override;

    std::optional<std::string> uid;
    std::optional<std::string> world;
    std::optional<std::string> level;
};

class PGStatTestSpeedEvent : public PGStatEvent {
public:
    int32_t getType() const override { return kPGStatEventTypeTestSpeed; }
    void encode(platform::Value::Dictionary& dictionary) override;

    std::optional<std::string> sp;
    std::optional<std::string> op;
    std::optional<std::string> cn;
};

}  // namespace pigeon
