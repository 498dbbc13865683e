#pragma once
// What finding a running server's configuration needs whatever the server:
// path pieces, how its master was started (/proc) and asking its program
// for the paths built into it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileKind.h"

namespace serverlocate {

std::string WithSlash(std::string dir);
// The folder of a path, with its slash ("" for a bare name).
std::string FolderOf(const std::string& path);
// path when absolute, else below base.
std::string Under(const std::string& base, const std::string& path);
using platform::IsRegularFile;
// The process's command line as /proc holds it (NUL-separated), bounded.
std::string ReadProcCmdline(pid_t pid);
// Its current folder; "" when unknown.
std::string ProcessWorkDir(pid_t pid);
// The words of a NUL-separated command line (empty ones dropped).
std::vector<std::string> CommandWords(const std::string& procCmdline);

// The options among args that take a value ("-x value" or "-xvalue"), for
// the option letters in withValue, in order.
struct OptionValue {
    char option;
    std::string value;
};
std::vector<OptionValue> OptionValues(const std::vector<std::string>& args, std::string_view withValue);

// Runs a trusted program with "-V" (bounded); nothing when it may not or
// could not be run. anyExit: its output counts even when it fails (httpd
// prints its build paths before it gives up on a configuration it cannot
// read without the server's environment).
std::optional<std::string> RunVersionInfo(const std::string& program, bool anyExit = false);

}  // namespace serverlocate
