// JSON text for the console host's --json events: strings quoted and escaped.
#pragma once

#include <string>
#include <string_view>

namespace vkt3 {

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

}  // namespace vkt3
