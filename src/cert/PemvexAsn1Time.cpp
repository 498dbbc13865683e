/*
 * Converts an ASN.1 UTCTime or GeneralizedTime into seconds since 1970 UTC. TimeReader keeps a
 * sticky error flag instead of stopping, so Asn1TimeToTime64 reads every date field and checks for
 * failure once. A time with a zone is computed by counting proleptic Gregorian days; a
 * GeneralizedTime without one goes through mktime as local time. Failures return 0 and set the
 * optional error code.
 */
#include <cstring>
#include <ctime>

#include "cert/Pemvex.h"

namespace {

class TimeReader {
public:
    explicit TimeReader(std::string_view text) : text_(text) {}

    // n decimal digits in [low, high]. A non-digit ends the field; a value out
    // of range is an error, but reading goes on.
    int ReadTimeDigits(int n, int low, int high)
    {
        int value = 0;
        for (int i = 0; i < n; ++i) {
            // A short field returns the digits read so far, e.g. a lone "7" before "Z" gives 7
            // with the error set.
            if (!NextIsDigit()) {
                error_ = true;
                return value;
            }
            value = value * 10 + (text_[pos_++] - '0');
        }
        if (value < low || value > high) {
            error_ = true;
        }
        return value;
    }

    bool NextIsDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
    void SkipFraction()
    {
        // Any run of digits, dots and commas is passed over, so ".123" and ",5" both vanish.
        while (NextIsDigit() || (!AtEnd() && (text_[pos_] == '.' || text_[pos_] == ','))) {
            ++pos_;
        }
    }
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Next() { return text_[pos_++]; }
    bool Failed() const { return error_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    bool error_ = false;
};

bool IsLeapYear(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t FloorDiv(int64_t a, int64_t b)
{
    // Rounds toward negative infinity: FloorDiv(-1, 4) is -1 where -1 / 4 is 0, which keeps leap
    // counts right for years before 1.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Leap years in 1..year of the proleptic Gregorian calendar (negative below 1).
int64_t LeapYearsThrough(int64_t year)
{
    return FloorDiv(year, 4) - FloorDiv(year, 100) + FloorDiv(year, 400);
}

}  // namespace

int64_t Asn1TimeToTime64(const ASN1_TIME* time, int* error)
{
    auto fail = [error](int code) -> int64_t {
        if (error) {
            *error = code;
        }
        return 0;
    };
    if (error) {
        *error = ASN1_TIME_OK;
    }
    if (time == nullptr) {
        return fail(ASN1_TIME_BAD_FORMAT);
    }
    const int type = ASN1_STRING_type(time);
    const unsigned char* data = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    if ((type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) || data == nullptr || length < 0 ||
        std::memchr(data, 0, static_cast<size_t>(length)) != nullptr) {
        return fail(ASN1_TIME_BAD_FORMAT);
    }
    const bool generalized = type == V_ASN1_GENERALIZEDTIME;
    TimeReader reader(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));

    int year = 0;
    if (generalized) {
        year = reader.ReadTimeDigits(4, 0, 9999);
    } else {
        year = reader.ReadTimeDigits(2, 0, 99);
        // 49 gives 2049 and 50 gives 1950.
        year += year < 50 ? 2000 : 1900;
    }
    const int month = reader.ReadTimeDigits(2, 1, 12);
    const int day = reader.ReadTimeDigits(2, 1, 31);
    const int hour = reader.ReadTimeDigits(2, 0, 23);
    const int minute = reader.ReadTimeDigits(2, 0, 59);
    // Seconds are optional: "2401011230Z" reads as 12:30:00.
    const int second = reader.NextIsDigit() ? reader.ReadTimeDigits(2, 0, 59) : 0;
    if (reader.Failed()) {
        return fail(ASN1_TIME_BAD_FORMAT);
    }

    if (generalized) {
        // Fractions of a second do not matter for validity times.
        reader.SkipFraction();
        if (reader.AtEnd()) {
            // No zone: local time, daylight saving as the system decides.
            std::tm local{};
            local.tm_year = year - 1900;
            local.tm_mon = month - 1;
            local.tm_mday = day;
            local.tm_hour = hour;
            local.tm_min = minute;
            local.tm_sec = second;
            local.tm_isdst = -1;
            const time_t result = std::mktime(&local);
            return result == static_cast<time_t>(-1) ? fail(ASN1_TIME_OUT_OF_RANGE) : static_cast<int64_t>(result);
        }
    }

    int offsetMinutes = 0;
    // A UTCTime that ends without a zone reads as '\0' and fails; only Z or a signed offset is
    // accepted.
    const char zone = reader.AtEnd() ? '\0' : reader.Next();
    if (zone == '+' || zone == '-') {
        const int hours = reader.ReadTimeDigits(2, 0, 12);
        const int minutes = reader.ReadTimeDigits(2, 0, 59);
        // E.g. +0530 gives 330 minutes, subtracted below, so 12:00+0530 is 06:30 UTC.
        offsetMinutes = (zone == '-' ? -1 : 1) * (hours * 60 + minutes);
    } else if (zone != 'Z') {
        return fail(ASN1_TIME_BAD_FORMAT);
    }
    if (reader.Failed() || !reader.AtEnd()) {
        return fail(ASN1_TIME_BAD_FORMAT);
    }

    static const int daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // The day is not checked against the month: 30 February runs on into March.
    int64_t days = daysBeforeMonth[month - 1] + (month > 2 && IsLeapYear(year) ? 1 : 0) + (day - 1);
    // For 2024-03-01: 59 + 1 leap day + 0 = 60, plus 54 × 365 = 19710, plus 490 - 477 = 13 leap
    // days, gives 19783 days.
    days += (static_cast<int64_t>(year) - 1970) * 365 + LeapYearsThrough(year - 1) - LeapYearsThrough(1969);
    const int64_t seconds = days * 86400 + hour * 3600 + static_cast<int64_t>(minute - offsetMinutes) * 60 + second;
    // A year from 1970 on must give non-negative seconds and an earlier year negative ones;
    // 1970-01-01T00:00+0100 gives -3600 and fails as out of range.
    if ((year >= 1970) != (seconds >= 0)) {
        return fail(ASN1_TIME_OUT_OF_RANGE);
    }
    return seconds;
}
