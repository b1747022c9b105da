#include "tools/vkt3_cli/message_trace.h"

namespace vkt3 {

std::string TraceLine(MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string line = direction == MessageDirection::kToDevice ? "->" : "<-";
    line.reserve(2 + 3 * length + 1);
    for (std::size_t i = 0; i < length; ++i) {
        line += ' ';
        line += kDigits[bytes[i] >> 4];
        line += kDigits[bytes[i] & 0x0F];
    }
    return line;
}

void PrintTraceLine(std::FILE* out, MessageDirection direction, const std::uint8_t* bytes,
                    std::size_t length) {
    const std::string line = TraceLine(direction, bytes, length) + "\n";
    // One call per line: stdio locks the stream for it, so lines of different threads do not
    // mix.
    std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace vkt3
