// The renewal loop: the record read once, the expiry checked at the record's
// interval, and when the certificate is due the deployment repeated at the
// end of the local day for the sites the web server serves then.
#include <algorithm>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "deploy/DeploymentRecord.h"
#include "deploy/DeploymentRun.h"
#include "service/KestraneModule.h"

namespace {

constexpr int kDefaultInterval = 10;
// However long the wait, the wall clock is looked at again this often, so a
// clock that was set or a machine that slept does not move the end of the day.
constexpr std::time_t kLongestWaitSlice = 3600;

// Every month counts as 30 days.
long long DayCount(const SYSTEMTIME& expiry, const SYSTEMTIME& today) {
    return ((static_cast<long long>(expiry.wYear) - today.wYear) * 12 - today.wMonth + expiry.wMonth) * 30 -
           today.wDay + expiry.wDay;
}

bool IsZeroDate(const SYSTEMTIME& t) { return t.wYear == 0 || t.wMonth == 0 || t.wDay == 0; }

bool SameDate(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

}  // namespace

void CKestraneModule::ReadConfig() {
    try {
        DeploymentRecord record;
        record.httpPort = httpPort;
        record.httpsPort = httpsPort;
        record.certExpireTime = expireTime;
        record.interval = interval;
        record.certType = certType;
        ReadDeploymentRecord(RecordPath(), record);

        webServerType = WebServerTypeFromNumber(record.webServerType);
        httpPort = record.httpPort;
        httpsPort = record.httpsPort;
        expireTime.wYear = record.certExpireTime.wYear;
        expireTime.wMonth = record.certExpireTime.wMonth;
        expireTime.wDay = record.certExpireTime.wDay;
        LogInfoW(L"cert expire time is %d.%d.%d ", expireTime.wYear, expireTime.wMonth, expireTime.wDay);
        // No pause between checks would spin the processor for nothing.
        if (record.interval <= 0) {
            LogWarnW(L"update interval %d is not a number of minutes; checking every %d minutes", record.interval,
                     kDefaultInterval);
            record.interval = kDefaultInterval;
        }
        interval = record.interval;
        certType = record.certType;
        ThrowSucceed();
    } catch (const std::exception& e) {
        if (IsFailed(e)) ThrowEx(L"CKestraneModule::ReadConfig exception");
    }
}

void CKestraneModule::SaveConfig() {
    try {
        LogTraceW(L"CKestraneModule::SaveConfig");
        SaveRecordExpiry(RecordPath(), expireTime);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

bool CKestraneModule::NeedRenew() {
    if (IsZeroDate(expireTime)) return false;
    // The expiry is a local date, so today is one too.
    const SYSTEMTIME today = LocalTimeOf(options.clock->Now());
    const long long days = DayCount(expireTime, today);
    if (days > kRenewWithinDays) return false;
    LogInfoW(L"curSysTime time is %d.%d.%d ", today.wYear, today.wMonth, today.wDay);
    LogInfoW(L"day count is %d, return %d", days, 1);
    return true;
}

KeltoBase& CKestraneModule::NewKestrane(WebServerType type) {
    // Read once per renewal: a changed Settings.xml applies to the next
    // one, and this one uses one version of it throughout.
    const DeploymentSettings settings = DeploymentSettings::Read();
    gatewayAddr = settings.gatewayUrl;
    std::unique_ptr<KeltoBase> made = options.createKelto(type, settings);
    if (!made) ThrowEx(L"create OtherSrv failed");
    std::lock_guard<std::mutex> lock(keltoMutex);
    kelto = std::move(made);
    // A stop that came before the configurator existed still counts.
    if (running.load() != 1) kelto->RequestStop();
    return *kelto;
}

void CKestraneModule::KeepRenewedExpiry(const SYSTEMTIME& renewed) {
    // Writing 0/0/0 would end all later renewals; keep the old date so
    // that the next end of day tries again.
    if (IsZeroDate(renewed)) {
        LogErrorW(L"CKestraneModule::BindCertToSite, the new certificate's expiry is unknown");
        ThrowEx(TEXT_UNDEFINED);
    }
    expireTime = renewed;
    LogInfoW(L"CKestraneModule cert expire time: %d, %d, %d", expireTime.wYear, expireTime.wMonth, expireTime.wDay);
    const long long days = DayCount(expireTime, LocalTimeOf(options.clock->Now()));
    if (days <= kRenewWithinDays) {
        heldExpiry = expireTime;
        heldUntilDays = days / 2;
        LogWarnW(L"the new certificate expires in %d days; the next renewal waits until %d days are left", days,
                 heldUntilDays);
    }
}

DeploymentRunHooks CKestraneModule::RunHooks() {
    DeploymentRunHooks hooks;
    hooks.create = [this](WebServerType type) -> KeltoBase& { return NewKestrane(type); };
    hooks.gateway = [this](KeltoBase&) { return gatewayAddr; };
    hooks.initialized = [](KeltoBase& k) { LogInfoW(L"service root: %s", k.GetWebServiceRoot()); };
    hooks.sitesChosen = [this](const SiteAddrList& sites) {
        siteList = sites;
        for (const std::wstring& site : sites) WriteLogLine(LogLevel::Info, site);
    };
    hooks.bound = [this](const SYSTEMTIME& renewed) { KeepRenewedExpiry(renewed); };
    return hooks;
}

void CKestraneModule::DeleteKestrane() {
    LogTraceW(L"CKestraneModule::DeleteKestrane");
    std::unique_ptr<KeltoBase> gone;
    {
        std::lock_guard<std::mutex> lock(keltoMutex);
        gone = std::move(kelto);
    }
    gone.reset();
    LogTraceW(L"%s leave", L"CKestraneModule::DeleteKestrane");
}

bool CKestraneModule::WaitForEndOfDay() {
    const std::time_t now = options.clock->Now();
    const std::time_t end = EndOfLocalDay(now);
    LogInfoW(L"wait %ld seconds", static_cast<long long>(end - now));
    for (;;) {
        const std::time_t left = end - options.clock->Now();
        if (left <= 0) return false;
        if (options.clock->Wait(stopEvent, std::chrono::seconds(std::min(left, kLongestWaitSlice)))) return true;
    }
}

void CKestraneModule::RenewOnce() {
    LogInfoW(L"certificate service begin update");
    std::wstring failure;
    try {
        DeploymentRun run(L"CKestraneModule", RunHooks());
        if (!webServerType) {
            LogTraceW(L"CKestraneModule::NewKestrane");
            ThrowEx(L"create OtherSrv failed");
        }
        const DeploymentRequest request{*webServerType, httpPort, httpsPort, certType, SiteChoice::Detected, {}};
        run.Execute(request);
        SaveConfig();
        LogTraceW(L"");
        LogInfoW(L"succeed ^_^");
        LogTraceW(L"");
    } catch (const std::exception& e) {
        failure = GetExceptionText(e);
    }
    DeleteKestrane();
    if (!failure.empty()) LogErrorW(L"CKestraneModule::LogicThread, msg: %s", failure);
}

unsigned CKestraneModule::LogicThread(CKestraneModule* module) {
    LogTraceW(L"CKestraneModule::LogicThread");
    if (!module) return 0;
    try {
        module->ReadConfig();
    } catch (const std::exception& e) {
        LogErrorW(L"CKestraneModule::LogicThread, msg: %s", GetExceptionText(e));
        return 0;
    }
    RenewalClock& clock = *module->options.clock;
    const auto intervalWait = std::chrono::minutes(module->interval);
    while (module->running.load() == 1) {
        // A certificate that the last renewal brought back already due is
        // left alone until half its remaining days have passed.
        const bool held = SameDate(module->expireTime, module->heldExpiry) &&
                          DayCount(module->expireTime, LocalTimeOf(clock.Now())) > module->heldUntilDays;
        if (held || !module->NeedRenew()) {
            clock.Wait(module->stopEvent, intervalWait);
            continue;
        }
        if (module->WaitForEndOfDay()) break;
        module->RenewOnce();
        clock.Wait(module->stopEvent, intervalWait);
    }
    return 0;
}
