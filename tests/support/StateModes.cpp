/*
 * Checks and loosens file modes under a program folder's Config/ for tests. OpenStateEntries walks
 * Config/ with lstat, so links are reported and never followed. It lists every folder whose
 * permission bits are not exactly 0700, every regular file with a group or other bit, and every
 * other kind of entry. StateExposure adds to that list each sighting of kShellSecret, plain or in
 * hex, in the run log or the output. OpenUpState does the opposite: it gives entries the wide
 * modes those checks report.
 */
#include "support/StateModes.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "common/Utf8Conv.h"
#include "deploy/StateFolder.h"
#include "platform/DigestHex.h"
#include "support/TestGatewaySite.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The manual's path from the program folder.
const std::string kManual = WideToUtf8(kUserManualPath);

// Keeps the permission, setuid, setgid and sticky bits and prints four octal digits. For example,
// a folder mode of 040755 gives "0755". Eight bytes hold the four digits and the terminator.
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The launch record's form of a text.
std::string HexOf(const std::string& text) {
    return platform::HexLower(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

std::string OpenStateEntries(const std::string& programDir) {
    const fs::path config = fs::path(programDir) / "Config";
    std::error_code ec;
    // symlink_status makes a Config that is a link count as no folder. A missing folder still
    // yields a line, so the result is never empty in that case.
    if (!fs::is_directory(fs::symlink_status(config, ec))) return "no folder " + config.string() + "\n";
    std::string out;
    // With the error_code overloads, a failed open or step ends the walk instead of throwing.
    // Folder links are not descended into, since no follow option is given.
    for (auto it = fs::recursive_directory_iterator(config, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), config, ec).string();
        // Only the manual, compared through its Config/-prefixed path, is allowed to be open.
        if ("Config/" + relative == kManual) continue;
        struct stat st {};
        // lstat inspects a link itself rather than its target. Entries that vanish during the walk
        // are skipped.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // For example, a folder at 0750 is open, a file at 0640 is open because of the group read
        // bit, a file at 0600 is not, and a link is always listed.
        const bool open = S_ISDIR(st.st_mode) ? (st.st_mode & 07777) != 0700
                          : S_ISREG(st.st_mode) ? (st.st_mode & 077) != 0
                                                : true;  // nothing else belongs there
        if (open) out += "Config/" + relative + " " + Octal(st.st_mode) + "\n";
    }
    return out;
}

std::string StateExposure(const std::string& programDir, const std::string& logName, const std::string& output) {
    std::string out = OpenStateEntries(programDir);
    const std::string log = ReadFileForTest(programDir + "RunLog/" + logName);
    // Each form is searched in both texts, and each hit adds its own line.
    for (const std::string& form : {std::string(kShellSecret), HexOf(kShellSecret)}) {
        if (log.find(form) != std::string::npos) out += "the run log holds " + form + "\n";
        if (output.find(form) != std::string::npos) out += "the output holds " + form + "\n";
    }
    return out;
}

bool RecordHoldsShellSecret(const std::string& programDir) {
    // Only the hex form is searched, because the record holds the launch record.
    return ReadFileForTest(programDir + "Config/Backup/Backup.xml").find(HexOf(kShellSecret)) != std::string::npos;
}

void OpenUpState(const std::string& programDir) {
    const fs::path config = fs::path(programDir) / "Config";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(config, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Links are skipped because chmod follows them and would change their targets.
        if (it->is_symlink(ec)) continue;
        ::chmod(it->path().c_str(), it->is_directory(ec) ? 0755 : 0644);
    }
}

}  // namespace testsupport
