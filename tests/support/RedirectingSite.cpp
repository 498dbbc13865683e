/*
 * Checks a deployment on servers whose sites redirect. CheckRedirectingSite first records the
 * configuration tree, the served folders, each name's HTTP status and its HTTPS answer. It then
 * either expects a refusal that changes none of them, or runs a deployment, a renewal and an undo,
 * comparing presented certificates with those the gateway issued. MakeSelfSigned makes a throwaway
 * pair, and TlsAnswer queries a name over HTTPS without checking its certificate.
 */
#include "support/RedirectingSite.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "support/PackagedLayout.h"
#include "support/ServerChecks.h"

namespace testsupport {

using namespace std::chrono_literals;

bool MakeSelfSigned(const std::string& folder, const std::string& name, std::string* why) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The key is written unencrypted (-nodes) and the certificate is valid for two days with
    // subject CN=name. A failed run's output goes to *why.
    auto made = platform::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      folder + "/self.key", "-out", folder + "/self.crt", "-subj", "/CN=" + name,
                                      "-days", "2"},
                                     60s);
    if (made.exited && made.exitCode == 0) return true;
    if (why) *why = made.output;
    return false;
}

namespace {

// The body is discarded while every byte is reported as handled, since libcurl treats a smaller
// count as a write error.
std::size_t Drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// What a name answers over HTTPS whatever certificate it presents: the
// status and where it redirects; empty when nothing answers.
std::string TlsAnswer(const std::string& name) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = "https://" + name + "/";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Drop);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Any transfer failure, such as a refused connection or the 20 second timeout, gives empty
    // text, which the callers read as no answer.
    if (curl_easy_perform(curl.get()) != CURLE_OK) return "";
    long status = 0;
    const char* location = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    return std::to_string(status) + (location ? std::string(" to ") + location : "");
}

}  // namespace

void CheckRedirectingSite(const RedirectingSiteRun& run, const TestGateway& gateway) {
    const auto etcBefore = TreeSnapshot(run.tree);
    // What the sites serve: the domain check's files come and go.
    const TreesWatch served(run.served);
    auto servedChanges = [&]() { return served.Changes(); };
    // What each name answers over HTTP, which the deployment must keep.
    auto plainAnswers = [&]() {
        std::string answers;
        for (const std::string& d : run.domains) {
            answers += d + ": " + std::to_string(Get("http://" + d + "/").status) + "\n";
        }
        return answers;
    };
    const std::string answeredBefore = plainAnswers();
    // ... and over HTTPS, where it answered before: the new certificate
    // changes what is presented, never where a request goes.
    std::vector<std::string> names = run.domains;
    names.insert(names.end(), run.alsoNamed.begin(), run.alsoNamed.end());
    std::map<std::string, std::string> tlsBefore;
    for (const std::string& d : names) {
        // Only names that answered over HTTPS before are kept, and tlsAnswers queries just those.
        // A name without HTTPS before is therefore not checked afterwards.
        if (std::string answer = TlsAnswer(d); !answer.empty()) tlsBefore[d] = answer;
    }
    auto tlsAnswers = [&]() {
        std::map<std::string, std::string> now;
        for (const auto& [d, answer] : tlsBefore) now[d] = TlsAnswer(d);
        return now;
    };

    if (!run.refused.empty()) {
        // A refused run must fail and print each expected piece. It must also request no
        // authorization and leave the tree, the served files and the HTTP answers unchanged.
        auto result = run.deploy();
        EXPECT_FALSE(result.exited && result.exitCode == 0) << result.output;
        for (const std::string& piece : run.refused) {
            EXPECT_NE(result.output.find(piece), std::string::npos) << piece << "\n" << result.output;
        }
        EXPECT_EQ(gateway.Count("authorizationRequest"), 0);
        EXPECT_EQ(TreeDifferences(etcBefore, TreeSnapshot(run.tree)), "");
        EXPECT_EQ(servedChanges(), "");
        EXPECT_EQ(plainAnswers(), answeredBefore);
        return;
    }
    std::map<std::string, std::string> etcDeployed;
    // Each round must issue exactly one more certificate and present it for every name on port
    // 443. It must also keep both kinds of answer, pass the configuration test and make exactly
    // one more authorization request.
    for (const char* round : {"deployment", "renewal"}) {
        SCOPED_TRACE(round);
        const std::size_t issuedBefore = gateway.Issued().size();
        const int verifiedBefore = gateway.Count("authorizationRequest");
        auto result = run.deploy();
        ASSERT_TRUE(result.exited && result.exitCode == 0) << result.output;
        ASSERT_EQ(gateway.Issued().size(), issuedBefore + 1);
        const std::string issued = Der(gateway.Issued().back());
        for (const std::string& d : names) EXPECT_EQ(Der(PresentedCertificate(443, d)), issued) << d;
        EXPECT_EQ(plainAnswers(), answeredBefore);
        EXPECT_EQ(tlsAnswers(), tlsBefore);
        auto test = platform::RunCommand(run.configTest, 20s);
        EXPECT_TRUE(test.exited && test.exitCode == 0) << test.output;
        EXPECT_EQ(servedChanges(), "");
        // The renewal checks the domains again, through the redirects.
        EXPECT_EQ(gateway.Count("authorizationRequest"), verifiedBefore + 1);
        // Only the first round's tree is kept, so the undo is compared with the state after the
        // first deployment.
        if (etcDeployed.empty()) etcDeployed = TreeSnapshot(run.tree);
    }
    // Only the last backup is kept: the undo of the renewal brings back the
    // first deployment, byte for byte, and its certificate.
    auto undo = run.undo();
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(TreeDifferences(etcDeployed, TreeSnapshot(run.tree)), "");
    for (const std::string& d : names) {
        // front() is the first certificate the gateway issued, which is the first round's when
        // none came before this check.
        EXPECT_EQ(Der(PresentedCertificate(443, d)), Der(gateway.Issued().front())) << d;
    }
    EXPECT_EQ(plainAnswers(), answeredBefore);
    EXPECT_EQ(tlsAnswers(), tlsBefore);
}

}  // namespace testsupport
