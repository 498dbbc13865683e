// The local test gateway as a program of its own, for manual runs and for
// tests that need the gateway in another process:
//
//   test_gateway [--port N] [--cert FILE --key FILE] [--defer N]
//                [--error CODE [--error-type TYPE] [--error-on REQUEST] [--error-times N] [--message TEXT]]
//                [--malformed [garbage|truncated|nojson]] [--stall] [--hostile KIND] [--log FILE]
//
// It prints its port on a line of its own once it listens, and runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/TestGateway.h"

namespace {

int Usage(const char* why) {
    std::fprintf(stderr,
                 "test_gateway: %s\n"
                 "usage: test_gateway [--port N] [--cert FILE --key FILE] [--defer N]\n"
                 "         [--error CODE [--error-type TYPE] [--error-on REQUEST] [--error-times N] [--message TEXT]]\n"
                 "         [--malformed [garbage|truncated|nojson]] [--stall] [--hostile KIND] [--log FILE]\n",
                 why);
    return 2;
}

bool ParseInt(const char* text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::TestGatewayOptions options;
    options.port = 8443;  // the built-in gateway address of the programs
    testsupport::GatewayFault fault;
    bool haveFault = false;
    testsupport::Hostile hostile = testsupport::Hostile::None;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                Usage((std::string(name) + " needs a value").c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            if (!ParseInt(value("--port"), options.port) || options.port > 65535) return Usage("bad port");
        } else if (arg == "--cert") {
            options.certFile = value("--cert");
        } else if (arg == "--key") {
            options.keyFile = value("--key");
        } else if (arg == "--defer") {
            if (!ParseInt(value("--defer"), options.defer)) return Usage("bad --defer");
        } else if (arg == "--error") {
            fault.kind = testsupport::FaultKind::Error;
            fault.code = value("--error");
            haveFault = true;
        } else if (arg == "--error-type") {
            fault.type = value("--error-type");
        } else if (arg == "--error-on") {
            fault.on = value("--error-on");
        } else if (arg == "--error-times") {
            if (!ParseInt(value("--error-times"), fault.times)) return Usage("bad --error-times");
        } else if (arg == "--message") {
            fault.message = value("--message");
        } else if (arg == "--malformed") {
            fault.kind = testsupport::FaultKind::Truncated;
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                std::string mode = argv[++i];
                if (mode == "garbage")
                    fault.kind = testsupport::FaultKind::Garbage;
                else if (mode == "nojson")
                    fault.kind = testsupport::FaultKind::NoJson;
                else if (mode != "truncated")
                    return Usage("unknown --malformed mode");
            }
            haveFault = true;
        } else if (arg == "--stall") {
            fault.kind = testsupport::FaultKind::Stall;
            haveFault = true;
        } else if (arg == "--hostile") {
            if (!testsupport::ParseHostile(value("--hostile"), hostile)) return Usage("bad --hostile");
        } else if (arg == "--log") {
            options.logFile = value("--log");
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    if (options.certFile.empty() != options.keyFile.empty()) return Usage("--cert and --key go together");

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the server threads start, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        testsupport::TestGateway gateway(options);
        if (haveFault) gateway.AddFault(fault);
        gateway.SetHostile(hostile);
        std::printf("%d\n", gateway.Port());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stopSignals, &sig);
        gateway.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test_gateway: %s\n", e.what());
        return 1;
    }
    return 0;
}
