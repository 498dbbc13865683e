#pragma once
// The record that describes one site of the local server. Folder paths end
// with a separator.
#include <string>
#include <vector>

#include "cert/VerifySiteInfo.h"

// One site of the web server, or a requested domain mapped onto one.
struct SiteInfo {
    std::wstring siteAddr;  // host name the site answers to
    std::wstring siteDir;   // content folder, ending with "/"
    int sitePort = 0;
    bool isHttps = false;
    std::wstring siteIP;    // IPv4 text the site is bound to; empty for all addresses
    // Where the server reads the verification path from when that is not
    // siteDir + auth/auth.txt (a path an nginx alias moves elsewhere).
    std::wstring verifyFile = {};

    friend bool operator==(const SiteInfo&, const SiteInfo&) = default;
};

using SiteInfoList = std::vector<SiteInfo>;
// Site addresses and domain names as they pass between the configurator and
// its callers.
using SiteAddrList = std::vector<std::wstring>;
