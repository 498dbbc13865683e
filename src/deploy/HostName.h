#pragma once
// Domain-name text as the configurators compare and use it.
#include <string>
#include <string_view>

#include "common/HostNameCompare.h"

// A name that may name files and enter server configurations: an acceptable
// domain name exactly as given (no white space to strip).
bool IsUsableDomainName(const std::wstring& name);

// The name with "www." taken off, or put on when it has none.
std::wstring WwwTwinOf(const std::wstring& name);

// Four dot-separated decimal parts of at most three digits, each 0 to 255.
bool IsIPv4Address(std::string_view text);
