// Runs one deployment (or its undo) through the configurator interface, as
// the desktop application and the renewal service do, and prints the progress
// and the result:
//
//   demo_deploy deploy  --gateway URL --http PORT --https PORT --domain NAME [--domain NAME]
//   demo_deploy restore --gateway URL --http PORT --https PORT
//
// --web-type N picks the web server by its type number (default 3, nginx).
//
// For the tests of interrupted runs, --kill-at before-stop|after-stop|after-start
// makes the program kill itself (SIGKILL) at that point of the restart;
// --kill-at-call N ends it right after its Nth call that renames or removes a
// file, and --list-calls FILE writes those calls down (see CallKill.h);
// --fail-at-call N:ENOSPC:FOLDER (or N:EIO:FOLDER) makes its Nth call that
// writes, flushes, links or renames a file in FOLDER fail with that error
// instead, as a full or failing disk would (N 0 only lists those calls);
// --kill-at server-after-start ends the server instead, right after the
// run's first start (a server that dies as soon as it is up).
// --pause-at POINT --pause-fifo PATH holds the run at one of those points
// instead: it opens the FIFO for reading (so the test's open for writing
// returns once the run is there) and goes on when the test closes it.
//
// For the tests of a full disk (see DiskFull.h): --disk-free BLOCKS:FOLDER
// leaves that many free 4 KiB blocks for what is written below FOLDER, and
// --fsync-error N:FOLDER fails the Nth fsync of a file below FOLDER.
//
// Exit status 0 on success, 1 on failure, 2 on bad usage. The program's
// Config/ folder (Trace.xml, Backup/Backup.xml, Key/) lies beside it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/Utf8Conv.h"
#include "deploy/DeploymentRun.h"
#include "deploy/KeltoFactory.h"
#include "deploy/iis/KeltoIIS.h"
#include "deploy/nginx/KeltoNginx.h"
#include "deploy/tomcat/KeltoTomcat.h"
#include "platform/Process.h"
#include "support/KeltoTestAccess.h"
#include "support/interpose/CallKill.h"
#include "support/interpose/DiskFull.h"

namespace {

int Usage(const char* why) {
    std::fprintf(stderr,
                 "demo_deploy: %s\n"
                 "usage: demo_deploy deploy|restore --gateway URL --http PORT --https PORT "
                 "[--domain NAME]... [--cert-type N] [--web-type N]\n",
                 why);
    return 2;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

const char* StepText(int step) {
    switch (step) {
        case 1: return "getting the certificate: domain check, key, request";
        case 2: return "the gateway deferred the issue; asking again";
        case 3: return "certificate obtained; backing up the configuration";
        case 4: return "writing the certificate into the configuration";
        case 5: return "configuration written; restarting the web server";
        default: return "";
    }
}

// A configurator, ended without warning at one point of the restart.
template <class Configurator>
class Killed : public Configurator {
public:
    explicit Killed(std::string at, std::string pauseAt = "", std::string fifo = "")
        : at_(std::move(at)), pauseAt_(std::move(pauseAt)), fifo_(std::move(fifo)) {}
    void StopWebService() override {
        Point("before-stop");
        Configurator::StopWebService();
        Point("after-stop");
    }
    void StartWebService() override {
        Configurator::StartWebService();
        Point("after-start");
        const std::optional<StartedServer>& started = KeltoTestAccess::State(*this).started;
        if (at_ == "server-after-start" && !serverEnded_ && started) {
            serverEnded_ = true;
            platform::TerminateProcessTree(started->server.pid, std::chrono::seconds(5));
        }
    }

private:
    void Point(const char* name) {
        if (at_ == name) ::raise(SIGKILL);
        if (pauseAt_ == name && !fifo_.empty()) {
            pauseAt_.clear();
            const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
            char c = 0;
            while (fd >= 0 && ::read(fd, &c, 1) > 0) {
            }
            if (fd >= 0) ::close(fd);
        }
    }
    std::string at_;
    std::string pauseAt_;
    std::string fifo_;
    bool serverEnded_ = false;
};

bool ParsePort(const char* text, int& port) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v <= 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

// "N:FOLDER"
bool ParseCountAndFolder(const char* text, long& n, std::string& folder) {
    char* end = nullptr;
    n = std::strtol(text, &end, 10);
    if (end == text || *end != ':' || !end[1]) return false;
    folder = end + 1;
    return true;
}

// "N:ERROR:FOLDER" of --fail-at-call.
struct FailAt {
    long call = -1;
    int error = 0;
    std::string folder;
};

bool ParseFailAt(const std::string& text, FailAt& at) {
    const std::string::size_type a = text.find(':');
    const std::string::size_type b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos || b + 1 >= text.size()) return false;
    char* end = nullptr;
    at.call = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + a || at.call < 0) return false;
    const std::string error = text.substr(a + 1, b - a - 1);
    at.error = error == "ENOSPC" ? ENOSPC : error == "EIO" ? EIO : 0;
    at.folder = text.substr(b + 1);
    return at.error != 0 && at.folder.front() == '/';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("no mode");
    const std::string mode = argv[1];
    if (mode != "deploy" && mode != "restore") return Usage("unknown mode");
    std::string gateway;
    int httpPort = 0, httpsPort = 0, certType = 1, webType = kWebServerNginx;
    std::string killAt;
    std::string pauseAt;
    std::string pauseFifo;
    long killAtCall = 0;
    std::string listCalls;
    long diskFree = -1, fsyncError = 0;
    std::string diskFolder, fsyncFolder;
    FailAt failAt;
    SiteAddrList domains;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
        const char* value = argv[++i];
        if (arg == "--gateway") gateway = value;
        else if (arg == "--http") { if (!ParsePort(value, httpPort)) return Usage("bad --http"); }
        else if (arg == "--https") { if (!ParsePort(value, httpsPort)) return Usage("bad --https"); }
        else if (arg == "--domain") domains.push_back(Utf8ToWideLenient(value));
        else if (arg == "--cert-type") certType = std::atoi(value);
        else if (arg == "--kill-at") killAt = value;
        else if (arg == "--pause-at") pauseAt = value;
        else if (arg == "--pause-fifo") pauseFifo = value;
        else if (arg == "--kill-at-call") killAtCall = std::atol(value);
        else if (arg == "--list-calls") listCalls = value;
        else if (arg == "--fail-at-call") { if (!ParseFailAt(value, failAt)) return Usage("bad --fail-at-call"); }
        else if (arg == "--web-type") webType = std::atoi(value);
        else if (arg == "--disk-free") { if (!ParseCountAndFolder(value, diskFree, diskFolder)) return Usage("bad --disk-free"); }
        else if (arg == "--fsync-error") { if (!ParseCountAndFolder(value, fsyncError, fsyncFolder)) return Usage("bad --fsync-error"); }
        else return Usage(("unknown switch " + arg).c_str());
    }
    if (gateway.empty() || !httpPort || !httpsPort) return Usage("--gateway, --http and --https are needed");
    if (mode == "deploy" && domains.empty()) return Usage("deploy needs --domain");

    const std::optional<WebServerType> type = WebServerTypeFromNumber(webType);
    if (failAt.call >= 0) callkill::StartFailing(failAt.call, failAt.error, failAt.folder.c_str(), listCalls.c_str());
    else if (killAtCall > 0 || !listCalls.empty()) callkill::Start(killAtCall, listCalls.c_str());
    if (diskFree >= 0) diskfull::Start(diskFolder.c_str(), diskFree);
    if (fsyncError > 0) diskfull::FailFsync(fsyncFolder.c_str(), fsyncError);
    try {
        const DeploymentSettings settings = DeploymentSettings::Read();
        std::unique_ptr<KeltoBase> kelto;
        std::atomic<KeltoBase*> made{nullptr};
        DeploymentRunHooks hooks;
        hooks.create = [&](WebServerType t) -> KeltoBase& {
            kelto = killAt.empty() && pauseAt.empty() ? CreateKelto(t, settings)
                    : t == kWebServerTomcat ? std::unique_ptr<KeltoBase>(std::make_unique<Killed<KeltoTomcat>>(killAt, pauseAt, pauseFifo))
                    : t == kWebServerIIS       ? std::unique_ptr<KeltoBase>(std::make_unique<Killed<KeltoIIS>>(killAt, pauseAt, pauseFifo))
                                               : std::unique_ptr<KeltoBase>(std::make_unique<Killed<KeltoNginx>>(killAt, pauseAt, pauseFifo));
            kelto->UseSettings(settings);
            made.store(kelto.get());
            return *kelto;
        };
        hooks.gateway = [&](KeltoBase&) { return Utf8ToWideLenient(gateway); };
        hooks.initialized = [](KeltoBase& k) { Say("web server root: " + WideToUtf8Lenient(k.GetWebServiceRoot())); };
        hooks.detected = [](const SiteAddrList& sites) {
            std::string list;
            for (const std::wstring& s : sites) list += (list.empty() ? "" : ", ") + WideToUtf8Lenient(s);
            Say("sites: " + (list.empty() ? std::string("(none)") : list));
        };
        DeploymentRun run(L"demo_deploy", std::move(hooks));
        if (!type) CreateKelto(webType, settings);  // throws, naming the number
        Say("finding the web server listening on port " + std::to_string(httpPort) + " or " +
            std::to_string(httpsPort));

        if (mode == "restore") {
            KeltoBase& restored = run.Create(*type);
            run.Initialize(restored, httpPort, httpsPort);
            if (restored.RestoreWeb() == UndoOutcome::NothingToUndo) {
                Say("nothing to undo; the web server was not touched");
            } else {
                Say("configuration restored from the backup; web server restarted");
            }
            Say("result: succeed");
            return 0;
        }

        // Progress as the desktop application shows it: the step, polled.
        std::atomic<bool> done{false};
        std::thread progress([&] {
            int shown = 0;
            while (true) {
                const bool last = done.load();
                int step = 0;
                if (KeltoBase* k = made.load()) k->GetTaskStep(step);
                if (step != shown) {
                    shown = step;
                    Say(std::string("step ") + std::to_string(step) + ": " + StepText(step));
                }
                if (last) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        const DeploymentRequest request{*type, httpPort, httpsPort, certType, SiteChoice::Typed, domains};
        std::exception_ptr failure;
        DeploymentRecord record;
        try {
            record = run.Execute(request);
        } catch (...) {
            failure = std::current_exception();
        }
        done.store(true);
        progress.join();
        if (failure) std::rethrow_exception(failure);

        const SYSTEMTIME& t = record.certExpireTime;
        char expiry[32];
        std::snprintf(expiry, sizeof expiry, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
        Say(std::string("certificate expires: ") + expiry);
        Say("result: succeed");
        return 0;
    } catch (const std::exception& e) {
        Say(std::string("result: failed: ") + e.what());
        return 1;
    }
}
