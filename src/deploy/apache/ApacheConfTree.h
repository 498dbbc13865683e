#pragma once
// The configuration files an Apache httpd reads, as httpd reads them:
// conf/httpd.conf under the server's root, then every file that an active
// Include or IncludeOptional names (relative to the root, globs and folders
// expanded), in the order httpd reaches them. A directive is active unless an
// enclosing <IfDefine> or <IfModule> does not hold, judged with the Define
// and LoadModule lines met so far.
#include <map>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "deploy/apache/ApacheConfScanner.h"

struct ApacheConfFile {
    std::wstring path;    // full path
    ByteText text;        // as edited so far
    ByteText asRead;      // as it was on disk
    ApacheConf scan;
    std::vector<bool> active;  // per directive of scan
    // The files each active Include of this file reads, by directive index,
    // in the order httpd reads them: a file included from two places (one
    // snippet in a site's HTTP and HTTPS sections) is listed at both.
    std::map<std::size_t, std::vector<std::size_t>> included;
};

struct ApacheConfTree {
    std::vector<ApacheConfFile> files;  // httpd.conf first
    std::vector<ByteText> defines;  // names defined at the end of the walk
    std::map<ByteText, ByteText> values;  // of the defines that carry one
    // Modules built into the program, then those an active LoadModule
    // loads, as module names ("ssl_module"); an <IfModule> is judged with
    // the ones loaded before it, as httpd does.
    std::vector<std::string> builtIn;
    std::vector<std::string> modules;
    // Every active directive as (file, directive index) in the order httpd
    // reads them: an included file's directives stand where its Include is,
    // at every place that includes it.
    std::vector<std::pair<std::size_t, std::size_t>> order;
    // The server's environment: a ${NAME} no Define gives is taken from it,
    // as httpd does (Debian's envvars set the runtime folders this way).
    std::map<std::string, std::string> environment;
    // Links an edit will create (path -> the file it points at), read by the
    // walk as if they were there already: a module enabled by a link.
    std::map<std::wstring, std::wstring> plannedLinks;

    // ${NAME} replaced by the value its Define gives, else the environment's
    // (httpd does this for every argument); unknown names stay as written.
    ByteText ExpandVars(const ByteText& value) const;

    // Index of the file with that path (compared after normalisation), or -1.
    int IndexOf(const std::wstring& path) const;
    bool IsDefined(const ByteText& name) const;
};

// Most files one configuration may include: a loop or a runaway glob fails
// instead of exhausting the machine.
inline constexpr std::size_t kMaxApacheConfFiles = 512;
// Most directives the walk reads, files read again where they are included
// again counted each time.
inline constexpr std::size_t kMaxApacheConfDirectives = 1u << 20;

// Reads the files. Throws ExceptionEx naming the file (and line) when a file
// in force cannot be read, an Include names a missing file, or sections do
// not balance: such a configuration is never edited.
ApacheConfTree LoadApacheConfTree(const std::wstring& root, const std::wstring& mainFile,
                                  std::vector<std::string> builtInModules = {},
                                  std::map<std::string, std::string> environment = {});

// The same walk over texts edited in memory: a file `edited` holds is taken
// from there (its asRead kept), any other is read. What is active, the order
// and the loaded modules are judged again from the start, so a section that
// an edit put inside (or out of) an <IfModule> counts as httpd will count it.
ApacheConfTree ReloadApacheConfTree(const ApacheConfTree& edited, const std::wstring& root,
                                    const std::wstring& mainFile);

// The module name of a LoadModule or <IfModule> argument: "mod_ssl.c" and
// "ssl_module" both give "ssl_module".
std::string ApacheModuleName(std::string_view named);

// The files an Include names, in the order httpd reads them: a folder whole
// (sub-folders in turn), a wildcard element by element; a plain path that is
// no folder names itself.
std::vector<std::wstring> ApacheIncludeFiles(const std::wstring& path);

// Rescans one file after its text changed (positions and activity again).
void RescanApacheConfFile(ApacheConfFile& file, const ApacheConfTree& tree);

// The normalised absolute form of a path named in the configuration.
std::wstring ApacheConfPath(const std::wstring& root, const std::wstring& named);
