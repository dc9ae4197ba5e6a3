// A message another app left on the pasteboard, as the Pigeon SDK reads it:
// any property list, turned into requests, replies and media messages, and
// what reads back packed again.
#include <cstddef>
#include <cstdint>

#include "pigeon/internal/AppCommunicateData.h"
#include "platform/core/PropertyList.h"

using namespace pigeon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data bytes(data, data + size);
    const auto value = platform::PropertyList::read(bytes);
    if (!value || !value->isDictionary()) return 0;
    const AppCommunicateData message(*value->asDictionary());
    (void)message.mediaMessage();
    (void)message.mediaInternalMessage();
    (void)message.textMessage();
    (void)message.authRequest();
    (void)message.authResp();
    if (auto req = message.DataToReq()) {
        AppCommunicateData again;
        (void)again.ReqToData(req);
    }
    if (auto resp = message.DataToResp()) {
        AppCommunicateData again;
        (void)again.RespToData(resp);
    }
    return 0;
}
