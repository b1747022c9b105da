/*
 * Parses bounded whole numbers for option values and wraps that parse as a CLI11 validator.
 */
#include "tools/command_line/option_check.h"

#include <charconv>

namespace vkt3 {

int ParseNumber(std::string_view text, long min, long max, long& value, std::string& error) {
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    long parsed = 0;
    const auto [end, status] =
        std::from_chars(digits.data(), digits.data() + digits.size(), parsed, base);
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    // A value too large for long still counts as a number here, so it gets the range message below
    // instead of "not a number". Leading zeros stay decimal: "010" is 10.
    if (digits.empty() || end != digits.data() + digits.size() ||
        (status != std::errc() && status != std::errc::result_out_of_range)) {
        error = "not a number: '" + std::string(text) + "' (a number from " + range + ")";
        return -1;
    }
    if (status == std::errc::result_out_of_range || parsed < min || parsed > max) {
        error = std::string(text) + " is not from " + range;
        return -1;
    }
    value = parsed;
    return 0;
}

CLI::Validator NumberFrom(long min, long max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            long value = 0;
            std::string error;
            return ParseNumber(text, min, max, value, error) == 0 ? std::string() : error;
        },
        "");
}

}  // namespace vkt3
