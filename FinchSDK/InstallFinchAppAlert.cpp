/*
 * Asks the user to fetch or update the Finch app and settles the transfer object that led to the
 * question. Showing puts the prompt into a process-wide list and then raises the alert with the
 * prompt as its delegate; the dismissal callback acts on the object and takes the prompt out
 * again. The list entry is what owns the prompt between those two calls, so it must last as long
 * as the alert.
 */
#include "FinchSDK/InstallFinchAppAlert.h"

#include <algorithm>

#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"

namespace finch {

namespace {

// Allocated once and never freed, so no destructor runs at process exit; callers get the list
// itself, not a copy.
std::vector<std::shared_ptr<InstallFinchAppAlert>>& prompts() {
    static auto& list = *new std::vector<std::shared_ptr<InstallFinchAppAlert>>;
    return list;
}

}  // namespace

std::string InstallFinchAppAlert::downloadPageURL() {
    return "http://" + finchHost(kFinchDownloadHostInfoKey) + "/appdetail.php?appID=90104";
}

// A shared_ptr must already own this prompt, since shared_from_this throws std::bad_weak_ptr
// otherwise.
void InstallFinchAppAlert::alertWithTransferObject(const std::shared_ptr<FNDataTransferObject>& object,
                                                   bool isUpdate) {
    transferObject = object;
    alert_ = std::make_shared<platform::AlertView>(
        "", isUpdate ? "雀博客户端版本过低不支持此功能，\n是否现在去更新？" : "未安装雀博客户端，\n是否现在去下载？",
        shared_from_this(), "以后再说", std::vector<std::string>{isUpdate ? "现在更新" : "现在下载"});
    alert_->show();
}

void InstallFinchAppAlert::willDismissWithButtonIndex(platform::AlertView& alertView, int64_t buttonIndex) {
    // Dropping this prompt from the list below may release the last
    // reference but this one.
    auto self = shared_from_this();
    // Taken out before anything else is called, so a repeated dismissal finds no object and does
    // not answer twice.
    auto object = std::move(transferObject);
    transferObject = nullptr;
    if (object) {
        if (buttonIndex != alertView.cancelButtonIndex) {
            (void)platform::Application::sharedApplication()->openURL(platform::URL::create(downloadPageURL()));
            object->removeFromPasteboard();
        } else if (auto request = std::dynamic_pointer_cast<FNBaseRequest>(object)) {
            auto response = request->newAssociatedResponse();
            response->statusCode = -4;
            response->requestID = request->objectID();
            FinchSDK::directlySendResponseToCurrentApp(response);
        } else if (auto response = std::dynamic_pointer_cast<FNBaseResponse>(object)) {
            // Dropped: an answer the SDK made itself is not kept any longer.
            if (response->responseID && FNBaseResponse::keptInProcess(*response->responseID) == response)
                FNBaseResponse::letGoInProcess(*response->responseID);
        }
    }
    // Matches nothing for a prompt shown directly through alertWithTransferObject; the erase then
    // changes nothing.
    auto& list = prompts();
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
}

std::shared_ptr<InstallFinchAppAlert> InstallFinchAppAlert::showAlertWithTransferObject(
    const std::shared_ptr<FNDataTransferObject>& object, bool isUpdate) {
    auto prompt = std::make_shared<InstallFinchAppAlert>();
    prompts().push_back(prompt);
    prompt->alertWithTransferObject(object, isUpdate);
    return prompt;
}

std::vector<std::shared_ptr<InstallFinchAppAlert>> InstallFinchAppAlert::showingPrompts() { return prompts(); }

}  // namespace finch
