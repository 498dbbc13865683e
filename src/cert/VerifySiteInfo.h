#pragma once
// One domain for the gateway's domain-control check: where the gateway fetches
// the verification file and where it must be written locally.
#include <string>
#include <vector>

struct VerifySiteInfo {
    bool isHttps = false;
    int port = 0;
    std::wstring domain;
    std::wstring verifyFileUrlPath;    // where the gateway fetches the file
    std::wstring verifyFileLocalPath;  // where the file must be written

    friend bool operator==(const VerifySiteInfo&, const VerifySiteInfo&) = default;
};

using VerifySiteList = std::vector<VerifySiteInfo>;
