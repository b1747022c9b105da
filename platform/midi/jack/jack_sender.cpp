/*
 * Opens a JACK client with one MIDI output port and carries whole messages to it. Send writes a
 * 32-bit length and then the bytes into a ring buffer, and the process callback on JACK's thread
 * moves complete records, in order, to frame 0 of the cycle's port buffer. The destructor
 * deactivates the client before it frees the ring, so no callback reads freed memory.
 */
#include "platform/midi/jack/jack_sender.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

namespace vkt3 {
namespace {

// Room for four records of the longest message: 4 × (16379 + 5) = 65536 bytes.
constexpr std::size_t kRingBytes = 4 * (kJackLongestMessage + 5);
constexpr int kLongestRoomWaitMs = 2000;

}  // namespace

std::unique_ptr<CJackSender> CJackSender::Open(const std::string& clientName,
                                               const std::string& portName, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why != nullptr) *why = reason;
        return nullptr;
    };
    std::unique_ptr<CJackSender> opened(new (std::nothrow) CJackSender);
    if (opened == nullptr) {
        return fail("out of memory");
    }
    jack_status_t status{};
    // JackNoStartServer: only a server that is already running is used.
    opened->client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (opened->client == nullptr) {
        return fail("the JACK server does not answer");
    }
    opened->ring = jack_ringbuffer_create(kRingBytes);
    if (opened->ring == nullptr) {
        return fail("out of memory");
    }
    opened->own = jack_port_register(opened->client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                     JackPortIsOutput, 0);
    if (opened->own == nullptr) {
        return fail("the JACK server refused the port");
    }
    // A message must fit into one cycle's port buffer, with room for the buffer's own
    // bookkeeping, or it would stay in the ring for good.
    const std::size_t portBytes =
        jack_port_type_get_buffer_size(opened->client, JACK_DEFAULT_MIDI_TYPE);
    // Example: a 4096-byte port buffer gives min(16379, 3840) = 3840; a buffer of 256 bytes or
    // less gives 0, and every Send is then refused.
    opened->longest = std::min(kJackLongestMessage, portBytes > 256 ? portBytes - 256 : 0);
    // The callback only starts with jack_activate, after the port and `longest` are set; it gets
    // this sender as its argument.
    if (jack_set_process_callback(opened->client, &CJackSender::Process, opened.get()) != 0 ||
        jack_activate(opened->client) != 0) {
        return fail("the JACK server refused to run the client");
    }
    return opened;
}

// A failed Open leaves the members it did not reach null, so only what was created is released
// here.
CJackSender::~CJackSender() {
    if (client != nullptr) {
        jack_deactivate(client);  // returns once no process callback runs
        jack_client_close(client);
    }
    if (ring != nullptr) {
        jack_ringbuffer_free(ring);
    }
}

bool CJackSender::PortExists(const std::string& fullName) const {
    return jack_port_by_name(client, fullName.c_str()) != nullptr;
}

bool CJackSender::ConnectTo(const std::string& fullName) {
    const int connected = jack_connect(client, jack_port_name(own), fullName.c_str());
    // EEXIST means the ports were already connected, which counts as success.
    return connected == 0 || connected == EEXIST;
}

bool CJackSender::Send(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0 || length > longest) {
        return false;
    }
    // JACK's ring buffer takes one writer at a time; the mutex keeps senders on different threads
    // apart.
    std::lock_guard<std::mutex> guard(sending);
    const std::uint32_t size = static_cast<std::uint32_t>(length);
    // Senders send one message at a time, so there is room at once unless the server has
    // stopped running cycles.
    for (int waited = 0; jack_ringbuffer_write_space(ring) < sizeof size + length; ++waited) {
        // After 2000 one-millisecond waits without room, the message is dropped and true is still
        // returned.
        if (waited == kLongestRoomWaitMs) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&size), sizeof size);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes), length);
    return true;
}

int CJackSender::Process(jack_nframes_t frames, void* self) {
    auto& sender = *static_cast<CJackSender*>(self);
    void* buffer = jack_port_get_buffer(sender.own, frames);
    jack_midi_clear_buffer(buffer);
    std::uint32_t size = 0;
    // A record is taken only once its length word and all its bytes are readable, since Send
    // writes them in two steps.
    while (jack_ringbuffer_peek(sender.ring, reinterpret_cast<char*>(&size), sizeof size) ==
               sizeof size &&
           jack_ringbuffer_read_space(sender.ring) >= sizeof size + size) {
        jack_midi_data_t* room = jack_midi_event_reserve(buffer, 0, size);
        if (room == nullptr) {
            break;  // the port's buffer is full for this cycle: the rest goes in the next
        }
        // The length is consumed only after the reservation succeeded, so a record that did not
        // fit stays whole in the ring for the next cycle.
        jack_ringbuffer_read_advance(sender.ring, sizeof size);
        jack_ringbuffer_read(sender.ring, reinterpret_cast<char*>(room), size);
    }
    return 0;
}

}  // namespace vkt3
