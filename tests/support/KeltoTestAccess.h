#pragma once
// A configurator's run state for tests that set a run up part-way (sites
// found, names requested, a certificate named) without a server or gateway.
#include "deploy/KeltoBase.h"

class KeltoTestAccess {
public:
    static RunState& State(KeltoBase& kelto) { return kelto.run; }
    static const RunState& State(const KeltoBase& kelto) { return kelto.run; }
    static platform::StagedFile::RenameAt& CommitRename(KeltoBase& kelto) { return kelto.commitRename; }

    // The run's own steps, driven one at a time.
    static void RemoveDuplicateSites(SiteInfoList& sites) { KeltoBase::RemoveDuplicateSites(sites); }
    static bool FindSameAddrOtherSite(const KeltoBase& k, const SiteInfo& site, SiteInfo& found) {
        return k.FindSameAddrOtherSite(site, found);
    }
    static bool IsTwinCertifiedWith(KeltoBase& k, const std::wstring& name) { return k.IsTwinCertifiedWith(name); }
    static void ConstructSelSiteInfo(KeltoBase& k) { k.ConstructSelSiteInfo(); }
    static VerifySiteInfo BuildVerifySite(KeltoBase& k, const SiteInfo& site) { return k.BuildVerifySite(site); }
    static KeltoBase::VerifyPlaces PlanVerifyPlaces(const KeltoBase& k) { return k.PlanVerifyPlaces(); }
    static void CreateCRS(KeltoBase& k, std::string& csr, const std::string& subject, const std::string& passPhrase) {
        k.CreateCRS(csr, subject, passPhrase);
    }
    static void SetWebInfo(KeltoBase& k, const WebInfo& info) { k.SetWebInfo(info); }
    static void SetTaskStep(KeltoBase& k, int step) { k.SetTaskStep(step); }
    static bool WaitUnlessStopped(KeltoBase& k, int ms) { return k.WaitUnlessStopped(ms); }
    // The restart of a deployment with its checks: served, stayed up.
    static void RestartAndCheck(KeltoBase& k) { k.ApplyConfigOrRollBack(); }
    static void RepairInterruptedRun(KeltoBase& k) { k.RepairInterruptedRun(); }
};

inline RunState& StateOf(KeltoBase& kelto) { return KeltoTestAccess::State(kelto); }
inline const RunState& StateOf(const KeltoBase& kelto) { return KeltoTestAccess::State(kelto); }
