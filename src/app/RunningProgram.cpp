/*
 * Reads both fields from the running module's file path through the version record helpers.
 */
#include "app/RunningProgram.h"

#include "common/PathTool.h"
#include "common/VersionInfo.h"

RunningProgramInfo ReadRunningProgramInfo() {
    const std::wstring path = CPathTool::GetModulePath();
    return {GetVersionInfoString(path, L"ProductName"), GetFileVersionString(path)};
}
