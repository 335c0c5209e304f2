/*
 * Converts between seconds since 1970 and the fixed "YYYY-MM-DDTHH:MM:SSZ" text. Formatting splits
 * the seconds into whole days and the second of the day, then turns the days into a civil date
 * with a day-count routine; its inverse serves parsing. Parsing reads the six fields at fixed
 * positions, computes the seconds and formats them again. It accepts the text only when that round
 * trip gives the same bytes, which rejects dates that do not exist.
 */
#include "UtcTime.h"

namespace Vandrel::Signing {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (Howard Hinnant's
// algorithms, for years from 0 on).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // The year is counted from March, so a leap day falls at the year's end and January and
    // February belong to the year before. Traced for 1970-01-01: year 1969, era 4, yearOfEra 369,
    // dayOfYear 306, dayOfEra 135080, and the result is 0.
    year -= month <= 2 ? 1 : 0;
    // The era is rounded down for negative years, so yearOfEra stays in 0..399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    // Days before the first era are rounded down the same way, which keeps dayOfEra non-negative.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthPart = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthPart + 2) / 5 + 1;
    // monthPart counts from March: 0..9 map to March..December, while 10 and 11 map to January and
    // February, which then add one to the year.
    month = monthPart < 10 ? monthPart + 3 : monthPart - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Appends `value` (not negative) with exactly `width` digits.
void AppendDigits(std::string& out, std::int64_t value, std::size_t width)
{
    std::string digits(width, '0');
    // Digits are written from the last one leftwards. FormatUtcTime's range check keeps the year
    // within four digits.
    for (std::size_t i = width; i-- > 0; value /= 10)
        digits[i] = static_cast<char>('0' + value % 10);
    out += digits;
}

// The number written by `count` digits at `at`; -1 when one of them is not a digit.
int DigitsAt(const std::string& text, std::size_t at, std::size_t count)
{
    int value = 0;
    // Callers pass positions inside the 20-byte text whose size ParseUtcTime has already checked,
    // so no bounds check is made here.
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string FormatUtcTime(std::int64_t seconds)
{
    // These bounds keep the year between 0000 and 9999, so it fits four digits and is never
    // negative.
    if (seconds < kFirstUtcTime || seconds > kLastUtcTime)
        return {};
    // Division rounds toward minus infinity so that rest stays in 0..86399. For example, -1 gives
    // day -1 and rest 86399, written as 1969-12-31T23:59:59Z.
    const std::int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : (seconds - kSecondsPerDay + 1) / kSecondsPerDay;
    const std::int64_t rest = seconds - days * kSecondsPerDay;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    std::string text;
    AppendDigits(text, year, 4);
    text += '-';
    AppendDigits(text, month, 2);
    text += '-';
    AppendDigits(text, day, 2);
    text += 'T';
    AppendDigits(text, rest / 3600, 2);
    text += ':';
    AppendDigits(text, rest / 60 % 60, 2);
    text += ':';
    AppendDigits(text, rest % 60, 2);
    return text + 'Z';
}

bool ParseUtcTime(const std::string& text, std::int64_t& seconds)
{
    // The length and separators are checked first, which makes every fixed position read below
    // valid.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return false;
    const int year = DigitsAt(text, 0, 4);
    const int month = DigitsAt(text, 5, 2);
    const int day = DigitsAt(text, 8, 2);
    const int hour = DigitsAt(text, 11, 2);
    const int minute = DigitsAt(text, 14, 2);
    const int second = DigitsAt(text, 17, 2);
    // A field with a non-digit reads as -1, which these ranges refuse. Years before 1970 are
    // refused even though FormatUtcTime can write them.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59)
        return false;
    const std::int64_t value =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay + hour * 3600 +
        minute * 60 + second;
    // A day past the month's end (February 30) comes back as another date: written back it differs.
    if (FormatUtcTime(value) != text)
        return false;
    seconds = value;
    return true;
}

}  // namespace Vandrel::Signing
