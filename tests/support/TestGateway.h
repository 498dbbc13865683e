#pragma once
// The local test gateway: the server side of the certificate-authority gateway
// protocol over HTTPS on 127.0.0.1, so the client and the deployments can run
// against something real.
//
//   testsupport::TestGateway gateway;             // listens on a free port
//   client.Initialize({gateway.Url(), ...});      // https://gateway.test:PORT/
//   ... DomainVerify, CertRequest ...
//   EXPECT_EQ(gateway.Count("certificateRequest"), 1);
//
// It checks what a real gateway must: every signature against the public key
// of the message; that session, nonce, registered public key and token belong
// together; domain control, by fetching every verification URL as gateways
// do (FetchAsGateway: redirects followed, site certificates not judged) and
// comparing its content with the signed nonce; and the request's own
// signature. It then issues a certificate for the challenge's names over the
// request's public key from a CA made in memory, and answers with the
// certificate and its chain.
// Switches (GatewayFault, SetDefer, ExpireKeys, ForgetSessions) produce the
// error answers, deferrals, malformed bodies and stalls that clients must meet.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestGatewayCa.h"

namespace httplib {
class SSLServer;
}
namespace Json {
class Value;
}

namespace testsupport {

// What a fault does to the answer of a request it matches.
enum class FaultKind {
    Error,      // {"type": type, "error": code, "message": message}
    Garbage,    // a body that starts with "{" but is not JSON
    Truncated,  // the normal answer cut in the middle
    NoJson,     // a body without any "{"
    Stall,      // no answer until ReleaseStalled or Stop, then an empty one
};

struct GatewayFault {
    std::string on = "*";  // request type it answers ("challengeRequest", ...), "*" for any
    FaultKind kind = FaultKind::Error;
    std::string type = "error";  // letter case matters to clients
    std::string code;
    std::string message = "answered so by the test gateway";
    int times = -1;  // how many requests it answers; -1 for every one
};

// A gateway gone bad: what it does to every answer until set back to None.
enum class Hostile {
    None,
    WrongName,    // issues for "evil.test" instead of the challenged names
    Expired,      // issues a certificate that expired ten days ago
    NotYetValid,  // issues a certificate valid only from ten days on
    HugeBody,     // answers the challenge with a 100 MB body
    HugeNonce,    // answers the challenge with a 1 MB nonce
    ControlChars, // puts control characters into nonce and session id
};
// "wrong-name", "expired", "not-yet-valid", "huge-body", "huge-nonce",
// "control-chars"; false for anything else.
bool ParseHostile(const std::string& name, Hostile& hostile);

struct TestGatewayOptions {
    std::string certFile;  // TLS certificate (chain) and key, PEM;
    std::string keyFile;   // empty: the test CA's server.crt/server.key
    int port = 0;          // 0: a free port the kernel picks
    int defer = 0;         // defer every issue this many status rounds
    std::string logFile;   // also append every request here, one line each
};

struct GatewayExchange {
    std::string type;    // the request's "type", empty when it did not parse
    std::string body;    // as received
    std::string answer;  // as sent (empty for a stall)
};

class TestGateway {
public:
    explicit TestGateway(TestGatewayOptions options = {});
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    int Port() const { return port_; }
    // "https://HOST:PORT/"; the test CA's certificate names gateway.test,
    // localhost and 127.0.0.1.
    std::string Url(const std::string& host = "gateway.test") const;

    void AddFault(GatewayFault fault);
    void ClearFaults();
    // Defers new issues this many status rounds; pending ones at most as many.
    void SetDefer(int rounds);
    void SetHostile(Hostile hostile);
    // Issues straight from the root with an empty chain (a certificate
    // without intermediates).
    void SetChainless(bool chainless);
    // Days from now to notAfter of the next issues, one entry per issue in
    // turn; when they run out, 90 days again (a CA that issues short-lived
    // certificates, so one is soon due for renewal).
    void SetLifetimes(std::vector<long> days);
    // Forgets every registered client key: certificate and status requests
    // then get "publicKeyIllegal".
    void ExpireKeys();
    // Forgets sessions and tokens: they then get "unknown".
    void ForgetSessions();

    std::vector<GatewayExchange> Exchanges() const;
    int Count(const std::string& type) const;
    void ClearExchanges();
    // Waits until `count` requests of the type have arrived (stalled ones
    // included); false after the time-out.
    bool WaitFor(const std::string& type, int count, std::chrono::milliseconds timeout);
    void ReleaseStalled();

    // Leaf certificates issued so far, PEM, oldest first.
    std::vector<std::string> Issued() const;
    std::vector<std::string> ChainPems() const { return ca_.ChainPems(); }
    std::string RootPem() const { return ca_.RootPem(); }

    // Stops listening; later requests fail to connect. Idempotent.
    void Stop();

private:
    struct Session {
        std::string nonce;
        std::vector<std::string> names;  // distinct, as first given
        std::string publicKeyPem;        // set once authorised
    };
    struct Pending {
        std::string publicKeyPem;
        std::string csrPem;
        int roundsLeft = 0;
    };
    struct Answer {
        std::string body;
        bool stall = false;
        std::size_t hugeBytes = 0;  // instead of body: "{" and this many blanks
    };

    Answer Handle(const std::string& body);
    Answer Apply(const GatewayFault& fault, const std::string& normalAnswer);
    std::string Process(const Json::Value& request);
    std::string OnChallenge(const Json::Value& request);
    std::string OnAuthorization(const Json::Value& request);
    std::string OnCertificate(const Json::Value& request);
    std::string OnStatus(const Json::Value& request);
    std::string IssueFor(const std::string& publicKeyPem, const std::string& csrPem, std::string& error);
    bool VerifyDomain(const std::string& url, const std::string& proof, const Session& session, std::string& error);
    void LogToFile(const std::string& type, const std::string& body);

    TestGatewayOptions options_;
    TestGatewayCa ca_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    unsigned releaseGeneration_ = 0;
    std::vector<GatewayFault> faults_;
    std::vector<GatewayExchange> exchanges_;
    std::map<std::string, Session> sessions_;        // by session id
    std::map<std::string, std::string> keySession_;  // registered public key -> session id
    std::map<std::string, Pending> pending_;         // by token
    std::vector<std::string> issued_;
    Hostile hostile_ = Hostile::None;
    bool chainless_ = false;
    std::vector<long> lifetimes_;  // days, for the next issues in turn
};

}  // namespace testsupport
