// A port's product name as the driver functions report it, for both directions alike.
#pragma once

#include <cstddef>

namespace vkt3 {

// The room a caller gives a name: 40 characters with the terminating zero.
constexpr std::size_t kDeviceNameSize = 40;

// Copies the product name of the input (`input`) or output device `index` into `buffer` (at
// least kDeviceNameSize characters); an empty text when the device cannot be asked.
void GetMidiDeviceName(bool input, int index, char* buffer);

}  // namespace vkt3
