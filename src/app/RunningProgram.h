#pragma once
// Product name and version of the running program, from its version record.
#include <string>

struct RunningProgramInfo {
    std::wstring productName;  // the record's "ProductName"; empty when missing
    std::wstring version;      // "a.b.c.d"; empty when the record cannot be read
};

RunningProgramInfo ReadRunningProgramInfo();
