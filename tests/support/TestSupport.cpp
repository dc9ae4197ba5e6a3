#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <set>
#include <stdexcept>

#include "platform/threads/RunLoop.h"

namespace testsupport {

namespace {

// Filled by static initialisers, before main() runs; read only afterwards.
std::set<std::string>& apartSuites() {
    static std::set<std::string> suites;
    return suites;
}

}  // namespace

bool markEachCaseApart(const char* suite) {
    apartSuites().insert(suite);
    return true;
}

bool eachCaseApart(const std::string& suite) {
    // "Prefix/Suite", "Suite/0", "Prefix/Suite/0": the part between the slashes.
    std::string base = suite;
    if (const auto slash = base.find('/'); slash != std::string::npos && apartSuites().count(base.substr(0, slash)) == 0)
        base = base.substr(slash + 1);
    if (const auto slash = base.find('/'); slash != std::string::npos) base = base.substr(0, slash);
    return apartSuites().count(base) != 0;
}

std::filesystem::path sourceDir() {
    if (const char* dir = std::getenv("TOVARAN_SOURCE_DIR")) return dir;
    return TOVARAN_SOURCE_ROOT;
}

bool runUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    return platform::RunLoop::current()->runUntil(condition, timeoutSeconds);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovaran-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
