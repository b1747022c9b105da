// Names of the system's MIDI ports as the Windows USB MIDI driver would give them, so that
// device discovery finds a device by the same texts on every system.
//
// Ports are grouped by device, that is by the client (ALSA sequencer or JACK) that owns them.
// A program that opens one client per port (RtMidi does) gets its clients renamed "NAME-01",
// "NAME-02" by JACK; these are taken as the same device. Within a device, ports are ordered by
// their own names with numbers compared by value ("2" before "10"). The first port of a device
// carries the device's name, port n from 2 on is "MIDIINn (NAME)" or "MIDIOUTn (NAME)". A
// device whose name ends in an instance number, "NAME (n)", carries the number on every port:
// "MIDIIN2 (n) (NAME (n))", the texts the updater's copy in instance slot n looks for. Two
// devices of one name (two of the same USB device on the ALSA sequencer, each a client of its
// own) are told apart by their client numbers, and the second is named "NAME (2)", the third
// "NAME (3)", as the copies in those slots look for them. Every name is cut to 31 characters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vkt3 {

struct SystemMidiPort {
    std::string client;     // the owning client's name, as the system reports it
    std::string port;       // the port's own name
    int clientNumber = -1;  // the ALSA sequencer's number of the client; -1 where not known
};

// One port of a direction as the driver functions report it: `source` is the port's position
// in the list that was named.
struct NamedMidiPort {
    std::size_t source = 0;
    std::string name;
};

// A port as the system lists it: JACK and Web MIDI "client:port"; the ALSA sequencer, as
// RtMidi lists it, "client:port C:P" (C is the client number, which tells two devices of one
// name apart). A name without a colon is a client of that name with an unnamed port.
SystemMidiPort SplitPortName(const std::string& listedName, bool alsa);

// A port as a browser's Web MIDI names it: "client:port" where the browser gives both;
// otherwise the port's own name, which for a USB MIDI device on Linux is "DEVICE MIDI n" (the
// kernel's name for the device's port n) and is then port "MIDI n" of client DEVICE.
SystemMidiPort SplitWebMidiPortName(const std::string& name);

// The device a client belongs to: its name without a JACK renaming suffix "-NN".
std::string DeviceNameOfClient(const std::string& client);

// The Windows-style names of one direction's ports (input: the ports the host reads), ordered
// by device (in the order each device first appears) and by port within a device. Ports of
// the device `ownDevice` (this program's own clients) are left out; an empty text leaves none.
std::vector<NamedMidiPort> WindowsStylePortNames(const std::vector<SystemMidiPort>& ports,
                                                 bool input, const std::string& ownDevice);

}  // namespace vkt3
