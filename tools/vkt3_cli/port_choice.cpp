/*
 * Resolves --in-port and --out-port text to port indices, and wraps a MIDI driver so that its
 * capability queries rename ports. In each direction the chosen index gets the name that discovery
 * looks for in the current instance's slot, and every other port becomes "MIDI port N". Only
 * successful queries are renamed; a failed query's result passes back unchanged.
 */
#include "tools/vkt3_cli/port_choice.h"

#include <array>
#include <charconv>
#include <cstring>

#include "app/rv3_updator_app.h"

namespace vkt3 {
namespace {

// The name discovery looks for in this copy's slot: "MIDIIN2 (KAVO VKT-3)", and in slot n
// "MIDIIN2 (n) (KAVO VKT-3 (n))".
// Any other port: "MIDI port N".
void ShownName(bool input, bool chosen, UINT_PTR index, char (&name)[MAXPNAMELEN]) {
    // Entries 0 and 1 are the input and output names, and entries 2 and 3 the texts put in
    // parentheses after them; `pair` picks the direction.
    const std::array<std::string, 4> texts = DiscoveryTexts(CurrentInstanceNumber());
    const std::size_t pair = input ? 0 : 1;
    const std::string text =
        chosen ? texts[pair] + " (" + texts[pair + 2] + ")" : "MIDI port " + std::to_string(index);
    // Cut to fit the caps field and terminated by hand, since strncpy leaves no terminator when
    // the text fills the field.
    std::strncpy(name, text.c_str(), MAXPNAMELEN - 1);
    name[MAXPNAMELEN - 1] = '\0';
}

// A failed query gives an empty name, which never equals a non-empty text.
std::string PortName(CMidiDriver& driver, bool input, UINT index) {
    if (input) {
        MIDIINCAPSA caps{};
        if (driver.InGetDevCaps(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
        return caps.szPname;
    }
    MIDIOUTCAPSA caps{};
    if (driver.OutGetDevCaps(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
    return caps.szPname;
}

}  // namespace

int FindPort(CMidiDriver& driver, bool input, const std::string& text, std::string& error) {
    const UINT count = input ? driver.InGetNumDevs() : driver.OutGetNumDevs();
    unsigned index = 0;
    // from_chars into an unsigned takes digits only, with no sign or blanks, and fails on
    // overflow.
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), index);
    // Text is an index only when it is all digits: "2" selects port 2 if at least three exist,
    // while "2a" or an empty text is looked up as a name. An all-digit text out of range goes
    // straight to the error without trying names.
    if (!text.empty() && status == std::errc() && end == text.data() + text.size()) {
        if (index < count) return static_cast<int>(index);
    } else {
        for (UINT i = 0; i < count; ++i) {
            std::string system;
            // Both the name the updater sees and the system's own name match; with duplicate names
            // the lowest index wins.
            if (PortName(driver, input, i) == text ||
                (driver.SystemPortName(input, i, system) && system == text)) {
                return static_cast<int>(i);
            }
        }
    }
    error = std::string("there is no MIDI ") + (input ? "input" : "output") + " port '" + text +
            "'; \"vkt3-cli ports\" lists them";
    return -1;
}

MMRESULT CChosenPortsDriver::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
    const MMRESULT result = inner.OutGetDevCaps(deviceId, caps, capsSize);
    if (result == MMSYSERR_NOERROR)
        ShownName(false, deviceId == UINT_PTR(outputIndex), deviceId, caps->szPname);
    return result;
}

MMRESULT CChosenPortsDriver::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
    const MMRESULT result = inner.InGetDevCaps(deviceId, caps, capsSize);
    if (result == MMSYSERR_NOERROR)
        ShownName(true, deviceId == UINT_PTR(inputIndex), deviceId, caps->szPname);
    return result;
}

}  // namespace vkt3
