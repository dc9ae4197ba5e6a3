// InstallFinchAppAlert: the prompt that offers to install (or update) the
// Finch app on behalf of one transfer object. "以后再说" answers a request
// with status -4 through FinchSDK::directlySendResponseToCurrentApp (a
// response is dropped); "现在下载" / "现在更新" opens the Finch app's download
// page ("http://<kFinchDownloadHostInfoKey>/appdetail.php?appID=90104") and
// removes the object from its pasteboard.
//
// Each prompt keeps its own object: two prompts shown one over the other
// each answer for their own request. showAlertWithTransferObject keeps the
// prompt alive while its alert shows (the alert holds its delegate weakly).
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FinchSDK/FNDataTransferObject.h"
#include "platform/ui/Alert.h"

namespace finch {

class InstallFinchAppAlert : public platform::AlertViewDelegate,
                             public std::enable_shared_from_this<InstallFinchAppAlert> {
public:
    // The object on whose behalf the prompt shows; cleared when it closes.
    std::shared_ptr<FNDataTransferObject> transferObject;

    // Keeps the object and shows an alert without title, this prompt as its
    // delegate: "未安装雀博客户端，\n是否现在去下载？" with "以后再说" and
    // "现在下载", or with isUpdate "雀博客户端版本过低不支持此功能，\n是否现在去更新？"
    // with "以后再说" and "现在更新".
    void alertWithTransferObject(const std::shared_ptr<FNDataTransferObject>& object, bool isUpdate = false);
    // Acts on the button (see the top of this file), then lets the object go.
    void willDismissWithButtonIndex(platform::AlertView& alertView, int64_t buttonIndex) override;

    // A new prompt for the object, shown and kept until its alert closes.
    static std::shared_ptr<InstallFinchAppAlert> showAlertWithTransferObject(
        const std::shared_ptr<FNDataTransferObject>& object, bool isUpdate = false);
    // The prompts shown by showAlertWithTransferObject and not yet closed.
    static std::vector<std::shared_ptr<InstallFinchAppAlert>> showingPrompts();

    // The download page's address.
    static std::string downloadPageURL();

private:
    std::shared_ptr<platform::AlertView> alert_;
};

}  // namespace finch
