// Help texts laid out for a terminal, by both programs' help pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vkt3 {

// Every help page fits 80 columns.
constexpr std::size_t kHelpWidth = 79;

// Breaks a paragraph into lines of at most `width` characters, each starting with indent.
std::string Wrap(std::string_view paragraph, std::size_t width = kHelpWidth,
                 std::string_view indent = "  ");

}  // namespace vkt3
