// Feeds the input to the older ("V1") app-to-app URL entry as another app
// may have prepared it: the input up to its first line feed is the URL opened
// in this app, the rest is the archive left on the general pasteboard under
// the type "fuzztype". The app declares the V1 scheme "heronapi1187430265";
// an OtterZone app that takes V1 answers is installed, and the page refuses
// every request, so a readable OtterZone request is answered.
//
// Checks: a URL the entry takes is one canOpenURL accepts; a URL it does not
// accept leaves the pasteboard alone; a request handed to the page was read
// once; its answer (when one was sent) reads back as a response with result
// code -1 whose request archives as the one handed over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "HeronOpenApi_IOS/HeronApiInterface.h"
#include "HeronOpenApi_IOS/HeronApiObject.h"
#include "HeronOpenApi_IOS/internal/HeronMessagePack.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"

using namespace otter;

namespace {

constexpr const char* kType = "fuzztype";

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class RefusingPage : public HeronApiInterfaceDelegate {
public:
    bool respondsToOnHeronReq() const override { return true; }
    bool onHeronReq(const std::shared_ptr<HeronApiReq>& req) override {
        request = req;
        return false;
    }
    std::shared_ptr<HeronApiReq> request;
};

std::string answerType() { return HeronApiUtil::md5(std::string("com.tovaran.seller")).value(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogSink([](std::string_view) {});
    auto sandbox = platform::Sandbox::createTemporary();
    auto device = platform::Device::createTemporary();
    if (!sandbox || !device) std::abort();
    platform::AppBundleInfo client;
    client.identifier = "com.tovaran.seller";
    client.name = "App";
    client.urlTypes = {{"otter", {"heron1187430265"}}, {kHeronV1SchemeTypeName, {"heronapi1187430265"}}};
    if (!platform::Bundle::writeAppBundle(sandbox->bundlePath(), client)) std::abort();
    platform::AppBundleInfo zone;
    zone.identifier = "com.heron.motterzone";
    zone.name = "OtterZone";
    zone.urlTypes = {{"", {"motterzone", kHeronV1OtterZoneScheme}}};
    if (!device->installApp(zone)) std::abort();
    platform::Sandbox::setCurrent(sandbox);
    platform::Device::setCurrent(device);
    registerHeronApiObjectClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    auto url = platform::URL::create(input.substr(0, newline));
    if (!url) return 0;
    const platform::Data archive(data + newline + 1, data + size);

    auto board = platform::Pasteboard::general();
    board->setData(archive, kType);
    platform::Application::clearOpenedURLs();

    const bool acceptable = HeronApiInterface::canOpenURL(url, nullptr);
    auto page = std::make_shared<RefusingPage>();
    const bool handled = HeronApiInterface::handleOpenURL(url, page);

    if (handled || page->request) check(acceptable);
    if (!acceptable) check(board->dataForPasteboardType(kType) == archive);
    if (page->request) {
        check(handled);
        check(!board->dataForPasteboardType(kType));
        const bool answered = !platform::Application::openedURLs().empty();
        if (answered) {
            check(page->request->nPlatform() == kHeronPlatformOtterZone);
            auto bytes = board->dataForPasteboardType(answerType());
            check(bytes.has_value());
            auto resp = std::dynamic_pointer_cast<HeronApiResp>(HeronMessageParse::unarchive(*bytes));
            check(resp && resp->nRetCode == -1 && resp->objReq);
            check(HeronMessagePack::dataWithHeronReqMessage(resp->objReq) ==
                  HeronMessagePack::dataWithHeronReqMessage(page->request));
        }
    }
    board->setItems({});
    platform::Application::clearOpenedURLs();
    return 0;
}
