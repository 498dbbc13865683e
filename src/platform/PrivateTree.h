#pragma once
// Folders only their owner may enter: a program's records, backups and keys.
// Made with explicit modes (never through the umask) and tightened when an
// older installation left them open to other users.
#include <string>
#include <vector>

namespace platform {

// Makes path a folder of ours with mode 0700 when it is missing; an existing
// folder of ours is set to 0700. False (errno set) when path is anything else:
// a link, not a folder, another user's.
bool MakePrivateFolder(const std::string& path);

// Takes every permission from group and others on the files and folders of
// ours below folder (not folder itself): folders become 0700, files keep
// their owner bits only. Links are neither followed nor changed, nor is what
// another user owns. Names in keepOpen, relative to folder ("a/b.docx"), are
// left as they are. Returns the entries that could not be changed.
std::vector<std::string> TightenTree(const std::string& folder, const std::vector<std::string>& keepOpen);

}  // namespace platform
