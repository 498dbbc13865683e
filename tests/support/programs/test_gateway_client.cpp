// Runs the gateway client the way a deployment does, from the folder this
// program was copied to (its Config/ holds the request state), so tests can
// run, interrupt and resume whole requests in processes of their own:
//
//   test_gateway_client --gateway URL --webtype TYPE --site DOMAIN|HTTPS|PORT|URL|LOCALPATH ...
//                       [--csr FILE --certdir DIR --certname NAME --certtype N]
//                       [--polls N] [--poll-ms MS] [--verify-only] [--is-defer-recved]
//
// Each step prints "<step>: <result text>"; the exit code is 0 when a
// certificate was obtained (or --verify-only succeeded), 3 while the issue is
// still deferred, 1 on any other failure, 2 for bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cert/CertCenterComm.h"
#include "common/ExceptionEx.h"
#include "common/Settings.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"

namespace {

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Runs one step; prints and returns its result text.
template <typename F>
std::wstring Step(const char* name, F&& step) {
    std::wstring text = TEXT_SUCCEED;
    try {
        step();
    } catch (const std::exception& e) {
        text = GetExceptionText(e);
    }
    std::printf("%s: %s\n", name, WideToUtf8Lenient(text).c_str());
    std::fflush(stdout);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    CertCenterInitParam init{L"", L"general", L"", true};
    CertRequestParam request;
    VerifySiteList sites;
    std::wstring webType = L"nginx";
    int polls = 0;
    int pollMs = 50;
    bool verifyOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--is-defer-recved") {
            std::printf("IsDeferReqRecved: %s\n", CertCenterComm::IsDeferReqRecved() ? "true" : "false");
            return 0;
        }
        if (arg == "--verify-only") {
            verifyOnly = true;
            continue;
        }
        if (i + 1 >= argc) return 2;
        std::string value = argv[++i];
        std::wstring wide = Utf8ToWide(value);
        if (arg == "--gateway")
            init.gatewayUrl = wide;
        else if (arg == "--webtype")
            webType = wide;
        else if (arg == "--csr")
            request.csrPath = wide;
        else if (arg == "--certdir")
            request.certDir = wide;
        else if (arg == "--certname")
            request.certName = wide;
        else if (arg == "--certtype")
            request.certType = std::atoi(value.c_str());
        else if (arg == "--polls")
            polls = std::atoi(value.c_str());
        else if (arg == "--poll-ms")
            pollMs = std::atoi(value.c_str());
        else if (arg == "--site") {
            auto f = Split(value, '|');
            if (f.size() != 5) return 2;
            sites.push_back(
                {f[1] == "1", std::atoi(f[2].c_str()), Utf8ToWide(f[0]), Utf8ToWide(f[3]), Utf8ToWide(f[4])});
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    CertCenterComm client(Settings::KeyPassPhrase());
    if (Step("Initialize", [&] { client.Initialize(init); }) != TEXT_SUCCEED) return 1;
    if (Step("DomainVerify", [&] { client.DomainVerify(sites, webType, L"1.22.1"); }) != TEXT_SUCCEED) return 1;
    if (verifyOnly) return 0;
    std::wstring result = Step("CertRequest", [&] { client.CertRequest(request); });
    for (int n = 0; result == TEXT_DEFER_CERT_STATE && n < polls; ++n) {
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
        result = Step("CertDeferRequest", [&] { client.CertDeferRequest(); });
    }
    if (result == TEXT_DEFER_CERT_STATE) return 3;
    if (result != TEXT_SUCCEED) return 1;
    const char* cert = nullptr;
    const char* chain = nullptr;
    int certLen = 0, chainLen = 0;
    std::vector<std::string> chainList;
    client.ExportCertificate(cert, certLen, chain, chainLen, chainList);
    std::printf("Export: %d %d %zu %04d-%02d-%02d\n", certLen, chainLen, chainList.size(), client.certNotAfter.wYear,
                client.certNotAfter.wMonth, client.certNotAfter.wDay);
    return 0;
}
