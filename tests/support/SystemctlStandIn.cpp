/*
 * Fakes systemctl with a bash script that the constructor writes into a test folder. The script
 * keeps its state as files beside itself: answers (one per line), shows (the count of show calls),
 * calls (one line of arguments per call) and stopped (present after a stop). SetAnswers resets
 * that state, and Calls and StopAsked read the calls file back. BindForThisProcess and Wrap
 * bind-mount the script over the system's systemctl inside a private mount namespace, so the
 * product runs it from the usual path.
 */
#include "support/SystemctlStandIn.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/SystemProgram.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

namespace {

// @STATE@: the folder of the answers, the count of "show" calls, the calls
// and the unit's state.
constexpr const char* kScript = R"(#!/bin/bash
state='@STATE@'
printf '%s\n' "$*" >>"$state/calls"
case "$1" in
show)
  n=$(cat "$state/shows" 2>/dev/null || echo 0)
  echo $((n + 1)) >"$state/shows"
  mapfile -t answers <"$state/answers"
  i=$n
  (( i >= ${#answers[@]} )) && i=$((${#answers[@]} - 1))
  answer=${answers[$i]}
  case "$answer" in
  fail) echo "Failed to get properties: Connection timed out" >&2; exit 1 ;;
  garbage) printf '\001\002 no properties\n'; exit 0 ;;
  esac
  load=loaded
  [[ $answer == not-found ]] && load=not-found
  active=active pid=4242
  [[ -e $state/stopped || $load == not-found ]] && active=inactive pid=0
  for arg in "$@"; do
    case "$arg" in
    --property=LoadState) echo "LoadState=$load" ;;
    --property=KillMode) echo "KillMode=${answer/not-found/control-group}" ;;
    --property=ActiveState) echo "ActiveState=$active" ;;
    --property=MainPID) echo "MainPID=$pid" ;;
    --property=*) echo "${arg#--property=}=" ;;
    esac
  done ;;
stop) touch "$state/stopped" ;;
start) rm -f "$state/stopped" ;;
esac
exit 0
)";

// Reads errno at once, so it must be called right after the failing system call.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// An empty result means no systemctl was found, and both binding paths depend on this path.
std::string SystemSystemctl() { return platform::FindSystemProgram("systemctl"); }

}  // namespace

SystemctlStandIn::SystemctlStandIn(std::string folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    std::string script = kScript;
    // The script has a single placeholder, and 7 is the length of "@STATE@". The folder path ends
    // up inside the script's single quotes.
    script.replace(script.find("@STATE@"), 7, folder_);
    WriteFileForTest(folder_ + "/systemctl", script);
    ::chmod((folder_ + "/systemctl").c_str(), 0755);
    // The default answer reports a loaded unit with KillMode=process that is active with MainPID
    // 4242 until a stop.
    SetAnswers({"process"});
}

// The script picks the answer at index equal to the earlier show count, capped at the last one.
// For example, with {"fail", "process"} the first show fails and every later show reports
// KillMode=process.
void SystemctlStandIn::SetAnswers(const std::vector<std::string>& answers) {
    std::string text;
    for (const std::string& a : answers) text += a + "\n";
    WriteFileForTest(folder_ + "/answers", text);
    // Removing shows restarts that index, removing calls clears the record, and removing stopped
    // makes the unit active again.
    std::filesystem::remove(folder_ + "/shows");
    std::filesystem::remove(folder_ + "/calls");
    std::filesystem::remove(folder_ + "/stopped");
}

std::vector<std::string> SystemctlStandIn::Calls() const {
    std::vector<std::string> calls;
    // The script writes "$*" per call, so arguments come back joined by spaces, one call per line.
    std::istringstream lines(ReadFileForTest(folder_ + "/calls"));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
}

bool SystemctlStandIn::StopAsked() const {
    for (const std::string& call : Calls()) {
        // The trailing space requires a unit name, so a bare "stop" does not count.
        if (call.starts_with("stop ")) return true;
    }
    return false;
}

bool SystemctlStandIn::BindForThisProcess(std::string* why) const {
    const std::string target = SystemSystemctl();
    // The comma expression sets *why and returns false, so why must not be null.
    if (target.empty()) return *why = "no systemctl in the system's program folders (scripts/setup installs it)", false;
    // Gives this process its own copy of the mount table. This needs the privilege to unshare.
    if (::unshare(CLONE_NEWNS) != 0) return *why = Errno("unshare"), false;
    // Our mount must not travel back to the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return *why = Errno("making / private"), false;
    }
    const std::string script = folder_ + "/systemctl";
    // The bind covers only the target file, and only in this namespace. The system's file itself
    // is not changed.
    if (::mount(script.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return *why = Errno("binding over " + target), false;
    }
    return true;
}

std::vector<std::string> SystemctlStandIn::Wrap(const std::vector<std::string>& argv) const {
    // unshare gives the shell a private mount namespace. In the shell, $0 is "sh", $1 is the
    // script and $2 is the real systemctl. After the bind, shift 2 leaves argv, which exec
    // replaces the shell with. The && chain means argv never runs if the bind fails.
    std::vector<std::string> wrapped{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
                                     folder_ + "/systemctl", SystemSystemctl()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace testsupport
