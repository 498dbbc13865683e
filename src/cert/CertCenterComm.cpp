/*
 * Drives the certificate gateway exchange for one deployment. Initialize loads the request state
 * from Config/Trace.xml and makes the connection. DomainVerify sends the challenge, makes and
 * stores a client key pair, writes the signed proof files for the sites and authorises.
 * CertRequest sends the CSR and receives either the certificate or a deferral token, which
 * CertDeferRequest later redeems. The state file records each step, so a later run resumes where
 * the last one stopped, and it is reset when the gateway rejects it. Each public step ends by
 * throwing: ThrowSucceed on success, and the catch logs only what IsFailed counts as a failure
 * before handing it to RethrowIfFailed.
 */
#include "cert/CertCenterComm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include <json/json.h>

#include "cert/GatewayProtocol.h"
#include "cert/IssuedCertCheck.h"
#include "cert/KeyDigest.h"
#include "cert/Pemvex.h"
#include "common/AtomicFile.h"
#include "common/Communicator.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/HostNameCompare.h"
#include "common/PathTool.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "common/TimeConv.h"
#include "common/Utf8Conv.h"
#include "platform/PrivateTree.h"

namespace {

constexpr const wchar_t* TEXT_CERT_KEY_MISMATCH = L"the issued certificate does not match the request key";
constexpr const wchar_t* TEXT_UNUSABLE_FIELD = L"the gateway sent a value that cannot be used";
// The client key pair named in Trace.xml is gone or is not ours: only a new
// challenge, which makes a new pair, can go on.
constexpr const wchar_t* TEXT_KEY_FILES_MISSING = L"the client key files named in Trace.xml cannot be read";
// A chain longer than this is no chain a server sends.
constexpr std::size_t kMaxChainCertificates = 16;

// Runs a state update from a catch block: the failure being handled must
// reach the caller, not a later one from the update.
template <typename F>
void Quietly(const char* what, F&& update) {
    try {
        update();
    } catch (const std::exception& e) {
        LogError("%s : %s", what, e.what());
    }
}

// A PEM certificate as the gateway sent it: one block, no NUL inside, readable.
X509Ptr CheckCertPem(const std::string& pem) {
    // A PEM that is empty, holds a NUL, or lacks either the BEGIN or the END marker is refused
    // before parsing; Pemvex judges the rest.
    if (pem.empty() || pem.find('\0') != std::string::npos ||
        pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
        pem.find("-----END CERTIFICATE-----") == std::string::npos)
        return nullptr;
    Pemvex pemvex;
    return pemvex.LoadCert(pem);
}

// A file directly inside folder (which ends with "/"), named without "/".
bool IsFileInFolder(const std::string& path, const std::string& folder) {
    // The comparison is on text only, and links are not resolved. Example: with folder
    // /opt/app/Config/Key/, the path /opt/app/Config/Key/pvk.txt passes, while
    // /opt/app/Config/Key/sub/pvk.txt, /opt/app/Config/Key/.. and the folder itself fail.
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    const std::string name = path.substr(folder.size());
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

// Our own folders of keys and certificates; a failure shows at the write.
void MakeDir(const std::string& path) {
    // An empty path, as an empty certificate folder gives, creates nothing.
    if (!path.empty()) platform::MakePrivateFolder(path);
}

}  // namespace

// The passphrase is kept as UTF-8; it encrypts the private key when the pair is made and is passed
// again to each signature.
CertCenterComm::CertCenterComm(const std::wstring& keyPassPhraseIn) : keyPassPhrase(WideToUtf8(keyPassPhraseIn)) {}

CertCenterComm::~CertCenterComm() {
    LogTrace("CertCenterComm::~CertCenterComm");
    Uninit();
}

// Clears the certificate and the key material and drops the state and the connection; until
// Initialize runs again, the request methods fail with "called before Initialize".
void CertCenterComm::Uninit() {
    LogTrace("CertCenterComm::Uninit");
    certPem.clear();
    chainPem.clear();
    FreeSelfKey();
    traceDoc.reset();
    communicator.reset();
}

std::string CertCenterComm::ModuleDir() const {
    return WideToUtf8(CPathTool::GetModuleDir());
}

bool CertCenterComm::IsDeferReqRecved() {
    // Reads the state file directly, so it works without Initialize.
    return CertTrace::IsDeferReqRecved(WideToUtf8(CPathTool::GetModuleDir()) + "Config/Trace.xml");
}

bool CertCenterComm::IsDeferredIssuePending() const { return traceDoc && traceDoc->IsWaitDeferCert(); }

void CertCenterComm::Initialize(CertCenterInitParam param) {
    try {
        // The log folder is set first, so the trace of Initialize itself lands there, unless
        // keepLogDir keeps the current one.
        if (!param.keepLogDir) SetLogDir(WideToUtf8(param.logDir).c_str());
        LogTrace("CertCenterComm::Initialize");
        gatewayUrl = param.gatewayUrl;
        customerID = param.customerID;
        tracePath = Utf8ToWideLenient(ModuleDir()) + L"Config/Trace.xml";
        traceDoc = std::make_unique<CertTrace>(WideToUtf8(tracePath));
        if (!traceDoc->Load()) {
            LogErrorW(L"CertCenterComm::Initialize, cannot load %s: %s", tracePath, traceDoc->LoadError());
            // A damaged request state only costs a new challenge; the damaged
            // file is kept beside it for a look.
            if (!traceDoc->StartAfresh()) FailUndefined(L"CertCenterComm::Initialize", L"the damaged request state cannot be replaced");
        }
        communicator = std::make_unique<CCommunicator>(gatewayUrl);
        // Success leaves by exception too: the catch logs only failures and passes e to
        // RethrowIfFailed.
        ThrowSucceed();
    } catch (const std::exception& e) {
        if (IsFailed(e)) LogErrorW(L"%s : %s", L"CertCenterComm::Initialize", GetExceptionText(e));
        RethrowIfFailed(e);
    }
}

void CertCenterComm::DomainVerify(const VerifySiteList& siteList, const std::wstring& webTypeIn,
                                  const std::wstring& webVersionIn) {
    LogTrace("CertCenterComm::DomainVerify");
    // Restarts the whole verification when the gateway did not recognise the token or the stored
    // key files are gone, up to kMaxVerifyRestarts restarts. With a limit of 2, for example,
    // attempts 0, 1 and 2 run, and a third such failure is reported.
    for (int attempt = 0;; ++attempt) {
        try {
            if (!traceDoc || !communicator) FailUndefined(L"CertCenterComm::DomainVerify", L"called before Initialize");
            // Each restart resets the request state, so the next pass does not reuse the state
            // that failed.
            if (attempt > 0) traceDoc->ResetTrace();
            DoDomainVerify(siteList, webTypeIn, webVersionIn);
            ThrowSucceed();
        } catch (const std::exception& e) {
            if (GetExceptionText(e) == TEXT_UNRECOGNIZED_TOKEN && attempt < kMaxVerifyRestarts) {
                LogInfo("StateCodeUnknowID! goto _verify_again!");
                continue;
            }
            if (GetExceptionText(e) == TEXT_KEY_FILES_MISSING && attempt < kMaxVerifyRestarts) {
                LogWarn("CertCenterComm::DomainVerify, the stored client key is gone; starting with a new challenge");
                continue;
            }
            if (IsFailed(e)) {
                // The state is reset only for the rejection texts that ResetIfRejected lists; any
                // other failure keeps it for a retry.
                ResetIfRejected(GetExceptionText(e));
                LogErrorW(L"%s : %s", L"CertCenterComm::DomainVerify", GetExceptionText(e));
            }
            RethrowIfFailed(e);
            return;
        }
    }
}

void CertCenterComm::DoDomainVerify(const VerifySiteList& siteList, const std::wstring& webTypeIn,
                                    const std::wstring& webVersionIn) {
    // Sites are deduplicated by domain without regard to case, and the first entry of each domain
    // is kept: two entries whose domains differ only in case leave one distinct site.
    // distinctSites feeds the demand comparison and the name check of the issued certificate,
    // while sites keeps every entry for the requests and the proof files.
    sites.clear();
    distinctSites.clear();
    webType = webTypeIn;
    webVersion = webVersionIn;
    sites = siteList;
    for (const auto& site : sites) {
        bool known = std::any_of(distinctSites.begin(), distinctSites.end(),
                                 [&](const VerifySiteInfo& d) { return EqualsNoCase(d.domain, site.domain); });
        if (!known) distinctSites.push_back(site);
    }
    LogSiteVerifyInfoParam();
    // The order matters. The challenge, when needed, writes the nonce, the session and the key
    // paths. SetSucceed(false) marks a request as under way. The key pair is then read back from
    // its files, since the challenge freed it or was skipped. Last, the auth request signs the
    // nonce with that pair.
    SendChallengeRequest();
    traceDoc->SetSucceed(false);
    LoadSelfKeyPair();
    SendAuthRequest();
}

void CertCenterComm::LogSiteVerifyInfoParam() {
    LogTrace("");
    LogTrace("CertCenterComm::LogSiteVerifyInfoParam");
    LogInfoW(L"webType: %s", webType);
    LogInfoW(L"webVersion: %s", webVersion);
    for (const auto& site : sites) {
        LogInfoW(L"domain: %s", site.domain);
        LogInfoW(L"isHttps: %s", site.isHttps ? L"true" : L"false");
        LogInfoW(L"port: %d", site.port);
        LogInfoW(L"verifyFileLocalPath: %s", site.verifyFileLocalPath);
        LogInfoW(L"verifyFileUrlPath: %s", site.verifyFileUrlPath);
    }
    LogTrace("");
}

void CertCenterComm::SendChallengeRequest() {
    LogTrace("CertCenterComm::SendChallengeRequest");
    const bool changed = traceDoc->IsDemandChanged(webType, distinctSites);
    // The challenge is skipped only when the sites and web type are unchanged, the last request
    // did not succeed and the state holds received info; an unfinished request then resumes with
    // its stored nonce and key.
    if (!changed && !traceDoc->IsLastSucceed() && traceDoc->IsRecvedInfo()) return;

    LogInfo("begin challengeRequest\n");
    std::string answer;
    communicator->Post(answer, CreateChallengeRequest());
    CheckResponse(answer);
    LogInfo("complete: challengeRequest\n");

    Json::Value root;
    ParseAnswer(answer, root);
    const std::string nonce = ReadAnswerText(root, "nonce");
    const std::string session = ReadAnswerText(root, "sessionID");
    // Without both there is nothing to sign or to authorise against.
    if (nonce.empty() || session.empty()) {
        LogError("CertCenterComm::SendChallengeRequest, the answer has no nonce or sessionID");
        ThrowEx(TEXT_UNDEFINED);
    }
    if (!IsUsableGatewayField(nonce) || !IsUsableGatewayField(session)) {
        LogError("CertCenterComm::SendChallengeRequest, nonce (%d bytes) or sessionID (%d bytes) is too long or "
                 "holds control characters",
                 nonce.size(), session.size());
        ThrowEx(TEXT_UNUSABLE_FIELD);
    }
    // The state is written only after both fields passed their checks, so a bad answer leaves the
    // previous state untouched.
    if (changed) traceDoc->WriteDemand(webType, distinctSites);
    traceDoc->WriteAuthInfo(nonce, session);
    // The new pair is saved and freed at once; LoadSelfKeyPair reads it back from the files, the
    // same way a resumed request gets it.
    CreateSelfKeyPair();
    SaveSelfKeyPair();
    FreeSelfKey();
}

void CertCenterComm::CreateSelfKeyPair() {
    PemvexInitialize();
    Pemvex pemvex;
    if (!pemvex.GenerateKeyPair(privateKeyPem, publicKeyPem, keyPassPhrase))
        FailUndefined(L"CertCenterComm::CreateSelfKeyPair", L"no key pair was generated");
    LogInfo("complete: CreateSelfKeyPair\n");
}

void CertCenterComm::SaveSelfKeyPair() {
    const std::string keyDir = ModuleDir() + "Config/Key/";
    MakeDir(keyDir);
    const std::string pukPath = keyDir + "puk.txt";
    const std::string pvkPath = keyDir + "pvk.txt";
    // Both key files are written before their paths go into the state, so the state names only
    // files that were already written.
    ReplaceSecretFileAtomic(pukPath, publicKeyPem);
    ReplaceSecretFileAtomic(pvkPath, privateKeyPem);
    traceDoc->WriteKeyPaths(pukPath, pvkPath);
}

void CertCenterComm::LoadSelfKeyPair() {
    std::string pukPath, pvkPath;
    traceDoc->ReadKeyPaths(pukPath, pvkPath);
    // The state file is only text: the public key file's contents go to the
    // gateway, so only files of our own key folder are read.
    const std::string keyDir = ModuleDir() + "Config/Key/";
    // Any failure here, an empty file included, raises TEXT_KEY_FILES_MISSING, which DomainVerify
    // answers with a restart and ResetIfRejected with a state reset.
    if (!IsFileInFolder(pukPath, keyDir) || !IsFileInFolder(pvkPath, keyDir) ||
        !ReadFileBytes(pukPath, publicKeyPem) ||
        !ReadFileBytes(pvkPath, privateKeyPem) || publicKeyPem.empty() || privateKeyPem.empty()) {
        LogError("CertCenterComm::LoadSelfKeyPair, the key files named in the state cannot be read");
        ThrowEx(TEXT_KEY_FILES_MISSING);
    }
}

void CertCenterComm::FreeSelfKey() {
    LogTrace("CertCenterComm::FreeSelfKey");
    publicKeyPem.clear();
    privateKeyPem.clear();
}

void CertCenterComm::SendAuthRequest() {
    LogTrace("CertCenterComm::SendAuthRequest");
    // Authorisation is sent only in the wait-auth step. Once it is done, the step moves to
    // requestCert, so a resumed run skips it.
    if (!traceDoc->IsWaitAuth()) return;
    std::string nonce, session;
    traceDoc->ReadAuthInfo(nonce, session);
    std::string answer;
    communicator->Post(answer, CreateAuthRequest(session, nonce));
    CheckResponse(answer);
    LogInfo("complete: authorize request\n");
    traceDoc->SetCurStep(L"requestCert");
}

std::string CertCenterComm::CreateChallengeRequest() {
    LogTrace("CertCenterComm::CreateChallengeRequest");
    return BuildChallengeRequest(sites, webType, webVersion);
}

std::string CertCenterComm::CreateAuthRequest(const std::string& session, const std::string& nonce) {
    LogTrace("CertCenterComm::CreateAuthRequest");
    // The proof is the nonce signed with the client's private key; it is written into each site's
    // verify file before the request body is built.
    const std::string proof = SignData(nonce);
    SaveVerifyFiles(proof);
    // When set, the callback learns of the sites and the proof after the files have been written.
    if (verifyFilesSaved) verifyFilesSaved(sites, proof);
    return BuildAuthRequest(session, nonce, customerID, sites, publicKeyPem, proof);
}

std::string CertCenterComm::CreateCertRequest(const std::string& csr, int templateId) {
    LogTrace("CertCenterComm::CreateCertRequest");
    // The CSR is signed with the client key and sent with the public key and the template id.
    return BuildCertRequest(csr, static_cast<unsigned>(templateId), publicKeyPem, SignData(csr));
}

std::string CertCenterComm::SignData(const std::string& text) {
    return ::SignData(text, privateKeyPem, keyPassPhrase);
}

void CertCenterComm::SaveVerifyFiles(const std::string& proof) {
    LogTrace("");
    std::vector<std::string> paths;
    for (const auto& site : sites) paths.push_back(WideToUtf8(site.verifyFileLocalPath));
    // Several sites may share one local path; sorting and deduplicating writes each file once.
    SortUnique(paths);
    for (const auto& path : paths) {
        // When set, the callback takes the place of the file write altogether.
        if (verifyFileWriting) {
            verifyFileWriting(Utf8ToWideLenient(path), proof);
        } else {
            // The web server reads the file, so it stays world-readable. The
            // site's owner may have planted links in the auth folder's place.
            WriteFileInTree(path, 2, proof, 0644);
        }
        LogInfo("CreateAuthRequest, save file = %s", path);
    }
    LogTrace("");
}

void CertCenterComm::LogCertRequestParam() {
    LogInfoW(L"certType: %d", certType);
    LogInfoW(L"certFilename %s", certFileName);
    LogInfoW(L"certDir %s", certDir);
}

void CertCenterComm::ResetIfRejected(const std::wstring& text) {
    // Every refusal by the gateway (an error answer, whatever its code) and
    // every certificate that cannot be installed: resending the same state
    // could only fail the same way. A transport failure, a rate limit or a
    // deferral keeps the state, since the same request may still succeed.
    const bool rejected = text == TEXT_UNRECOGNIZED_TOKEN || text == TEXT_PUBKEY_NOT_EXIST ||
                          text == TEXT_UNUSABLE_FIELD || text == TEXT_KEY_FILES_MISSING ||
                          text.starts_with(L"error: ") || text.starts_with(L"the issued certificate ");
    if (!rejected || !traceDoc) return;
    LogWarn("CertCenterComm, the gateway rejected the stored request; the next request begins anew");
    Quietly("CertCenterComm::ResetIfRejected", [&] { traceDoc->ResetTrace(); });
}

void CertCenterComm::CertRequest(const CertRequestParam& param) {
    LogTrace("CertCenterComm::CertRequest");
    try {
        if (!traceDoc || !communicator) FailUndefined(L"CertCenterComm::CertRequest", L"called before Initialize");
        csrPath = param.csrPath;
        certDir = param.certDir;
        certFileName = param.certName + L".crt";
        chainFileName = param.certName + L".chain.crt";
        certType = param.certType;
        LogCertRequestParam();
        // Received-info is cleared for the exchange and set again in the catch, which every
        // outcome reaches, success included.
        traceDoc->SetRecvedInfo(false);
        const std::string answer = SendCertRequest();
        // A deferred answer holds no certificate. TEXT_DEFER_CERT_STATE ends this call; it is not
        // logged as an error and does not reset the state, so CertDeferRequest can go on later.
        if (traceDoc->IsWaitDeferCert()) ThrowEx(TEXT_DEFER_CERT_STATE);
        ParseRecvCert(answer);
        SaveCertFile();
        // Only now is the request done: the next run may start afresh.
        traceDoc->SetSucceed(true);
        ThrowSucceed();
    } catch (const std::exception& e) {
        if (traceDoc) Quietly("CertCenterComm::CertRequest", [&] { traceDoc->SetRecvedInfo(true); });
        if (IsFailed(e)) {
            ResetIfRejected(GetExceptionText(e));
            if (GetExceptionText(e) != TEXT_DEFER_CERT_STATE)
                LogErrorW(L"%s : %s", L"CertCenterComm::CertRequest", GetExceptionText(e));
        }
        RethrowIfFailed(e);
    }
}

std::string CertCenterComm::SendCertRequest() {
    LogTrace("CertCenterComm::SendCertRequest");
    std::string csr;
    if (!ReadFileBytes(WideToUtf8(csrPath), csr) || csr.empty()) {
        // A read that yields an empty file while errno is 0 is reported as ENODATA, so the message
        // names a real cause.
        const int error = csr.empty() && errno == 0 ? ENODATA : errno;
        LogErrorW(L"CertCenterComm::SendCertRequest, cannot read %s", csrPath);
        ThrowEx(L"cannot read the certificate request %s: %s", csrPath, std::strerror(error));
    }
    const std::string digest = CsrKeyDigest(csr);
    if (digest.empty()) {
        LogErrorW(L"CertCenterComm::SendCertRequest, %s holds no certificate request", csrPath);
        ThrowEx(TEXT_UNDEFINED);
    }
    // A deferred issue made for another request would deliver a certificate
    // for a key this deployment does not install: ask again with this one.
    if (traceDoc->IsWaitDeferCert() && traceDoc->ReadRequestKeyDigest() != digest) {
        LogWarn("CertCenterComm::SendCertRequest, the deferred request was made for another key");
        traceDoc->SetCurStep(L"requestCert");
    }
    // Outside the requestCert step, for example while a deferred issue is still awaited, nothing
    // is sent and an empty answer is returned.
    if (!traceDoc->IsWaitCert()) return {};

    // The certificate type and the CSR's key digest are stored before the post, so a later
    // deferred certificate can be checked against them. The template id sent is the one read back
    // from the state.
    traceDoc->WriteRequestCertInfo(certType);
    traceDoc->WriteRequestKeyDigest(digest);
    const int templateId = traceDoc->ReadRequestCertInfo();
    std::string answer;
    communicator->Post(answer, CreateCertRequest(csr, templateId));
    CheckResponse(answer);
    Json::Value root;
    ParseAnswer(answer, root);
    // A deferral stores its token. The answer is still returned, and CertRequest then finds the
    // state in the wait-defer step.
    if (ReadAnswerText(root, "type") == "defer") {
        const std::string token = ReadAnswerText(root, "token");
        if (token.empty()) {
            LogError("CertCenterComm::SendCertRequest, a deferral without token");
            ThrowEx(TEXT_UNDEFINED);
        }
        if (!IsUsableGatewayField(token)) {
            LogError("CertCenterComm::SendCertRequest, the token (%d bytes) is too long or holds control characters",
                     token.size());
            ThrowEx(TEXT_UNUSABLE_FIELD);
        }
        traceDoc->WriteDeferCertInfo(token);
    }
    return answer;
}

void CertCenterComm::CertDeferRequest() {
    LogTrace("CertCenterComm::CertDeferRequest");
    try {
        if (!traceDoc || !communicator) FailUndefined(L"CertCenterComm::CertDeferRequest", L"called before Initialize");
        // Both flags are cleared for the exchange and set again in the catch, which every outcome
        // reaches.
        traceDoc->SetDeferRecv(false);
        traceDoc->SetRecvedInfo(false);
        const std::string answer = SendDeferCertRequest();
        Json::Value root;
        ParseAnswer(answer, root);
        const std::string type = ReadAnswerText(root, "type");
        // An answer that is still deferred leaves the stored token in place for the next call.
        if (EqualsNoCase(type, "defer")) ThrowEx(TEXT_DEFER_CERT_STATE);
        if (EqualsNoCase(type, "error")) {
            const std::string code = ReadAnswerText(root, "error");
            // publicKeyIllegal maps to TEXT_PUBKEY_NOT_EXIST; any other code becomes an "error: "
            // text. ResetIfRejected counts both as rejections.
            if (EqualsNoCase(code, "publicKeyIllegal")) ThrowEx(TEXT_PUBKEY_NOT_EXIST);
            LogError("CertDeferRequest error");
            ThrowEx(L"%s", "error: " + GatewayTextForMessage(code) + ", message: " +
                               GatewayTextForMessage(ReadAnswerText(root, "message")));
        }
        ParseRecvCert(answer);
        SaveCertFile();
        traceDoc->SetSucceed(true);
        ThrowSucceed();
    } catch (const std::exception& e) {
        if (traceDoc) {
            Quietly("CertCenterComm::CertDeferRequest", [&] {
                traceDoc->SetRecvedInfo(true);
                traceDoc->SetDeferRecv(true);
            });
        }
        if (IsFailed(e)) {
            ResetIfRejected(GetExceptionText(e));
            if (GetExceptionText(e) != TEXT_DEFER_CERT_STATE)
                LogErrorW(L"%s : %s", L"CertCenterComm::CertDeferRequest", GetExceptionText(e));
        }
        RethrowIfFailed(e);
    }
}

std::string CertCenterComm::SendDeferCertRequest() {
    LogTrace("CertCenterComm::SendDeferCertRequest");
    const int templateId = traceDoc->ReadRequestCertInfo();
    const std::string token = traceDoc->ReadDeferCertInfo();
    // Signs the stored token with the private key this object holds since DomainVerify loaded it.
    const std::string body =
        BuildStatusRequest(token, static_cast<unsigned>(templateId), publicKeyPem, SignData(token));
    std::string answer;
    communicator->Post(answer, body);
    CheckResponse(answer);
    return answer;
}

void CertCenterComm::ParseRecvCert(const std::string& answer) {
    LogTrace("CertCenterComm::ParseRecvCert");
    try {
        // The members are assigned only after every check has passed, so a refused answer leaves
        // the previous certificate and chain text in place; only chainList is emptied first.
        chainList.clear();
        PemvexInitialize();
        Json::Value root;
        if (!ParseAnswer(answer, root)) FailUndefined(L"CertCenterComm::ParseRecvCert", L"the answer is not a JSON object");
        const Json::Value& certValue = root["certificate"];
        const std::string cert = certValue.isString() ? certValue.asString() : std::string();
        X509Ptr x509 = CheckCertPem(cert);
        if (!x509) FailUndefined(L"CertCenterComm::ParseRecvCert", L"element cert is not a PEM certificate");

        int error = ASN1_TIME_OK;
        // notAfter is decoded to a 64-bit time and then to calendar fields, used only for the log
        // and for certNotAfter.
        const int64_t notAfter = Asn1TimeToTime64(X509_get0_notAfter(x509.get()), &error);
        if (error != ASN1_TIME_OK) ThrowEx(L"parse asn time failed");
        const SYSTEMTIME expiry = Time64ToSystemTime(notAfter);
        LogInfoW(L"cert expire time: %d, %d, %d", expiry.wYear, expiry.wMonth, expiry.wDay);

        // Every chain entry must be a whole certificate of its own: a server
        // fed a broken bundle fails at its next start, long after this run.
        const Json::Value& chain = root["chain"];
        // A missing chain is allowed and gives empty chain text. A chain that is present must be
        // an array of at most 16 entries, each one checked as a certificate.
        if (!chain.isNull() && (!chain.isArray() || chain.size() > kMaxChainCertificates))
            FailUndefined(L"CertCenterComm::ParseRecvCert", L"element chain is not a list of at most " + std::to_wstring(kMaxChainCertificates) + L" certificates");
        std::vector<std::string> list;
        std::string joined;
        for (const auto& entry : chain) {
            const std::string pem = entry.isString() ? entry.asString() : std::string();
            if (!CheckCertPem(pem)) FailUndefined(L"CertCenterComm::ParseRecvCert", L"an entry of element chain is not a PEM certificate");
            list.push_back(pem);
            joined += pem;
            // Joined blocks must not run into each other.
            if (joined.back() != '\n') joined += '\n';
        }

        // The key of the issued certificate must match the request's. CheckIssuedCertificate then
        // receives the distinct domain names and returns a non-empty text for a certificate that
        // cannot be used, and that text ends the request.
        certKeyDigest = CertKeyDigest(x509.get());
        CheckCertMatchesRequest();
        std::vector<std::wstring> names;
        for (const auto& site : distinctSites) names.push_back(site.domain);
        const std::wstring unusable = CheckIssuedCertificate(x509.get(), names);
        if (!unusable.empty()) {
            LogErrorW(L"CertCenterComm::ParseRecvCert, %s", unusable);
            ThrowEx(L"%s", unusable);
        }
        certPem = cert;
        chainPem = joined;
        chainList = list;
        certNotAfter = expiry;
        LogInfo("complete: certificate request\n");
    } catch (const std::exception&) {
        LogTrace("%s leave", "CertCenterComm::ParseRecvCert");
        throw;
    }
}

void CertCenterComm::CheckCertMatchesRequest() {
    // The digest stored at request time comes first; without one, the CSR file is read again. When
    // neither yields a digest, no comparison is made and the certificate passes.
    std::string expected = traceDoc->ReadRequestKeyDigest();
    if (expected.empty()) {
        std::string csr;
        if (!csrPath.empty() && ReadFileBytes(WideToUtf8(csrPath), csr)) expected = CsrKeyDigest(csr);
    }
    if (expected.empty() || expected == certKeyDigest) return;
    LogError("CertCenterComm::ParseRecvCert, the certificate's key is not the key of the request");
    ThrowEx(TEXT_CERT_KEY_MISMATCH);
}

void CertCenterComm::SaveCertFile() {
    LogTrace("CertCenterComm::SaveCertFile");
    std::string dir = WideToUtf8(certDir);
    MakeDir(dir);
    if (dir.empty())
        dir = "/";
    else if (dir.back() != '/' && dir.back() != '\\')
        dir += '/';
    const std::string certPath = dir + WideToUtf8(certFileName);
    const std::string chainPath = dir + WideToUtf8(chainFileName);
    LogTrace("%s : %s", certPath, chainPath);
    // Inside the server's tree: no link in the certificate folder's place or
    // the files' is followed.
    WriteFileInTree(certPath, 2, certPem, 0600);
    // Unlike the proof files, the certificate and chain files get mode 0600.
    WriteFileInTree(chainPath, 2, chainPem, 0600);
    LogTrace("%s leave", "CertCenterComm::SaveCertFile");
}

void CertCenterComm::ExportCertificate(const char*& certPemOut, int& certLenOut, const char*& chainPemOut,
                                       int& chainLenOut, std::vector<std::string>& chainListOut) {
    LogTrace("CertCenterComm::ExportCertificate");
    // The pointers point into the member strings and stay valid only until certPem or chainPem
    // changes, for example through Uninit or another ParseRecvCert. The chain pointer is null
    // whenever the certificate is empty, since it follows certPem, not chainPem.
    certPemOut = certPem.empty() ? nullptr : certPem.c_str();
    certLenOut = static_cast<int>(certPem.size());
    chainPemOut = certPem.empty() ? nullptr : chainPem.c_str();
    chainLenOut = static_cast<int>(chainPem.size());
    chainListOut = chainList;
}
