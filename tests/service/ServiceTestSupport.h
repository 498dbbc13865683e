#pragma once
// Fixtures of the service tests: a clock the test moves, a configurator that
// only records what the renewal asked of it, and a module over a temporary
// program folder and machine root.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/FoundationTestUtil.h"
#include "support/TempRoot.h"
#include "service/KestraneModule.h"

namespace service_test {

// Time moves only by the waits; from the `blockAt`-th wait on, a wait lasts
// until the stop event is set (or a minute has passed).
class FakeClock : public RenewalClock {
public:
    explicit FakeClock(std::time_t start) : now_(start) {}
    std::time_t Now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    bool Wait(StopEvent& stop, std::chrono::milliseconds duration) override {
        std::size_t count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waits_.push_back(duration.count() / 1000);
            count = waits_.size();
        }
        if (stop.IsSet()) return true;
        if (blockAt > 0 && count >= static_cast<std::size_t>(blockAt)) {
            blocked.Set();
            return stop.WaitFor(std::chrono::minutes(1));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += static_cast<std::time_t>(duration.count() / 1000);
        return false;
    }
    std::vector<long long> Waits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }

    int blockAt = 0;
    StopEvent blocked;

private:
    std::mutex mutex_;
    std::time_t now_;
    std::vector<long long> waits_;
};

// What one renewal's configurator reports back.
struct FakeDeployment {
    SiteAddrList detected{L"a.test", L"LocalHost", L"127.0.0.1", L"b.test"};
    SYSTEMTIME expiry{};
    std::atomic<int> created{0};
    std::vector<std::time_t> createdAt;  // the clock's time at each renewal
    std::atomic<int> bound{0};
    SiteAddrList boundSites;
    // Per renewal: the settings it was given and the gateway it was started with.
    std::vector<DeploymentSettings> settings;
    std::vector<std::wstring> gateways;
    // Runs once a configurator was made.
    std::function<void()> onCreated;
};

class RecordingKelto : public KeltoBase {
public:
    explicit RecordingKelto(FakeDeployment& d) : d_(d) {}
    void Initialize(const std::wstring& gateway, int, int) override { d_.gateways.push_back(gateway); }
    std::wstring GetWebServiceRoot() override { return L"/srv/fake/"; }
    void GetSitesInfo(SiteAddrList& sites) override { sites = d_.detected; }
    void BindCertToSite(const SiteAddrList& domains, int) override {
        d_.boundSites = domains;
        ++d_.bound;
    }
    SYSTEMTIME GetCertExpireTime() override { return d_.expiry; }

private:
    FakeDeployment& d_;
};

// Local midnight-based times are taken in a fixed zone.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { tzset(); }
    ~ScopedTimeZone() { tzset(); }

private:
    ScopedEnv env_;
};

inline std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

inline std::string RecordText(int type, int y, int m, int d, const std::string& interval = "5") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n\t<webServer type=\"" + std::to_string(type) +
           "\"/>\n\t<siteInfo siteHttpPort=\"8080\" siteHttpsPort=\"8443\"/>\n\t<certExpireTime year=\"" +
           std::to_string(y) + "\" month=\"" + std::to_string(m) + "\" day=\"" + std::to_string(d) +
           "\"/>\n\t<update interval=\"" + interval + "\"/>\n\t<certType type=\"1\"/>\n</config>\n";
}

// A module over a temporary program folder, machine root and clock.
class ModuleFixture : public ::testing::Test {
protected:
    void MakeModule(const std::string& record, std::time_t start) {
        std::filesystem::create_directories(dir_.Path() + "/Config");
        foundation_test::WriteFile(dir_ / "Config/Kestrane.xml", record);
        clock_ = std::make_unique<FakeClock>(start);
        CKestraneModule::Options o;
        o.moduleDir = foundation_test::Wide(dir_.Path() + "/");
        o.clock = clock_.get();
        o.createKelto = [this](int type, const DeploymentSettings& settings) -> std::unique_ptr<KeltoBase> {
            lastType_ = type;
            deployment_.settings.push_back(settings);
            if (deployment_.onCreated) deployment_.onCreated();
            ++deployment_.created;
            deployment_.createdAt.push_back(clock_->Now());
            return std::make_unique<RecordingKelto>(deployment_);
        };
        module_ = std::make_unique<CKestraneModule>(std::move(o));
    }

    // Runs the service until the clock blocks at wait number `blockAt`, then
    // stops it; the exit code of Run.
    int RunUntilWait(int blockAt) {
        clock_->blockAt = blockAt;
        int result = -1;
        std::thread run([&] { result = module_->Run(); });
        bool reached = clock_->blocked.WaitFor(std::chrono::seconds(30));
        module_->Handler(platform::ServiceControlCode::Stop);
        run.join();
        EXPECT_TRUE(reached) << "the loop never reached wait " << blockAt;
        return result;
    }

    std::string Record() { return foundation_test::ReadFile(dir_ / "Config/Kestrane.xml"); }

    ScopedTimeZone zone_{"UTC"};
    TempRoot root_;
    foundation_test::TempDir dir_;
    std::unique_ptr<FakeClock> clock_;
    FakeDeployment deployment_;
    int lastType_ = -1;
    std::unique_ptr<CKestraneModule> module_;
};

}  // namespace service_test
