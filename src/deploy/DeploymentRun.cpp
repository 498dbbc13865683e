/*
 * Drives one deployment through a configurator borrowed from the create hook. Execute clears the
 * refused names, creates and initializes the configurator, chooses the sites, binds the
 * certificate and reads its expiry, calling each optional hook between steps through Call. Site
 * choice follows the request: typed names as given, detected names without loopback ones, or both
 * merged once every typed name passes the isValidSite hook. Failures are thrown as program texts,
 * and the record is built from the request plus the chosen sites and expiry.
 */
#include "deploy/DeploymentRun.h"

#include <algorithm>

#include "common/ExceptionEx.h"
#include "common/HostNameCompare.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "deploy/SiteListMerge.h"

namespace {

bool IsLoopbackName(const std::wstring& site) {
    // Compared ignoring case, so "LocalHost" is dropped too.
    return EqualsNoCase(site, L"localhost") || EqualsNoCase(site, L"127.0.0.1");
}

template <class Hook, class... Args>
void Call(const Hook& hook, Args&&... args) {
    // An unset hook is skipped, so a driver sets only the hooks it needs.
    if (hook) hook(std::forward<Args>(args)...);
}

}  // namespace

DeploymentRun::DeploymentRun(std::wstring driver, DeploymentRunHooks hooks)
    : driver_(std::move(driver)), hooks_(std::move(hooks)) {}

KeltoBase& DeploymentRun::Create(WebServerType type) {
    LogTraceW(L"%s::NewKestrane", driver_);
    // Without a factory there is no configurator to borrow, so the run fails before any step.
    if (!hooks_.create) {
        LogErrorW(L"%s::NewKestrane, no configurator factory for web server type %d", driver_, static_cast<int>(type));
        ThrowExText(TEXT_UNDEFINED);
    }
    KeltoBase& kelto = hooks_.create(type);
    LogTraceW(L"%s::NewKestrane leave", driver_);
    return kelto;
}

void DeploymentRun::Initialize(KeltoBase& kelto, int httpPort, int httpsPort) {
    LogTraceW(L"%s::InitSslService", driver_);
    // The gateway hook, when set, takes the place of the configurator's own gateway URL.
    const std::wstring gateway = hooks_.gateway ? hooks_.gateway(kelto) : kelto.RunSettings().gatewayUrl;
    kelto.Initialize(gateway, httpPort, httpsPort);
    Call(hooks_.initialized, kelto);
}

DeploymentRecord DeploymentRun::Execute(const DeploymentRequest& request) {
    // Cleared first so InvalidDomains reports only this run's refusals.
    invalidDomains_.clear();
    KeltoBase& kelto = Create(request.type);
    Initialize(kelto, request.httpPort, request.httpsPort);
    SiteAddrList sites = ChooseSites(kelto, request);
    Call(hooks_.binding, sites);
    LogTraceW(L"%s::BindCertToSite", driver_);
    kelto.BindCertToSite(sites, request.certType);
    const SYSTEMTIME expiry = kelto.GetCertExpireTime();
    // A throwing bound hook ends the run after the certificate is bound, with no record returned.
    Call(hooks_.bound, expiry);

    DeploymentRecord record;
    record.webServerType = request.type;
    record.httpPort = request.httpPort;
    record.httpsPort = request.httpsPort;
    record.sites = std::move(sites);
    record.certExpireTime = expiry;
    record.certType = request.certType;
    return record;
}

SiteAddrList DeploymentRun::ChooseSites(KeltoBase& kelto, const DeploymentRequest& request) {
    LogTraceW(L"%s::GetSitesInfo", driver_);
    SiteAddrList detected;
    kelto.GetSitesInfo(detected);
    Call(hooks_.detected, detected);
    SiteAddrList sites;
    switch (request.choice) {
        case SiteChoice::Typed:
            sites = request.typed;
            break;
        case SiteChoice::Merged:
            sites = MergeTyped(kelto, detected, request.typed);
            break;
        case SiteChoice::Detected:
            sites = std::move(detected);
            std::erase_if(sites, IsLoopbackName);
            // Only loopback names means nothing a certificate can be for.
            if (sites.empty()) ThrowExText(TEXT_WEB_SERVICE_NOT_RUNNING);
            break;
    }
    Call(hooks_.sitesChosen, sites);
    return sites;
}

SiteAddrList DeploymentRun::MergeTyped(KeltoBase& kelto, const SiteAddrList& detected, const SiteAddrList& typed) {
    // With no isValidSite hook every typed name counts as refused, so a Merged request then fails.
    auto isValid = [&](const std::wstring& site) { return hooks_.isValidSite && hooks_.isValidSite(kelto, site); };
    for (const std::wstring& site : typed) {
        if (isValid(site)) continue;
        LogWarnW(L"CNetManager::IsValidSiteAddr return false, siteAddr: %s", site);
        invalidDomains_ += site + L", ";
    }
    if (!invalidDomains_.empty()) {
        // Drops the trailing ", ": refused a.test and b.test give "a.test, b.test".
        invalidDomains_.resize(invalidDomains_.size() - 2);
        ThrowExText(TEXT_INVALID_DOMAIN);
    }
    // Reached only when every typed name passed; the merge may still drop names, which are logged,
    // and an empty result throws.
    SiteListMerge merged = MergeSiteList(detected, typed, isValid);
    for (const std::wstring& site : merged.dropped) LogInfoW(L"siteAddr is %s, no valide!", site);
    for (const std::wstring& site : merged.sites) LogTraceW(L"%s", site);
    if (merged.sites.empty()) ThrowExText(TEXT_NO_VALID_DOMAIN);
    return std::move(merged.sites);
}
