/*
 * Gives an emulated device a MIDI presence on Linux through ALSA, either as a sequencer client
 * whose ports come from a layout or on one raw MIDI card. Both kinds of side run a reader thread
 * that waits at most kPollMs at a time, turns incoming bytes or events into whole messages through
 * CMessageAssembler, and hands each message to the receiver on that thread. Send goes the other
 * way and may run on other threads while the reader runs. Destroying a side sets stopping, joins
 * the reader and only then releases the ALSA handles.
 */
#include "tools/vkt3_emulator/alsa_device_side.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/midi/input_parser.h"

namespace vkt3 {
namespace {

// Subdevice number in the raw MIDI name: card "2" gives "hw:2,0,1".
constexpr int kAnsweringPort = 1;
// How often a raw MIDI card that went away is looked for again, and how often the reading
// thread checks that it is to stop.
constexpr int kPollMs = 100;

// Installed as ALSA's error handler by Open and Start so the library prints nothing itself;
// failures reach callers only as text in `why`.
void QuietAlsa(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
               const char* /*format*/, ...) {}

// Data bytes that follow a status byte, used to cut a packed short message to its real length:
// 0x90 gives 2, so three bytes go out; 0xC3 gives 1; 0xF8 gives 0, so only the status byte goes
// out.
std::size_t DataBytesOf(std::uint8_t status) {
    if (status >= 0xF8 || status == 0xF6) return 0;
    if (status == 0xF1 || status == 0xF3) return 1;
    if (status == 0xF2) return 2;
    const std::uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// Bytes as they arrive, in pieces of any size, to whole messages for the receiver.
class CMessageAssembler {
  public:
    explicit CMessageAssembler(CAlsaDeviceSide::Receiver receiver)
        : receiver(std::move(receiver)) {}

    // The parser returns a finished short message packed with its status in the low byte, which is
    // unpacked low to high. After every byte its SysEx queue is drained too, and the collected
    // bytes are delivered once 0xF7 has been appended, so a SysEx may arrive over several calls.
    void Feed(const std::uint8_t* bytes, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            DWORD shortMessage = 0;
            if (parser.Feed(bytes[i], shortMessage)) {
                const std::uint8_t packed[3] = {static_cast<std::uint8_t>(shortMessage),
                                                static_cast<std::uint8_t>(shortMessage >> 8),
                                                static_cast<std::uint8_t>(shortMessage >> 16)};
                receiver(packed, 1 + DataBytesOf(packed[0]));
            }
            while (parser.HasSysEx()) {
                const int byte = parser.TakeSysEx();
                if (byte == CMidiInputParser::kCut) {
                    sysEx.clear();  // a piece without its end is no message
                    continue;
                }
                sysEx.push_back(static_cast<std::uint8_t>(byte));
                if (byte == 0xF7) {
                    receiver(sysEx.data(), sysEx.size());
                    sysEx.clear();
                }
            }
        }
    }

    // Drops any half-built message, so bytes from before a raw card was lost are not joined to
    // bytes read after it comes back.
    void Clear() {
        parser.Clear();
        sysEx.clear();
    }

  private:
    CAlsaDeviceSide::Receiver receiver;
    CMidiInputParser parser;
    std::vector<std::uint8_t> sysEx;
};

class CSequencerSide final : public CAlsaDeviceSide {
  public:
    CSequencerSide(CAlsaDeviceSide::Receiver receiver) : assembler(std::move(receiver)) {}

    ~CSequencerSide() override {
        stopping = true;
        if (reader.joinable()) reader.join();
        if (decoder != nullptr) snd_midi_event_free(decoder);
        if (encoder != nullptr) snd_midi_event_free(encoder);
        if (sequencer != nullptr) snd_seq_close(sequencer);
    }

    // Each layout port gets capabilities from its direction: toHost makes it readable and
    // subscribable, fromHost writable, both also duplex. The port numbers ALSA returns are kept in
    // layout order, and listening and answering index into them; with two ports, an index of 2
    // fails with EINVAL. A failure after snd_seq_open leaves the client open for the destructor to
    // close, and no reader has been started yet.
    bool Open(const SequencerLayout& layout, std::string* why) {
        snd_lib_error_set_handler(QuietAlsa);
        // Non-blocking, so input and output return EAGAIN rather than waiting; Read waits in poll
        // instead.
        int result = snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        if (result < 0) {
            sequencer = nullptr;
            return Fail(why, "the ALSA sequencer cannot be opened", result);
        }
        snd_seq_set_client_name(sequencer, layout.client.c_str());
        std::vector<int> made;
        for (const SequencerLayout::Port& port : layout.ports) {
            unsigned int capabilities = 0;
            if (port.toHost) capabilities |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
            if (port.fromHost) {
                capabilities |= SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
            }
            if (port.toHost && port.fromHost) capabilities |= SND_SEQ_PORT_CAP_DUPLEX;
            result =
                snd_seq_create_simple_port(sequencer, port.name.c_str(), capabilities,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                               SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT);
            if (result < 0) return Fail(why, "a sequencer port cannot be made", result);
            made.push_back(result);
        }
        if (layout.listening >= made.size() || layout.answering >= made.size()) {
            return Fail(why, "the device has no port to talk on", -EINVAL);
        }
        listeningPort = made[layout.listening];
        answeringPort = made[layout.answering];
        // The decoder's buffer size matches the bytes array that Read decodes into.
        if (snd_midi_event_new(kDecodeBytes, &decoder) < 0 ||
            snd_midi_event_new(16, &encoder) < 0) {
            return Fail(why, "out of memory", -ENOMEM);
        }
        // Running status off, so each decoded message starts with its own status byte for the
        // assembler.
        snd_midi_event_no_status(decoder, 1);
        // Started last, once every handle the reader uses exists.
        reader = std::thread([this] { Read(); });
        return true;
    }

    // A SysEx goes out as a variable-length event pointing at the caller's bytes. Anything else is
    // encoded after a reset, so leftovers from an earlier call cannot mix in; if it does not
    // encode to an event, it is dropped. The event leaves from answeringPort to all its
    // subscribers without a queue, and the mutex keeps senders from sharing the encoder at once.
    void Send(const std::uint8_t* bytes, std::size_t length) override {
        if (length == 0) return;
        std::lock_guard<std::mutex> guard(sending);
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        if (bytes[0] == 0xF0) {
            snd_seq_ev_set_sysex(&event, static_cast<unsigned>(length),
                                 const_cast<std::uint8_t*>(bytes));
        } else {
            snd_midi_event_reset_encode(encoder);
            if (snd_midi_event_encode(encoder, bytes, static_cast<long>(length), &event) <= 0 ||
                event.type == SND_SEQ_EVENT_NONE) {
                return;
            }
        }
        snd_seq_ev_set_source(&event, answeringPort);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        // The output pool may be full for a moment while the subscribers read.
        while (snd_seq_event_output_direct(sequencer, &event) == -EAGAIN && !stopping) {
            // Retries each millisecond until sent or stopping; any error other than EAGAIN ends
            // the loop and the event is lost.
            usleep(1000);
        }
    }

  private:
    static constexpr long kDecodeBytes = 64;

    static bool Fail(std::string* why, const char* what, int result) {
        if (why != nullptr) *why = std::string(what) + " (" + snd_strerror(result) + ")";
        return false;
    }

    // The poll descriptors are fetched once. Each wake drains every pending event; those addressed
    // to a port other than listeningPort are skipped. SysEx payloads go straight to the assembler,
    // while other events are decoded to at most kDecodeBytes bytes first.
    void Read() {
        const int count = snd_seq_poll_descriptors_count(sequencer, POLLIN);
        std::vector<pollfd> fds(static_cast<std::size_t>(count));
        snd_seq_poll_descriptors(sequencer, fds.data(), static_cast<unsigned>(count), POLLIN);
        std::uint8_t bytes[kDecodeBytes];
        while (!stopping) {
            if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
            snd_seq_event_t* event = nullptr;
            while (snd_seq_event_input(sequencer, &event) >= 0 && event != nullptr) {
                if (event->dest.port != listeningPort) continue;
                if (event->type == SND_SEQ_EVENT_SYSEX) {
                    assembler.Feed(static_cast<const std::uint8_t*>(event->data.ext.ptr),
                                   event->data.ext.len);
                } else {
                    const long length = snd_midi_event_decode(decoder, bytes, kDecodeBytes, event);
                    if (length > 0) assembler.Feed(bytes, static_cast<std::size_t>(length));
                }
            }
        }
    }

    snd_seq_t* sequencer = nullptr;
    snd_midi_event_t* decoder = nullptr;
    snd_midi_event_t* encoder = nullptr;
    int listeningPort = -1;
    int answeringPort = -1;
    CMessageAssembler assembler;
    std::mutex sending;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

// One raw MIDI device opened for both directions; when it disappears the reader keeps trying to
// open it again.
class CRawMidiSide final : public CAlsaDeviceSide {
  public:
    CRawMidiSide(const std::string& card, CAlsaDeviceSide::Receiver receiver)
        : device("hw:" + card + ",0," + std::to_string(kAnsweringPort)),
          assembler(std::move(receiver)) {}

    ~CRawMidiSide() override {
        stopping = true;
        if (reader.joinable()) reader.join();
        Close();
    }

    // Only the first open can fail the start; a card lost later is handled inside Read.
    bool Start(std::string* why) {
        snd_lib_error_set_handler(QuietAlsa);
        const int result = OpenDevice();
        if (result < 0) {
            if (why != nullptr) {
                *why = "the raw MIDI device " + device + " cannot be opened (" +
                       snd_strerror(result) + ")";
            }
            return false;
        }
        reader = std::thread([this] { Read(); });
        return true;
    }

    // The write is repeated because ALSA may take only part of the bytes; drain then waits until
    // they have left. Holding the lock keeps the reader from closing the handles mid-write, and
    // with no output open the message is dropped.
    void Send(const std::uint8_t* bytes, std::size_t length) override {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t sent = 0;
        while (output != nullptr && sent < length) {
            const ssize_t written = snd_rawmidi_write(output, bytes + sent, length - sent);
            if (written < 0) return;  // lost, as on a cable that was pulled
            sent += static_cast<std::size_t>(written);
        }
        if (output != nullptr) snd_rawmidi_drain(output);
    }

  private:
    int OpenDevice() {
        std::lock_guard<std::mutex> guard(lock);
        // Opened non-blocking so the open itself does not wait; input stays non-blocking for Read,
        // and output is then set to blocking.
        const int result = snd_rawmidi_open(&input, &output, device.c_str(), SND_RAWMIDI_NONBLOCK);
        if (result < 0) {
            input = output = nullptr;
            return result;
        }
        snd_rawmidi_nonblock(output, 0);  // a reply leaves whole
        return 0;
    }

    void Close() {
        std::lock_guard<std::mutex> guard(lock);
        if (input != nullptr) snd_rawmidi_close(input);
        if (output != nullptr) snd_rawmidi_close(output);
        input = output = nullptr;
    }

    // With no card, it sleeps kPollMs and tries to open again, clearing the assembler on success.
    // A poll error counts as -EIO, which closes the handles like any read error except EAGAIN, and
    // the next pass begins waiting for the card.
    void Read() {
        std::uint8_t bytes[4096];
        while (!stopping) {
            if (input == nullptr) {
                // Unplugged: wait for the card to come back.
                usleep(kPollMs * 1000);
                if (OpenDevice() == 0) assembler.Clear();
                continue;
            }
            pollfd fd{};
            snd_rawmidi_poll_descriptors(input, &fd, 1);
            const int ready = poll(&fd, 1, kPollMs);
            if (ready == 0) continue;
            const ssize_t length = ready > 0 ? snd_rawmidi_read(input, bytes, sizeof bytes) : -EIO;
            if (length > 0) {
                assembler.Feed(bytes, static_cast<std::size_t>(length));
            } else if (length != -EAGAIN) {
                Close();  // the card went away with the gadget
            }
        }
    }

    const std::string device;
    CMessageAssembler assembler;
    std::mutex lock;  // the handles, which the reader closes and opens again
    snd_rawmidi_t* input = nullptr;
    snd_rawmidi_t* output = nullptr;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

}  // namespace

// On a failed open the side is destroyed here, and its destructor releases whatever Open had made.
std::unique_ptr<CAlsaDeviceSide> CAlsaDeviceSide::OpenSequencer(const SequencerLayout& layout,
                                                                Receiver receiver,
                                                                std::string* why) {
    auto side = std::make_unique<CSequencerSide>(std::move(receiver));
    if (!side->Open(layout, why)) return nullptr;
    return side;
}

std::unique_ptr<CAlsaDeviceSide> CAlsaDeviceSide::OpenRawMidi(const std::string& card,
                                                              Receiver receiver, std::string* why) {
    auto side = std::make_unique<CRawMidiSide>(card, std::move(receiver));
    if (!side->Start(why)) return nullptr;
    return side;
}

}  // namespace vkt3
