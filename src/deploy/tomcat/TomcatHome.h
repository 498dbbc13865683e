#pragma once
// Where a running Tomcat lives: CATALINA_HOME (its programs: bin/, lib/) and
// CATALINA_BASE (the instance: conf/, webapps/, logs/; the home when unset).
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct TomcatFolders {
    std::string home;  // as found, without a trailing "/"
    std::string base;
};

// From the JVM's own environment first, then from the -Dcatalina.home= and
// -Dcatalina.base= options of its command line; false when neither names
// the home.
bool TomcatFoldersOf(const std::map<std::string, std::string>& environment, const std::vector<std::string>& argv,
                     TomcatFolders& folders);

// The arguments of a running process (/proc/<pid>/cmdline); empty when they
// cannot be read.
std::vector<std::string> ProcessArguments(pid_t pid);

// Whether the executable's file name is that of the Java launcher.
bool IsJavaLauncher(const std::wstring& exePath);
