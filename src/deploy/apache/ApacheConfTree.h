#pragma once
// The configuration files an Apache httpd reads, as httpd reads them:
// conf/httpd.conf under the server's root, then every file that an active
// Include or IncludeOptional names (relative to the root, globs and folders
// expanded), in the order httpd reaches them. A directive is active unless an
// enclosing <IfDefine> does not hold, judged with the Define lines met so far.
#include <map>
#include <string>
#include <vector>

#include "deploy/apache/ApacheConfScanner.h"

struct ApacheConfFile {
    std::wstring path;    // full path
    ByteText text;        // as edited so far
    ByteText asRead;      // as it was on disk
    ApacheConf scan;
    std::vector<bool> active;  // per directive of scan
};

struct ApacheConfTree {
    std::vector<ApacheConfFile> files;  // httpd.conf first
    std::vector<ByteText> defines;  // names defined at the end of the walk
    std::map<ByteText, ByteText> values;  // of the defines that carry one

    // ${NAME} replaced by the value its Define gives (httpd does this for
    // every argument); unknown names stay as written.
    ByteText ExpandVars(const ByteText& value) const;

    // Index of the file with that path (compared after normalisation), or -1.
    int IndexOf(const std::wstring& path) const;
    bool IsDefined(const ByteText& name) const;
};

// Most files one configuration may include: a loop or a runaway glob fails
// instead of exhausting the machine.
inline constexpr std::size_t kMaxApacheConfFiles = 512;

// Reads the files. Throws ExceptionEx naming the file (and line) when a file
// in force cannot be read, an Include names a missing file, or sections do
// not balance: such a configuration is never edited.
ApacheConfTree LoadApacheConfTree(const std::wstring& root, const std::wstring& mainFile);

// Rescans one file after its text changed (positions and activity again).
void RescanApacheConfFile(ApacheConfFile& file, const ApacheConfTree& tree);

// The normalised absolute form of a path named in the configuration.
std::wstring ApacheConfPath(const std::wstring& root, const std::wstring& named);
