#pragma once
// Config/Trace.xml: where a certificate request to the gateway stands, so a
// later run continues at the stored step. The gateway client owns one; the
// desktop application only asks IsDeferReqRecved before it closes.
//
// Every writer saves the whole document at once (temporary file and rename)
// and throws, naming the file and the system's reason, when the save fails,
// because a state file that says something other than what happened sends
// the next run the wrong way.
#include <string>

#include "cert/VerifySiteInfo.h"
#include "common/XmlDocument.h"

class CertTrace {
public:
    explicit CertTrace(std::string path) : path_(std::move(path)) {}

    // Loads the file; false when it is missing, ill-formed or lacks the
    // config/process and config/demand elements it is installed with.
    bool Load();
    // Why the last Load failed, for the log.
    const std::wstring& LoadError() const { return loadError_; }
    // After a failed Load of a file that exists: keeps the damaged file as
    // Trace.xml.damaged and starts from an empty request state, saved. False
    // when the file is missing (it is installed with the program) or the new
    // state cannot be saved.
    bool StartAfresh();
    const std::string& Path() const { return path_; }

    bool FindProcessElem();
    bool FindDemandElem();
    // First step child of process whose "name" equals name ignoring case.
    bool FindStepElem(const std::wstring& name);

    bool IsWaitAuth();
    bool IsWaitCert();
    bool IsWaitDeferCert();
    void SetCurStep(const std::wstring& step);
    // "succeed" is exactly "yes".
    bool IsLastSucceed();
    void SetSucceed(bool flag);
    bool IsRecvedInfo();
    void SetRecvedInfo(bool flag);

    void WriteAuthInfo(const std::string& nonce, const std::string& session);
    void ReadAuthInfo(std::string& nonce, std::string& session);
    void WriteRequestCertInfo(int certType);
    int ReadRequestCertInfo();
    void WriteDeferCertInfo(const std::string& token);
    std::string ReadDeferCertInfo();
    void SetDeferRecv(bool flag);
    void ResetTrace();

    // The demand: web-server type and the distinct sites of the last challenge.
    void WriteDemand(const std::wstring& webType, const VerifySiteList& distinctSites);
    bool IsDemandChanged(const std::wstring& webType, const VerifySiteList& distinctSites);

    // Where the client key pair is stored.
    void WriteKeyPaths(const std::string& pukPath, const std::string& pvkPath);
    void ReadKeyPaths(std::string& pukPath, std::string& pvkPath);
    // Digest of the public key of the certificate request that was sent, so a
    // certificate that comes later can be matched to the key installed with it.
    void WriteRequestKeyDigest(const std::string& digest);
    std::string ReadRequestKeyDigest();

    // False only while a status request for a deferred issue is in flight.
    static bool IsDeferReqRecved(const std::string& tracePath);

private:
    std::wstring GetProcessAttr(const wchar_t* name);
    void SetProcessAttr(const wchar_t* name, const std::wstring& value);
    bool FindStepExact(const std::wstring& name);
    // Positions at the step (exact name, or ignoring case) and adds it when
    // missing; the step is then the current element.
    void FindOrAddStep(const std::wstring& name, bool ignoreCase);
    void Save();

    std::string path_;
    CXmlDocument doc_;
    std::wstring loadError_;
};
