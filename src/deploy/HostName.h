#pragma once
// Domain-name text as the configurators compare and use it.
#include <string>

#include "common/HostNameCompare.h"

// A name that may name files and enter server configurations: an acceptable
// domain name exactly as given (no white space to strip).
bool IsUsableDomainName(const std::wstring& name);
