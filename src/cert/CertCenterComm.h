#pragma once
// The client of the certificate-authority gateway. For one web server it
// proves control of the chosen domains, registers a fresh client key pair,
// sends the configurator's certificate request, waits out a deferred issue and
// leaves the certificate and its chain in memory and in two files. Progress is
// kept in Config/Trace.xml beside the program, so an interrupted run continues
// where it stopped; the client key pair lives in Config/Key/.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert/CertTrace.h"
#include "cert/VerifySiteInfo.h"
#include "common/SystemTime.h"

class CCommunicator;

struct CertCenterInitParam {
    std::wstring gatewayUrl;
    std::wstring customerID;
    std::wstring logDir;
    bool keepLogDir = true;
};

struct CertRequestParam {
    std::wstring csrPath;
    std::wstring certDir;
    std::wstring certName;
    int certType = 0;
};

class CertCenterComm {
public:
    // keyPassPhrase protects the client key pair (the settings' key pass phrase).
    explicit CertCenterComm(const std::wstring& keyPassPhrase);
    ~CertCenterComm();
    CertCenterComm(const CertCenterComm&) = delete;
    CertCenterComm& operator=(const CertCenterComm&) = delete;

    void Initialize(CertCenterInitParam param);
    void DomainVerify(const VerifySiteList& siteList, const std::wstring& webType, const std::wstring& webVersion);
    void CertRequest(const CertRequestParam& param);
    void CertDeferRequest();
    // The pointers stay owned by the client and valid until it is destroyed
    // or the next certificate arrives; the list is copied.
    void ExportCertificate(const char*& certPemOut, int& certLenOut, const char*& chainPemOut, int& chainLenOut,
                           std::vector<std::string>& chainListOut);

    // True when the state file holds an issue the gateway deferred and that
    // status requests can still pick up.
    bool IsDeferredIssuePending() const;

    // When set, writes each distinct verification file (path, proof) in the
    // client's place: the caller knows what of it is its own to remove
    // later. Throws to give up.
    std::function<void(const std::wstring& path, const std::string& proof)> verifyFileWriting;

    // Called once the verification files are written and before the gateway
    // is asked to fetch them (the files' content is the proof); it may wait
    // until the sites serve them, and throws to give up.
    std::function<void(const VerifySiteList&, const std::string& proof)> verifyFilesSaved;

    // Expiry of the last certificate parsed, local time.
    SYSTEMTIME certNotAfter{};

    // False only while Vantreo's own status request for a deferred issue is
    // in flight (the file beside the running program).
    static bool IsDeferReqRecved();

    // How often DomainVerify starts again when the gateway no longer knows
    // the session; each start is a new challenge.
    static constexpr int kMaxVerifyRestarts = 3;

private:
    void Uninit();
    std::string ModuleDir() const;

    void SendChallengeRequest();
    void SendAuthRequest();
    std::string SendCertRequest();
    std::string SendDeferCertRequest();

    std::string CreateChallengeRequest();
    std::string CreateAuthRequest(const std::string& session, const std::string& nonce);
    std::string CreateCertRequest(const std::string& csr, int templateId);
    std::string SignData(const std::string& text);

    void LogSiteVerifyInfoParam();
    void LogCertRequestParam();
    void CreateSelfKeyPair();
    void SaveSelfKeyPair();
    void LoadSelfKeyPair();
    void FreeSelfKey();
    void SaveVerifyFiles(const std::string& proof);
    void ParseRecvCert(const std::string& answer);
    void SaveCertFile();
    // A certificate whose key is not the one of the request that was sent
    // must never reach the web server.
    void CheckCertMatchesRequest();
    // After the gateway rejected the key, session or token, the stored state
    // can only fail again: the next run must begin with a new challenge.
    void ResetIfRejected(const std::wstring& text);
    void DoDomainVerify(const VerifySiteList& siteList, const std::wstring& webTypeIn,
                        const std::wstring& webVersionIn);

    std::wstring gatewayUrl;
    std::wstring customerID;
    VerifySiteList sites;
    VerifySiteList distinctSites;
    std::wstring webType;
    std::wstring webVersion = L"0.0.0.0";
    std::unique_ptr<CCommunicator> communicator;
    int certType = 0;
    std::wstring certDir;
    std::wstring certFileName;
    std::wstring chainFileName;
    std::wstring csrPath;
    std::wstring tracePath;
    std::unique_ptr<CertTrace> traceDoc;
    std::string publicKeyPem;
    std::string privateKeyPem;
    std::string keyPassPhrase;
    std::string certPem;
    std::string chainPem;
    std::vector<std::string> chainList;
    std::string certKeyDigest;  // public key of the certificate last parsed
};
