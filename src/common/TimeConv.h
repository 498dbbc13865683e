#pragma once
#include <cstdint>

#include "common/SystemTime.h"

// Local calendar time of a count of seconds since 1970. Throws ExceptionEx
// when the value has no local time that fits the record.
SYSTEMTIME Time64ToSystemTime(std::int64_t seconds);
