#pragma once
// What one deployment or undo knows, in three parts: what it was asked, what
// it found of the running server, and the certificate it is installing. The
// run (KeltoBase) owns it; a server's configurator reads it and reports what
// it finds through the run's narrow calls, so no server can change what the
// run was asked or the certificate it holds.
#include <optional>
#include <string>
#include <vector>

#include "common/DeploymentSettings.h"
#include "deploy/DomainPlan.h"
#include "deploy/ServerStartJudge.h"
#include "deploy/ServerSupervisor.h"
#include "deploy/SiteInfo.h"
#include "platform/SpawnAs.h"

// What a server's configuration serves on the run's two ports, as its
// configurator reads it.
struct SitesRead {
    // Every name shown to the user; the run sorts them and drops repeats.
    SiteAddrList siteAddrs;
    SiteInfo mainSite;
    SiteInfoList detectedSites;
    // Certificate files (or their directive lines) that sites name: a new
    // certificate never takes one of their names.
    SiteAddrList certLinesInUse;
    // Addresses listened on at the HTTP and the HTTPS port: an IPv4 text,
    // "*" or empty.
    SiteAddrList httpListenAddrs;
    SiteAddrList httpsListenAddrs;
};

struct RunState {
    // Asked of the run.
    int stopWaitMs = 10000;
    std::wstring gatewayUrl;
    int httpPort = 80;
    int httpsPort = 443;
    SiteAddrList requestedDomains;
    int certType = 0;
    bool inputSiteMode = false;
    // The requested names and every name's addresses, decided once for the
    // run: configurators ask it instead of resolving names themselves.
    DomainPlan domainPlan;
    DeploymentSettings runSettings;

    // Found of the running server.
    bool isService = false;
    std::wstring exePath;
    std::wstring webRoot;  // ends with "/"
    int pid = 0;
    // The server the last start accepted; nothing when no start of this
    // run judged one.
    std::optional<StartedServer> started;
    SiteInfo mainSite;
    SiteInfoList detectedSites;
    SiteAddrList certLinesInUse;
    SiteAddrList httpListenAddrs;
    SiteAddrList httpsListenAddrs;
    // What ran the server when the last deployment was recorded, if it still
    // supervises it: a server found down is started again through it.
    std::optional<ServerSupervisor> recordedSupervisor;
    // How the server's process ran when it was found (read while it ran),
    // and how the last deployment recorded it: a server found down is
    // started again as that, never as root when it did not run as root.
    std::optional<platform::UserLaunch> launch;
    std::optional<platform::UserLaunch> recordedLaunch;

    // The certificate being installed.
    SiteInfoList selectedSites;
    std::wstring webType;
    std::wstring webVersion = L"0.0.0.0";
    std::wstring keyPassPhrase;
    std::wstring certName;
    std::string keyPem;  // private key made with the request (PEM)
    // The issued certificate and its issuer chain (PEM), copied out of the
    // gateway client so that they outlive it.
    std::string certPem;
    std::string chainPem;
    std::vector<std::string> chainPems;
};
