// A JACK client with one MIDI output port of its own, for the host's output ports and the
// emulated device's. RtMidi's JACK output frees the ring buffer its process callback reads
// before it closes its client, so a callback still under way reads freed memory (seen as a
// crash on JACK's thread when a port closed on a loaded machine). This one deactivates its
// client, which waits for the callback, before anything the callback reads is freed.
//
// Send copies a whole message into a ring buffer; the process callback moves whole messages
// from it into the port's buffer, each at the start of the cycle, in order.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vkt3 {

// The longest message the JACK output carries (less when the server's port buffers are
// smaller); a longer one is refused.
constexpr std::size_t kJackLongestMessage = 16379;

class CJackSender {
  public:
    // An active client named `clientName` (the server numbers it when the name is taken) with
    // the output port `portName`. Null when the server cannot be reached or refuses; `why`
    // then says what failed.
    static std::unique_ptr<CJackSender> Open(const std::string& clientName,
                                             const std::string& portName, std::string* why);
    ~CJackSender();
    CJackSender(const CJackSender&) = delete;
    CJackSender& operator=(const CJackSender&) = delete;

    // True when the server has a port of that full name.
    bool PortExists(const std::string& fullName) const;
    // Connects the port to `fullName`; true when connected (or already connected).
    bool ConnectTo(const std::string& fullName);

    // The longest message that fits into one cycle's port buffer.
    std::size_t Longest() const { return longest; }
    // Queues a whole message for the next cycle; false (nothing sent) when it is empty or
    // longer than Longest(). When the server has run no cycle for two seconds the message is
    // lost, as on a wire that went dead; whoever waits for an answer finds out.
    bool Send(const std::uint8_t* bytes, std::size_t length);

  private:
    CJackSender() = default;
    static int Process(jack_nframes_t frames, void* self);

    jack_client_t* client = nullptr;
    jack_port_t* own = nullptr;
    jack_ringbuffer_t* ring = nullptr;
    std::size_t longest = 0;
    std::mutex sending;
};

}  // namespace vkt3
