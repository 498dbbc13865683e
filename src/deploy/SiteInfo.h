#pragma once
// The records that describe the local server's sites and the domains the
// gateway checks. Folder paths end with a separator.
#include <string>
#include <vector>

// One site of the web server, or a requested domain mapped onto one.
struct SiteInfo {
    std::wstring siteAddr;  // host name the site answers to
    std::wstring siteDir;   // content folder, ending with "/"
    int sitePort = 0;
    bool isHttps = false;
    std::wstring siteIP;    // IPv4 text the site is bound to; empty for all addresses

    friend bool operator==(const SiteInfo&, const SiteInfo&) = default;
};

// One domain for the gateway's domain-control check.
struct VerifySiteInfo {
    bool isHttps = false;
    int port = 0;
    std::wstring domain;
    std::wstring verifyFileUrlPath;    // where the gateway fetches the file
    std::wstring verifyFileLocalPath;  // where the file must be written

    friend bool operator==(const VerifySiteInfo&, const VerifySiteInfo&) = default;
};

using SiteInfoList = std::vector<SiteInfo>;
using VerifySiteList = std::vector<VerifySiteInfo>;
// Site addresses and domain names as they pass between the configurator and
// its callers.
using SiteAddrList = std::vector<std::wstring>;
