/*
 * Turns time_t moments into local calendar values through localtime_r: a SYSTEMTIME date for the
 * renewal checks, and the last second of the local day for the nightly wait.
 */
#include "service/RenewalClock.h"

#include <algorithm>

SYSTEMTIME LocalTimeOf(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    SYSTEMTIME st;
    st.wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
    st.wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
    st.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    st.wDay = static_cast<std::uint16_t>(local.tm_mday);
    st.wHour = static_cast<std::uint16_t>(local.tm_hour);
    st.wMinute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second (tm_sec 60) is shown as 59.
    st.wSecond = static_cast<std::uint16_t>(std::min(local.tm_sec, 59));
    return st;
}

std::time_t EndOfLocalDay(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    local.tm_isdst = -1;  // whatever holds at that moment of the day
    std::time_t end = mktime(&local);
    // When mktime fails (-1) or the end is already past, now comes back, so a wait on it ends at
    // once.
    return end == static_cast<std::time_t>(-1) || end < now ? now : end;
}
