/*
 * Start and stop helpers shared by the real-server tests. StartServer ties them together:
 * PickPorts fills unset ports with distinct free ones, TakenPorts rejects caller-given ports
 * already in use, the server's files are written for the chosen ports, its own start command runs,
 * and WaitUntilAnswers polls HTTP while ProcessRuns checks the master named by the server's pid
 * callback. ExpandPlaceholders and WriteFilesBelow produce configuration files. StopMaster and
 * StopMasterByPidFile end a master by a request and then by force, within bounded times.
 */
#include "support/ServerRun.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/ProcessManager.h"
#include "deploy/ServerControl.h"
#include "platform/Spawn.h"
#include "support/FreePort.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

using namespace std::chrono_literals;

ServerPorts PickPorts(ServerPorts given) {
    ServerPorts p = given;
    std::vector<int> used;
    // Given ports are recorded first, so a picked port never collides with one the caller fixed;
    // negative ports mean no such port and are neither recorded nor picked.
    for (int port : {given.http, given.https, given.extra}) {
        if (port > 0) used.push_back(port);
    }
    for (int* port : {&p.http, &p.https, &p.extra}) {
        if (*port != 0) continue;
        // FreePort may return a port already chosen in this call, for instance the http one while
        // choosing https, so it is asked again until the port is distinct.
        do {
            *port = FreePort();
        } while (std::find(used.begin(), used.end(), *port) != used.end());
        used.push_back(*port);
    }
    return p;
}

std::string TakenPorts(const ServerPorts& given, const ServerPorts& chosen) {
    std::string why;
    const std::pair<int, int> ports[] = {{given.http, chosen.http}, {given.https, chosen.https},
                                         {given.extra, chosen.extra}};
    for (const auto& [wanted, port] : ports) {
        // Only given ports are probed; picked ones that turn out taken are handled by StartServer
        // picking again.
        if (wanted > 0 && LoopbackPortAccepts(port)) {
            why += (why.empty() ? "" : "; ") + std::string("port ") + std::to_string(port) +
                   " on 127.0.0.1 is in use already";
        }
    }
    return why;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    // The search resumes after the inserted text, so a value that contains the placeholder is not
    // expanded again: replacing @X@ with a@X@ in "@X@@X@" gives "a@X@a@X@".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

std::string ExpandPlaceholders(std::string text, std::vector<std::pair<std::string, std::string>> values) {
    // stable_sort keeps placeholders of equal length in the caller's order.
    std::stable_sort(values.begin(), values.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [placeholder, value] : values) text = ReplaceAll(std::move(text), placeholder, value);
    return text;
}

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

bool HttpAnswers(int port) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
    // Each probe is bounded to 2 s; NOSIGNAL stops libcurl from using signals for that timeout.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    return curl_easy_perform(curl.get()) == CURLE_OK;
}

bool WaitUntilAnswers(int port, std::chrono::milliseconds limit, const std::function<bool()>& alive) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool seen = false;
    for (;;) {
        // seen latches. Before the first sighting the pid may not be known yet, so a false alive()
        // ends the wait only after a true one. For example, alive giving false, true, false
        // returns false at the third poll.
        if (alive()) seen = true;
        else if (seen) return false;
        if (seen && HttpAnswers(port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool StartServer(const ServerStart& server, const ServerPorts& wanted, ServerPorts* chosen, std::string* why) {
    const bool given = wanted.http > 0 || wanted.https > 0 || wanted.extra > 0;
    std::string reason;
    // Five attempts only when every port is picked; any given port allows one, since picking again
    // cannot change a port the caller fixed.
    for (int attempt = 0; attempt < (given ? 1 : 5); ++attempt) {
        *chosen = PickPorts(wanted);
        reason = TakenPorts(wanted, *chosen);
        if (!reason.empty()) break;
        server.writeFiles(*chosen);
        auto r = platform::RunCommand(server.command, 60s, server.options);
        // A failed start may mean a picked port was taken between the pick and the bind, so the
        // server is stopped and the next attempt picks new ports.
        if (!r.exited || r.exitCode != 0) {
            reason = server.name + " did not start: " + r.output;
            server.stop();
            continue;
        }
        if (WaitUntilAnswers(chosen->http, server.answerWait, [&] { return ProcessRuns(server.pid()); })) return true;
        // It runs but does not answer: another pick of ports would not help.
        reason = server.name + " did not answer on port " + std::to_string(chosen->http);
        server.stop();
        break;
    }
    // why may be null; reason holds the last attempt's failure.
    if (why) *why = reason;
    return false;
}

void WriteFilesBelow(const std::string& root, const std::map<std::string, std::string>& files,
                     const std::function<std::string(const std::string&)>& expand) {
    for (const auto& [path, text] : files) {
        // root and path are joined as plain strings: /tmp/x/ and conf/a.conf give
        // /tmp/x/conf/a.conf.
        std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
        WriteFileForTest(root + path, expand(text));
    }
}

pid_t PidFromFile(const std::string& path) {
    const pid_t pid = static_cast<pid_t>(std::atol(ReadFileForTest(path).c_str()));
    // Both 0 and 1 give 0: an empty or garbled file reads as 0, and pid 1 is init, which is never
    // treated as a master.
    return pid > 1 ? pid : 0;
}

bool ProcessRuns(pid_t pid) {
    if (pid <= 1) return false;
    // A daemon may have become our child (we may be the namespace's reaper).
    waitpid(pid, nullptr, WNOHANG);
    return !CProcessManager::IsProcessGone(static_cast<std::uint32_t>(pid));
}

bool StopMaster(pid_t pid, const std::function<void()>& ask, std::chrono::milliseconds grace,
                std::chrono::milliseconds deadline) {
    if (!ProcessRuns(pid)) return true;
    ask();
    try {
        // A throw only means the process outlived the bounds; the final ProcessRuns gives the
        // answer either way.
        EndServerProcess(pid, grace, deadline);
    } catch (const std::exception&) {
        // Still there after the deadline: reported below.
    }
    return !ProcessRuns(pid);
}

bool StopMasterByPidFile(const std::string& pidFile, int signal, std::chrono::milliseconds grace,
                         std::chrono::milliseconds deadline) {
    const pid_t pid = PidFromFile(pidFile);
    // The pid is read once; when the file names no process it is 0, and StopMaster returns true
    // without sending any signal.
    return StopMaster(pid, [&] { kill(pid, signal); }, grace, deadline);
}

}  // namespace testsupport
