// Bytes of a statistics report's reply, read as the dispatcher reads them:
// deciphered when the first input byte is odd (the reply said "rc4"), then
// read as JSON, and an object handed to the online configuration, whose
// holder lives in a temporary sandbox.
//
// Before each input the configurations in force are put back to version 0
// with no members, and the settings they steer to known values. After it,
// what the client applied must be what a second reading of the same text
// (a JSON document parsed by the harness itself) says a reply carries: each
// configuration that decodes with a higher version is in force with its
// version, digest and content; the SDK configuration's report strategy,
// sleep and kill switch took effect in their order, up to a member of the
// wrong kind; the app configuration's members are the app's properties; and
// nothing changed for a reply that carries no configuration.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pigeon/internal/PGStatReply.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatEnv.h"
#include "pigeon/stat/PGStatHelper.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"

using json = nlohmann::json;
using platform::Value;

namespace {

constexpr int32_t kUnsetStrategy = -1;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::shared_ptr<pigeon::PGStatDataConfigHolder> holder() { return pigeon::PGStatDataConfigHolder::getInstance(); }

// Version 0 with no members for both kinds, and the steered settings known.
void reset() {
    for (uint32_t type : {1u, 2u}) {
        auto config = std::make_shared<pigeon::PGStatDataConfig>();
        config->type = type;
        config->content = "{}";
        config->md5 = "";
        config->version = 0;
        holder()->setConfig(config);
    }
    auto settings = pigeon::PGStatConfig::getInstance();
    settings->reportStrategy = kUnsetStrategy;
    settings->statEnable = true;
    pigeon::PGStatHelper::getInstance()->setPGStatEnableFlag(true);
}

size_t depthOf(const json& j) {
    size_t deepest = 0;
    if (j.is_structured())
        for (const auto& item : j) deepest = std::max(deepest, depthOf(item));
    return j.is_structured() ? deepest + 1 : 0;
}

// A number's integer value where it is exact: booleans are 0 and 1, reals
// are cut toward zero; nullopt for what does not fit 64 bits exactly.
std::optional<int64_t> integerOf(const json& n) {
    if (n.is_boolean()) return n.get<bool>() ? 1 : 0;
    if (n.is_number_unsigned()) {
        const uint64_t u = n.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(u);
    }
    if (n.is_number_integer()) return n.get<int64_t>();
    if (n.is_number_float()) {
        const double d = n.get<double>();
        if (!(std::fabs(d) < 9007199254740992.0)) return std::nullopt;
        return int64_t(std::trunc(d));
    }
    return std::nullopt;
}

json toJSON(const Value& v) {
    switch (v.type()) {
        case Value::Type::Boolean:
            return *v.boolean();
        case Value::Type::Integer:
            return *v.integer();
        case Value::Type::UnsignedInteger:
            return *v.unsignedInteger();
        case Value::Type::Real:
            return *v.real();
        case Value::Type::String:
            return *v.asString();
        case Value::Type::Array: {
            json out = json::array();
            for (const auto& item : *v.asArray()) out.push_back(toJSON(item));
            return out;
        }
        case Value::Type::Dictionary: {
            json out = json::object();
            for (const auto& [key, item] : *v.asDictionary()) out[key] = toJSON(item);
            return out;
        }
        default:
            return nullptr;
    }
}

// One configuration of the reply as the harness reads it.
struct Expected {
    json content;
    std::string md5;
    std::optional<uint32_t> version;  // nullopt: the number has no exact integer value
};

std::optional<Expected> configurationIn(const json& cfg, const char* type) {
    const auto it = cfg.find(type);
    if (it == cfg.end() || !it->is_object()) return std::nullopt;
    const auto c = it->find("c"), v = it->find("v"), m = it->find("m");
    if (c == it->end() || v == it->end() || m == it->end()) return std::nullopt;
    if (!c->is_object() || !(v->is_number() || v->is_boolean()) || !m->is_string()) return std::nullopt;
    Expected e{*c, m->get<std::string>(), std::nullopt};
    if (auto i = integerOf(*v)) e.version = uint32_t(*i);
    return e;
}

// Whether the configuration in force is the expected one: the reset one
// when the reply carries none of the kind or version 0, else the reply's
// (when its version has no exact integer value, the reset one will also do).
bool inForce(const std::shared_ptr<pigeon::PGStatDataConfig>& config, const std::optional<Expected>& expected) {
    check(config != nullptr && config->content.has_value() && config->md5.has_value());
    const bool isReset = config->version == 0 && *config->content == "{}" && config->md5->empty();
    if (!expected || (expected->version && *expected->version == 0)) return isReset;
    if (!expected->version && isReset) return true;
    const json content = json::parse(*config->content, nullptr, false);
    return (!expected->version || config->version == *expected->version) && *config->md5 == expected->md5 &&
           !content.is_discarded() && content == expected->content;
}

// The SDK members' effects, in their order, up to a member of the wrong kind.
void checkSDKMembers(const json& members) {
    auto settings = pigeon::PGStatConfig::getInstance();
    const auto env = pigeon::PGStatHelper::getInstance()->getEnv();
    bool enable = true;
    bool sleep = false;
    const auto rs = members.find("rs");
    if (rs != members.end() && (rs->is_number() || rs->is_boolean())) {
        const auto strategy = integerOf(*rs);
        if (strategy && *strategy >= std::numeric_limits<int32_t>::min() &&
            *strategy <= std::numeric_limits<int32_t>::max())
            check(settings->reportStrategy == (*strategy > 0 ? int32_t(*strategy) : kUnsetStrategy));
    } else {
        check(settings->reportStrategy == kUnsetStrategy);
    }
    [&] {
        if (const auto h = members.find("__HIBERNATE__"); h != members.end()) {
            if (!h->is_string()) return;
            sleep = platform::compareVersions(h->get<std::string>(), pigeon::kPGStatSDKVersion) >= 0;
        }
        const auto kill = members.find("__PGSTAT_KILL__");
        if (kill == members.end() || !kill->is_object()) return;
        const std::pair<const char*, std::string> tests[] = {
            {"sv", env->sdk_version}, {"md", env->modulename}, {"av", env->app_version}};
        for (const auto& [key, current] : tests) {
            const auto member = kill->find(key);
            if (member == kill->end()) continue;
            if (!member->is_string()) return;
            if (member->get<std::string>() == current) enable = false;
        }
    }();
    check(settings->statEnable == !sleep);
    check(pigeon::PGStatHelper::getInstance()->PGStatEnableFlag() == enable);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogSink([](std::string_view) {});
    auto sandbox = platform::Sandbox::createTemporary();
    if (!sandbox) std::abort();
    platform::Sandbox::setCurrent(sandbox);
    pigeon::PGStatDataConfigHolder::initSingleton([] {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    reset();
    const platform::Data body(data + 1, data + size);
    const bool rc4 = (data[0] & 1) != 0;
    pigeon::PGStatReply::handleReply(body, rc4);

    // The second reading: the deciphered text as one JSON document.
    platform::Data plain = body;
    if (rc4) pigeon::PGStatHelper::ChiperRC4(plain);
    const json reply = json::parse(plain.begin(), plain.end(), nullptr, false);
    if (reply.is_discarded()) return 0;  // what the client made of it is not known here

    const json* cfg = nullptr;
    if (reply.is_object() && !reply.contains("mid") && depthOf(reply) <= platform::JSON::kMaxNestingDepth) {
        const auto it = reply.find("cfg");
        if (it != reply.end() && it->is_object()) cfg = &*it;
    }
    const auto sdk = cfg ? configurationIn(*cfg, "1") : std::nullopt;
    const auto app = cfg ? configurationIn(*cfg, "2") : std::nullopt;

    check(inForce(holder()->sdkCfg(), sdk));
    check(inForce(holder()->appCfg(), app));
    if (sdk && holder()->sdkCfg()->version != 0)
        checkSDKMembers(sdk->content);
    else
        checkSDKMembers(json::object());
    const auto properties = holder()->appProperties();
    check(properties.has_value());
    if (app && holder()->appCfg()->version != 0)
        check(toJSON(Value(*properties)) == app->content);
    else
        check(properties->empty());
    return 0;
}
