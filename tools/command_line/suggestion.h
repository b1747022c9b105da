// What the user probably meant: the known word nearest to one that was mistyped, for the
// "did you mean" of a usage error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vkt3 {

// The candidate nearest to `typed`, ignoring case and leading dashes: the one it is a prefix
// of, if only one; else the one within a small edit distance (a letter wrong, missing, extra,
// or two letters swapped, one such edit per three letters); the first in the list on a tie.
// Empty when none is near.
std::string NearestWord(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace vkt3
