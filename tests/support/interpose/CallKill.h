#pragma once
// For the tests of interrupted runs: the calls of this process that rename
// or remove a file are counted, each written as a line "<n> <call> <paths>"
// to a list, and the process is ended without warning (SIGKILL) right after
// the call numbered killAt returns. The driver program that links this file
// takes over those calls from the C library; nothing else does.
namespace callkill {

// killAt 0 only counts; listPath null or empty writes no list.
void Start(long killAt, const char* listPath);

}  // namespace callkill
