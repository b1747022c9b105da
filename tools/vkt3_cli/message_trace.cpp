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

CTraceFile::~CTraceFile() {
    Close();
}

bool CTraceFile::Open(const std::string& path) {
    file = std::fopen(path.c_str(), "w");
    start = std::chrono::steady_clock::now();
    return file != nullptr;
}

void CTraceFile::Write(MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
    if (file == nullptr) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%11.6f ", seconds);
    const std::string line = stamp + TraceLine(direction, bytes, length) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
}

bool CTraceFile::Close() {
    if (file == nullptr) return true;
    const bool failed = std::ferror(file) != 0;
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    return closed && !failed;
}

}  // namespace vkt3
