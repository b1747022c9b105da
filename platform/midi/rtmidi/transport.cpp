/*
 * Implements the MIDI transport over RtMidi for either the ALSA sequencer or JACK. Two lister
 * objects, made once by OpenListers, enumerate the ports; ReadPorts splits and renames them
 * Windows-style, and the lists are cached per direction under a lock, refreshed by every PortCount
 * and read lazily by the name and open calls. Opening a port creates a fresh RtMidi object, a
 * client of its own, and finds the target again by its system name, except for JACK output, which
 * goes through CJackSender. Received messages reach the host's CMidiInputEvents through RtMidi's
 * callback.
 */
#include "platform/midi/rtmidi/transport.h"

#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/midi/jack/jack_sender.h"
#include "platform/midi/port_names.h"

namespace vkt3 {

namespace {

// The names of the port each opened client makes for itself.
constexpr const char* kOwnOutputPort = "MIDI out";
constexpr const char* kOwnInputPort = "MIDI in";

// RtMidi reports through this instead of throwing once an object exists; the results of
// the calls (port counts, isPortOpen) tell what went wrong.
void IgnoreRtMidiError(RtMidiError::Type /*type*/, const std::string& /*text*/, void* /*user*/) {}

// Installed as JACK's error and info handler, so probing for an absent server prints nothing.
void QuietJack(const char* /*text*/) {}

// Installed as ALSA's error handler, for the same reason.
void QuietAlsa(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
               const char* /*format*/, ...) {}

RtMidi::Api ApiOf(RtMidiSystem system) {
    return system == RtMidiSystem::kAlsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// Opens the port named `systemName` on `midi` under the name `ownPort`.
MMRESULT OpenNamedPort(RtMidi& midi, const std::string& systemName, const char* ownPort) {
    // The port is looked up by name again because the listing may have changed since it was
    // counted; the first exact match is opened, and a name no longer listed gives
    // MIDIERR_NODEVICE.
    midi.setErrorCallback(IgnoreRtMidiError);
    const unsigned count = midi.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        if (midi.getPortName(i) == systemName) {
            midi.openPort(i, ownPort);
            return midi.isPortOpen() ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
        }
    }
    return MIDIERR_NODEVICE;
}

// One per driver: `sources` and `sinks` only list ports and live as long as the transport, while
// each opened port gets an RtMidi object of its own.
class CRtMidiTransport final : public CMidiTransport {
  public:
    CRtMidiTransport(RtMidiSystem system, std::string clientName)
        : system(system), clientName(std::move(clientName)) {}
    ~CRtMidiTransport() override;
    bool OpenListers(std::string* why);

    UINT PortCount(MidiDirection direction) override;
    bool PortName(MidiDirection direction, UINT index, std::string& name) override;
    bool SystemPortName(MidiDirection direction, UINT index, std::string& name) override;
    MMRESULT OpenOutput(UINT index, CMidiOutputEvents& events,
                        std::unique_ptr<CMidiOutputPort>& port) override;
    MMRESULT OpenInput(UINT index, CMidiInputEvents& events,
                       std::unique_ptr<CMidiInputPort>& port) override;

  private:
    struct Listed {
        std::string systemName;  // as RtMidi names it, to find the port again when opening
        std::string name;        // as the driver functions report it
    };

    std::vector<Listed> ReadPorts(MidiDirection direction);
    bool ListedPort(MidiDirection direction, UINT index, Listed& port);

    const RtMidiSystem system;
    const std::string clientName;
    std::mutex listLock;
    std::unique_ptr<RtMidiIn> sources;  // lists the ports the host reads
    std::unique_ptr<RtMidiOut> sinks;   // lists the ports the host writes
    std::vector<Listed> inputs;
    std::vector<Listed> outputs;
    // False until a direction is first read; ListedPort reads it then, PortCount on every call.
    bool inputsRead = false;
    bool outputsRead = false;
};

// An ALSA output port over an RtMidiOut client of its own.
class COutputPort final : public CMidiOutputPort {
  public:
    explicit COutputPort(std::unique_ptr<RtMidiOut> midi) : midi(std::move(midi)) {}
    // closePort and the reset are caught, so no exception leaves the destructor.
    ~COutputPort() override {
        try {
            midi->closePort();
            midi.reset();
        } catch (...) {
            // Closed as far as the host is concerned either way.
        }
    }

    // Sends synchronously: `done` is set before returning, so the host gets its header back at
    // once whether or not RtMidi succeeded, and no token is needed.
    MMRESULT Send(std::uint64_t /*token*/, const std::uint8_t* bytes, std::size_t length,
                  bool& done) override {
        // RtMidi takes one sender at a time; the system has the message when the call returns.
        std::lock_guard<std::mutex> guard(sending);
        try {
            midi->sendMessage(bytes, length);
        } catch (...) {
            // The header goes back to the host as on any driver; the message is lost.
        }
        done = true;
        return MMSYSERR_NOERROR;
    }

    // Nothing is ever pending, so there is nothing to cancel.
    void Cancel() override {}

  private:
    std::mutex sending;
    std::unique_ptr<RtMidiOut> midi;
};

// JACK's output is our own, not RtMidi's (see ../jack/jack_sender.h).
class CJackOutputPort final : public CMidiOutputPort {
  public:
    // Each JACK output port is a client of its own named `clientName`, which the server renames
    // with a number when the name is taken; a sender that cannot reach `target` is closed again on
    // return.
    static MMRESULT Open(const std::string& clientName, const std::string& target,
                         std::unique_ptr<CMidiOutputPort>& port) {
        std::unique_ptr<CJackSender> sender =
            CJackSender::Open(clientName, kOwnOutputPort, nullptr);
        if (sender == nullptr) {
            return MMSYSERR_ERROR;
        }
        // A target gone since listing gives MIDIERR_NODEVICE, as on the ALSA path.
        if (!sender->PortExists(target) || !sender->ConnectTo(target)) {
            return MIDIERR_NODEVICE;
        }
        auto opened = std::unique_ptr<CJackOutputPort>(new (std::nothrow) CJackOutputPort);
        if (opened == nullptr) {
            return MMSYSERR_NOMEM;
        }
        opened->sender = std::move(sender);
        port = std::move(opened);
        return MMSYSERR_NOERROR;
    }

    MMRESULT Send(std::uint64_t /*token*/, const std::uint8_t* bytes, std::size_t length,
                  bool& done) override {
        // A longer message would not fit into one cycle's port buffer.
        if (!sender->Send(bytes, length)) {
            // Refused when empty or too long for one cycle; a message lost to a stalled server
            // still returns success.
            return MMSYSERR_INVALPARAM;
        }
        done = true;
        return MMSYSERR_NOERROR;
    }

    void Cancel() override {}

  private:
    CJackOutputPort() = default;
    std::unique_ptr<CJackSender> sender;
};

// An input port over an RtMidiIn client of its own, whose callback forwards each message.
class CInputPort final : public CMidiInputPort {
  public:
    explicit CInputPort(std::unique_ptr<RtMidiIn> midi) : midi(std::move(midi)) {}
    ~CInputPort() override {
        // No RtMidi callback runs once its object is gone.
        try {
            // Cancelled first, then closed; any exception is caught so none leaves the destructor.
            midi->cancelCallback();
            midi->closePort();
            midi.reset();
        } catch (...) {
        }
    }

    // Always true; no state of the source is checked.
    bool Connected() override { return true; }

    // Runs on RtMidi's receiving thread; `user` is the CMidiInputEvents given to setCallback, and
    // empty messages are not passed on.
    static void OnMessage(double /*deltaTime*/, std::vector<unsigned char>* message, void* user) {
        if (message != nullptr && !message->empty()) {
            static_cast<CMidiInputEvents*>(user)->Received(message->data(), message->size());
        }
    }

  private:
    std::unique_ptr<RtMidiIn> midi;
};

}  // namespace

// Probes the system directly, without RtMidi.
bool SystemMidiOpens(RtMidiSystem system, const std::string& clientName, std::string* why) {
    return system == RtMidiSystem::kAlsa ? AlsaSequencerOpens(why)
                                         : JackServerAnswers(clientName, why);
}

// Opens and closes a throwaway client and never starts a server; JackServerFailed in the status
// tells a missing server from a refusal. The silent handlers stay installed for the whole process.
bool JackServerAnswers(const std::string& clientName, std::string* why) {
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
    jack_status_t status{};
    jack_client_t* client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        if (why != nullptr) {
            *why = (status & JackServerFailed) != 0 ? "no JACK server is running"
                                                    : "the JACK server refused a new client";
        }
        return false;
    }
    jack_client_close(client);
    return true;
}

bool AlsaSequencerOpens(std::string* why) {
    snd_lib_error_set_handler(QuietAlsa);
    snd_seq_t* sequencer = nullptr;
    // A duplex open of the "default" sequencer, closed again at once; the silent handler stays
    // installed for the process.
    const int result = snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, 0);
    if (result < 0) {
        if (why != nullptr) {
            *why =
                std::string("the ALSA sequencer cannot be opened (") + snd_strerror(result) + ")";
        }
        return false;
    }
    snd_seq_close(sequencer);
    return true;
}

std::unique_ptr<CMidiTransport> OpenRtMidiTransport(RtMidiSystem system,
                                                    const std::string& clientName,
                                                    std::string* why) {
    // RtMidi would print its complaints before it throws (ALSA) or carry on without a
    // client (JACK): ask the system first.
    if (!SystemMidiOpens(system, clientName, why)) {
        return nullptr;
    }
    // With nothrow new, a failed allocation gives null instead of throwing.
    std::unique_ptr<CRtMidiTransport> transport(new (std::nothrow)
                                                    CRtMidiTransport(system, clientName));
    if (transport == nullptr || !transport->OpenListers(why)) {
        return nullptr;
    }
    return transport;
}

// RtMidi's constructors throw when the system cannot be opened, and the error text goes into
// `why`; if only `sinks` fails, `sources` stays set and the destructor releases it.
bool CRtMidiTransport::OpenListers(std::string* why) {
    try {
        sources = std::make_unique<RtMidiIn>(ApiOf(system), clientName);
        sources->setErrorCallback(IgnoreRtMidiError);
        sinks = std::make_unique<RtMidiOut>(ApiOf(system), clientName);
        sinks->setErrorCallback(IgnoreRtMidiError);
    } catch (const std::exception& error) {
        if (why != nullptr) {
            *why = system == RtMidiSystem::kAlsa
                       ? "the ALSA sequencer cannot be opened (" + std::string(error.what()) + ")"
                       : "JACK cannot be opened (" + std::string(error.what()) + ")";
        }
        return false;
    }
    return true;
}

// Both listers are released inside a try, so no exception leaves the destructor.
CRtMidiTransport::~CRtMidiTransport() {
    try {
        sources.reset();
        sinks.reset();
    } catch (...) {
    }
}

std::vector<CRtMidiTransport::Listed> CRtMidiTransport::ReadPorts(MidiDirection direction) {
    std::vector<Listed> listed;
    // `raw` and `ports` grow together, so each named port's `source` index picks its RtMidi name
    // from `raw`.
    const bool input = direction == MidiDirection::kInput;
    try {
        RtMidi& lister = input ? static_cast<RtMidi&>(*sources) : static_cast<RtMidi&>(*sinks);
        const unsigned count = lister.getPortCount();
        std::vector<std::string> raw;
        std::vector<SystemMidiPort> ports;
        for (unsigned i = 0; i < count; ++i) {
            std::string name = lister.getPortName(i);
            if (name.empty()) {
                continue;  // gone since it was counted
            }
            // Only ALSA names carry the trailing client:port numbers.
            ports.push_back(SplitPortName(name, system == RtMidiSystem::kAlsa));
            raw.push_back(std::move(name));
        }
        for (NamedMidiPort& port :
             WindowsStylePortNames(ports, input, DeviceNameOfClient(clientName))) {
            listed.push_back(Listed{raw[port.source], std::move(port.name)});
        }
    } catch (const std::exception&) {
        // Any exception while listing gives an empty list, and so a count of zero.
        listed.clear();
    }
    return listed;
}

// The list as last counted; read once if it never was.
bool CRtMidiTransport::ListedPort(MidiDirection direction, UINT index, Listed& port) {
    // The entry is copied out under the lock, because PortCount may replace the list from another
    // thread.
    std::lock_guard<std::mutex> guard(listLock);
    const bool input = direction == MidiDirection::kInput;
    bool& read = input ? inputsRead : outputsRead;
    std::vector<Listed>& list = input ? inputs : outputs;
    if (!read) {
        list = ReadPorts(direction);
        read = true;
    }
    if (index >= list.size()) {
        return false;
    }
    port = list[index];
    return true;
}

// Every count reads the system again, so the indexes later given to PortName, SystemPortName and
// the open calls refer to this listing.
UINT CRtMidiTransport::PortCount(MidiDirection direction) {
    std::lock_guard<std::mutex> guard(listLock);
    const bool input = direction == MidiDirection::kInput;
    std::vector<Listed>& list = input ? inputs : outputs;
    list = ReadPorts(direction);
    (input ? inputsRead : outputsRead) = true;
    return static_cast<UINT>(list.size());
}

bool CRtMidiTransport::SystemPortName(MidiDirection direction, UINT index, std::string& name) {
    Listed port;
    if (!ListedPort(direction, index, port)) {
        return false;
    }
    name = port.systemName;
    return true;
}

bool CRtMidiTransport::PortName(MidiDirection direction, UINT index, std::string& name) {
    Listed port;
    if (!ListedPort(direction, index, port)) {
        return false;
    }
    name = port.name;
    return true;
}

// `events` is not used: every send completes before it returns.
MMRESULT CRtMidiTransport::OpenOutput(UINT index, CMidiOutputEvents& /*events*/,
                                      std::unique_ptr<CMidiOutputPort>& port) {
    Listed listed;
    if (!ListedPort(MidiDirection::kOutput, index, listed)) {
        return MMSYSERR_BADDEVICEID;
    }
    // JACK output goes through CJackSender; ALSA output through a new RtMidiOut client below.
    if (system == RtMidiSystem::kJack) {
        return CJackOutputPort::Open(clientName, listed.systemName, port);
    }
    try {
        auto midi = std::make_unique<RtMidiOut>(ApiOf(system), clientName);
        if (MMRESULT result = OpenNamedPort(*midi, listed.systemName, kOwnOutputPort);
            result != MMSYSERR_NOERROR) {
            return result;
        }
        port = std::make_unique<COutputPort>(std::move(midi));
    } catch (const std::exception&) {
        // Any exception while creating or opening the client is reported as out of memory.
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT CRtMidiTransport::OpenInput(UINT index, CMidiInputEvents& events,
                                     std::unique_ptr<CMidiInputPort>& port) {
    Listed listed;
    if (!ListedPort(MidiDirection::kInput, index, listed)) {
        return MMSYSERR_BADDEVICEID;
    }
    try {
        auto midi = std::make_unique<RtMidiIn>(ApiOf(system), clientName);
        // Timing clock and active sensing would only keep the engine busy; SysEx is what the
        // host is here for, and the engine keeps short messages out of its buffers.
        midi->ignoreTypes(false, true, true);
        // The callback is set before the port opens, so messages take it from the first one;
        // `events` must outlive the port, whose destructor cancels the callback.
        midi->setCallback(&CInputPort::OnMessage, &events);
        if (MMRESULT result = OpenNamedPort(*midi, listed.systemName, kOwnInputPort);
            result != MMSYSERR_NOERROR) {
            return result;
        }
        // The open client now belongs to the port, and closes when the port is destroyed.
        port = std::make_unique<CInputPort>(std::move(midi));
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

}  // namespace vkt3
