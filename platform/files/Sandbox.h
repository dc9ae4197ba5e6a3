// The app's sandbox: its home folder with Documents, Library (Caches,
// Preferences) and tmp, and the folder of the app's bundle. A launch or a test
// makes one and sets it as the process's current sandbox; everything that asks
// for the app's folders (the settings store, caches, the main bundle) asks the
// current one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Error.h"

namespace platform {

enum class SearchPathDirectory {
    Library = 5,
    Document = 9,
    Caches = 13,
    ApplicationSupport = 14,
};

// Domains of a search; only the user's domain has folders in a sandbox.
enum SearchPathDomainMask : unsigned {
    UserDomainMask = 1,
    LocalDomainMask = 2,
    NetworkDomainMask = 4,
    SystemDomainMask = 8,
    AllDomainsMask = 0x0ffff,
};

class Sandbox {
public:
    // A sandbox whose home is the given folder (created with its parents when
    // missing) and whose app bundle is the given folder ("<home>/App" when
    // empty). The folders stay when the object goes away.
    static std::shared_ptr<Sandbox> create(const std::string& homeDirectory, const std::string& bundlePath = {},
                                           Error* error = nullptr);
    // A sandbox in a fresh folder under the system's temporary folder, with
    // the home in "Home" and the app bundle in "App" beside it. The whole
    // folder is removed when the last reference goes away.
    static std::shared_ptr<Sandbox> createTemporary(Error* error = nullptr);

    // The process's sandbox. When none was set, a temporary one is made on
    // first use and kept for the rest of the run.
    static std::shared_ptr<Sandbox> current();
    // Makes the sandbox current (nullptr: the next current() makes a fresh one).
    static void setCurrent(std::shared_ptr<Sandbox> sandbox);

    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The folders. Each is made (with its parents below the home) when it is
    // asked for and is missing, as an app finds them all in place on the
    // device. The home is made only by create(): once it was removed (the app
    // deleted, a test's folder cleared), nothing is made in its place and
    // writes below it fail.
    const std::string& homeDirectory() const { return home_; }
    std::string documentsDirectory() const;
    std::string libraryDirectory() const;
    std::string cachesDirectory() const;
    std::string applicationSupportDirectory() const;
    std::string preferencesDirectory() const;
    // The temporary folder, with a trailing "/" as the platform gives it.
    std::string temporaryDirectory() const;

    // The app's bundle folder (made when missing).
    const std::string& bundlePath() const { return bundlePath_; }

    // The folders of one kind in the given domains: the user domain's single
    // folder, "~" in place of the home unless the tilde is expanded.
    std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory, unsigned domainMask,
                                                               bool expandTilde) const;

private:
    Sandbox(std::string home, std::string bundlePath, std::string removeOnDestruction);
    std::string folder(const std::string& relative) const;

    std::string home_;
    std::string bundlePath_;
    std::string removeOnDestruction_;
};

// The current sandbox's folders, by the names the app's code uses.
std::string homeDirectory();
std::string temporaryDirectory();
std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory, unsigned domainMask,
                                                           bool expandTilde);

}  // namespace platform
