#pragma once
// Where a running Tomcat lives: CATALINA_HOME (its programs: bin/, lib/) and
// CATALINA_BASE (the instance: conf/, webapps/, logs/; the home when unset).
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "deploy/ServerSupervisor.h"  // ProcessArguments

struct TomcatFolders {
    std::string home;  // as found, without a trailing "/"
    std::string base;
};

// From the JVM's own environment first, then from the -Dcatalina.home= and
// -Dcatalina.base= options of its command line; false when neither names
// the home.
bool TomcatFoldersOf(const std::map<std::string, std::string>& environment, const std::vector<std::string>& argv,
                     TomcatFolders& folders);

// The instance's configuration folder (ending with "/"): root + "conf/", or,
// where conf is a symbolic link that only root or this user could have made
// (its folder is writable by nobody else) to a folder of the same trust
// (Debian links /var/lib/tomcat10/conf to /etc/tomcat10), the folder it
// names. Files below it are then written without following further links.
// linked tells which.
std::wstring TomcatConfFolder(const std::wstring& root, bool& linked);

// Whether the executable's file name is that of the Java launcher.
bool IsJavaLauncher(const std::wstring& exePath);
