/*
 * Formats a time through ICU and returns UTF-8, or an empty string when ICU can't build a
 * formatter for the pattern.
 */
#include "Foundation/DateFormatter.hpp"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

std::string formatDate(std::chrono::system_clock::time_point when, const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), status);
    if (U_FAILURE(status)) return {};
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    if (zone) format.setTimeZone(*zone);
    // UDate is milliseconds since 1970 in UTC, the same epoch as system_clock, so no offset is
    // added.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    icu::UnicodeString text;
    format.format(static_cast<UDate>(ms), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}
