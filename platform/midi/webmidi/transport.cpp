/*
 * Carries the driver's MIDI over the browser's Web MIDI, which lives on the page's own thread.
 * Each port list, open and close is a blocking call into page JavaScript, and each send is queued
 * to that thread with a heap copy of its bytes. Indices are resolved against a fresh list renamed
 * to Windows-style names. A registry shared with the page's thread ties each open handle to its
 * input events and its gone flag; the page reports through the two exported functions at the end.
 */
#include "platform/midi/webmidi/transport.h"

#include <emscripten.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/midi/engine.h"
#include "platform/midi/port_names.h"

// The JavaScript inside EM_ASM names its arguments $0, $1, ...
#pragma clang diagnostic ignored "-Wdollar-in-identifier-extension"

namespace vkt3 {

namespace {

// One connected port as the page lists it: the id opens it on the page, the name is the raw one
// before renaming.
struct ListedPort {
    std::string id;  // the page's MIDIPort.id
    std::string name;
};

// The ports open now, by the page's handle: what the page's thread delivers to and reports.
struct OpenPorts {
    // Guards both maps and is held for the whole of a delivery, so erasing an input under it waits
    // out any Received in progress.
    std::mutex lock;
    std::map<int, CMidiInputEvents*> inputs;
    // Every open port has an entry, false until the page reports its device gone.
    std::map<int, bool> gone;
};

OpenPorts& Registry() {
    static OpenPorts* ports = new OpenPorts;  // the page's thread may still call at the end
    return *ports;
}

// The page's list of one direction's connected ports: "id\tname\n" per port.
std::vector<ListedPort> ListPorts(MidiDirection direction) {
    // Runs synchronously on the page's thread, which mallocs a UTF-8 copy of the list; with no
    // vkt3Midi object the list is empty and no ports result.
    char* text = reinterpret_cast<char*>(MAIN_THREAD_EM_ASM_INT(
        {
            const list =
                globalThis.vkt3Midi ? globalThis.vkt3Midi.list($0 ? "output" : "input") : "";
            const size = lengthBytesUTF8(list) + 1;
            const bytes = _malloc(size);
            stringToUTF8(list, bytes, size);
            return bytes;
        },
        direction == MidiDirection::kOutput ? 1 : 0));
    std::vector<ListedPort> ports;
    if (text == nullptr) return ports;
    std::istringstream lines(text);
    std::free(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        // A line without a tab carries no port and is skipped; only the first tab splits, so a
        // name may contain further tabs.
        if (tab == std::string::npos) continue;
        ports.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return ports;
}

// The ports in the order and under the names the driver functions report.
std::vector<ListedPort> NamedPorts(MidiDirection direction) {
    const std::vector<ListedPort> listed = ListPorts(direction);
    std::vector<SystemMidiPort> system;
    for (const ListedPort& port : listed) {
        system.push_back(SplitWebMidiPortName(port.name));
    }
    std::vector<ListedPort> named;
    // Each result's source indexes back into listed, so the page's id travels with its
    // Windows-style name, in the order the renamer returns.
    for (const NamedMidiPort& port :
         WindowsStylePortNames(system, direction == MidiDirection::kInput, "")) {
        named.push_back({listed[port.source].id, port.name});
    }
    return named;
}

int OpenOnPage(MidiDirection direction, const std::string& id) {
    // Blocks until the page's thread answers: -1 without vkt3Midi, otherwise the page's open picks
    // the handle, negative meaning failure.
    return MAIN_THREAD_EM_ASM_INT(
        {
            if (!globalThis.vkt3Midi) return -1;
            return globalThis.vkt3Midi.open($0 ? "output" : "input", UTF8ToString($1));
        },
        direction == MidiDirection::kOutput ? 1 : 0, id.c_str());
}

void CloseOnPage(int handle) {
    MAIN_THREAD_EM_ASM(
        {
            if (globalThis.vkt3Midi) globalThis.vkt3Midi.close($0);
        },
        handle);
}

// A handle with no entry counts as gone, so a port whose entry was erased or never made reports
// disconnected and refuses sends.
bool Gone(int handle) {
    OpenPorts& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.gone.find(handle);
    return it == registry.gone.end() || it->second;
}

class COutputPort final : public CMidiOutputPort {
  public:
    explicit COutputPort(int givenHandle) : handle(givenHandle) {}
    ~COutputPort() override {
        {
            OpenPorts& registry = Registry();
            std::lock_guard<std::mutex> guard(registry.lock);
            registry.gone.erase(handle);
        }
        CloseOnPage(handle);
    }

    MMRESULT Send(std::uint64_t /*token*/, const std::uint8_t* bytes, std::size_t length,
                  bool& done) override {
        if (Gone(handle)) return MMSYSERR_NODRIVER;
        // The async call returns before the page runs, so the bytes are copied to the heap and the
        // caller's buffer can be reused at once.
        auto* copy = static_cast<std::uint8_t*>(std::malloc(length));
        if (copy == nullptr) return MMSYSERR_NOMEM;
        std::memcpy(copy, bytes, length);
        // In order with the port's other messages; the page frees the copy.
        MAIN_THREAD_ASYNC_EM_ASM(
            {
                const bytes = HEAPU8.slice($1, $1 + $2);
                _free($1);
                if (globalThis.vkt3Midi) globalThis.vkt3Midi.send($0, bytes);
            },
            handle, copy, length);
        // MIDIOutput.send takes the message whole, so it counts as finished once queued; no later
        // completion follows.
        done = true;
        return MMSYSERR_NOERROR;
    }

    void Cancel() override {}

  private:
    const int handle;
};

class CInputPort final : public CMidiInputPort {
  public:
    explicit CInputPort(int givenHandle) : handle(givenHandle) {}
    // Erasing the input under the lock waits for a Received in progress and stops later ones, so
    // events is never used after this port goes.
    ~CInputPort() override {
        {
            OpenPorts& registry = Registry();
            std::lock_guard<std::mutex> guard(registry.lock);
            registry.inputs.erase(handle);
            registry.gone.erase(handle);
        }
        CloseOnPage(handle);
    }

    bool Connected() override { return !Gone(handle); }

  private:
    const int handle;
};

class CWebMidiTransport final : public CMidiTransport {
  public:
    UINT PortCount(MidiDirection direction) override {
        return static_cast<UINT>(NamedPorts(direction).size());
    }

    bool PortName(MidiDirection direction, UINT index, std::string& name) override {
        const std::vector<ListedPort> ports = NamedPorts(direction);
        if (index >= ports.size()) return false;
        name = ports[index].name;
        return true;
    }

    MMRESULT OpenOutput(UINT index, CMidiOutputEvents& /*events*/,
                        std::unique_ptr<CMidiOutputPort>& port) override {
        const int handle = Open(MidiDirection::kOutput, index, nullptr);
        // kNoPort means the index lay beyond the current list; any other negative handle is the
        // page refusing the open.
        if (handle < 0) return handle == kNoPort ? MMSYSERR_BADDEVICEID : MMSYSERR_ALLOCATED;
        port = std::make_unique<COutputPort>(handle);
        return MMSYSERR_NOERROR;
    }

    MMRESULT OpenInput(UINT index, CMidiInputEvents& events,
                       std::unique_ptr<CMidiInputPort>& port) override {
        const int handle = Open(MidiDirection::kInput, index, &events);
        if (handle < 0) return handle == kNoPort ? MMSYSERR_BADDEVICEID : MMSYSERR_ALLOCATED;
        port = std::make_unique<CInputPort>(handle);
        return MMSYSERR_NOERROR;
    }

  private:
    static constexpr int kNoPort = -2;

    // The list is fetched afresh, so the index counts ports as they stand now: with two ports
    // listed, index 2 gives kNoPort.
    static int Open(MidiDirection direction, UINT index, CMidiInputEvents* events) {
        const std::vector<ListedPort> ports = NamedPorts(direction);
        if (index >= ports.size()) return kNoPort;
        // Not under the registry's lock: the page's thread takes it to deliver, and this call
        // waits for that thread. What arrives before the port is registered is dropped, as
        // before an input is started.
        const int handle = OpenOnPage(direction, ports[index].id);
        if (handle < 0) return -1;
        OpenPorts& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        registry.gone[handle] = false;
        if (events != nullptr) registry.inputs[handle] = events;
        return handle;
    }
};

}  // namespace

std::unique_ptr<CMidiTransport> OpenWebMidiTransport() {
    return std::make_unique<CWebMidiTransport>();
}

std::unique_ptr<CMidiDriver> CreateWebMidiDriver() {
    return std::make_unique<CMidiPortEngine>(OpenWebMidiTransport());
}

}  // namespace vkt3

// The page's thread reports what the ports do.
extern "C" {

// Delivers under the registry's lock, which the input port's destructor also takes, so events
// stays valid for the call; unknown handles and non-positive lengths are dropped.
EMSCRIPTEN_KEEPALIVE void vkt3_webmidi_received(int handle, const std::uint8_t* bytes, int length) {
    vkt3::OpenPorts& registry = vkt3::Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.inputs.find(handle);
    if (it == registry.inputs.end() || length <= 0) return;
    it->second->Received(bytes, static_cast<std::size_t>(length));
}

// Marks only handles still registered; a report for a closed port changes nothing, and a later
// Open of the same handle resets it to false.
EMSCRIPTEN_KEEPALIVE void vkt3_webmidi_gone(int handle) {
    vkt3::OpenPorts& registry = vkt3::Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.gone.find(handle);
    if (it != registry.gone.end()) it->second = true;
}

}  // extern "C"
