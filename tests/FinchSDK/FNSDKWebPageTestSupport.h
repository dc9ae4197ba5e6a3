// What the tests of the SDK's web pages share: the client on a device of its
// own whose bundle carries "FinchSDK.bundle" and points the Finch hosts at
// the test's loopback servers, a shown window with a root screen to present
// the pages on, and a page that records what it is told.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FNSDKBundle.h"
#include "FinchSDK/FinchSDK.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "tests/FinchSDK/FNTestAppKey.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestSupport.h"

namespace finchtest {

inline constexpr const char* kClientIdentifier = "com.tovaran.seller";
inline constexpr const char* kHtml = "text/html; charset=utf-8";

// A dictionary of the texts given, by key.
inline platform::Value::Dictionary texts(const std::vector<std::pair<std::string, std::string>>& pairs) {
    platform::Value::Dictionary dictionary;
    for (const auto& [key, value] : pairs) dictionary[key] = platform::Value(value);
    return dictionary;
}

using testsupport::drainMainQueue;

// The application delegate of the client in these tests: it takes the URLs
// opened in the client, as the shell does, and reads the answer each names
// the way FinchSDK::handleOpenURL does (by its "id", from the process or the
// pasteboard).
class AnswerRecorder : public platform::ApplicationDelegate {
public:
    struct Answer {
        std::string url;
        std::optional<std::string> source;
        std::shared_ptr<finch::FNBaseResponse> response;
    };
    std::vector<Answer> answers;

    bool respondsToOpenURL() const override { return true; }
    bool openURL(platform::Application&, const std::shared_ptr<const platform::URL>& url,
                 const std::optional<std::string>& sourceApplication, const platform::Value&) override {
        Answer answer{url->absoluteString(), sourceApplication, nullptr};
        if (auto id = finch::FinchSDK::queryValueWithName("id", answer.url))
            answer.response = finch::FNDataTransferObject::objectFromPasteboardWithID<finch::FNBaseResponse>(*id);
        answers.push_back(std::move(answer));
        return true;
    }
};

// The client on a device: its bundle holds "FinchSDK.bundle" and the Info.plist
// keys given (host keys of FinchHosts.h, say); a window shows a plain root
// screen that pages are presented on.
class WebPageHost {
public:
    explicit WebPageHost(const std::map<std::string, std::string>& infoKeys = {}) {
        configure(infoKeys);
        // Registration and the pages ask the install-id keeper for the aid;
        // these tests store one when they want it, so the keeper counts as
        // knowing it and no fetch of its own reaches the test's servers.
        sharedAidStatus_ = finch::FNAidManager::sharedInstance()->aidStatus.exchange(finch::kFNAidStatusKnown);
        finch::FinchSDK::registerApp(kFinchKey);
        platform::Application::sharedApplication()->setDelegate(recorder);
    }
    ~WebPageHost() { finch::FNAidManager::sharedInstance()->aidStatus = sharedAidStatus_; }
    WebPageHost(const WebPageHost&) = delete;
    WebPageHost& operator=(const WebPageHost&) = delete;

    // Writes the client's bundle again with these Info.plist keys.
    void configure(const std::map<std::string, std::string>& infoKeys) {
        auto info = testsupport::appBundleInfo(kClientIdentifier, {std::string("fn") + kFinchKey});
        for (const auto& [key, value] : infoKeys) info.extraKeys[key] = platform::Value(value);
        info.resources = finch::FNSDKBundleResources();
        if (!platform::Bundle::writeAppBundle(app.sandbox()->bundlePath(), info))
            throw std::runtime_error("WebPageHost: cannot write the client's bundle");
        // The main bundle is read again for a new sandbox object.
        auto sandbox = platform::Sandbox::create(app.sandbox()->homeDirectory(), app.sandbox()->bundlePath());
        if (!sandbox) throw std::runtime_error("WebPageHost: cannot reopen the sandbox");
        platform::Sandbox::setCurrent(sandbox);
    }

    void setSystemVersion(const std::string& version) {
        app.device()->updateFacts([&](platform::DeviceFacts& f) { f.systemVersion = version; });
    }

    // Shows the window with its root screen (once).
    const std::shared_ptr<platform::ViewController>& root() {
        if (!window) {
            window = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
            root_ = std::make_shared<platform::ViewController>();
            window->setRootViewController(root_);
            window->makeKeyAndVisible();
        }
        return root_;
    }

    // Puts the page into a navigation controller and presents that on the
    // root screen, without animation; answers the navigation controller.
    std::shared_ptr<platform::NavigationController> present(const std::shared_ptr<platform::ViewController>& page) {
        auto navigation = std::make_shared<platform::NavigationController>(page);
        root()->presentViewController(navigation, false);
        return navigation;
    }

    bool pageShown() const { return root_ && root_->presentedViewController() != nullptr; }

    testsupport::AppOnDevice app{kClientIdentifier, {std::string("fn") + kFinchKey}};
    std::shared_ptr<AnswerRecorder> recorder = std::make_shared<AnswerRecorder>();
    std::shared_ptr<platform::Window> window;

private:
    std::shared_ptr<platform::ViewController> root_;
    int64_t sharedAidStatus_ = finch::kFNAidStatusNone;
};

// The host's Finch delegate: records what the SDK hands it.
class RecordingSDKDelegate : public finch::FinchSDKDelegate {
public:
    std::vector<std::shared_ptr<finch::FNBaseRequest>> requests;
    std::vector<std::shared_ptr<finch::FNBaseResponse>> responses;
    void didReceiveFinchRequest(const std::shared_ptr<finch::FNBaseRequest>& request) override {
        requests.push_back(request);
    }
    void didReceiveFinchResponse(const std::shared_ptr<finch::FNBaseResponse>& response) override {
        responses.push_back(response);
    }
};

// The client's application delegate: records each URL and hands it to the
// SDK with the host's Finch delegate, as the shell does.
class ForwardingAppDelegate : public platform::ApplicationDelegate {
public:
    explicit ForwardingAppDelegate(std::shared_ptr<finch::FinchSDKDelegate> sdk) : sdk_(std::move(sdk)) {}
    std::vector<std::string> urls;
    std::vector<std::optional<std::string>> sources;
    bool respondsToOpenURL() const override { return true; }
    bool openURL(platform::Application&, const std::shared_ptr<const platform::URL>& url,
                 const std::optional<std::string>& source, const platform::Value&) override {
        urls.push_back(url->absoluteString());
        sources.push_back(source);
        return finch::FinchSDK::handleOpenURL(url, sdk_);
    }

private:
    std::shared_ptr<finch::FinchSDKDelegate> sdk_;
};

}  // namespace finchtest
