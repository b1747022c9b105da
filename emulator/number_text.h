// Numbers read from text with from_chars, also where the C++ library reads no floating-point
// number that way (the browser build's): there strtod does, in the "C" locale's format.
#pragma once

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <type_traits>

namespace vkt3 {

template <typename Number>
std::from_chars_result FromChars(const char* first, const char* last, Number& value) {
#if !defined(__cpp_lib_to_chars)
    if constexpr (std::is_floating_point_v<Number>) {
        const std::string copy(first, last);
        char* end = nullptr;
        const double read = std::strtod(copy.c_str(), &end);
        if (end == copy.c_str() || copy.empty() || copy.front() == ' ' || copy.front() == '+') {
            return {first, std::errc::invalid_argument};
        }
        value = static_cast<Number>(read);
        return {first + (end - copy.c_str()), std::errc{}};
    } else
#endif
        return std::from_chars(first, last, value);
}

}  // namespace vkt3
