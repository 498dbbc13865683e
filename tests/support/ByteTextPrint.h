#pragma once
// Failed expectations on configuration text print its bytes as text.
#include <ostream>

#include "common/ByteText.h"

inline void PrintTo(const ByteText& text, std::ostream* os) { *os << '"' << text.Bytes() << '"'; }
