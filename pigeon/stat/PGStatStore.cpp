#include "pigeon/stat/PGStatStore.h"

#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatEvent.h"
#include "platform/threads/Dispatch.h"

namespace pigeon {

std::shared_ptr<PGStatStore> PGStatStore::getInstance() {
    static const auto& instance = *new std::shared_ptr<PGStatStore>(std::make_shared<PGStatStore>());
    return instance;
}
PGStatStore::PGStatStore() : taskQueue_(platform::DispatchQueue::create("StatStore")) {}
PGStatStore::~PGStatStore() = default;
void PGStatStore::launch() {}
void PGStatStore::storeEvent(std::shared_ptr<PGStatEvent>, std::function<void()> CB) {
    taskQueue_->async([CB] { CB(); });
}
void PGStatStore::sendCachedEvents(int32_t) {}
void PGStatStore::updateEvents(PGStatStoreEvents, uint32_t) {}
void PGStatStore::deleteEvents(PGStatStoreEvents, std::function<void()>) {}
void PGStatStore::updateSendFailedEvents(PGStatStoreEvents) {}
void PGStatStore::storeUser(std::shared_ptr<PGStatUser>) {}
void PGStatStore::storeConfig(std::shared_ptr<PGStatDataConfig>) {}
std::shared_ptr<PGStatUser> PGStatStore::loadUser() { return nullptr; }
void PGStatStore::initDB() {}
sqlite3* PGStatStore::getDB() { return nullptr; }
void PGStatStore::closeDB() {}
void PGStatStore::deleteDB() {}
int PGStatStore::updateDatabase(const std::string&, const std::vector<PGStatSQLValue>&) { return -1; }
uint32_t PGStatStore::getStoredEventsNum() { return 0; }
void PGStatStore::loadCachedEvents(PGStatStoreEvents&) {}
void PGStatStore::loadConfig(const std::function<void(std::shared_ptr<PGStatDataConfig>)>&) {}
std::string PGStatStore::getPGStatSlotUDID() { return {}; }
std::string PGStatStore::databasePath() { return {}; }

}  // namespace pigeon
