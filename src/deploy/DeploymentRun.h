#pragma once
// One deployment as every driver runs it (the window, the renewal service,
// the test driver): create the configurator, find the web server, choose the
// sites, install the certificate, and hand back the record of what was done.
// The drivers differ only in what the hooks do around the steps.
#include <functional>
#include <string>

#include "deploy/DeploymentRecord.h"
#include "deploy/KeltoBase.h"
#include "deploy/WebServerType.h"

// Which names the certificate is asked for.
enum class SiteChoice {
    Detected,  // the server's sites without the loopback names
    Merged,    // the server's sites and the typed ones, each typed one checked
    Typed,     // exactly the typed names
};

struct DeploymentRequest {
    WebServerType type = kWebServerNginx;
    int httpPort = 80;
    int httpsPort = 443;
    int certType = 1;
    SiteChoice choice = SiteChoice::Detected;
    SiteAddrList typed;
};

struct DeploymentRunHooks {
    // Makes the configurator and keeps it where the driver's other threads
    // reach it (progress display, stop requests); the run only borrows it.
    std::function<KeltoBase&(WebServerType)> create;
    // The gateway the run talks to; the configurator's own settings when unset.
    std::function<std::wstring(KeltoBase&)> gateway;
    std::function<void(KeltoBase&)> initialized;
    // Whether a typed name can be certified (SiteChoice::Merged only).
    std::function<bool(KeltoBase&, const std::wstring&)> isValidSite;
    std::function<void(const SiteAddrList& detected)> detected;
    std::function<void(const SiteAddrList& sites)> sitesChosen;
    std::function<void(const SiteAddrList& sites)> binding;
    // May throw to fail a run whose certificate cannot be kept.
    std::function<void(const SYSTEMTIME& expiry)> bound;
};

class DeploymentRun {
public:
    // `driver` prefixes the step trace lines ("<driver>::GetSitesInfo").
    DeploymentRun(std::wstring driver, DeploymentRunHooks hooks);

    // The steps in their order; each throws its failure text. The record is
    // the caller's to save.
    DeploymentRecord Execute(const DeploymentRequest& request);

    // The first steps alone, for an undo that needs the server found.
    KeltoBase& Create(WebServerType type);
    void Initialize(KeltoBase& kelto, int httpPort, int httpsPort);

    // The typed names refused by the last Execute, joined by ", ".
    const std::wstring& InvalidDomains() const { return invalidDomains_; }

private:
    SiteAddrList ChooseSites(KeltoBase& kelto, const DeploymentRequest& request);
    SiteAddrList MergeTyped(KeltoBase& kelto, const SiteAddrList& detected, const SiteAddrList& typed);

    std::wstring driver_;
    DeploymentRunHooks hooks_;
    std::wstring invalidDomains_;
};
