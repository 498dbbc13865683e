#pragma once
// The second half of a self-update, done by the new copy that the old program
// started from the update folder with "/UpdateVersion:". The copy checks the
// update folder's signed manifest again (it trusts nothing the old process
// left behind), then puts the listed files over the installation as one step:
// all new files are written first under temporary names, then renamed into
// place; if anything fails, the installation is left as it was. The
// installation's own state is kept: under "Config/" and "RunLog/" a file is
// only added where the installation has none, and nothing there is deleted.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The installation folder of a copy that runs from its update folder: the
// parent of the program folder (with its trailing "/") when the program folder
// is exactly ".../Vantreo_tmp/"; empty for every other folder.
std::string UpdateInstallFolder(const std::string& programDir);

// Installs the checked files of updateDir into installDir. A package older
// than the installed program (exeName in installDir) is refused. False with
// why set when anything was refused or failed; installDir is then unchanged.
bool InstallUpdateFiles(const std::string& updateDir, const std::string& installDir, const std::string& exeName,
                        std::string_view publisherCertPem, std::string* why);

// Starts a program without waiting for it; true when it was started.
using ProgramStarter = std::function<bool(const std::vector<std::string>& argv)>;

// What the relaunched copy does with "/UpdateVersion:": installs its folder
// into the installation (programDir is its own folder, exeName its file name),
// then starts the installed program without arguments, whether or not the
// installation succeeded (a refused update leaves the old program to run).
// False when programDir is no update folder; nothing is done then.
bool FinishSelfUpdate(const std::string& programDir, const std::string& exeName, std::string_view publisherCertPem,
                      const ProgramStarter& start = {});
