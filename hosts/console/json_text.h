// JSON text for the console host's --json events: strings quoted and escaped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vkt3 {

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// `at` in UTC as ISO 8601 with milliseconds, quoted: "2026-03-01T12:00:00.250Z".
std::string JsonTime(std::chrono::system_clock::time_point at);

}  // namespace vkt3
