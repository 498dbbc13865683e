// The running side of a service: control signals reach the handler, status
// reports reach a notify socket, and the AppID registration records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/AppIdRegistry.h"
#include "platform/ServiceControl.h"
#include "platform/SystemdUnit.h"
#include "platform/UniqueFd.h"
#include "support/TempRoot.h"

using platform::ServiceControlCode;

// The four signals are blocked before any is sent, so none takes its default action, which for
// each of them would end the test process.
TEST(ServiceControl, SignalsBecomeControlRequests) {
    platform::BlockServiceControlSignals();
    std::mutex m;
    std::condition_variable cv;
    std::vector<ServiceControlCode> got;
    // The callback runs on the listener's own thread, so it records each code under the mutex and
    // wakes the waiting loop.
    auto listener = platform::ServiceControlListener::Start([&](ServiceControlCode c) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(c);
        cv.notify_all();
    });
    ASSERT_TRUE(listener);
    const std::vector<std::pair<int, ServiceControlCode>> sent = {
        {SIGUSR1, ServiceControlCode::Pause},
        {SIGUSR2, ServiceControlCode::Continue},
        {SIGHUP, ServiceControlCode::Interrogate},
        {SIGTERM, ServiceControlCode::Stop},
    };
    // Each signal is awaited before the next is sent, so got.back() is the code for the latest
    // signal. If all were sent at once, codes could arrive in another order, and a standard signal
    // already pending is not queued a second time.
    for (const auto& [sig, code] : sent) {
        kill(getpid(), sig);
        // The lock is taken after kill(), so the callback may already have run. wait_for checks
        // its predicate before sleeping, so an early delivery is still seen.
        std::unique_lock<std::mutex> lock(m);
        // clang 14 cannot capture a structured binding in a lambda.
        const ServiceControlCode want = code;
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty() && got.back() == want; }))
            << "signal " << sig;
    }
    listener.reset();  // ends its thread
}

TEST(ServiceControl, StatusGoesToTheNotifySocket) {
    TempRoot root;
    const std::string path = root.path() + "notify.sock";
    // A datagram socket bound to a file under the temporary root stands in for the service
    // manager's socket, and NOTIFY_SOCKET is pointed at it for the test's scope.
    platform::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed, so a path shorter than sun_path keeps a terminating NUL after the copy.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ScopedEnv notify("NOTIFY_SOCKET", path.c_str());

    // Each call reads one datagram. The 5-second receive timeout turns a missing report into an
    // empty string instead of a blocked test.
    auto receive = [&] {
        char buffer[512] = {};
        timeval tv{5, 0};
        setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recv(sock.get(), buffer, sizeof buffer - 1, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    };
    platform::ReportServiceStatus(platform::ServiceReport::Running);
    EXPECT_NE(receive().find("READY=1"), std::string::npos);
    platform::ReportServiceStatus(platform::ServiceReport::StopPending);
    EXPECT_NE(receive().find("STOPPING=1"), std::string::npos);
    // The hint is given in milliseconds and the message carries microseconds: 30000 ms times 1000
    // gives 30000000.
    platform::ReportServiceWaitHint(30000);
    EXPECT_EQ(receive(), "EXTEND_TIMEOUT_USEC=30000000");
}

TEST(ServiceControl, NotifyingServiceUnitWaitsForReadiness) {
    platform::ServiceDefinition d;
    d.name = "kestsvc";
    d.command = {"/var/lib/kestrane/Kestrane"};
    // With notifiesReady left at its default the unit is Type=simple; setting it switches the unit
    // to Type=notify with NotifyAccess=main.
    auto simple = platform::MakeSystemdUnit(d);
    ASSERT_TRUE(simple);
    EXPECT_NE(simple->find("Type=simple\n"), std::string::npos);
    d.notifiesReady = true;
    auto notify = platform::MakeSystemdUnit(d);
    ASSERT_TRUE(notify);
    EXPECT_NE(notify->find("Type=notify\nNotifyAccess=main\n"), std::string::npos) << *notify;
}

// The KillMode systemd reads from a unit: a [Service] key's last value,
// "control-group" when there is none.
std::string ServiceKillMode(const std::string& unit) {
    // Any line starting with "[" opens a new section, and each KillMode line in [Service]
    // overwrites the one before, so the last one wins. substr(9) drops the 9 characters of
    // "KillMode=".
    std::istringstream lines(unit);
    std::string line, section, killMode = "control-group";
    while (std::getline(lines, line)) {
        if (line.starts_with("[")) section = line;
        else if (section == "[Service]" && line.starts_with("KillMode=")) killMode = line.substr(9);
    }
    return killMode;
}

// The unit's stop signals the service's own process only: a web server the
// service started again runs in its control group and must outlive the stop.
// Anything but "process" (the default "control-group", or "mixed", which
// ends the rest with SIGKILL) would take the server down.
TEST(ServiceControl, UnitStopSignalsTheServiceProcessAlone) {
    // Both unit types, simple and notify, must carry KillMode=process.
    for (bool notifies : {false, true}) {
        platform::ServiceDefinition d{"kestsvc", {"/var/lib/kestrane/Kestrane"}, "/var/lib/kestrane", "", notifies};
        const std::optional<std::string> unit = platform::MakeSystemdUnit(d);
        ASSERT_TRUE(unit);
        EXPECT_EQ(ServiceKillMode(*unit), "process") << *unit;
    }
}

// A unit installed by an earlier version is limited the same way before it
// is stopped; the rest of it stays as it was.
TEST(ServiceControl, EarlierUnitIsLimitedBeforeItsStop) {
    const std::string head = "[Unit]\nDescription=Renewal\n\n[Service]\nType=notify\nExecStart=\"/k/Kestrane\"\n";
    const std::string install = "\n[Install]\nWantedBy=multi-user.target\n";
    struct Case {
        std::string unit, limited;
    } cases[] = {
        {head + "Restart=no\n" + install, head + "Restart=no\nKillMode=process\n" + install},
        {head + "KillMode=mixed\nRestart=no\n" + install, head + "Restart=no\nKillMode=process\n" + install},
        {head + "Restart=no\nKillMode=process\n" + install, head + "Restart=no\nKillMode=process\n" + install},
        {head + "Restart=no", head + "Restart=no\nKillMode=process\n"},
        {"[Unit]\nDescription=x\n", "[Unit]\nDescription=x\n"},
    };
    // A KillMode with another value is removed, and KillMode=process is appended at the end of the
    // [Service] section. An existing KillMode=process is kept just once, a unit lacking its final
    // newline gains one, and a unit with no [Service] section comes back unchanged.
    for (const Case& c : cases) {
        const std::string limited = platform::WithStopOfMainProcessOnly(c.unit);
        EXPECT_EQ(limited, c.limited) << c.unit;
        // Only units with a [Service] section are checked, since ServiceKillMode gives
        // "control-group" for the last case.
        if (c.unit.find("[Service]") != std::string::npos) {
            EXPECT_EQ(ServiceKillMode(limited), "process");
        }
    }
}

TEST(AppIdRegistry, KeysAndValuesUnderTheMachineRoot) {
    TempRoot root;
    const std::string id = "{DCDD5FD2-59AC-4E7C-B3BE-51D8BA1204A6}";
    int error = 0;
    // Before CreateKey the key is absent: KeyExists reports ENOENT through error, and SetValue
    // refuses with ENOENT rather than creating the key.
    EXPECT_FALSE(platform::AppIdRegistry::KeyExists(id, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(platform::AppIdRegistry::SetValue(id, "LocalService", "kestsvc"), ENOENT);

    ASSERT_EQ(platform::AppIdRegistry::CreateKey(id), 0);
    EXPECT_EQ(platform::AppIdRegistry::CreateKey(id), 0) << "an existing key is fine";
    EXPECT_TRUE(platform::AppIdRegistry::KeyExists(id));
    // rfind(prefix, 0) == 0 is a prefix test, so this checks that the key's path lies under the
    // temporary root.
    EXPECT_EQ(platform::AppIdRegistry::KeyPath(id).rfind(root.path(), 0), 0u);
    // A missing value gives an empty optional with ENOENT, and deleting a value that is already
    // gone also gives ENOENT.
    EXPECT_FALSE(platform::AppIdRegistry::ReadValue(id, "LocalService", &error));
    EXPECT_EQ(error, ENOENT);
    ASSERT_EQ(platform::AppIdRegistry::SetValue(id, "LocalService", "kestsvc"), 0);
    EXPECT_EQ(platform::AppIdRegistry::ReadValue(id, "LocalService").value_or(""), "kestsvc");
    EXPECT_EQ(platform::AppIdRegistry::DeleteValue(id, "LocalService"), 0);
    EXPECT_FALSE(platform::AppIdRegistry::ReadValue(id, "LocalService"));
    EXPECT_EQ(platform::AppIdRegistry::DeleteValue(id, "LocalService"), ENOENT);

    // Ids that are empty, lack the braces or step upward through ".." are refused with EINVAL, and
    // so is a value name containing "..".
    for (const char* bad : {"", "../x", "{DCDD5FD2-59AC-4E7C-B3BE-51D8BA1204A6}/..", "DCDD5FD2"})
        EXPECT_EQ(platform::AppIdRegistry::CreateKey(bad), EINVAL) << bad;
    EXPECT_EQ(platform::AppIdRegistry::SetValue(id, "../../etc/passwd", "x"), EINVAL);
}
