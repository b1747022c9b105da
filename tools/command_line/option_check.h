// The checks of option values that both programs' command lines make.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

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

}  // namespace vkt3
