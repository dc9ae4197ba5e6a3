#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/threads/RunLoop.h"

namespace testsupport {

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
