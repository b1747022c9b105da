/*
 * Turns text and times into JSON values for the console host's event lines. JsonString escapes
 * quotes, backslashes and control bytes, and copies every other byte as it is, so UTF-8 text stays
 * unchanged. JsonTime writes a UTC time stamp with milliseconds, in quotes.
 */
#include "hosts/console/json_text.h"

#include <cstdio>

namespace vkt3 {

std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                json += "\\\"";
                break;
            case '\\':
                json += "\\\\";
                break;
            case '\n':
                json += "\\n";
                break;
            case '\r':
                json += "\\r";
                break;
            case '\t':
                json += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    json += escaped;
                } else {
                    json += c;
                }
        }
    }
    return json + "\"";
}

std::string JsonTime(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // floor rounds down to the start of the UTC day, even for times before the epoch. That keeps
    // the time of day from going negative.
    const sys_days day = floor<days>(at);
    const year_month_day date(day);
    // The time of day is cut to whole milliseconds: 45296250 ms into the day gives 12:34:56.250.
    const hh_mm_ss<milliseconds> time(floor<milliseconds>(at - day));
    char text[40];
    std::snprintf(
        text, sizeof text, "\"%04d-%02u-%02uT%02d:%02d:%02d.%03dZ\"", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

}  // namespace vkt3
