// A whole deployment into IIS's stand-in (the configuration store, the SSL
// table and the certificate store under a private machine root, served by
// the stand-in registered as IIS's service under a real runit), through the
// configurator interface in the deployment driver, against the local test
// gateway: the requested name gets an HTTPS binding and is presented the new
// certificate, other sites keep theirs, and the undo brings the store's
// HTTPS bindings and the SSL table back.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <memory>
#include <thread>
#include <tuple>

#include "platform/AppHostAdmin.h"
#include "platform/CertStoreLayer.h"
#include "platform/DigestHex.h"
#include "platform/HttpSslBindings.h"
#include "platform/IisReset.h"
#include "platform/ServiceManager.h"
#include "support/StateModes.h"
#include "support/FreePort.h"
#include "support/IisStandIn.h"
#include "support/DeploySandbox.h"
#include "support/PackagedLayout.h"
#include "support/RunitSupervisor.h"
#include "support/TestGatewayCa.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;
using platform::IisReset;
using platform::IisResetCommand;

constexpr const char* kOldAppId = "{4DC3E181-E14B-4A21-B022-59FC669B0914}";

// The HTTPS bindings of the store, "site|protocol|information", in order.
std::vector<std::string> HttpsBindings() {
    std::vector<std::string> out;
    platform::AppHostWritableAdminManagerPtr manager;
    platform::AppHostElementPtr section;
    platform::AppHostElementCollectionPtr sites;
    std::uint32_t n = 0;
    if (platform::CreateAppHostWritableAdminManager(&manager) < 0 ||
        manager->GetAdminSection("system.applicationHost/sites", platform::kAppHostConfigPath, &section) < 0 ||
        section->get_Collection(&sites) < 0 || sites->get_Count(&n) < 0) {
        return {"unreadable"};
    }
    auto text = [](const platform::AppHostElementPtr& e, const char* name) {
        platform::AppHostPropertyPtr p;
        std::string v;
        if (e->GetPropertyByName(name, &p) >= 0) p->get_StringValue(&v);
        return v;
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        platform::AppHostElementPtr site, bindingsElement, binding;
        platform::AppHostElementCollectionPtr bindings;
        std::uint32_t m = 0;
        sites->get_Item(i, &site);
        site->GetElementByName("bindings", &bindingsElement);
        bindingsElement->get_Collection(&bindings);
        bindings->get_Count(&m);
        for (std::uint32_t j = 0; j < m; ++j) {
            bindings->get_Item(j, &binding);
            if (text(binding, "protocol") != "https") continue;
            out.push_back(text(site, "name") + "|" + text(binding, "bindingInformation"));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> SslTable() {
    std::vector<platform::SslCertBinding> table;
    std::vector<std::string> out;
    if (!platform::ListSslCertBindings(&table).ok()) return {"unreadable"};
    for (const auto& b : table) out.push_back(b.ipPort + " " + b.certHash + " " + b.appId);
    std::sort(out.begin(), out.end());
    return out;
}

class IisDeploy : public DeployWithGateway {
protected:
    void SetUp() override {
        DeployWithGateway::SetUp();
        supervisor_ = std::make_unique<RunitSupervisor>();
        ASSERT_TRUE(supervisor_->ok()) << supervisor_->error();
        machine_ = supervisor_->root();
        machineRoot_ = machine_;
        if (!machineRoot_.empty() && machineRoot_.back() == '/') machineRoot_.pop_back();
        work_ = machine_ + "iis";
        chmod(machine_.c_str(), 0755);
        for (const char* site : {"main", "other", "stopped"}) {
            fs::create_directories(machine_ + "www/" + site);
            WriteFileForTest(machine_ + "www/" + site + "/index.html", std::string("site ") + site + "\n");
            chmod((machine_ + "www/" + site).c_str(), 0755);
        }
        chmod((machine_ + "www").c_str(), 0755);
        httpPort_ = FreePort();
        httpsPort_ = FreePort();
        const std::string h = std::to_string(httpPort_), s = std::to_string(httpsPort_);
        fs::create_directories(machine_ + "etc/inetsrv/config");
        // Main: site.test over HTTP only. Other: other.test over HTTPS on its
        // own address with its own certificate. Stopped: never served.
        WriteFileForTest(
            platform::AppHostConfigPath(),
            "<configuration>\n  <system.applicationHost>\n    <sites>\n"
            "      <site name=\"Main\" id=\"1\">\n        <application path=\"/\">\n"
            "          <virtualDirectory path=\"/\" physicalPath=\"" + machine_ + "www/main\" />\n"
            "        </application>\n        <bindings>\n"
            "          <binding protocol=\"http\" bindingInformation=\"*:" + h + ":site.test\" />\n"
            "        </bindings>\n      </site>\n"
            "      <site name=\"Other\" id=\"2\">\n        <application path=\"/\">\n"
            "          <virtualDirectory path=\"/\" physicalPath=\"" + machine_ + "www/other\" />\n"
            "        </application>\n        <bindings>\n"
            "          <binding protocol=\"http\" bindingInformation=\"127.0.0.2:" + h + ":other.test\" />\n"
            "          <binding protocol=\"https\" bindingInformation=\"127.0.0.2:" + s + ":other.test\" />\n"
            "        </bindings>\n      </site>\n"
            "      <site name=\"Stopped\" id=\"3\" state=\"Stopped\">\n        <application path=\"/\">\n"
            "          <virtualDirectory path=\"/\" physicalPath=\"" + machine_ + "www/stopped\" />\n"
            "        </application>\n        <bindings>\n"
            "          <binding protocol=\"https\" bindingInformation=\"*:" + s + ":stopped.test\" />\n"
            "        </bindings>\n      </site>\n"
            "    </sites>\n  </system.applicationHost>\n</configuration>\n");
        // Other's certificate, bound to its own address.
        PkeyPtr key(EVP_RSA_gen(2048));
        otherDer_ = Der(ca_.Issue({"other.test"}, key.get()));
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(out.get(), &data);
        auto store = platform::CertStore::Open("MY", false);
        ASSERT_TRUE(store && store->Add(std::vector<unsigned char>(otherDer_.begin(), otherDer_.end()),
                                        std::string_view(data, static_cast<std::size_t>(length)), true));
        ASSERT_TRUE(platform::AddSslCertBinding(
                        {"127.0.0.2:" + s, platform::Sha1Thumbprint(otherDer_.data(), otherDer_.size()), kOldAppId})
                        .ok());
        auto manager = platform::OpenServiceManager();
        ASSERT_EQ(manager->Register(IisStandInService(machine_, work_)), 0);
        ASSERT_EQ(IisReset(IisResetCommand::Start, 30s), 0);
        for (int i = 0; i < 200 && !LoopbackPortAccepts(httpPort_); ++i) std::this_thread::sleep_for(25ms);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "--- applicationHost.config\n" << ReadFileForTest(platform::AppHostConfigPath())
                      << "--- stand-in nginx.conf\n" << ReadFileForTest(work_ + "/conf/nginx.conf")
                      << "--- stand-in error.log\n" << ReadFileForTest(work_ + "/logs/error.log") << "\n";
        }
        IisReset(IisResetCommand::Stop, 20s);
        DeployWithGateway::TearDown();
        supervisor_.reset();
    }

    std::string Page(const std::string& name) { return Get(Url("http", name, httpPort_)).body; }

    std::unique_ptr<RunitSupervisor> supervisor_;
    TestGatewayCa ca_;
    std::string machine_, work_, otherDer_;
};

TEST_F(IisDeploy, NameIsServedWithTheNewCertificateAndUndoRestoresBindings) {
    const std::vector<std::string> bindingsBefore = HttpsBindings();
    const std::vector<std::string> tableBefore = SslTable();
    ASSERT_EQ(Page("site.test"), "site main\n");
    ASSERT_EQ(Der(PresentedCertificate(httpsPort_, "other.test", "127.0.0.2")), otherDer_);

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "0"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output << ReadFileForTest(app_ + "RunLog/demo_deploy.log");
    EXPECT_EQ(testsupport::StateExposure(app_, "demo_deploy.log", run.output), "");
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());
    const std::string thumbprint = platform::Sha1Thumbprint(issued.data(), issued.size());
    const std::string s = std::to_string(httpsPort_);

    // The store: site.test has its HTTPS binding, the others kept theirs.
    std::vector<std::string> expected = bindingsBefore;
    expected.push_back("Main|*:" + s + ":site.test");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(HttpsBindings(), expected);
    // The SSL table: the new certificate for all addresses, Other's entry kept.
    std::vector<platform::SslCertBinding> table;
    ASSERT_TRUE(platform::ListSslCertBindings(&table).ok());
    bool newBound = false, otherKept = false;
    for (const auto& b : table) {
        if (b.ipPort == "0.0.0.0:" + s) newBound = b.certHash == thumbprint;
        if (b.ipPort == "127.0.0.2:" + s) otherKept = b.certHash == platform::Sha1Thumbprint(otherDer_.data(), otherDer_.size());
    }
    EXPECT_TRUE(newBound);
    EXPECT_TRUE(otherKept);
    // The certificate with its key in the machine store; the PKCS#12 file private.
    EXPECT_TRUE(fs::exists(platform::CertStoreRootPath() + "/MY/" + thumbprint + ".cer") ||
                fs::exists(platform::CertStoreRootPath() + "MY/" + thumbprint + ".cer"));
    struct stat st {};
    ASSERT_EQ(stat((app_ + "site.test.pfx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What IIS serves.
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), issued);
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "other.test", "127.0.0.2")), otherDer_);
    EXPECT_EQ(Page("site.test"), "site main\n");

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "0"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output << ReadFileForTest(app_ + "RunLog/demo_deploy.log");
    EXPECT_EQ(testsupport::StateExposure(app_, "demo_deploy.log", undo.output), "");
    EXPECT_EQ(HttpsBindings(), bindingsBefore);
    EXPECT_EQ(SslTable(), tableBefore);
    EXPECT_EQ(Page("site.test"), "site main\n");
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "other.test", "127.0.0.2")), otherDer_);
}

// Another program takes the HTTPS port on 127.0.0.1 once the run has looked
// at the server: IIS cannot start on the new binding for all addresses, the
// run puts the bindings back and starts it again, and the certificate it
// imported leaves the store, so the store, the bindings and the SSL table
// are as they were.
TEST_F(IisDeploy, FailedRunLeavesTheStoreAsItWas) {
    const std::vector<std::string> bindingsBefore = HttpsBindings();
    const std::vector<std::string> tableBefore = SslTable();
    const auto storeBefore = TreeSnapshot(platform::CertStoreRootPath());

    GatewayChild child = SpawnWithOutput(DemoArgv("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "0"}));
    std::string seen;
    for (std::string line = ReadLine(child);; line = ReadLine(child)) {
        seen += line + "\n";
        if (line.rfind("sites:", 0) == 0 || line.empty()) break;
    }
    const int blocker = ListenOnLoopback(httpsPort_);
    ASSERT_GE(blocker, 0) << seen;
    const std::string output = seen + ReadRest(child);
    EXPECT_EQ(WaitExit(child), 1) << output << ReadFileForTest(app_ + "RunLog/demo_deploy.log");
    close(blocker);
    EXPECT_NE(output.find("put back"), std::string::npos) << output;
    ASSERT_FALSE(gateway_->Issued().empty());
    EXPECT_EQ(HttpsBindings(), bindingsBefore);
    EXPECT_EQ(SslTable(), tableBefore);
    EXPECT_EQ(TreeDifferences(storeBefore, TreeSnapshot(platform::CertStoreRootPath())), "");
    EXPECT_EQ(Page("site.test"), "site main\n");
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "other.test", "127.0.0.2")), otherDer_);
}

// The "backupSite" entries of Backup.xml, "site|ip:port:host", in order.
std::vector<std::string> RecordedBindings(const std::string& backupXml) {
    std::vector<std::string> out;
    const std::string text = ReadFileForTest(backupXml);
    auto attribute = [](const std::string& element, const std::string& name) {
        const std::size_t at = element.find(" " + name + "=\"");
        if (at == std::string::npos) return std::string("?");
        const std::size_t from = at + name.size() + 3;
        return element.substr(from, element.find('"', from) - from);
    };
    for (std::size_t at = text.find("<operate"); at != std::string::npos; at = text.find("<operate", at + 1)) {
        const std::string element = text.substr(at, text.find('>', at) - at);
        if (attribute(element, "type") != "backupSite") continue;
        out.push_back(attribute(element, "site") + "|" + attribute(element, "ipAddr") + ":" +
                      attribute(element, "port") + ":" + attribute(element, "siteAddr"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Where the deployment is killed, and whether the next action deploys again
// (else it is an undo).
class IisKilledRun : public IisDeploy, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

// A deployment killed after it changed the store and the SSL table: the next
// undo or deployment succeeds at the first try, and what it leaves (and what
// its own backup records) are the administrator's bindings, plus the new one
// after a deployment.
TEST_P(IisKilledRun, NextActionSucceedsFirstTimeFromTheAdministratorsBindings) {
    const auto [killAt, thenDeploy] = GetParam();
    const std::vector<std::string> bindingsBefore = HttpsBindings();
    const std::vector<std::string> tableBefore = SslTable();
    const std::string s = std::to_string(httpsPort_);

    auto killed = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "0", "--kill-at", killAt});
    ASSERT_TRUE(killed.exited) << killed.output;
    ASSERT_EQ(killed.exitCode, -1) << "the run was not killed: " << killed.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string killedDer = Der(gateway_->Issued().back());
    const std::string killedPrint = platform::Sha1Thumbprint(killedDer.data(), killedDer.size());
    const std::string store = platform::CertStoreRootPath() + "/MY/";
    ASSERT_TRUE(fs::exists(store + killedPrint + ".cer")) << "the killed run imported nothing";
    ASSERT_NE(HttpsBindings(), bindingsBefore) << "the killed run did not change the store";
    ASSERT_NE(ReadFileForTest(app_ + "Config/Backup/Backup.xml").find("state=\"running\""), std::string::npos);

    if (thenDeploy) {
        auto again = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "0"});
        ASSERT_TRUE(again.exited && again.exitCode == 0) << again.output;
        std::vector<std::string> expected = bindingsBefore;
        expected.push_back("Main|*:" + s + ":site.test");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(HttpsBindings(), expected);
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "other.test", "127.0.0.2")), otherDer_);
        // Recorded from the administrator's store, not the killed run's.
        EXPECT_EQ(RecordedBindings(app_ + "Config/Backup/Backup.xml"),
                  (std::vector<std::string>{"Other|127.0.0.2:" + s + ":other.test"}));
    }
    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "0"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(HttpsBindings(), bindingsBefore);
    EXPECT_EQ(SslTable(), tableBefore);
    EXPECT_EQ(Page("site.test"), "site main\n");
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "other.test", "127.0.0.2")), otherDer_);
    // The killed run's import went with its repair's record into the undo.
    EXPECT_FALSE(fs::exists(store + killedPrint + ".cer"));
    EXPECT_FALSE(fs::exists(store + killedPrint + ".key"));
}

INSTANTIATE_TEST_SUITE_P(Points, IisKilledRun,
                         ::testing::Combine(::testing::Values("before-stop", "after-stop", "after-start"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (std::get<1>(info.param) ? "_then_deploy" : "_then_undo");
                         });

// The calls a run of the deployment driver listed, "<call> <paths>" in order.
std::vector<std::string> ListedCalls(const std::string& list) {
    std::vector<std::string> calls;
    std::istringstream in(ReadFileForTest(list));
    for (std::string line; std::getline(in, line);) {
        const std::size_t blank = line.find(' ');
        if (blank != std::string::npos) calls.push_back(line.substr(blank + 1));
    }
    return calls;
}

// A deployment killed at each call from its store import up to the record
// write that names the import (the last call before the bindings change):
// the next action, an undo or a
// deployment and its undo, leaves no store entry of the killed run, and the
// store, the bindings and the SSL table as they were.
TEST_F(IisDeploy, KilledBetweenTheImportAndItsRecordLeavesNoStoreEntry) {
    const std::vector<std::string> bindingsBefore = HttpsBindings();
    const std::vector<std::string> tableBefore = SslTable();
    const auto storeBefore = TreeSnapshot(platform::CertStoreRootPath());
    const std::string store = platform::CertStoreRootPath() + "/MY/";
    const std::string list = app_ + "calls";

    // Each killed run follows an undo, as the listed one does.
    for (const char* calls : {"", "listed"}) {
        std::vector<std::string> extra{"--web-type", "0"};
        if (*calls) extra.insert(extra.end(), {"--list-calls", list});
        auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", extra);
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
        auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "0"});
        ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    }
    ASSERT_EQ(TreeDifferences(storeBefore, TreeSnapshot(platform::CertStoreRootPath())), "");
    const std::vector<std::string> calls = ListedCalls(list);
    auto named = [&](std::size_t from, const char* part) {
        for (std::size_t i = from; i < calls.size(); ++i) {
            if (calls[i].find(part) != std::string::npos) return i;
        }
        return calls.size();
    };
    const std::size_t first = named(0, "/certstore/");
    // The call before the bindings change: the record names the import by then.
    const std::size_t bindings = named(first, "/etc/inetsrv/config/");
    ASSERT_LT(first, calls.size()) << "no call of the store import";
    ASSERT_LT(bindings, calls.size()) << "no change of the bindings after it";
    ASSERT_LT(named(first, "Config/Backup/Backup.xml"), bindings) << "no record write after the import";
    const std::size_t record = bindings - 1;
    for (std::size_t i = first; i <= record; ++i) std::cout << "  call " << i + 1 << ": " << calls[i] << "\n";

    for (std::size_t n = first + 1; n <= record + 1; ++n) {
        const bool thenDeploy = n % 2 == 1;
        SCOPED_TRACE("killed right after call " + std::to_string(n) + ": " + calls[n - 1] +
                     (thenDeploy ? ", then a deployment and its undo" : ", then an undo"));
        auto killed = Demo("deploy", {"site.test"}, gateway_->Url(), "",
                           {"--web-type", "0", "--kill-at-call", std::to_string(n), "--list-calls", list + ".killed"});
        ASSERT_TRUE(killed.exited && killed.exitCode == -1) << "the run was not killed: " << killed.output;
        ASSERT_EQ(ListedCalls(list + ".killed").size(), n) << killed.output;
        const std::string killedDer = Der(gateway_->Issued().back());
        const std::string killedPrint = platform::Sha1Thumbprint(killedDer.data(), killedDer.size());
        if (thenDeploy) {
            auto again = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "0"});
            ASSERT_TRUE(again.exited && again.exitCode == 0) << again.output;
            EXPECT_FALSE(fs::exists(store + killedPrint + ".cer"));
            EXPECT_FALSE(fs::exists(store + killedPrint + ".key"));
        }
        auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "0"});
        ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
        EXPECT_FALSE(fs::exists(store + killedPrint + ".cer"));
        EXPECT_FALSE(fs::exists(store + killedPrint + ".key"));
        EXPECT_EQ(TreeDifferences(storeBefore, TreeSnapshot(platform::CertStoreRootPath())), "");
        EXPECT_EQ(HttpsBindings(), bindingsBefore);
        EXPECT_EQ(SslTable(), tableBefore);
        if (HasFailure()) return;
    }
}

// What stands between the deployment and its undo.
struct StoreCase {
    const char* name;
    enum { Nothing, BoundElsewhere, KeyRewritten, OlderRecord } change;
    bool removed;  // the undo takes the imported entry out of the store
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class IisImportedCert : public IisDeploy, public ::testing::WithParamInterface<StoreCase> {};

// The undo takes out of the certificate store the entry the deployment
// imported, unless a binding still uses it or it changed since; the
// administrator's own entries stay whatever happens.
TEST_P(IisImportedCert, UndoRemovesOnlyTheUnusedEntryItImported) {
    const StoreCase& c = GetParam();
    const std::string store = platform::CertStoreRootPath() + "/MY/";
    const std::string otherPrint = platform::Sha1Thumbprint(otherDer_.data(), otherDer_.size());
    const std::string otherKey = ReadFileForTest(store + otherPrint + ".key");

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "0"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    const std::string issued = Der(gateway_->Issued().back());
    const std::string thumbprint = platform::Sha1Thumbprint(issued.data(), issued.size());
    ASSERT_TRUE(fs::exists(store + thumbprint + ".cer"));
    ASSERT_TRUE(fs::exists(store + thumbprint + ".key"));
    const std::string elsewhere = "127.0.0.3:" + std::to_string(FreePort());
    if (c.change == StoreCase::BoundElsewhere) {
        ASSERT_TRUE(platform::AddSslCertBinding({elsewhere, thumbprint, kOldAppId}).ok());
    } else if (c.change == StoreCase::KeyRewritten) {
        WriteFileForTest(store + thumbprint + ".key", ReadFileForTest(store + thumbprint + ".key") + "\n");
    } else if (c.change == StoreCase::OlderRecord) {
        // As an older program recorded the import: by thumbprint and digests
        // alone, nothing telling the files as made.
        const std::string record = app_ + "Config/Backup/Backup.xml";
        std::string text = ReadFileForTest(record);
        ASSERT_NE(text.find("importedFile"), std::string::npos) << text;
        for (std::size_t at; (at = text.find("<operate type=\"importedFile\"")) != std::string::npos;) {
            text.erase(at, text.find("/>", at) + 2 - at);
        }
        WriteFileForTest(record, text);
    }

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "0"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_NE(fs::exists(store + thumbprint + ".cer"), c.removed);
    EXPECT_NE(fs::exists(store + thumbprint + ".key"), c.removed);
    EXPECT_EQ(ReadFileForTest(store + otherPrint + ".key"), otherKey);
    EXPECT_TRUE(fs::exists(store + otherPrint + ".cer"));
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "other.test", "127.0.0.2")), otherDer_);
    if (c.change == StoreCase::BoundElsewhere) {
        const std::vector<std::string> table = SslTable();
        EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const std::string& e) {
            return e.starts_with(elsewhere + " " + thumbprint);
        })) << "the binding made after the deployment went";
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, IisImportedCert,
                         ::testing::Values(StoreCase{"unused", StoreCase::Nothing, true},
                                           StoreCase{"bound_elsewhere", StoreCase::BoundElsewhere, false},
                                           StoreCase{"key_rewritten", StoreCase::KeyRewritten, false},
                                           StoreCase{"older_record", StoreCase::OlderRecord, false}),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

}  // namespace
