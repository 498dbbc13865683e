#pragma once
// The files of an nginx configuration in force: the main file and every file
// its "include" directives name (globs sorted as nginx reads them, relative
// paths from the configuration's folder, nested includes), each with where
// its server blocks sit.
#include <cstddef>
#include <string>
#include <vector>

#include "common/ByteText.h"

// One "include" of a file and the files of the tree it names, in the order
// nginx reads them.
struct NginxIncludeTarget {
    ByteText pattern;  // the argument as nginx reads it
    std::vector<std::size_t> files;  // indexes into the tree
};

struct NginxConfFile {
    std::wstring path;   // as nginx names it
    ByteText asRead;     // the file as read
    ByteText text;       // as edited so far
    // Depth of the "server" blocks that are sites: 1 inside the http block
    // of a main-context file, 0 for a file included into the http block, -1
    // for a file included elsewhere (a location, the events block).
    int siteDepth = -1;
    std::vector<NginxIncludeTarget> includes;
    bool Changed() const { return text != asRead; }
};

// The files an include's pattern names, sorted as nginx reads them (no
// file whose name starts with "."); a pattern without wildcards names its
// file when it exists.
std::vector<std::string> NginxIncludeFiles(const std::string& pattern);

// The main file first, then the included ones in the order nginx meets
// them; a file named twice is read once. Files that cannot be read are left
// out (nginx -t says why). confDir ends with "/".
std::vector<NginxConfFile> ReadNginxConfTree(const std::wstring& mainPath, const std::wstring& confDir);
