// Posts the sealed envelope files to the analytics log service, one file per
// request, oldest first, trying the primary and then the fallback endpoint,
// and deletes each file the service has answered. Runs on sendLogQueue (one
// operation at a time); clears the job's jobRunning when it ends.
#pragma once

#include <string>
#include <vector>

#include "platform/net/URLRequest.h"
#include "platform/threads/OperationQueue.h"

namespace analytics {

class TLANWorker : public platform::Operation {
public:
    void main() override;

    // Whether the file was delivered to one of the endpoints.
    bool postDataWithFile(const std::string& path);
    // Whether that endpoint answered 200 with a non-empty body.
    bool postDataToServer(const std::string& url, const std::string& withFile);
    platform::URLRequest setupRequest(const std::string& url);

    // The files to send, oldest first; a delivered one is removed.
    std::vector<std::string> envelopeFilePaths;
};

}  // namespace analytics
