// The online configuration. The statistics service can steer the client
// through the replies to its reports: change the report strategy, put the
// client to sleep, switch it off for an SDK version, module or app version,
// and hand the app custom properties. The newest configuration of each kind
// is kept in the store's `config` table, applied at start and whenever a
// newer one arrives.
//
// PGStatDataConfigHolder is made once (by the client core at start) and never
// destroyed; its reads (`getAppProperty`, `encode`, `getConfig`) and updates
// may come from any thread.
//
// The holder also keeps a connection of its own to the store's database file
// (`getDB`, `closeDB`, `deleteDB`, which the client itself does not use),
// opened as the store opens it and guarded, like every connection to the
// file, by the store lock rather than the holder's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Value.h"

struct sqlite3;

namespace platform {
class DispatchQueue;
}

namespace pigeon {

// One configuration.
class PGStatDataConfig {
public:
    // Fills content, version and md5 from "c" (an object), "v" (a number) and
    // "m" (a string); false when one is missing or of another kind.
    bool decode(const std::optional<platform::Value::Dictionary>& dictionary);
    // Writes "v" = version into the dictionary.
    void encodeWithNoContent(platform::Value::Dictionary* dictionary) const;

    uint32_t type = 0;  // 1 the SDK's, 2 the app's
    std::optional<std::string> content;  // the configuration object as compact JSON text
    std::optional<std::string> md5;      // the digest text as received
    uint32_t version = 0;
};

class PGStatDataConfigHolder {
public:
    // Makes the holder on the first call (applying the stored configurations,
    // then calling the block on the caller's thread) and returns it; later
    // calls return it and ignore their block. Safe when applying a stored
    // configuration reports an error event that reaches this holder again.
    static std::shared_ptr<PGStatDataConfigHolder> initSingleton(const std::function<void()>& block);
    // The holder, or nullptr before initSingleton.
    static std::shared_ptr<PGStatDataConfigHolder> getInstance();

    // Reads the configuration members of a report reply.
    void updateOnlineConfig(const std::optional<platform::Value::Dictionary>& reply);
    // Decodes, compares versions, applies and stores one configuration.
    void updateConfig(const platform::Value::Dictionary& dictionary, uint32_t type);
    // Applies one configuration.
    void setConfig(const std::shared_ptr<PGStatDataConfig>& config);
    // The configuration in force of the type (1, 2); nullptr otherwise.
    std::shared_ptr<PGStatDataConfig> getConfig(uint32_t type) const;
    // The app configuration's property under the key.
    std::optional<platform::Value> getAppProperty(const std::string& key) const;
    // Writes "cfg" = {"1": {"v": ...}, "2": {"v": ...}} ({} for a missing one).
    void encode(platform::Value::Dictionary* dictionary) const;

    // The configurations in force and the app's properties. A setter only
    // replaces what the getters (and getConfig, getAppProperty, encode)
    // answer; applying a configuration's members is setConfig's work.
    std::shared_ptr<PGStatDataConfig> sdkCfg() const;
    void setSdkCfg(std::shared_ptr<PGStatDataConfig> config);
    std::shared_ptr<PGStatDataConfig> appCfg() const;
    void setAppCfg(std::shared_ptr<PGStatDataConfig> config);
    std::optional<platform::Value::Dictionary> appProperties() const;
    void setAppProperties(std::optional<platform::Value::Dictionary> properties);

    // The holder's own connection to the database file, opened first when
    // needed (a file of the old name moved to the hidden one, the old file
    // winning over a hidden one); nullptr on failure.
    sqlite3* getDB();
    // Closes the holder's connection and forgets it.
    void closeDB();
    // closeDB, then removes the database file with its journal through the
    // store's deleteDB, which closes the store's connection too: no
    // connection is left on a removed file.
    void deleteDB();

    PGStatDataConfigHolder(const PGStatDataConfigHolder&) = delete;
    PGStatDataConfigHolder& operator=(const PGStatDataConfigHolder&) = delete;

private:
    PGStatDataConfigHolder();
    void initWithBlock(const std::function<void()>& block);

    std::shared_ptr<platform::DispatchQueue> taskQueue_;  // "StatStore", otherwise unused
    // Guards the three fields below; never held while calling out (the store,
    // the error events, the settings).
    mutable std::mutex mutex_;
    std::shared_ptr<PGStatDataConfig> sdkCfg_;
    std::shared_ptr<PGStatDataConfig> appCfg_;
    std::optional<platform::Value::Dictionary> appProperties_;
    sqlite3* db_ = nullptr;  // under the store lock
};

}  // namespace pigeon
