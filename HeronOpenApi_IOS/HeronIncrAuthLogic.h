// HeronIncrAuthLogic: the login delegate of an incremental or repeated
// sign-in of a HeronOAuth. It turns the sign-in's result into the session
// object's update answers: heronDidLogin becomes heronDidUpdate (after the
// usage report of its action, when it has one), heronDidNotLogin becomes
// heronFailedUpdate 2 (cancelled) or 1, heronDidNotNetWork heronFailedUpdate 3.
//
// Ownership: the sign-in object that made it owns it until it has delivered
// its result; it refers to that object without owning it, and a result that
// arrives after the object went away reaches nothing.
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HeronOpenApi_IOS/HeronOAuth.h"

namespace otter {

class HeronIncrAuthLogic : public HeronLoginDelegate, public std::enable_shared_from_this<HeronIncrAuthLogic> {
public:
    explicit HeronIncrAuthLogic(const std::shared_ptr<HeronOAuth>& heronOAuth);

    // The sign-in object whose session is updated (not owned).
    std::weak_ptr<HeronOAuth> heronOAuth;
    // The usage-report action sent when the sign-in succeeds; none sends none.
    std::optional<std::string> reportAction;

    void heronDidLogin() override;
    void heronDidNotLogin(bool cancelled) override;
    void heronDidNotNetWork() override;
    bool respondsToHeronDidLogin() const override { return true; }
    bool respondsToHeronDidNotLogin() const override { return true; }
    bool respondsToHeronDidNotNetWork() const override { return true; }

    void setReportAction(const std::optional<std::string>& action) override { reportAction = action; }
    bool respondsToSetReportAction() const override { return true; }
};

}  // namespace otter
