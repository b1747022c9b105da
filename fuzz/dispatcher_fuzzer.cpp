// Feeds arbitrary bytes to the reply dispatcher as one received message.
//
// Input: two bytes that choose readLength (0 to kReadBufferSize, little endian, taken modulo
// kReadBufferSize + 1), then the message itself. An input shorter than two bytes is all
// prefix and gives an empty message. The message is copied into a heap buffer of exactly its
// length, so any read past its end is caught. The link's ports stay closed: the Acks and
// identity replies it answers with simply fail to send, and no receive thread is started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/device_link.h"
#include "protocol/septets.h"

namespace {

// One link for the whole run; it owns nothing that grows with the inputs.
vkt3::CDeviceLink& Link() {
    static vkt3::CDeviceLink link;
    return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vkt3;
    const std::size_t prefix = size < 2 ? size : 2;
    std::int32_t offset = 0;
    for (std::size_t i = 0; i < prefix; ++i) {
        offset |= static_cast<std::int32_t>(data[i]) << (8 * i);
    }
    offset %= kReadBufferSize + 1;

    const std::size_t length = size - prefix;
    std::unique_ptr<std::uint8_t[]> message(new std::uint8_t[length]);
    if (length != 0) {
        std::memcpy(message.get(), data + prefix, length);
    }

    readLength = offset;
    Link().DispatchMessage(message.get(), length);

    // A read only ever appends whole, checked data, and never beyond the buffer.
    const std::int32_t after = readLength.load();
    if (after != offset) {
        if (after < offset || after > kReadBufferSize || length < 11) {
            std::abort();
        }
        const auto n = static_cast<std::int32_t>(DecodeSeptets14(message.get() + 9));
        const std::int32_t packed = PackedLength(n);
        if (after - offset != n || length < static_cast<std::size_t>(11 + packed + 5) ||
            Crc32(readBuffer + offset, static_cast<std::uint32_t>(n)) !=
                DecodeSeptets32(message.get() + 11 + packed)) {
            std::abort();
        }
    }
    return 0;
}
