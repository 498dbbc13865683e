// The gateway client against the local test gateway and a real nginx serving
// the verification files, each run in a process of its own from a folder that
// holds the program and its Config/, as an installed program runs.
#include <json/json.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert/CertCenterComm.h"
#include "cert/Pemvex.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "support/TestGateway.h"
#include "support/TestGatewaySite.h"

namespace {

using testsupport::FaultKind;
using testsupport::GatewayFault;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

struct ClientRun {
    int exitCode = -1;
    std::string output;
    // The result text printed for a step ("CertRequest"), the last one when
    // the step ran several times.
    std::string Result(const std::string& step) const {
        std::string found;
        size_t at = 0;
        const std::string key = step + ": ";
        while ((at = output.find(key, at)) != std::string::npos) {
            if (at == 0 || output[at - 1] == '\n') {
                size_t end = output.find('\n', at);
                found = output.substr(at + key.size(), end - at - key.size());
            }
            at += key.size();
        }
        return found;
    }
    int Count(const std::string& step) const {
        int n = 0;
        for (size_t at = 0; (at = output.find("\n" + step + ": ", at)) != std::string::npos; ++at) ++n;
        return n + (output.rfind(step + ": ", 0) == 0 ? 1 : 0);
    }
};

std::string Utf8(const std::wstring& w) {
    return WideToUtf8Lenient(w);
}

class GatewayClient : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = temp_.Path() + "/app";
        site_ = temp_.Path() + "/site";
        certDir_ = temp_.Path() + "/certs";
        std::filesystem::create_directories(app_ + "/Config/Key");
        std::filesystem::create_directories(site_ + "/auth");
        testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml",
                                     app_ + "/Config/Trace.xml");
        testsupport::CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/tests/test_gateway_client",
                                     app_ + "/test_gateway_client");
        web_ = std::make_unique<testsupport::TestGatewaySite>(site_);
        gateway_ = std::make_unique<testsupport::TestGateway>();
        MakeCsr();
    }

    // A fresh request and its key, as the configurator makes them.
    void MakeCsr() {
        PemvexInitialize();
        Pemvex pemvex;
        std::string csr, error;
        ASSERT_TRUE(pemvex.MakeCertReq(std::string_view("site.test"), "", csr, csrKeyPem_, error)) << error;
        WriteFileForTest(CsrPath(), csr);
    }

    std::string CsrPath() const { return app_ + "/Config/Key/csr.txt"; }
    std::string AuthFile() const { return site_ + "/auth/auth.txt"; }
    std::string SiteArg() const {
        const std::string port = std::to_string(web_->Port());
        return "site.test|0|" + port + "|http://site.test:" + port + "/auth/auth.txt|" + AuthFile();
    }

    std::vector<std::string> Args(std::vector<std::string> extra) const {
        std::vector<std::string> args = {app_ + "/test_gateway_client",
                                         "--gateway",
                                         gateway_->Url(),
                                         "--webtype",
                                         "nginx",
                                         "--site",
                                         SiteArg(),
                                         "--csr",
                                         CsrPath(),
                                         "--certdir",
                                         certDir_,
                                         "--certname",
                                         "site.test",
                                         "--certtype",
                                         "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    testsupport::GatewayChild Start(std::vector<std::string> extra = {}) const {
        return testsupport::SpawnWithOutput(Args(std::move(extra)));
    }

    static ClientRun Finish(testsupport::GatewayChild& child) {
        ClientRun run;
        run.output = testsupport::ReadRest(child);
        run.exitCode = testsupport::WaitExit(child);
        return run;
    }

    ClientRun Run(std::vector<std::string> extra = {}) const {
        testsupport::GatewayChild child = Start(std::move(extra));
        return Finish(child);
    }

    // An attribute of config/process, of a step (by exact name), of key or
    // of the demand, read from the state file as it is on disk.
    std::string Trace(const std::wstring& element, const std::wstring& attr, const std::wstring& stepName = L"") {
        CXmlDocument doc;
        EXPECT_TRUE(doc.LoadFile(std::string_view(app_ + "/Config/Trace.xml")));
        doc.Reset();
        doc.FindElement(L"config");
        doc.EnterElement();
        if (element == L"demand" || element == L"verifySiteInfo") {
            doc.FindElement(L"demand");
            if (element == L"demand") return Utf8(doc.GetAttribute(attr));
            doc.EnterElement();
            return doc.FindElement(element) ? Utf8(doc.GetAttribute(attr)) : "<missing>";
        }
        doc.FindElement(L"process");
        if (element == L"process") return Utf8(doc.GetAttribute(attr));
        doc.EnterElement();
        while (doc.FindElement(element))
            if (stepName.empty() || doc.GetAttribute(L"name") == stepName) return Utf8(doc.GetAttribute(attr));
        return "<missing>";
    }

    std::map<std::string, int> Counts() const {
        return {{"challenge", gateway_->Count("challengeRequest")},
                {"auth", gateway_->Count("authorizationRequest")},
                {"cert", gateway_->Count("certificateRequest")},
                {"status", gateway_->Count("statusRequest")}};
    }
    static std::map<std::string, int> Expect(int challenge, int auth, int cert, int status) {
        return {{"challenge", challenge}, {"auth", auth}, {"cert", cert}, {"status", status}};
    }

    // The certificate file on disk belongs to the request's private key.
    bool CertMatchesCsrKey(const std::string& certPem) const {
        std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(certPem.data(), (int)certPem.size()), BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(csrKeyPem_.data(), (int)csrKeyPem_.size()),
                                                     BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr),
                                                         X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    }

    static std::string Member(const std::string& body, const char* name) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string err;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        r->parse(body.data(), body.data() + body.size(), &v, &err);
        return v[name].isString() ? v[name].asString() : std::string();
    }

    std::string LastBody(const std::string& type) const {
        std::string body;
        for (const auto& e : gateway_->Exchanges())
            if (e.type == type) body = e.body;
        return body;
    }

    testsupport::GatewayTempDir temp_;
    std::string app_, site_, certDir_;
    std::string csrKeyPem_;
    std::unique_ptr<testsupport::TestGatewaySite> web_;
    std::unique_ptr<testsupport::TestGateway> gateway_;
};

TEST_F(GatewayClient, FirstRunIssuesCertificateAndRecordsState) {
    ClientRun run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.Result("CertRequest"), "succeed");
    EXPECT_EQ(Counts(), Expect(1, 1, 1, 0));

    // Client key pair: public key in the clear, private key encrypted and private.
    const std::string puk = ReadFileForTest(app_ + "/Config/Key/puk.txt");
    const std::string pvk = ReadFileForTest(app_ + "/Config/Key/pvk.txt");
    EXPECT_EQ(puk.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(pvk.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat((app_ + "/Config/Key/pvk.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Pemvex pemvex;
    EXPECT_TRUE(pemvex.LoadKey(pvk, "brelqatuv"));
    EXPECT_FALSE(pemvex.LoadKey(pvk, "wrong"));
    EXPECT_EQ(Member(LastBody("authorizationRequest"), "publicKey"), puk);

    // The verification file is exactly the signed nonce that was sent.
    const std::string proof = Member(LastBody("authorizationRequest"), "encrypt");
    EXPECT_EQ(ReadFileForTest(AuthFile()), proof);
    EXPECT_EQ(proof.size(), 344u + 5u);

    // Certificate and chain as issued, for the request's key.
    const std::string cert = ReadFileForTest(certDir_ + "/site.test.crt");
    ASSERT_EQ(gateway_->Issued().size(), 1u);
    EXPECT_EQ(cert, gateway_->Issued()[0]);
    EXPECT_TRUE(CertMatchesCsrKey(cert));
    std::string chain;
    for (const auto& c : gateway_->ChainPems()) chain += c;
    EXPECT_EQ(ReadFileForTest(certDir_ + "/site.test.chain.crt"), chain);
    EXPECT_NE(run.output.find("Export: " + std::to_string(cert.size()) + " " + std::to_string(chain.size()) + " 2 "),
              std::string::npos)
        << run.output;

    // The state as it stands after an issue.
    const std::string challengeAnswer = gateway_->Exchanges()[0].answer;
    EXPECT_EQ(Trace(L"process", L"curStep"), "requestCert");
    EXPECT_EQ(Trace(L"process", L"succeed"), "yes");
    EXPECT_EQ(Trace(L"process", L"isRecvedInfo"), "true");
    EXPECT_EQ(Trace(L"step", L"nonce", L"requestAuth"), Member(challengeAnswer, "nonce"));
    EXPECT_EQ(Trace(L"step", L"session", L"requestAuth"), Member(challengeAnswer, "sessionID"));
    EXPECT_EQ(Trace(L"step", L"certType", L"requestCert"), "2");
    EXPECT_EQ(Trace(L"key", L"pvkPath"), app_ + "/Config/Key/pvk.txt");
    EXPECT_EQ(Trace(L"demand", L"webType"), "nginx");
    EXPECT_EQ(Trace(L"verifySiteInfo", L"domain"), "site.test");
    EXPECT_EQ(Trace(L"verifySiteInfo", L"isHttps"), "false");
    EXPECT_EQ(Trace(L"verifySiteInfo", L"port"), std::to_string(web_->Port()));

    // After a success the next request begins anew, with a new key pair.
    ClientRun again = Run();
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(Counts(), Expect(2, 2, 2, 0));
    EXPECT_NE(ReadFileForTest(app_ + "/Config/Key/puk.txt"), puk);
}

// A run that fails at one step resumes on the next run with only the steps
// the stored state leaves open.
TEST_F(GatewayClient, ResumesAfterFailureAtEachStep) {
    struct Case {
        const char* on;
        FaultKind kind;
        const char* step;       // the step that fails in the first run
        const char* firstText;  // its text
        std::map<std::string, int> afterSecondRun;
    };
    const Case cases[] = {
        {"challengeRequest", FaultKind::NoJson, "DomainVerify", "communication failed", Expect(2, 1, 1, 0)},
        {"authorizationRequest", FaultKind::NoJson, "DomainVerify", "communication failed", Expect(1, 2, 1, 0)},
        {"certificateRequest", FaultKind::NoJson, "CertRequest", "communication failed", Expect(1, 1, 2, 0)},
        // The gateway issued, the answer was lost on the way: ask again.
        {"certificateRequest", FaultKind::Truncated, "CertRequest", "undefined", Expect(1, 1, 2, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.on) + " " + c.firstText);
        SetUp();
        gateway_->AddFault({c.on, c.kind, "error", "", "", 1});
        ClientRun first = Run();
        EXPECT_EQ(first.exitCode, 1) << first.output;
        EXPECT_EQ(first.Result(c.step), c.firstText) << first.output;
        const std::string puk = ReadFileForTest(app_ + "/Config/Key/puk.txt");

        ClientRun second = Run();
        ASSERT_EQ(second.exitCode, 0) << second.output;
        EXPECT_EQ(Counts(), c.afterSecondRun);
        EXPECT_TRUE(CertMatchesCsrKey(ReadFileForTest(certDir_ + "/site.test.crt")));
        // Resuming keeps the registered key pair.
        if (std::string(c.on) != "challengeRequest") {
            EXPECT_EQ(ReadFileForTest(app_ + "/Config/Key/puk.txt"), puk);
        }
    }
}

// The state file names the key files; a name outside the key folder must not
// make the client read that file and send it to the gateway as its key. Such
// a state, like one whose key files are gone, starts again with a challenge.
TEST_F(GatewayClient, KeyFilesMissingOrElsewhereStartANewChallenge) {
    const std::string secret = "-----BEGIN PUBLIC KEY-----\nnot a key of ours\n-----END PUBLIC KEY-----\n";
    for (const std::string& named : {std::string("/secret.txt"), std::string("/app/Config/Key/../../secret.txt"),
                                     std::string("")}) {
        SCOPED_TRACE(named);
        SetUp();
        WriteFileForTest(temp_.Path() + "/secret.txt", secret);
        gateway_->AddFault({"authorizationRequest", FaultKind::NoJson, "error", "", "", 1});
        ClientRun first = Run();
        ASSERT_EQ(first.Result("DomainVerify"), "communication failed") << first.output;

        const std::string tracePath = app_ + "/Config/Trace.xml";
        if (named.empty()) {
            std::filesystem::remove(app_ + "/Config/Key/pvk.txt");
        } else {
            std::string trace = ReadFileForTest(tracePath);
            const std::string stored = "pukPath=\"" + app_ + "/Config/Key/puk.txt\"";
            const auto at = trace.find(stored);
            ASSERT_NE(at, std::string::npos) << trace;
            trace.replace(at, stored.size(), "pukPath=\"" + temp_.Path() + named + "\"");
            WriteFileForTest(tracePath, trace);
        }

        ClientRun second = Run();
        EXPECT_EQ(second.exitCode, 0) << second.output;
        EXPECT_EQ(Counts(), Expect(2, 2, 1, 0));
        for (const auto& e : gateway_->Exchanges())
            EXPECT_EQ(e.body.find("not a key of ours"), std::string::npos) << e.type;
    }
}

// A damaged state file costs only a new challenge: it is kept for a look and
// the run starts afresh. A FIFO in its place does not hang the client.
TEST_F(GatewayClient, DamagedStateFileStartsAfresh) {
    const std::string tracePath = app_ + "/Config/Trace.xml";
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "truncated");
        SetUp();
        const std::string damaged = "<config><process curStep=\"requestCert\"";
        std::filesystem::remove(tracePath);
        if (fifo) {
            ASSERT_EQ(mkfifo(tracePath.c_str(), 0600), 0);
        } else {
            WriteFileForTest(tracePath, damaged);
        }
        ClientRun run = Run();
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(Counts(), Expect(1, 1, 1, 0));
        struct stat st {};
        ASSERT_EQ(lstat((tracePath + ".damaged").c_str(), &st), 0);
        if (fifo) {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        } else {
            EXPECT_EQ(ReadFileForTest(tracePath + ".damaged"), damaged);
        }
        EXPECT_EQ(Trace(L"process", L"succeed"), "yes");
    }
}

// Any refusal of the stored request by the gateway makes the next run begin
// with a new challenge instead of resending what was refused.
TEST_F(GatewayClient, RefusedAuthorizationStartsAfresh) {
    for (const char* code : {"badNonce", "verifyFailed", "badSignature"}) {
        SCOPED_TRACE(code);
        SetUp();
        gateway_->AddFault({"authorizationRequest", FaultKind::Error, "error", code, "no", 1});
        ClientRun first = Run();
        EXPECT_EQ(first.exitCode, 1);
        EXPECT_EQ(first.Result("DomainVerify"), std::string("error: ") + code + ", message: no");
        EXPECT_EQ(Trace(L"process", L"curStep"), "");
        ClientRun second = Run();
        ASSERT_EQ(second.exitCode, 0) << second.output;
        EXPECT_EQ(Counts(), Expect(2, 2, 1, 0));
    }
}

TEST_F(GatewayClient, StoppedGatewayIsCommunicationFailure) {
    const std::string url = gateway_->Url();
    gateway_->Stop();
    ClientRun run = Run();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.Result("DomainVerify"), "communication failed");
    EXPECT_EQ(Trace(L"process", L"curStep"), "");

    gateway_ = std::make_unique<testsupport::TestGateway>();
    ClientRun next = Run();
    ASSERT_EQ(next.exitCode, 0) << next.output;
    EXPECT_EQ(Counts(), Expect(1, 1, 1, 0));
}

// A run killed while its certificate request was in flight leaves
// "isRecvedInfo" false; the next run starts with a new challenge.
TEST_F(GatewayClient, KilledInFlightStartsWithNewChallenge) {
    gateway_->AddFault({"certificateRequest", FaultKind::Stall, "", "", "", 1});
    testsupport::GatewayChild p = Start();
    ASSERT_TRUE(gateway_->WaitFor("certificateRequest", 1, std::chrono::seconds(30)));
    EXPECT_EQ(Trace(L"process", L"isRecvedInfo"), "false");
    kill(p.pid, SIGKILL);
    Finish(p);
    gateway_->ReleaseStalled();

    ClientRun next = Run();
    ASSERT_EQ(next.exitCode, 0) << next.output;
    EXPECT_EQ(Counts(), Expect(2, 2, 2, 0));
}

TEST_F(GatewayClient, DeferredIssuePollsWithStoredToken) {
    gateway_->SetDefer(3);
    ClientRun run = Run({"--polls", "5"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.Result("CertRequest"), "defer cert state");
    EXPECT_EQ(run.Count("CertDeferRequest"), 3) << run.output;
    EXPECT_EQ(Counts(), Expect(1, 1, 1, 3));

    const std::string token = Trace(L"step", L"token", L"requestDeferCert");
    EXPECT_EQ(token, Member(gateway_->Exchanges()[2].answer, "token"));
    for (const auto& e : gateway_->Exchanges()) {
        if (e.type == "statusRequest") {
            EXPECT_EQ(Member(e.body, "token"), token);
        }
    }
    EXPECT_EQ(Trace(L"process", L"curStep"), "requestDeferCert");
    EXPECT_EQ(Trace(L"process", L"succeed"), "yes");
    EXPECT_EQ(Trace(L"step", L"deferRecv", L"requestDeferCert"), "true");
    EXPECT_TRUE(CertMatchesCsrKey(ReadFileForTest(certDir_ + "/site.test.crt")));
}

TEST_F(GatewayClient, DeferredIssueResumesInLaterRun) {
    gateway_->SetDefer(2);
    ClientRun first = Run();
    EXPECT_EQ(first.exitCode, 3) << first.output;
    EXPECT_EQ(Run({"--is-defer-recved"}).output, "IsDeferReqRecved: true\n");

    // While a status request is in flight the desktop application must wait.
    gateway_->AddFault({"statusRequest", FaultKind::Stall, "", "", "", 1});
    testsupport::GatewayChild p = Start({"--polls", "1"});
    ASSERT_TRUE(gateway_->WaitFor("statusRequest", 1, std::chrono::seconds(30)));
    EXPECT_EQ(Run({"--is-defer-recved"}).output, "IsDeferReqRecved: false\n");
    gateway_->ReleaseStalled();
    EXPECT_EQ(Finish(p).Result("CertDeferRequest"), "communication failed");
    EXPECT_EQ(Run({"--is-defer-recved"}).output, "IsDeferReqRecved: true\n");

    ClientRun last = Run({"--polls", "3"});
    ASSERT_EQ(last.exitCode, 0) << last.output;
    EXPECT_EQ(last.Result("CertRequest"), "defer cert state");
    // No new challenge, authorization or certificate request: only polling.
    EXPECT_EQ(Counts(), Expect(1, 1, 1, 3));
    EXPECT_TRUE(CertMatchesCsrKey(ReadFileForTest(certDir_ + "/site.test.crt")));
}

// The configurator makes a new key and request every run; a deferred issue
// for the old request would not fit the key it installs.
TEST_F(GatewayClient, DeferredIssueForAnotherKeyIsRequestedAgain) {
    gateway_->SetDefer(1);
    EXPECT_EQ(Run().exitCode, 3);
    MakeCsr();
    gateway_->SetDefer(0);
    ClientRun next = Run({"--polls", "3"});
    ASSERT_EQ(next.exitCode, 0) << next.output;
    EXPECT_EQ(Counts(), Expect(1, 1, 2, 0));
    EXPECT_TRUE(CertMatchesCsrKey(ReadFileForTest(certDir_ + "/site.test.crt")));
}

TEST_F(GatewayClient, ErrorAnswersGiveTheirTexts) {
    struct Case {
        GatewayFault fault;
        const char* step;
        const char* text;
    };
    const std::string composed = "error: HIGHFREQUENCY, message: 100% sure %s";
    const Case cases[] = {
        {{"challengeRequest", FaultKind::Error, "error", "highFrequency", "m", -1},
         "DomainVerify",
         "high frequency challenge request error"},
        {{"challengeRequest", FaultKind::Error, "error", "HIGHFREQUENCY", "100% sure %s", -1},
         "DomainVerify",
         composed.c_str()},
        // Not an error answer by its type, and no nonce in it.
        {{"challengeRequest", FaultKind::Error, "Error", "highFrequency", "m", -1}, "DomainVerify", "undefined"},
        {{"challengeRequest", FaultKind::Garbage, "", "", "", -1}, "DomainVerify", "undefined"},
        {{"authorizationRequest", FaultKind::Error, "error", "badSignature", "no", -1},
         "DomainVerify",
         "error: badSignature, message: no"},
        {{"certificateRequest", FaultKind::Error, "error", "UNKNOWN", "m", -1},
         "CertRequest",
         "The server does not recognize an ID/token in the request"},
        {{"certificateRequest", FaultKind::Garbage, "", "", "", -1}, "CertRequest", "undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        gateway_->AddFault(c.fault);
        ClientRun run = Run();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.Result(c.step), c.text) << run.output;
    }
}

TEST_F(GatewayClient, StatusErrorAnswersGiveTheirTexts) {
    struct Case {
        GatewayFault fault;
        const char* text;
    };
    const Case cases[] = {
        {{"statusRequest", FaultKind::Error, "ERROR", "publicKeyIllegal", "m", -1},
         "The client public key not exist/exceed time limit"},
        {{"statusRequest", FaultKind::Error, "Error", "other", "50% %d", -1}, "error: other, message: 50% %d"},
        {{"statusRequest", FaultKind::Error, "error", "publicKeyIllegal", "gone", -1},
         "error: publicKeyIllegal, message: gone"},
        {{"statusRequest", FaultKind::NoJson, "", "", "", -1}, "communication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        gateway_->SetDefer(1);
        gateway_->AddFault(c.fault);
        ClientRun run = Run({"--polls", "1"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.Result("CertDeferRequest"), c.text) << run.output;
    }
}

// A rejected key or token cannot succeed on a later run: the state is reset
// so the next run begins with a new challenge and a new key pair.
TEST_F(GatewayClient, RejectedKeyResetsTheRequest) {
    gateway_->SetDefer(2);
    EXPECT_EQ(Run().exitCode, 3);
    gateway_->ExpireKeys();
    ClientRun rejected = Run({"--polls", "1"});
    EXPECT_EQ(rejected.Result("CertDeferRequest"),
              "error: publicKeyIllegal, message: the client public key is not "
              "the one of this token");
    EXPECT_EQ(Trace(L"process", L"curStep"), "");
    EXPECT_EQ(Trace(L"process", L"succeed"), "yes");

    gateway_->SetDefer(0);
    ClientRun next = Run();
    ASSERT_EQ(next.exitCode, 0) << next.output;
    EXPECT_EQ(Counts(), Expect(2, 2, 2, 1));
}

TEST_F(GatewayClient, UnknownSessionRestartsVerificationBounded) {
    gateway_->AddFault({"authorizationRequest", FaultKind::Error, "error", "unknown", "m", 1});
    ClientRun once = Run();
    ASSERT_EQ(once.exitCode, 0) << once.output;
    EXPECT_EQ(Counts(), Expect(2, 2, 1, 0));

    SetUp();
    gateway_->AddFault({"authorizationRequest", FaultKind::Error, "error", "Unknown", "m", -1});
    ClientRun always = Run();
    EXPECT_EQ(always.exitCode, 1);
    EXPECT_EQ(always.Result("DomainVerify"), "The server does not recognize an ID/token in the request");
    EXPECT_EQ(gateway_->Count("challengeRequest"), 1 + CertCenterComm::kMaxVerifyRestarts);
}

}  // namespace
