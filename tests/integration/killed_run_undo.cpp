// A deployment killed at each of its renames and removals in turn, after
// others that succeeded, into a real nginx and a real Apache: the undo that
// follows must succeed, and leave the configuration of before the last
// deployment that succeeded (the killed one counts as such only once it
// recorded itself done), with every certificate file that configuration
// names in place and presented by the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/ApacheSandbox.h"
#include "support/InterruptedRuns.h"
#include "support/NginxSandbox.h"
#include "support/OldPairSites.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::PlaceOldPair;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;

using Call = testsupport::ListedCall;

std::vector<Call> ReadCalls(const std::string& list) { return testsupport::ReadListedCalls(list); }

// The certificate files a configuration names (nginx's ssl_certificate and
// Apache's SSLCertificateFile lines), relative ones resolved from `base`.
std::vector<std::string> NamedCertificates(const std::string& conf, const std::string& base) {
    static const std::regex line(R"((?:ssl_certificate|SSLCertificateFile)\s+"?([^";\s]+))");
    std::vector<std::string> files;
    for (auto it = std::sregex_iterator(conf.begin(), conf.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string p = (*it)[1];
        files.push_back(p.front() == '/' ? p : base + p);
    }
    return files;
}

using Runner = std::function<platform::CommandResult(const std::string& mode, const std::vector<std::string>& domains,
                                                      const std::vector<std::string>& extra)>;

// What one server gives the kill round.
struct Server {
    std::string confPath;  // the file the deployments edit
    std::string certBase;  // relative certificate paths start here
    std::vector<std::string> demoExtra;
    std::function<bool(std::string*)> configAccepted;
    std::function<bool()> servesPlainSite;
    Runner demo;
};

class KillRound {
public:
    explicit KillRound(Server server) : server_(std::move(server)) {}

    // Deploys with the calls listed, then kills the next deployments at each
    // of those calls in turn; each killed run is followed by its undo.
    void Run(const std::string& listPath, int httpsPort) {
        // Two before it, so that the listed run removes an older set as
        // every later one does.
        for (int i = 0; i < 2; ++i) {
            auto warm = Deploy({});
            ASSERT_TRUE(warm.exited && warm.exitCode == 0) << warm.output;
        }
        auto listed = Deploy({"--list-calls", listPath});
        ASSERT_TRUE(listed.exited && listed.exitCode == 0) << listed.output;
        const std::vector<Call> calls = ReadCalls(listPath);
        // The switch of the undo record must be among them.
        ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Call& c) {
            return c.text.find("Config/BackupBefore") != std::string::npos;
        })) << "no call keeps the record of before the run";
        ::testing::Test::RecordProperty("kill_points", std::to_string(calls.size()));
        for (const Call& c : calls) std::cout << "  call " << c.number << ": " << c.text << "\n";
        for (long n = 1; n <= calls.back().number; ++n) {
            SCOPED_TRACE("killed right after call " + std::to_string(n) + ": " + calls[n - 1].text);
            const std::string beforeLast = ReadFileForTest(server_.confPath);
            auto last = Deploy({});
            ASSERT_TRUE(last.exited && last.exitCode == 0) << last.output;
            const std::string afterLast = ReadFileForTest(server_.confPath);

            const std::string killedList = listPath + ".killed";
            auto killed = Deploy({"--kill-at-call", std::to_string(n), "--list-calls", killedList});
            const std::size_t made = ReadCalls(killedList).size();
            if (killed.exited && killed.exitCode == 0) {
                // With fewer older sets left to remove it made fewer calls:
                // it ran to its end, and counts as the last success.
                ASSERT_LT(made, static_cast<std::size_t>(n)) << killed.output;
            } else {
                ASSERT_EQ(made, static_cast<std::size_t>(n)) << killed.output;
            }

            auto undo = Deploy({}, "restore");
            ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
            const std::string conf = ReadFileForTest(server_.confPath);
            // Killed before it recorded itself done: the last success is the
            // one before; after, the killed run is.
            EXPECT_TRUE(conf == beforeLast || conf == afterLast) << conf;
            std::string output;
            EXPECT_TRUE(server_.configAccepted(&output)) << output;
            const std::vector<std::string> named = NamedCertificates(conf, server_.certBase);
            ASSERT_FALSE(named.empty()) << conf;
            for (const std::string& file : named) EXPECT_TRUE(fs::exists(file)) << file << " is gone";
            if (fs::exists(named.front())) {
                EXPECT_EQ(Der(PresentedCertificate(httpsPort, "site.test")), Der(ReadFileForTest(named.front())));
            }
            EXPECT_TRUE(server_.servesPlainSite());
            if (HasFailure()) return;
        }
    }

private:
    static bool HasFailure() { return ::testing::Test::HasFailure(); }
    platform::CommandResult Deploy(const std::vector<std::string>& extra, const std::string& mode = "deploy") {
        std::vector<std::string> all = server_.demoExtra;
        all.insert(all.end(), extra.begin(), extra.end());
        return server_.demo(mode, mode == "deploy" ? std::vector<std::string>{"site.test"} : std::vector<std::string>{},
                            all);
    }
    Server server_;
};

class NginxKilledRuns : public testsupport::NginxWithGateway {};

TEST_F(NginxKilledRuns, UndoAfterAKillAtAnyRenameOrRemovalGoesBackToTheLastSuccess) {
    PlaceOldPair(root_ + "conf/");
    if (HasFatalFailure()) return;
    StartNginx(testsupport::NginxOldPairServers());
    if (HasFatalFailure()) return;
    KillRound round(Server{root_ + "conf/nginx.conf", root_ + "conf/", {},
                           [this](std::string* out) { return ConfigAccepted(out); },
                           [this] { return ServesPlainSite(); }, [this](const std::string& mode, const std::vector<std::string>& domains,
                                  const std::vector<std::string>& extra) {
                               return Demo(mode, domains, gateway_->Url(), "", extra);
                           }});
    round.Run(base_ + "/calls", httpsPort_);
}

class ApacheKilledRuns : public testsupport::ApacheWithGateway {};

TEST_F(ApacheKilledRuns, UndoAfterAKillAtAnyRenameOrRemovalGoesBackToTheLastSuccess) {
    const std::string root = apache_->Root();
    PlaceOldPair(root + "conf/");
    if (HasFatalFailure()) return;
    StartApache({{"conf/httpd.conf", testsupport::ApacheOldPairConf(apache_->BaseConf())}});
    if (HasFatalFailure()) return;
    KillRound round(Server{root + "conf/httpd.conf", root, {"--web-type", "1"},
                           [this](std::string* out) { return apache_->ConfigAccepted(out); },
                           [this] { return ServesPlainSite(); }, [this](const std::string& mode, const std::vector<std::string>& domains,
                                  const std::vector<std::string>& extra) {
                               return Demo(mode, domains, gateway_->Url(), "", extra);
                           }});
    round.Run(base_ + "/calls", httpsPort_);
}

}  // namespace
