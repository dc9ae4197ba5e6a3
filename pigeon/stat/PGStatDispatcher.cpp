#include "pigeon/stat/PGStatDispatcher.h"

#include "pigeon/stat/PGStatEvent.h"
#include "platform/threads/Dispatch.h"

namespace pigeon {

std::shared_ptr<PGStatDispatcher> PGStatDispatcher::getInstance() {
    static const auto& instance = *new std::shared_ptr<PGStatDispatcher>(std::make_shared<PGStatDispatcher>());
    return instance;
}
PGStatDispatcher::PGStatDispatcher() : taskQueue_(platform::DispatchQueue::create("HttpDispatcher")) {}
void PGStatDispatcher::send(std::vector<std::string>, Callback) {}
void PGStatDispatcher::sendEvent(const std::shared_ptr<PGStatEvent>&, Callback) {}
bool PGStatDispatcher::nsRequest(const platform::Data&, std::optional<platform::Data>*) { return false; }
std::string PGStatDispatcher::reportURL() { return {}; }
std::string PGStatDispatcher::GetCurTime() { return {}; }
std::vector<std::string> PGStatDispatcher::splitSpeedString(const std::string&) { return {}; }

}  // namespace pigeon
