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

// An upload may take this many seconds in all, by the replaceable clock (a
// service trickling its answer cannot hold the upload queue, and with it
// every later report), and its answer this many bytes (a response record of
// tens of bytes, with an imprint a few hundred). Past either the attempt
// fails and the file is kept for a later job.
inline constexpr double kTLANUploadTotalTimeout = 120;
inline constexpr int64_t kTLANUploadMaxAnswerSize = 64 * 1024;

class TLANWorker : public platform::Operation {
public:
    void main() override;

    // Whether the file was delivered to one of the endpoints.
    bool postDataWithFile(const std::string& path);
    // Whether that endpoint answered 200 with the service's response record
    // (accepted or refused; the file is deleted then). An empty body, another
    // status or a body that is not a response record is a failed attempt
    // that keeps the file. Every attempt records the post time and clears
    // the body's control policy.
    bool postDataToServer(const std::string& url, const std::string& withFile);
    // The upload's request, with the limits above.
    platform::URLRequest setupRequest(const std::string& url);

    // The files to send, oldest first; a delivered one is removed.
    std::vector<std::string> envelopeFilePaths;
};

}  // namespace analytics
