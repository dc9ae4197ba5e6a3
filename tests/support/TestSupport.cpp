/*
 * Holds the set of suites whose cases run apart, waits on run loops and makes temporary folders.
 * Marks enter through markEachCaseApart() and are looked up part by part in eachCaseApart().
 * drainMainQueue() chains blocks on the main queue and waits for the last through runUntil().
 */
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

namespace testsupport {

namespace {

// Filled by static initialisers, before main() runs; read only afterwards.
std::set<std::string>& apartSuites() {
    // Built on first use, so a mark from another file's static initialiser finds it ready,
    // whatever the order of initialisation.
    static std::set<std::string> suites;
    return suites;
}

}  // namespace

bool markEachCaseApart(const char* suite) {
    apartSuites().insert(suite);
    return true;
}

bool eachCaseApart(const std::string& suite) {
    // "Suite", "Prefix/Suite", "Suite/0", "Prefix/Suite/0": any of the parts.
    for (std::size_t start = 0; start <= suite.size();) {
        // Without a further slash the part ends at the size, and start then passes it, ending the
        // loop: "Pre/Otter/0" gives starts 0, 4, 10, then 12.
        const std::size_t slash = std::min(suite.find('/', start), suite.size());
        if (apartSuites().count(suite.substr(start, slash - start)) != 0) return true;
        start = slash + 1;
    }
    return false;
}

std::filesystem::path sourceDir() {
    if (const char* dir = std::getenv("TOVARAN_SOURCE_DIR")) return dir;
    return TOVARAN_SOURCE_ROOT;
}

bool runUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    return platform::RunLoop::current()->runUntil(condition, timeoutSeconds);
}

bool drainMainQueue(int rounds) {
    bool drained = false;
    std::function<void(int)> hop = [&](int left) {
        platform::DispatchQueue::main()->async([&, left] {
            if (left > 1)
                hop(left - 1);
            else
                drained = true;
        });
    };
    // With 3 rounds the blocks run with left 3, 2 and 1; the last sets drained. Zero or less acts
    // as 1.
    hop(rounds);
    return runUntil([&] { return drained; });
}

TempDir::TempDir() {
    // mkdtemp() replaces the X's in place, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovaran-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code removing, looking;
    std::filesystem::remove_all(path_, removing);
    // A failed look counts as staying, since the removal is then unproven.
    const bool stays = std::filesystem::exists(path_, looking) || looking;
    if (!removing && !stays) return;
    // Something still writes in it, or cannot be removed: named, and a
    // failure of the case or suite under way.
    const std::string what = "the temporary folder " + path_.string() + " stays" +
                             (removing ? ": " + removing.message() : std::string(" after its removal"));
    std::cerr << what << std::endl;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.current_test_info() || unit.current_test_suite()) ADD_FAILURE() << what;
}

}  // namespace testsupport
