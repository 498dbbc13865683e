/*
 * Converts seconds since the epoch to local calendar fields, throwing when the value or its year
 * does not fit.
 */
#include "common/TimeConv.h"

#include <ctime>
#include <limits>

#include "common/ExceptionEx.h"

SYSTEMTIME Time64ToSystemTime(std::int64_t seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Fails when the seconds do not fit time_t, or when localtime_r cannot convert them.
    if (static_cast<std::int64_t>(when) != seconds || localtime_r(&when, &tm) == nullptr)
        ThrowEx(L"time value %d cannot be converted to local time", seconds);
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    // Only years from 1 to 65535 fit in wYear.
    if (year < 1 || year > std::numeric_limits<std::uint16_t>::max())
        ThrowEx(L"time value %d cannot be converted to local time", seconds);
    SYSTEMTIME st;
    st.wYear = static_cast<std::uint16_t>(year);
    st.wMonth = static_cast<std::uint16_t>(tm.tm_mon + 1);
    st.wDayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
    st.wDay = static_cast<std::uint16_t>(tm.tm_mday);
    st.wHour = static_cast<std::uint16_t>(tm.tm_hour);
    st.wMinute = static_cast<std::uint16_t>(tm.tm_min);
    st.wSecond = static_cast<std::uint16_t>(tm.tm_sec);
    // The input holds whole seconds only, so milliseconds are always zero.
    st.wMilliseconds = 0;
    return st;
}
