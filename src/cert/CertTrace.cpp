/*
 * Keeps the certificate request's progress in an XML document. Its config root holds a process
 * element (current step, success flag, received flag, per-step children and the key paths) and a
 * demand element (web type and the sites to verify). Each lookup starts at the root through
 * FindConfigChild, so no prior cursor position is needed. The Write methods and most setters save
 * the whole document right after changing it, but SetProcessAttr leaves saving to its caller. The
 * static IsDeferReqRecved reads the file on its own, without this object.
 */
#include "cert/CertTrace.h"

#include <sys/stat.h>

#include <cstdio>
#include <cwchar>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/Format.h"
#include "common/HostNameCompare.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"

namespace {

// Reset moves back to the top before the search, so the result does not depend on where the last
// lookup left the cursor.
bool FindConfigChild(CXmlDocument& doc, const wchar_t* child) {
    doc.Reset();
    return doc.FindElement(L"config") && doc.EnterElement() && doc.FindElement(child);
}

// wcstol stops at the first non-digit, so "443x" gives 443 and text that is not a number gives 0.
int ParseDecimal(const std::wstring& text) {
    return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
}

}  // namespace

bool CertTrace::Load() {
    loadError_.clear();
    if (!doc_.LoadFile(std::string_view(path_))) {
        loadError_ = doc_.Result.empty() ? L"not well-formed XML" : doc_.Result;
        return false;
    }
    if (!FindProcessElem() || !FindDemandElem()) {
        loadError_ = L"no config/process and config/demand elements";
        return false;
    }
    return true;
}

bool CertTrace::StartAfresh() {
    struct stat st {};
    // With no file at the path there is nothing to set aside, so the caller gets false. lstat
    // examines a symbolic link itself rather than its target.
    if (lstat(path_.c_str(), &st) != 0) return false;
    const std::string kept = path_ + ".damaged";
    // The damaged file is renamed rather than deleted, so its content survives under the path with
    // .damaged appended. A failed rename leaves it where it was.
    if (rename(path_.c_str(), kept.c_str()) != 0) {
        LogError("CertTrace::StartAfresh, cannot keep %s as %s", path_, kept);
        return false;
    }
    LogWarn("CertTrace::StartAfresh, %s kept as %s; the request starts afresh", path_, kept);
    // The fresh document has an empty curStep, succeed set to yes, isRecvedInfo set to true and an
    // empty demand.
    const bool fresh = doc_.SetText(L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n\t<process curStep=\"\" succeed=\"yes\" "
                 L"isRecvedInfo=\"true\"/>\n\t<demand webType=\"\"/>\n</config>\n");
    if (!fresh || !FindProcessElem() || !FindDemandElem()) return false;
    // Save has already logged a failure, and here it only becomes false.
    try {
        Save();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool CertTrace::FindProcessElem() {
    return FindConfigChild(doc_, L"process");
}

bool CertTrace::FindDemandElem() {
    return FindConfigChild(doc_, L"demand");
}

bool CertTrace::FindStepElem(const std::wstring& name) {
    if (!FindProcessElem() || !doc_.EnterElement()) return false;
    // Step names are compared ignoring case here, while FindStepExact compares them exactly. On
    // success the cursor rests on the matching step, so the caller can read or set its attributes.
    while (doc_.FindElement(L"step"))
        if (EqualsNoCase(doc_.GetAttribute(L"name"), name)) return true;
    return false;
}

bool CertTrace::FindStepExact(const std::wstring& name) {
    if (!FindProcessElem() || !doc_.EnterElement()) return false;
    while (doc_.FindElement(L"step"))
        if (doc_.GetAttribute(L"name") == name) return true;
    return false;
}

void CertTrace::FindOrAddStep(const std::wstring& name, bool ignoreCase) {
    // An existing step is left as the cursor position. Otherwise a new step element is appended to
    // process and entered, so in both cases the following SetAttribute calls go to that step.
    if (ignoreCase ? FindStepElem(name) : FindStepExact(name)) return;
    if (!FindProcessElem() || !doc_.AddChildElement(L"step") || !doc_.EnterElement())
        FailUndefined(L"CertTrace::FindOrAddStep", L"cannot add step " + name + L" to " + Utf8ToWideLenient(path_));
    doc_.SetAttribute(L"name", name);
}

std::wstring CertTrace::GetProcessAttr(const wchar_t* name) {
    return FindProcessElem() ? doc_.GetAttribute(name) : std::wstring();
}

void CertTrace::SetProcessAttr(const wchar_t* name, const std::wstring& value) {
    if (!FindProcessElem()) FailUndefined(L"CertTrace::SetProcessAttr", L"no element process in " + Utf8ToWideLenient(path_) + L" for " + name);
    doc_.SetAttribute(name, value);
}

void CertTrace::Save() {
    try {
        ReplaceSecretFileAtomic(path_, WideToUtf8Lenient(doc_.GetDocumentText()));
    } catch (const std::exception& e) {
        LogError("CertTrace::Save, save %s : %s", path_, e.what());
        // The exception is rethrown so that the caller still sees the failure, while the log line
        // records which path failed.
        throw;
    }
}

bool CertTrace::IsWaitAuth() {
    bool wait = GetProcessAttr(L"curStep") == L"requestAuth";
    if (wait) LogInfo("CertCenterComm::IsWaitAuth");
    return wait;
}

bool CertTrace::IsWaitCert() {
    bool wait = GetProcessAttr(L"curStep") == L"requestCert";
    if (wait) LogInfo("CertCenterComm::IsWaitCert");
    return wait;
}

bool CertTrace::IsWaitDeferCert() {
    bool wait = GetProcessAttr(L"curStep") == L"requestDeferCert";
    if (wait) LogInfo("CertCenterComm::IsWaitDeferCert");
    return wait;
}

void CertTrace::SetCurStep(const std::wstring& step) {
    SetProcessAttr(L"curStep", step);
    Save();
}

bool CertTrace::IsLastSucceed() {
    return GetProcessAttr(L"succeed") == L"yes";
}

void CertTrace::SetSucceed(bool flag) {
    SetProcessAttr(L"succeed", flag ? L"yes" : L"no");
    Save();
}

bool CertTrace::IsRecvedInfo() {
    return EqualsNoCase(GetProcessAttr(L"isRecvedInfo"), L"true");
}

void CertTrace::SetRecvedInfo(bool flag) {
    SetProcessAttr(L"isRecvedInfo", flag ? L"true" : L"false");
    Save();
}

// curStep is changed without a save of its own. The single Save at the end writes the step
// together with its nonce and session in one go.
void CertTrace::WriteAuthInfo(const std::string& nonce, const std::string& session) {
    SetProcessAttr(L"curStep", L"requestAuth");
    FindOrAddStep(L"requestAuth", false);
    doc_.SetAttribute(L"nonce", Utf8ToWideLenient(nonce));
    doc_.SetAttribute(L"session", Utf8ToWideLenient(session));
    Save();
}

void CertTrace::ReadAuthInfo(std::string& nonce, std::string& session) {
    nonce.clear();
    session.clear();
    // Both outputs stay empty when no requestAuth step exists, as in a freshly created document.
    if (!FindStepExact(L"requestAuth")) return;
    nonce = WideToUtf8Lenient(doc_.GetAttribute(L"nonce"));
    session = WideToUtf8Lenient(doc_.GetAttribute(L"session"));
}

void CertTrace::WriteRequestCertInfo(int certType) {
    FindOrAddStep(L"requestCert", false);
    doc_.SetAttribute(L"certType", FormatW(L"%d", certType));
    Save();
}

int CertTrace::ReadRequestCertInfo() {
    // Unlike the other readers, which return empty values, this one throws when the requestCert
    // step is missing.
    if (!FindStepExact(L"requestCert")) ThrowEx(L"CertCenterComm::ReadRequestCertInfo, isExist = false");
    return ParseDecimal(doc_.GetAttribute(L"certType"));
}

void CertTrace::WriteDeferCertInfo(const std::string& token) {
    SetProcessAttr(L"curStep", L"requestDeferCert");
    FindOrAddStep(L"requestDeferCert", false);
    doc_.SetAttribute(L"token", Utf8ToWideLenient(token));
    Save();
}

std::string CertTrace::ReadDeferCertInfo() {
    if (!FindStepExact(L"requestDeferCert")) return {};
    return WideToUtf8Lenient(doc_.GetAttribute(L"token"));
}

void CertTrace::SetDeferRecv(bool flag) {
    // The step name is matched ignoring case, the same way the static IsDeferReqRecved looks it
    // up.
    FindOrAddStep(L"requestDeferCert", true);
    doc_.SetAttribute(L"deferRecv", flag ? L"true" : L"false");
    Save();
}

void CertTrace::ResetTrace() {
    // Only curStep and succeed change. The step children, the key paths and the demand stay in the
    // document.
    SetProcessAttr(L"curStep", L"");
    SetProcessAttr(L"succeed", L"yes");
    Save();
}

void CertTrace::WriteDemand(const std::wstring& webType, const VerifySiteList& distinctSites) {
    if (!FindDemandElem()) FailUndefined(L"CertTrace::WriteDemand", L"no element demand in " + Utf8ToWideLenient(path_));
    doc_.SetAttribute(L"webType", webType);
    // Old verifySiteInfo entries are removed first, so the demand then holds just the given list.
    doc_.EnterElement();
    while (doc_.FindElement(L"verifySiteInfo")) doc_.RemoveElement();
    // Positioned afresh, so each new entry goes after the last child.
    FindDemandElem();
    for (const auto& site : distinctSites) {
        if (!doc_.AddChildElement(L"verifySiteInfo"))
            FailUndefined(L"CertTrace::WriteDemand", L"cannot add element verifySiteInfo to " + Utf8ToWideLenient(path_));
        int pos = doc_.GetChildPos();
        doc_.SetAttributeAt(pos, L"domain", site.domain);
        doc_.SetAttributeAt(pos, L"isHttps", site.isHttps ? L"true" : L"false");
        doc_.SetAttributeAt(pos, L"port", FormatW(L"%d", site.port));
    }
    Save();
}

bool CertTrace::IsDemandChanged(const std::wstring& webType, const VerifySiteList& distinctSites) {
    // A different webType counts as changed without the sites being examined.
    bool changed = true;
    if (!FindDemandElem()) FailUndefined(L"CertTrace::IsDemandChanged", L"no element demand in " + Utf8ToWideLenient(path_));
    if (doc_.GetAttribute(L"webType") == webType) {
        doc_.EnterElement();
        VerifySiteList stored;
        while (doc_.FindElement(L"verifySiteInfo")) {
            VerifySiteInfo s;
            s.domain = doc_.GetAttribute(L"domain");
            s.isHttps = doc_.GetAttribute(L"isHttps") == L"true";
            s.port = ParseDecimal(doc_.GetAttribute(L"port"));
            stored.push_back(s);
        }
        // The demand counts as unchanged when the counts are equal and each current site is found
        // among the stored ones, whatever the order. For example, stored {a:443 https, b:80}
        // against current {b:80, a:443 https} gives false, while current {a:443 http, b:80} gives
        // true.
        changed = stored.size() != distinctSites.size();
        for (const auto& cur : distinctSites) {
            if (changed) break;
            bool found = false;
            for (const auto& s : stored)
                found = found || (s.domain == cur.domain && s.isHttps == cur.isHttps && s.port == cur.port);
            changed = !found;
        }
    }
    LogInfo("CertCenterComm::IsDemandChanged return %s", changed ? "true" : "false");
    return changed;
}

void CertTrace::WriteKeyPaths(const std::string& pukPath, const std::string& pvkPath) {
    if (!FindProcessElem() || !doc_.EnterElement())
        FailUndefined(L"CertTrace::WriteKeyPaths", L"no element process in " + Utf8ToWideLenient(path_));
    // The key element is created on first use and reused afterwards, so repeated calls overwrite
    // the same paths.
    if (!doc_.FindElement(L"key")) {
        if (!FindProcessElem() || !doc_.AddChildElement(L"key") || !doc_.EnterElement())
            FailUndefined(L"CertTrace::WriteKeyPaths", L"cannot add element key to " + Utf8ToWideLenient(path_));
    }
    doc_.SetAttribute(L"pukPath", Utf8ToWideLenient(pukPath));
    doc_.SetAttribute(L"pvkPath", Utf8ToWideLenient(pvkPath));
    Save();
}

void CertTrace::ReadKeyPaths(std::string& pukPath, std::string& pvkPath) {
    pukPath.clear();
    pvkPath.clear();
    if (!FindProcessElem() || !doc_.EnterElement() || !doc_.FindElement(L"key")) return;
    pukPath = WideToUtf8Lenient(doc_.GetAttribute(L"pukPath"));
    pvkPath = WideToUtf8Lenient(doc_.GetAttribute(L"pvkPath"));
}

void CertTrace::WriteRequestKeyDigest(const std::string& digest) {
    FindOrAddStep(L"requestCert", false);
    doc_.SetAttribute(L"csrKey", Utf8ToWideLenient(digest));
    Save();
}

std::string CertTrace::ReadRequestKeyDigest() {
    if (!FindStepExact(L"requestCert")) return {};
    return WideToUtf8Lenient(doc_.GetAttribute(L"csrKey"));
}

// Reads the file at the given path, independently of any loaded object. A missing or unparsable
// file, a different current step or no matching step all count as received. False comes only from
// a requestDeferCert step whose deferRecv is "false" in any letter case.
bool CertTrace::IsDeferReqRecved(const std::string& tracePath) {
    struct stat st;
    if (stat(tracePath.c_str(), &st) != 0) return true;
    CXmlDocument doc;
    doc.LoadFile(std::string_view(tracePath));
    if (!FindConfigChild(doc, L"process")) return true;
    if (doc.GetAttribute(L"curStep") != L"requestDeferCert") return true;
    doc.EnterElement();
    while (doc.FindElement(L"step")) {
        if (EqualsNoCase(doc.GetAttribute(L"name"), L"requestDeferCert"))
            return !EqualsNoCase(doc.GetAttribute(L"deferRecv"), L"false");
    }
    return true;
}
