// tovaran-devserver: the development platform server on its own, serving
// until Ctrl-C and printing each request.
//
//   tovaran-devserver [--host 127.0.0.1] [--port 8080] [--accounts FILE] [--otter-port PORT]
//                     [--finch-port PORT] [--analytics-port 8092] [--analytics-fallback-port 8093]
//
// With --otter-port, the Otter open platform's development server
// (OtterServer.h) serves on that port too, over plain HTTP; with --finch-port,
// the Finch servers' (FinchServer.h) alike. The analytics log service
// (AnalyticsService.h) always serves, on the two ports the analytics SDK's
// loopback hosts name unless told others, and prints each envelope decoded.
//
// A bad option or accounts file ends it before anything starts, with one line
// and status 2; a port it cannot listen on (one another process listens on),
// with one line and status 1.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/devserver/AnalyticsService.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/FinchServer.h"
#include "tools/devserver/OtterServer.h"
#include "tools/devserver/StatService.h"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--host HOST] [--port PORT] [--accounts FILE] [--otter-port PORT] [--finch-port PORT]\n"
                 "          [--analytics-port PORT] [--analytics-fallback-port PORT]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8080;
    int otterPort = -1;  // none
    int finchPort = -1;  // none
    int analyticsPort = devserver::kAnalyticsDefaultPort;
    int analyticsFallbackPort = devserver::kAnalyticsDefaultFallbackPort;
    devserver::DevServer::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(argv[0]), 0;
        if (i + 1 >= argc) return usage(argv[0]);
        const char* value = argv[++i];
        if (arg == "--host") {
            host = value;
        } else if (arg == "--port" || arg == "--otter-port" || arg == "--finch-port" || arg == "--analytics-port" ||
                   arg == "--analytics-fallback-port") {
            char* end = nullptr;
            const long number = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || number < 0 || number > 65535) return usage(argv[0]);
            (arg == "--port"             ? port
             : arg == "--otter-port"     ? otterPort
             : arg == "--finch-port"     ? finchPort
             : arg == "--analytics-port" ? analyticsPort
                                         : analyticsFallbackPort) = int(number);
        } else if (arg == "--accounts") {
            options.accountsFile = value;
        } else {
            return usage(argv[0]);
        }
    }

    // A bad accounts file ends the program before anything starts, in one
    // line, as a bad option does.
    if (!options.accountsFile.empty()) {
        std::string reason;
        if (!devserver::DevServer::readAccountsFile(options.accountsFile, &reason)) {
            std::fprintf(stderr, "tovaran-devserver: --accounts %s\n", reason.c_str());
            return 2;
        }
    }

    // Ctrl-C and termination are taken by sigwait below; the server's
    // threads inherit the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    devserver::DevServer server(options);
    std::mutex output;
    server.setRequestObserver([&output](const devserver::DevServer::Request& request) {
        std::lock_guard lock(output);
        std::printf("%s %s\n", request.method.c_str(), request.target.c_str());
        std::fflush(stdout);
    });
    // Each statistics batch is printed decoded: headers, sizes, events.
    server.statService().setOutput(&std::cout);
    // Each picture upload is printed: its fields, the picture's size and digest.
    server.setUploadOutput(&std::cout);
    if (!server.start(host, port)) {
        std::fprintf(stderr, "tovaran-devserver: %s\n", server.error().c_str());
        return 1;
    }
    devserver::OtterServer otter;
    if (otterPort >= 0 && !otter.start(host, otterPort)) {
        std::fprintf(stderr, "tovaran-devserver: Otter server: %s\n", otter.error().c_str());
        return 1;
    }
    devserver::FinchServer finch;
    if (finchPort >= 0 && !finch.start(host, finchPort)) {
        std::fprintf(stderr, "tovaran-devserver: Finch server: %s\n", finch.error().c_str());
        return 1;
    }
    devserver::AnalyticsService analytics;
    // Each envelope is printed decoded: serial number, guid, codex, the log
    // entry's sessions, pages, events and errors, and what did not check.
    analytics.setOutput(&std::cout);
    if (!analytics.start(host, analyticsPort, analyticsFallbackPort)) {
        std::fprintf(stderr, "tovaran-devserver: analytics service: %s\n", analytics.error().c_str());
        return 1;
    }
    {
        std::lock_guard lock(output);
        std::printf("tovaran-devserver: serving on %s (accounts: %s); Ctrl-C stops\n", server.url("/").c_str(),
                    options.accountsFile.empty() ? "built-in" : options.accountsFile.c_str());
        for (const devserver::Account& account : server.accounts()) {
            std::printf("  seller %s / %s, shop %s\n", account.phone.c_str(), account.password.c_str(),
                        account.hasShop ? account.shopName.c_str() : "(none)");
        }
        std::printf("  sign-in page: %s\n", server.url("/102/TovaranPellora/html/login/app/ios/login.html").c_str());
        if (otterPort >= 0) std::printf("  Otter server: %s\n", otter.url("/").c_str());
        if (finchPort >= 0) std::printf("  Finch server: %s\n", finch.url("/").c_str());
        std::printf("  analytics log service: %s, fallback %s\n",
                    analytics.url(devserver::AnalyticsEndpoint::Primary).c_str(),
                    analytics.url(devserver::AnalyticsEndpoint::Fallback).c_str());
        std::fflush(stdout);
    }

    int received = 0;
    sigwait(&signals, &received);
    analytics.stop();
    finch.stop();
    otter.stop();
    server.stop();
    std::printf("tovaran-devserver: stopped\n");
    return 0;
}
