#pragma once
// Names of the temporary files a whole-file write makes beside its target:
// ".<name>.vantreo-tmp.<pid>.<random>". A run that is killed mid-write leaves
// one behind; the next write of the same target removes those whose process
// is gone, so leftovers never pile up.
#include <string>

namespace platform {

// The mkstemp pattern for a temporary file of `name` (a bare file name).
std::string TempPatternFor(const std::string& name);

// Removes the leftovers of `name` in the open folder dirFd that belong to
// processes no longer running: plain files of our user with one link only. This process's own are left alone: they may be
// staged and waiting for their rename (platform/AtomicReplace.h), and are
// removed by their owner.
void RemoveStaleTemps(int dirFd, const std::string& name);

// Whether the process that made the temporary file `entryName` (a name of
// TempPatternFor's form) still runs, this one included: its file may be
// staged and waiting for its rename, and is no leftover.
bool TempWriterRuns(const std::string& entryName);

}  // namespace platform
