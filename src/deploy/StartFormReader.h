#pragma once
// The configuration text a server's start form carries (nginx's -g, httpd's
// -C and -c) is that server's own syntax: the start-form check
// (deploy/ServerLaunch.h) is shared, so the server's folder hands it a reader
// that reads such text with the same reader its configuration files are read
// with, and reports every file the text makes the program read or load.
#include <map>
#include <string>
#include <vector>

#include "platform/SpawnAs.h"

// What a reader reports to the check.
class StartFormFiles {
public:
    virtual ~StartFormFiles() = default;
    // A file the program reads or loads, or a folder whose entries it reads
    // (a pattern's); absolute. One still missing is judged by whoever could
    // make it.
    virtual void Reads(const std::string& path) = 0;
    // A variable the text puts into the program's own environment.
    virtual void Sets(const std::string& name, const std::string& value) = 0;
    // Why the text cannot be judged whole (a text the program would refuse,
    // a word that names code and cannot be resolved); the first one counts.
    virtual void Refuse(const std::string& why) = 0;
};

class StartFormReader {
public:
    virtual ~StartFormReader() = default;
    // Reads the launch's command line as the server reads it. env is the
    // environment the program starts with (the first entry of a name).
    virtual void Read(const platform::UserLaunch& launch, const std::map<std::string, std::string>& env,
                      StartFormFiles& files) const = 0;
};

// The launch's arguments after the program's own name.
inline std::vector<std::string> LaunchArguments(const platform::UserLaunch& launch) {
    return {launch.argv.empty() ? launch.argv.begin() : launch.argv.begin() + 1, launch.argv.end()};
}
