/*
 * Works out the user, primary group and groups that a supervisor would start a stopped server as.
 * For systemd it runs systemctl show and reads User=, Group=, DynamicUser= and
 * SupplementaryGroups=. For runit it takes the runsv process's owner from /proc and reads the
 * service's run script. Names and numeric ids go through the reentrant passwd and group lookups. A
 * name that does not resolve, a dynamic user, or a run-script form not read here gives no answer
 * rather than a guess.
 */
#include "deploy/SupervisedUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "common/FileIo.h"
#include "common/RunLog.h"
#include "deploy/SupervisorTool.h"

namespace {

// Programs that run a command as another user: a run script naming one
// anywhere runs the server as a user only that program's arguments tell.
constexpr std::string_view kUserSwitches[] = {"chpst", "su", "runuser", "setpriv", "setuidgid", "sudo",
                                              "start-stop-daemon", "s6-setuidgid", "capsh", "doas", "envuidgid"};

std::string BaseName(const std::string& word) { return word.substr(word.find_last_of('/') + 1); }

bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

std::optional<uid_t> UserId(const std::string& name, gid_t* primary) {
    // A name of at most nine digits is taken as the uid itself, so stoul stays within 32 bits. The
    // passwd lookup is then needed only to fill the primary group, and a uid with no passwd entry
    // fails only when that group is asked for.
    if (AllDigits(name) && name.size() < 10) {
        const uid_t uid = static_cast<uid_t>(std::stoul(name));
        if (primary) {
            passwd entry{}, *found = nullptr;
            std::vector<char> buffer(16384);
            if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
            *primary = found->pw_gid;
        }
        return uid;
    }
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (name.empty() || getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    if (primary) *primary = found->pw_gid;
    return found->pw_uid;
}

std::optional<gid_t> GroupId(const std::string& name) {
    // Same rule as UserId: a short all-digit name is the gid itself and is looked up nowhere.
    if (AllDigits(name) && name.size() < 10) return static_cast<gid_t>(std::stoul(name));
    group entry{}, *found = nullptr;
    // The buffer must also hold the entry's member names. A group too large for it makes
    // getgrnam_r fail (ERANGE), so that name gives no id.
    std::vector<char> buffer(65536);
    if (name.empty() || getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

// The groups a login of that user gets (systemd gives a unit's User= these).
std::vector<gid_t> LoginGroups(const std::string& user, gid_t primary) {
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    const bool numeric = AllDigits(user);
    if ((numeric ? getpwuid_r(static_cast<uid_t>(std::stoul(user)), &entry, buffer.data(), buffer.size(), &found)
                 : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found)) != 0 ||
        !found) {
        // A user with no passwd entry gets its primary group alone.
        return {primary};
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // getgrouplist fails when the 64 slots are too few and sets count to the number needed. The
    // second call uses that size, and a second failure falls back to the primary group alone.
    if (getgrouplist(found->pw_name, primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(found->pw_name, primary, groups.data(), &count) < 0) return {primary};
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// chpst's -u argument: user[:group[:group...]], all numeric when it starts
// with ':'. Its groups are the process's only ones.
std::optional<ServerReader> ChpstUser(const std::string& userArg) {
    // A leading ':' means every part must be a number. For example, "www:www:adm" gives www's uid
    // with groups www and adm, and ":33:33:4" gives uid 33 and groups 33 and 4.
    const bool numeric = !userArg.empty() && userArg.front() == ':';
    std::vector<std::string> parts = Split(numeric ? userArg.substr(1) : userArg, ':');
    if (parts.empty() || parts.front().empty()) return std::nullopt;
    if (numeric && !std::all_of(parts.begin(), parts.end(), AllDigits)) return std::nullopt;
    ServerReader r;
    gid_t primary = 0;
    const std::optional<uid_t> uid = numeric ? std::optional<uid_t>(static_cast<uid_t>(std::stoul(parts.front())))
                                             : UserId(parts.front(), &primary);
    if (!uid) return std::nullopt;
    r.uid = *uid;
    if (parts.size() == 1) {
        if (numeric) return std::nullopt;  // a bare uid names no group
        r.gid = primary;
        r.groups = {primary};
        return r;
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::optional<gid_t> gid = GroupId(parts[i]);
        if (!gid) return std::nullopt;
        r.groups.push_back(*gid);
    }
    // The first listed group becomes the primary one, so ":33:33:4" ends with gid 33.
    r.gid = r.groups.front();
    return r;
}

}  // namespace

// Each line is cut at '#' and split on white space. Any word whose base name is one of the
// user-switching programs marks the whole script, wherever it appears, and the last line whose
// first word is "exec" is kept for reading.
std::optional<ServerReader> RunScriptUser(std::string_view script, uid_t runsvUid, gid_t runsvGid) {
    std::vector<std::string> lastExec;
    bool switches = false;
    std::istringstream lines{std::string(script)};
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) {
            words.push_back(w);
            for (std::string_view s : kUserSwitches) switches = switches || BaseName(w) == s;
        }
        if (!words.empty() && words.front() == "exec") lastExec = std::move(words);
    }
    // With no switching program anywhere, the script runs as the runsv itself, with no
    // supplementary groups.
    if (!switches) return ServerReader{runsvUid, runsvGid, {}};
    // Only the one form read here: exec [env ...] chpst [options] -u user ...
    std::size_t at = 1;
    while (at < lastExec.size() && BaseName(lastExec[at]) != "chpst") ++at;
    // The words before chpst (env and its assignments) are skipped. Options are then read until
    // the first word not starting with '-': "-u www" and "-uwww" both name the user, and each
    // listed one-letter option skips its value. No chpst, or no -u among its options, gives
    // nothing.
    for (++at; at < lastExec.size() && !lastExec[at].empty() && lastExec[at].front() == '-'; ++at) {
        const std::string& w = lastExec[at];
        if (w == "-u" && at + 1 < lastExec.size()) return ChpstUser(lastExec[at + 1]);
        if (w.size() > 2 && w.compare(0, 2, "-u") == 0) return ChpstUser(w.substr(2));
        // chpst's options that take a value.
        if (w.size() == 2 && std::string_view("UbenlLmdofcrpt").find(w[1]) != std::string_view::npos) ++at;
    }
    return std::nullopt;
}

std::optional<ServerReader> SystemdUnitUser(std::string_view showOutput) {
    std::string user, groupName, dynamic, supplementary;
    std::istringstream lines{std::string(showOutput)};
    for (std::string line; std::getline(lines, line);) {
        // A trailing carriage return is dropped so that values compare exactly.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string::size_type eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "User") user = value;
        else if (key == "Group") groupName = value;
        else if (key == "DynamicUser") dynamic = value;
        else if (key == "SupplementaryGroups") supplementary = value;
    }
    // A dynamic user exists only while the unit runs.
    if (dynamic == "yes") return std::nullopt;
    // Without User= the gid starts at 0, because primary is never filled, and only Group= changes
    // it.
    ServerReader r;
    gid_t primary = 0;
    if (!user.empty()) {
        const std::optional<uid_t> uid = UserId(user, &primary);
        if (!uid) return std::nullopt;
        r.uid = *uid;
    }
    r.gid = primary;
    if (!groupName.empty()) {
        const std::optional<gid_t> gid = GroupId(groupName);
        if (!gid) return std::nullopt;
        r.gid = *gid;
    }
    // Login groups are looked up with the final gid as primary, so Group= also replaces the passwd
    // group in that list. SupplementaryGroups= names are appended, and a single unresolved one
    // gives nothing.
    if (!user.empty()) r.groups = LoginGroups(user, r.gid);
    std::istringstream extra(supplementary);
    for (std::string name; extra >> name;) {
        const std::optional<gid_t> gid = GroupId(name);
        if (!gid) return std::nullopt;
        r.groups.push_back(*gid);
    }
    return r;
}

std::optional<ServerReader> SupervisedUser(const ServerSupervisor& supervisor) {
    if (supervisor.kind == ServerSupervisor::Kind::Systemd) {
        // The query is bounded to 15 seconds. A tool that cannot run, times out or exits nonzero
        // is logged and gives nothing.
        const platform::CommandResult r = RunSupervisorTool(
            "systemctl", {"show", "--property=User,Group,DynamicUser,SupplementaryGroups", supervisor.name},
            std::chrono::seconds(15));
        std::string why;
        if (!SupervisorToolSucceeded(r, "systemctl show", &why)) {
            LogWarn("SupervisedUser, %s", why);
            return std::nullopt;
        }
        return SystemdUnitUser(r.output);
    }
    struct stat runsv {};
    std::string script;
    // The runsv's pid must be known and its /proc entry must exist, since that entry's owner and
    // group are the user the script starts as. The run script is read from the service folder, up
    // to 65536 bytes.
    if (supervisor.runsv <= 0 || ::stat(("/proc/" + std::to_string(supervisor.runsv)).c_str(), &runsv) != 0 ||
        !ReadFileBytes(supervisor.name + "/run", script, 65536)) {
        return std::nullopt;
    }
    return RunScriptUser(script, runsv.st_uid, runsv.st_gid);
}
