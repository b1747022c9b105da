/*
 * Formats each SysEx message as a direction arrow followed by upper-case hex bytes, and either
 * prints it to a stream or appends it, time-stamped, to a trace file. CTraceFile keeps its file,
 * its state and its failure callback under one mutex. Open starts the clock that the stamps count
 * from. When a write or the closing fails, Write or Close ends the trace through EndAfterFailure,
 * and the returned report runs after the lock is released.
 */
#include "tools/vkt3_cli/message_trace.h"

#include <cerrno>

namespace vkt3 {

std::string TraceLine(MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string line = direction == MessageDirection::kToDevice ? "->" : "<-";
    // Two characters for the arrow plus three per byte: {F0, F7} from the device gives "<- F0 F7",
    // 8 characters.
    line.reserve(2 + 3 * length + 1);
    for (std::size_t i = 0; i < length; ++i) {
        line += ' ';
        // High nibble first, then low: 0x7E gives '7' then 'E'.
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
    std::lock_guard<std::mutex> guard(lock);
    // "-" takes the error stream, which is not owned and so is never closed here.
    owned = path != "-";
    file = owned ? std::fopen(path.c_str(), "w") : stderr;
    // A new Open clears an earlier failure and restarts the clock.
    failed = false;
    start = std::chrono::steady_clock::now();
    return file != nullptr;
}

void CTraceFile::OnFailure(std::function<void(int error)> failed) {
    std::lock_guard<std::mutex> guard(lock);
    failure = std::move(failed);
}

bool CTraceFile::IsOpen() const {
    std::lock_guard<std::mutex> guard(lock);
    return file != nullptr;
}

std::function<void()> CTraceFile::EndAfterFailure(int error) {
    // The stream is closed only when owned. Close clears `owned` before calling, so a file it has
    // already closed is not closed twice.
    if (owned && file != nullptr) std::fclose(file);
    file = nullptr;
    failed = true;
    if (!failure) return {};
    // The callback is copied into the report so that it can run after the lock is released.
    return [report = failure, error] { report(error); };
}

void CTraceFile::Write(MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char stamp[32];
    // Eleven wide with six decimals: 0.123456 s gives "   0.123456 ".
    std::snprintf(stamp, sizeof stamp, "%11.6f ", seconds);
    const std::string line = stamp + TraceLine(direction, bytes, length) + "\n";
    std::function<void()> report;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (file == nullptr) return;
        errno = 0;
        std::fwrite(line.data(), 1, line.size(), file);
        // A buffered write may fail only later, at the flush; Close catches that case.
        if (std::ferror(file) != 0) report = EndAfterFailure(errno);
    }
    // Outside the lock: the report prints, and printing may wait for the console.
    if (report) report();
}

bool CTraceFile::Close() {
    std::function<void()> report;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The trace is already closed or ended: false only when it ended through a failure.
        if (file == nullptr) return !failed;
        errno = 0;
        // A failing flush and an error left by an earlier buffered write both count as not
        // written.
        bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
        int error = errno;
        if (owned && std::fclose(file) != 0) {
            written = false;
            error = error != 0 ? error : errno;
        }
        file = nullptr;
        if (written) return true;
        owned = false;  // closed already
        report = EndAfterFailure(error);
    }
    if (report) report();
    return false;
}

}  // namespace vkt3
