// A byte stream from the device, cut into arbitrary pieces, through a started input port.
//
// Input: a run of pieces, each one length byte k followed by k + 1 stream bytes (the last
// piece takes what is left). A device on the virtual bus sends the pieces one after the other;
// the bus fills the port's receive buffer and returns it at every F7 and whenever it is full,
// and the port queues a copy of each. An F7 is added when the stream does not end in one, so
// that the last buffer comes back too. The queue is then drained with WaitNextMessage and
// PopMessage: the bytes taken out must be the bytes put in, in order, and each message must
// end at its only F7 or fill a whole buffer. A lost byte leaves the drain waiting, which
// libFuzzer reports as a time-out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "midi/midi_in.h"
#include "platform/virtual_bus.h"

namespace {

constexpr std::uint8_t kEndOfExclusive = 0xF7;

struct Setup {
    int deviceId = 0;
    CMidiIn port;

    Setup() {
        deviceId = VirtualBus().AttachDevice({"Fuzz Device"}, {});
        port.deviceIndex = 0;
        if (deviceId <= 0 || port.Start() != 1) {
            std::abort();
        }
    }
};

Setup& Started() {
    static Setup setup;
    return setup;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Setup& setup = Started();

    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 0; at < size;) {
        const std::size_t wanted = static_cast<std::size_t>(data[at++]) + 1;
        const std::size_t count = wanted < size - at ? wanted : size - at;
        if (count == 0) {
            break;
        }
        pieces.emplace_back(data + at, data + at + count);
        stream.insert(stream.end(), data + at, data + at + count);
        at += count;
    }
    if (stream.empty() || stream.back() != kEndOfExclusive) {
        pieces.push_back({kEndOfExclusive});
        stream.push_back(kEndOfExclusive);
    }

    for (std::vector<std::uint8_t>& piece : pieces) {
        Check(VirtualBus().SendToHost(setup.deviceId, 0, std::move(piece)));
    }

    std::vector<std::uint8_t> taken;
    while (taken.size() < stream.size()) {
        const ReceivedMessage* message = setup.port.WaitNextMessage();
        Check(message != nullptr);
        const DWORD length = message->length;
        Check(length >= 1 && length <= CMidiIn::kBufferSize);
        const std::uint8_t* begin = message->bytes;
        const std::uint8_t* end = begin + length;
        const std::uint8_t* firstEnd = std::find(begin, end, kEndOfExclusive);
        Check(firstEnd == end - 1 || (firstEnd == end && length == CMidiIn::kBufferSize));
        taken.insert(taken.end(), begin, end);
        setup.port.PopMessage();
    }
    Check(taken == stream);
    return 0;
}
