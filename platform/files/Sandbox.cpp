#include "platform/files/Sandbox.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/core/Files.h"
#include "platform/core/ProcessExit.h"
#include "platform/files/FileManager.h"

namespace platform {

namespace {

// The current sandbox is never destroyed: pool workers and the network thread
// may use it until the process has ended. The folder of a temporary one goes
// at the exit all the same, after the settings were written into it.
using Current = CurrentSlot<Sandbox, ExitStep::RemoveTemporarySandbox>;

Current& currentState() { return Current::shared(); }

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return withoutTrailingSlash(ec ? path : abs.lexically_normal().string());
}

const char* relativeFolder(SearchPathDirectory directory) {
    switch (directory) {
        case SearchPathDirectory::Library: return "Library";
        case SearchPathDirectory::Document: return "Documents";
        case SearchPathDirectory::Caches: return "Library/Caches";
        case SearchPathDirectory::ApplicationSupport: return "Library/Application Support";
    }
    return nullptr;
}

}  // namespace

Sandbox::Sandbox(std::string home, std::string bundlePath, std::string removeOnDestruction)
    : home_(std::move(home)), bundlePath_(std::move(bundlePath)), removeOnDestruction_(std::move(removeOnDestruction)) {}

Sandbox::~Sandbox() {
    if (!removeOnDestruction_.empty()) removeFolderTree(removeOnDestruction_);
}

std::shared_ptr<Sandbox> Sandbox::create(const std::string& homeDirectory, const std::string& bundlePath,
                                         Error* error) {
    if (homeDirectory.empty()) {
        if (error) *error = Error::make(kFoundationErrorDomain, FoundationError::FileNoSuchFile, "No home folder given.");
        return nullptr;
    }
    std::string home = absolute(homeDirectory);
    std::string bundle = bundlePath.empty() ? home + "/App" : absolute(bundlePath);
    auto& fm = FileManager::defaultManager();
    if (!fm.createDirectoryAtPath(home, true, error) || !fm.createDirectoryAtPath(bundle, true, error))
        return nullptr;
    return std::shared_ptr<Sandbox>(new Sandbox(std::move(home), std::move(bundle), {}));
}

std::shared_ptr<Sandbox> Sandbox::createTemporary(Error* error) {
    auto folder = makeTemporaryFolder("tovaran-sandbox", "sandbox", error);
    if (!folder) return nullptr;
    const std::string tmpl = *folder;
    std::error_code ec;
    std::string root = absolute(tmpl);
    auto& fm = FileManager::defaultManager();
    if (!fm.createDirectoryAtPath(root + "/Home", true, error) || !fm.createDirectoryAtPath(root + "/App", true, error)) {
        std::filesystem::remove_all(root, ec);
        return nullptr;
    }
    return std::shared_ptr<Sandbox>(new Sandbox(root + "/Home", root + "/App", root));
}

std::shared_ptr<Sandbox> Sandbox::current() {
    auto& state = currentState();
    std::lock_guard lock(state.mutex);
    auto& slot = state.object;
    if (!slot && !Current::removeFolderAtExit()) {
        // Asked after the exit's steps (by a thread still at work): a sandbox
        // whose folder is gone and never made, so nothing is left behind.
        const std::string root = goneTemporaryFolder("tovaran-sandbox");
        slot = std::shared_ptr<Sandbox>(new Sandbox(root + "/Home", root + "/App", {}));
    }
    if (!slot) {
        slot = createTemporary();
        if (!slot) {
            // No temporary folder to be had: fall back to one beside the working
            // folder.
            std::string root = absolute(".tovaran-sandbox");
            auto& fm = FileManager::defaultManager();
            fm.createDirectoryAtPath(root + "/Home", true);
            fm.createDirectoryAtPath(root + "/App", true);
            slot = std::shared_ptr<Sandbox>(new Sandbox(root + "/Home", root + "/App", {}));
        }
        state.temporaryFolder = slot->removeOnDestruction_;
    }
    return slot;
}

void Sandbox::setCurrent(std::shared_ptr<Sandbox> sandbox) {
    auto& state = currentState();
    std::shared_ptr<Sandbox> previous;
    {
        std::lock_guard lock(state.mutex);
        state.temporaryFolder = sandbox ? sandbox->removeOnDestruction_ : std::string();
        previous = std::exchange(state.object, std::move(sandbox));
    }
    Current::removeFolderAtExit();
    // The previous sandbox may remove its folder here, outside the lock.
}

std::string Sandbox::folder(const std::string& relative) const {
    if (relative.empty()) return home_;
    // Each missing folder below the home is made, one level at a time; the
    // home itself never is. A home that is gone (its app removed, a test's
    // folder cleared) stays gone: the first mkdir fails, and so does whatever
    // then writes below it.
    makeFoldersBelow(home_, relative);
    return home_ + "/" + relative;
}

std::string Sandbox::documentsDirectory() const { return folder("Documents"); }
std::string Sandbox::libraryDirectory() const { return folder("Library"); }
std::string Sandbox::cachesDirectory() const { return folder("Library/Caches"); }
std::string Sandbox::applicationSupportDirectory() const { return folder("Library/Application Support"); }
std::string Sandbox::preferencesDirectory() const { return folder("Library/Preferences"); }
std::string Sandbox::temporaryDirectory() const { return folder("tmp") + "/"; }

std::vector<std::string> Sandbox::searchPathForDirectoriesInDomains(SearchPathDirectory directory,
                                                                    unsigned domainMask, bool expandTilde) const {
    const char* relative = relativeFolder(directory);
    if (!relative || !(domainMask & UserDomainMask)) return {};
    std::string path = folder(relative);
    if (!expandTilde) path = std::string("~/") + relative;
    return {path};
}

std::string homeDirectory() { return Sandbox::current()->homeDirectory(); }

std::string temporaryDirectory() { return Sandbox::current()->temporaryDirectory(); }

std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory, unsigned domainMask,
                                                           bool expandTilde) {
    return Sandbox::current()->searchPathForDirectoriesInDomains(directory, domainMask, expandTilde);
}

}  // namespace platform
