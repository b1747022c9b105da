// The checks of option values that both programs' command lines make.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

namespace vkt3 {

// A CLI11 check from a parse function of the form int(text, value&, error&): the option is
// taken when the parse returns 0, and refused with the parse's reason otherwise.
template <typename Value, typename Parse>
CLI::Validator Checked(Parse parse) {
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            Value value{};
            std::string error;
            return parse(text, value, error) == 0 ? std::string() : error;
        },
        "");
}

// A whole number from `min` to `max`, in decimal (leading zeros are no octal) or with 0x.
// 0 with `value` set; -1 with the reason ("not a number: 'abc'", "0 is not from 1 to 20").
int ParseNumber(std::string_view text, long min, long max, long& value, std::string& error);

// The CLI11 check of such a number.
CLI::Validator NumberFrom(long min, long max);

}  // namespace vkt3
