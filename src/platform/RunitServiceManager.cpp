// Services under runit: each service is a folder etc/sv/<name> holding a `run`
// script, made active by a link etc/service/<name> that runsvdir watches
// (it looks at least every five seconds); `sv` talks to the runsv supervising
// it. A registered service keeps a `down` file until it is first started, so
// that registering alone does not start it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/AtomicReplace.h"
#include "platform/FileKind.h"
#include "platform/MachineRoot.h"
#include "platform/ServiceManager.h"
#include "platform/Spawn.h"
#include "platform/SystemProgram.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each sv run is cut off after 15 s and then counts as ETIMEDOUT.
constexpr auto kCommandTimeout = 15s;
// runsvdir notices a new service within five seconds.
constexpr auto kSuperviseWait = 10s;

// Wraps text in single quotes, and each embedded quote becomes '\'' ; for example it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

class RunitServiceManager final : public ServiceManager {
public:
    const char* BackendName() const override { return "runit"; }

    bool Exists(const std::string& name) override {
        // A run script in either the definition folder or the active folder counts as registered.
        return IsValidServiceName(name) && (IsRegularFile(DefinitionDir(name) + "/run") || IsRegularFile(ActiveDir(name) + "/run"));
    }

    int Register(const ServiceDefinition& definition) override {
        if (!IsValidServiceName(definition.name) || definition.command.empty() ||
            definition.command[0].empty() || definition.command[0].front() != '/')
            return EINVAL;
        for (const std::string& arg : definition.command)
            if (arg.find('\0') != std::string::npos) return EINVAL;

        std::error_code ec;
        const std::string dir = DefinitionDir(definition.name);
        fs::create_directories(dir, ec);
        if (ec) return ec.value();
        fs::create_directories(MachinePath("etc/service"), ec);
        if (ec) return ec.value();

        // Example: command {"/usr/bin/srv", "-p", "8080"} with workDir "/srv" gives "cd '/srv' ||
        // exit 111" then "exec '/usr/bin/srv' '-p' '8080'", with stderr joined to stdout.
        std::string script = "#!/bin/sh\n";
        if (!definition.description.empty()) script += "# " + FirstLine(definition.description) + "\n";
        script += "exec 2>&1\n";
        if (!definition.workDir.empty()) script += "cd " + ShellQuote(definition.workDir) + " || exit 111\n";
        script += "exec";
        for (const std::string& arg : definition.command) script += " " + ShellQuote(arg);
        script += "\n";
        // The down file is written only while no run script exists yet, so registering again
        // leaves a service's current up or down state as it is.
        if (!Exists(definition.name)) {
            if (ReplaceFailure f = AtomicReplaceFile(dir + "/down", "", 0644, ReplaceMode::KeepExisting)) return f.error;
        }
        if (ReplaceFailure f = AtomicReplaceFile(dir + "/run", script, 0755, ReplaceMode::KeepExisting)) return f.error;
        chmod((dir + "/run").c_str(), 0755);

        const std::string link = ActiveDir(definition.name);
        struct stat info {};
        // The link is made only when nothing exists at its path; an existing entry is kept even if
        // it is not a link.
        if (lstat(link.c_str(), &info) != 0 && symlink(dir.c_str(), link.c_str()) != 0) return errno;
        return 0;
    }

    // The order matters: stop, remove the link so runsvdir drops the service, ask runsv to exit
    // and wait for it, and only then remove the folder it works in.
    int Delete(const std::string& name) override {
        if (!Exists(name)) return ENOENT;
        Stop(name, 7s);
        const std::string link = ActiveDir(name);
        struct stat info {};
        if (lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) unlink(link.c_str());
        const std::string dir = DefinitionDir(name);
        if (IsSupervised(dir)) {
            // The result of sv exit is not checked; the wait below is what decides when to go on.
            Sv({"exit", dir});
            const auto deadline = std::chrono::steady_clock::now() + kSuperviseWait;
            while (IsSupervised(dir) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        }
        std::error_code ec;
        // The folder is removed even if runsv is still supervising it after the wait.
        fs::remove_all(dir, ec);
        return ec ? ec.value() : 0;
    }

    int Start(const std::string& name) override {
        if (!Exists(name)) return ENOENT;
        const std::string dir = ControlDir(name);
        // The down file goes first, so a runsv that picks up the folder while this waits starts
        // the service. If the wait gives ESRCH, the file is already gone.
        unlink((DefinitionDir(name) + "/down").c_str());
        const auto deadline = std::chrono::steady_clock::now() + kSuperviseWait;
        while (!IsSupervised(dir)) {
            if (std::chrono::steady_clock::now() >= deadline) return ESRCH;  // no runsvdir over the folder
            std::this_thread::sleep_for(100ms);
        }
        return Sv({"up", dir});
    }

    int RequestStop(const std::string& name) override {
        if (!Exists(name)) return ENOENT;
        const std::string dir = ControlDir(name);
        // A service that no runsv supervises counts as stopped, so 0 is returned.
        return IsSupervised(dir) ? Sv({"down", dir}) : 0;
    }

    int Kill(const std::string& name) override {
        if (!Exists(name)) return ENOENT;
        const std::string dir = ControlDir(name);
        return IsSupervised(dir) ? Sv({"kill", dir}) : 0;
    }

    // runsv signals the one process it runs, never what that one started.
    int LimitStopToMainProcess(const std::string& name) override { return Exists(name) ? 0 : ENOENT; }

    std::optional<ServiceStatus> QueryStatus(const std::string& name, int* error) override {
        if (error) *error = 0;
        if (!Exists(name)) {
            if (error) *error = ENOENT;
            return std::nullopt;
        }
        const std::string dir = ControlDir(name);
        // Unsupervised gives a default ServiceStatus rather than an error.
        if (!IsSupervised(dir)) return ServiceStatus{};
        std::string output;
        if (int rc = Sv({"status", dir}, &output)) {
            if (error) *error = rc;
            return std::nullopt;
        }
        return ParseStatus(output);
    }

    std::optional<std::vector<std::string>> ActiveDependents(const std::string& name) override {
        if (!Exists(name)) return std::nullopt;
        return std::vector<std::string>{};  // runit services declare no dependencies
    }

    // An empty string means no service has that main pid; nullopt means the listing failed
    // partway. Each entry costs one sv status run.
    std::optional<std::string> ServiceOfMainPid(pid_t pid) override {
        if (pid <= 0) return std::string();
        std::error_code ec;
        fs::directory_iterator it(MachinePath("etc/service"), ec), end;
        if (ec) return std::string();  // no service folder: no services
        for (; it != end; it.increment(ec)) {
            if (ec) return std::nullopt;
            std::string name = it->path().filename().string();
            if (!IsValidServiceName(name)) continue;
            auto status = QueryStatus(name, nullptr);
            if (status && status->state != ServiceState::Stopped && status->pid == pid) return name;
        }
        return std::string();
    }

    // "run: DIR: (pid 123) 5s, normally down; ..." and its "down"/"finish" forms.
    static ServiceStatus ParseStatus(const std::string& output) {
        ServiceStatus status;
        std::string first = output.substr(0, output.find('\n'));
        if (first.starts_with("run:")) {
            status.state = first.find("want down") != std::string::npos ? ServiceState::StopPending
                                                                          : ServiceState::Running;
            std::size_t at = first.find("(pid ");
            // The offset 5 skips "(pid " so atol reads the digits.
            if (at != std::string::npos) status.pid = static_cast<pid_t>(std::atol(first.c_str() + at + 5));
        } else if (first.starts_with("finish:")) {
            status.state = ServiceState::StopPending;
        } else if (first.starts_with("down:") && first.find("want up") != std::string::npos) {
            status.state = ServiceState::StartPending;
        }
        return status;
    }

private:
    static std::string DefinitionDir(const std::string& name) { return MachinePath("etc/sv/") + name; }
    static std::string ActiveDir(const std::string& name) { return MachinePath("etc/service/") + name; }
    static std::string ControlDir(const std::string& name) {
        std::string active = ActiveDir(name);
        // The active folder is preferred when its run script can be reached; otherwise the
        // definition folder is used.
        return IsRegularFile(active + "/run") ? active : DefinitionDir(name);
    }

    static std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

    // runsv holds supervise/ok open for reading while it runs.
    static bool IsSupervised(const std::string& dir) {
        // Opening a FIFO write-only without blocking fails (ENXIO) when no process has it open for
        // reading; a missing file fails too.
        UniqueFd fd(open((dir + "/supervise/ok").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return static_cast<bool>(fd);
    }

    static int Sv(std::vector<std::string> args, std::string* output = nullptr) {
        std::string sv = FindSystemProgram("sv");
        if (sv.empty()) return ENOSYS;
        args.insert(args.begin(), sv);
        CommandResult result = RunCommand(args, kCommandTimeout);
        // Output is handed back even when the command failed, so callers can see sv's message.
        if (output) *output = result.output;
        if (!result.started) return result.error ? result.error : ENOSYS;
        if (!result.exited) return ETIMEDOUT;
        // sv can report trouble on its output while exiting 0, so a "fail:" or "warning:" prefix
        // also counts as EIO.
        if (result.exitCode != 0 || result.output.starts_with("fail:") || result.output.starts_with("warning:"))
            return EIO;
        return 0;
    }
};

}  // namespace

std::unique_ptr<ServiceManager> OpenRunitServiceManager() { return std::make_unique<RunitServiceManager>(); }

}  // namespace platform
