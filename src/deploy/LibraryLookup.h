#pragma once
// Where a process finds a library it is told to load by name rather than by
// path: the dynamic loader's search for a bare file name, and OpenSSL's for
// an engine named by its id. The start-form check judges the file found
// there, not the name.
#include <map>
#include <string>
#include <vector>

// The files dlopen() may take for a name without a '/': the first of the
// folders of libraryPath (LD_LIBRARY_PATH's, absolute) that holds it, else
// every entry of that name in the loader's cache (cacheFile), else the
// first default folder that holds it. Empty when none does.
std::vector<std::string> FindLibraryAsLoader(const std::string& name, const std::vector<std::string>& libraryPath,
                                             const std::string& cacheFile = "/etc/ld.so.cache");

// The folders the program's own DT_RPATH and DT_RUNPATH name, $ORIGIN
// replaced by its real folder: the loader searches them for the program's
// libraries (and, for its DT_RPATH, for libraries loaded by name later).
// Empty for a program that is not a 64-bit ELF file of this machine's order.
std::vector<std::string> ProgramRunPath(const std::string& program);

// The file OpenSSL loads for an engine id that is not built into it: an id
// with a '/' is that path (relative to workDir), any other is "<id>.so" in
// OPENSSL_ENGINES (from env), else in the folder built into the library.
std::string OpenSslEngineFile(const std::string& id, const std::map<std::string, std::string>& env,
                              const std::string& workDir);
