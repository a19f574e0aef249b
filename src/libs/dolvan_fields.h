// dolvan_fields.h - the texts of the task's database records, each written
// one way: the date text of the database and the copy of a text into a
// fixed-size record field. Private to the library's units.
#ifndef DOLVAN_FIELDS_H
#define DOLVAN_FIELDS_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dbm_vams_archive.h"

// The date text of `when` as the database stores dates: local time as
// "%Y%j%H%M%S" (13 characters).
inline std::string date_text(time_t when) { return DBM_vams_archive_char_t(when); }

// The calendar time of a date text "%Y%j%H%M%S" in local time, or -1 when
// `text` is not one. Of the two readings of an hour that daylight saving
// repeats, the one whose text is `text` again is taken.
inline time_t parse_date_text(const std::string& text) {
    int year, yday, hour, minute, second;
    char rest;
    if (text.size() != 13 ||
        std::sscanf(text.c_str(), "%4d%3d%2d%2d%2d%c", &year, &yday, &hour, &minute, &second, &rest) != 5)
        return -1;
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = 0;
    fields.tm_mday = yday;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    time_t guess = std::mktime(&fields);
    if (guess == static_cast<time_t>(-1)) return -1;
    for (time_t candidate : {guess, guess - 3600, guess + 3600}) {
        if (date_text(candidate) == text) return candidate;
    }
    return -1;
}

// Copies `value` into the record field `field` of `Size` bytes (at most
// Size - 1 characters and the terminator) and returns true; returns false,
// leaving the field as it was, when the value does not fit: nothing is cut.
template <std::size_t Size>
bool fill_field(char (&field)[Size], const std::string& value) {
    if (value.size() >= Size) return false;
    std::memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

#endif
