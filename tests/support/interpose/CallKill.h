#pragma once
// For the tests of interrupted runs: the calls of this process that rename
// or remove a file are counted, each written as a line "<n> <call> <paths>"
// to a list, and the process is ended without warning (SIGKILL) right after
// the call numbered killAt returns. The driver program that links this file
// takes over those calls from the C library; nothing else does.
//
// For the tests of a full or failing disk, the same calls are made to fail
// instead: among the calls that write, flush, link or rename a file in one
// folder, the one numbered failAt is not made and returns the error given
// (ENOSPC, EIO), as a full or broken file system would.
namespace callkill {

// killAt 0 only counts; listPath null or empty writes no list.
void Start(long killAt, const char* listPath);

// folder ends with "/"; failAt 0 only counts (and lists) those calls.
void StartFailing(long failAt, int error, const char* folder, const char* listPath);

}  // namespace callkill
