/*
 * Makes certificates signed by the test CA and runs the inherited-certificate scenario with gtest
 * checks. CheckInheritedCertificate first records the configuration tree, watches the served
 * folders and records what the requested and the other names present on 443. With refusal texts
 * given it expects one failing run that changes nothing and never reaches the gateway; otherwise
 * it runs a fresh deployment and then a renewal, checking each and undoing it back to the tree it
 * started from.
 */
#include "support/InheritedCertificate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "support/PackagedLayout.h"
#include "support/ServerChecks.h"
#include "support/TestHttpsServer.h"

namespace testsupport {

using namespace std::chrono_literals;

// Needs a test CA folder and at least one name: the first name becomes the subject's CN and every
// name goes into subjectAltName.
bool MakeCaSigned(const std::string& folder, const std::string& file, const std::vector<std::string>& dnsNames,
                  std::string* why) {
    const std::string ca = TestCaDir();
    if (ca.empty() || dnsNames.empty()) {
        if (why) *why = "no test CA (run inside scripts/testns) or no name";
        return false;
    }
    std::string san = "subjectAltName=";
    // Example: {"a.test", "b.test"} gives "subjectAltName=DNS:a.test,DNS:b.test"; a string still
    // ending in '=' marks the first name.
    for (const std::string& n : dnsNames) san += (san.back() == '=' ? "DNS:" : ",DNS:") + n;
    std::error_code ec;
    // The error_code form keeps a failed creation from throwing; openssl then fails to write and
    // its output becomes the reason.
    std::filesystem::create_directories(folder, ec);
    // With -CA and -CAkey, req -x509 signs with the test CA instead of self-signing; -nodes leaves
    // the key unencrypted for the server to read.
    auto made = platform::RunCommand({"/usr/bin/openssl", "req", "-x509", "-CA", ca + "/ca.crt", "-CAkey",
                                      ca + "/ca.key", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      folder + "/" + file + ".key", "-out", folder + "/" + file + ".crt", "-subj",
                                      "/CN=" + dnsNames.front(), "-addext", san, "-days", "2"},
                                     60s);
    if (made.exited && made.exitCode == 0) return true;
    if (why) *why = made.output;
    return false;
}

namespace {

// What each name is presented now, in DER.
std::map<std::string, std::string> Presented(const std::vector<std::string>& names) {
    std::map<std::string, std::string> out;
    for (const std::string& n : names) out[n] = Der(PresentedCertificate(443, n));
    return out;
}

}  // namespace

void CheckInheritedCertificate(const InheritedCertificateRun& run, const TestGateway& gateway) {
    const auto etcBefore = TreeSnapshot(run.tree);
    // The domain check's files come and go.
    const TreesWatch served(run.served);
    const auto othersBefore = Presented(run.others);
    const auto domainsBefore = Presented(run.domains);
    // An other name that presents nothing would make the "must not change" checks prove nothing.
    for (const auto& [name, der] : othersBefore) {
        ASSERT_FALSE(der.empty()) << name << " presents no certificate before the run";
    }

    // A refusal must fail, quote every piece, never reach the gateway and leave tree, served files
    // and presented certificates as they were.
    if (!run.refused.empty()) {
        auto result = run.deploy();
        EXPECT_FALSE(result.exited && result.exitCode == 0) << result.output;
        for (const std::string& piece : run.refused) {
            EXPECT_NE(result.output.find(piece), std::string::npos) << piece << "\n" << result.output;
        }
        EXPECT_TRUE(gateway.Exchanges().empty()) << "the gateway was asked";
        EXPECT_EQ(TreeDifferences(etcBefore, TreeSnapshot(run.tree)), "");
        EXPECT_EQ(served.Changes(), "");
        EXPECT_EQ(Presented(run.others), othersBefore);
        EXPECT_EQ(Presented(run.domains), domainsBefore);
        return;
    }

    // A deployment from the tree as it was, then one from a deployment (a
    // renewal: lines of ours in the block are replaced); each is checked and
    // undone, back to the tree it started from.
    for (const bool renewal : {false, true}) {
        SCOPED_TRACE(renewal ? "renewal" : "deployment");
        // The renewal pass first deploys once without checks, so its checked deployment replaces
        // lines an earlier one wrote; the baselines below are taken after that, and the undo must
        // return to them.
        if (renewal) {
            auto prior = run.deploy();
            ASSERT_TRUE(prior.exited && prior.exitCode == 0) << prior.output;
        }
        const auto etcBase = TreeSnapshot(run.tree);
        const auto domainsBase = Presented(run.domains);
        const std::size_t issuedBefore = gateway.Issued().size();
        auto result = run.deploy();
        ASSERT_TRUE(result.exited && result.exitCode == 0) << result.output;
        // Exactly one issuance per deployment; the newest one is what each requested name must now
        // present.
        ASSERT_EQ(gateway.Issued().size(), issuedBefore + 1);
        const std::string issued = Der(gateway.Issued().back());
        for (const std::string& d : run.domains) {
            EXPECT_EQ(Der(PresentedCertificate(443, d)), issued) << d;
        }
        EXPECT_EQ(Presented(run.others), othersBefore) << "after the deployment";
        const auto etcNow = TreeSnapshot(run.tree);
        // Snapshot keys start with "/" below the tree; each listed file must exist beforehand and
        // keep its bytes.
        for (const std::string& file : run.unchanged) {
            const auto was = etcBase.find("/" + file);
            const auto now = etcNow.find("/" + file);
            ASSERT_NE(was, etcBase.end()) << file;
            EXPECT_TRUE(now != etcNow.end() && now->second == was->second) << file << " after the deployment";
        }
        // The server's own test must accept the edited configuration.
        auto test = platform::RunCommand(run.configTest, 20s);
        EXPECT_TRUE(test.exited && test.exitCode == 0) << test.output;

        auto undo = run.undo();
        ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
        // The undo must restore the tree byte for byte and put back what each name presented.
        EXPECT_EQ(TreeDifferences(etcBase, TreeSnapshot(run.tree)), "");
        EXPECT_EQ(Presented(run.domains), domainsBase) << "after the undo";
        EXPECT_EQ(Presented(run.others), othersBefore) << "after the undo";
        EXPECT_EQ(served.Changes(), "");
    }
}

}  // namespace testsupport
