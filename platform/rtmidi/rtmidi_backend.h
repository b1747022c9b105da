// The MIDI driver functions over RtMidi: one RtMidi object (and so one ALSA or JACK client)
// for listing each direction, and one more for every open handle. Behaves as the virtual bus
// does: every handle has a driver thread that completes output headers, fills input buffers
// and runs the host's input callback; reset hands every buffer back before it returns; close
// returns when no callback runs and none will follow. No exception leaves this class.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi_backend.h"

class RtMidiIn;
class RtMidiOut;

enum class RtMidiSystem { kAlsa, kJack };

// The longest message RtMidi's JACK output carries; it drops longer ones without a word.
constexpr std::size_t kJackLongestMessage = 16379;

class CRtMidiBackend final : public CMidiBackend {
  public:
    // Null when the system's MIDI cannot be opened; `why` then says what failed.
    static std::unique_ptr<CRtMidiBackend> Open(RtMidiSystem system, const std::string& clientName,
                                                std::string* why);
    ~CRtMidiBackend() override;
    CRtMidiBackend(const CRtMidiBackend&) = delete;
    CRtMidiBackend& operator=(const CRtMidiBackend&) = delete;

    UINT OutGetNumDevs() override;
    MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) override;
    MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags) override;
    MMRESULT OutClose(HMIDIOUT handle) override;
    MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutReset(HMIDIOUT handle) override;

    UINT InGetNumDevs() override;
    MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) override;
    MMRESULT InOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags) override;
    MMRESULT InClose(HMIDIIN handle) override;
    MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InStart(HMIDIIN handle) override;
    MMRESULT InStop(HMIDIIN handle) override;
    MMRESULT InReset(HMIDIIN handle) override;

  private:
    struct OutPort;
    struct InPort;
    struct Listed {
        std::string systemName;  // as RtMidi names it, to find the port again when opening
        std::string name;        // as the driver functions report it
    };

    CRtMidiBackend(RtMidiSystem system, std::string clientName);
    std::vector<Listed> ReadPorts(bool input);
    bool ListedPort(bool input, UINT_PTR deviceId, Listed& port);
    std::shared_ptr<OutPort> FindOut(HMIDIOUT handle);
    std::shared_ptr<InPort> FindIn(HMIDIIN handle);
    static void RunOutput(const std::shared_ptr<OutPort>& out);
    static void RunInput(const std::shared_ptr<InPort>& in);

    RtMidiSystem system_;
    std::string clientName_;
    std::mutex listLock_;
    std::unique_ptr<RtMidiIn> sources_;  // lists the ports the host reads
    std::unique_ptr<RtMidiOut> sinks_;   // lists the ports the host writes
    std::vector<Listed> inputs_;
    std::vector<Listed> outputs_;
    bool inputsRead_ = false;
    bool outputsRead_ = false;

    std::mutex handleLock_;
    std::map<std::uintptr_t, std::shared_ptr<OutPort>> outs_;
    std::map<std::uintptr_t, std::shared_ptr<InPort>> ins_;
    std::uintptr_t nextHandle_ = 0x1000;
};

// True when the system's MIDI can be opened (a client of that name made and closed again);
// otherwise false with the reason in `why`. Also keeps the system's libraries from printing
// their own complaints.
bool SystemMidiOpens(RtMidiSystem system, const std::string& clientName, std::string* why);
bool JackServerAnswers(const std::string& clientName, std::string* why);
bool AlsaSequencerOpens(std::string* why);
