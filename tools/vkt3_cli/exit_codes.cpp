#include "tools/vkt3_cli/exit_codes.h"

#include <cstdio>

#include "resources/resource_ids.h"
#include "resources/string_table.h"

namespace vkt3 {
namespace {

// The window's error texts by string number, what each means for a script, and in words.
struct ErrorKind {
    int stringId;
    ExitCode code;
    const char* what;  // which step failed
    const char* next;  // what to do
};

constexpr const char* kCheckLink =
    "check that the device is on and its USB cable is plugged in, then run the update again";
constexpr const char* kRunAgain =
    "the device stays in update mode; check the cable and run the update again";

constexpr ErrorKind kErrorKinds[] = {
    {kTimeout1TextId, kExitTimeout, "the device did not answer who it is (3 tries of 10 s)",
     kCheckLink},
    {kTimeout2TextId, kExitTimeout, "the device did not accept the start of the update within 30 s",
     "put the device into its update mode and run the update again"},
    {kTimeout3TextId, kExitTimeout, "the device did not confirm the erase within 30 s", kRunAgain},
    {kTimeout4TextId, kExitTimeout, "", kRunAgain},
    {kTimeout5TextId, kExitTimeout, "the device did not confirm the end of the update within 30 s",
     kRunAgain},
    {kTimeout6TextId, kExitTimeout, "the device did not send a version within 30 s", kCheckLink},
    {kIllegalDeviceTextId, kExitWrongDevice, "the device that answered is not a KAVO VKT-3",
     "connect a KAVO VKT-3 and run the command again"},
    {kSetUpdateModeTextId, kExitNotInUpdateMode, "the device is not in its update mode",
     "put it into update mode as its manual describes, then run the update again"},
    {kTransferErrorTextId, kExitDeviceError, "the device reported an error",
     "the device stays in update mode; run the update again"},
    {kCantOpenMidiInTextId, kExitNoDevice, "the device's MIDI input port would not open",
     "close other programs that use the device, then run the command again"},
    {kCantOpenMidiOutTextId, kExitNoDevice, "the device's MIDI output port would not open",
     "close other programs that use the device, then run the command again"},
};

const ErrorKind* FindKind(std::string_view text) {
    for (const ErrorKind& kind : kErrorKinds) {
        const char* known = FindString(kind.stringId);
        if (known != nullptr && text == known) return &kind;
    }
    return nullptr;
}

// "block 37 of 512" from the status line "Data transmit  73728 / 1048576 ".
std::string BlockOf(const std::string& statusLine) {
    constexpr long kBlockSize = 2048;
    long offset = 0;
    long total = 0;
    const std::size_t digits = statusLine.find_first_of("0123456789");
    if (digits == std::string::npos ||
        std::sscanf(statusLine.c_str() + digits, "%ld / %ld", &offset, &total) != 2 || total <= 0) {
        return "a block";
    }
    return "block " + std::to_string(offset / kBlockSize + 1) + " of " +
           std::to_string((total + kBlockSize - 1) / kBlockSize);
}

}  // namespace

int ExitCodeForErrorText(std::string_view text) {
    const ErrorKind* kind = FindKind(text);
    return kind != nullptr ? kind->code : kExitFailure;
}

std::string AdviceForErrorText(std::string_view text, const RunPoint& point) {
    const ErrorKind* kind = FindKind(text);
    if (kind == nullptr) return {};
    std::string what = kind->what;
    if (kind->stringId == kTimeout4TextId) {
        what = "the device did not confirm " + BlockOf(point.statusLine) + " within 1 s, 32 times";
    }
    std::string next = kind->next;
    if (!point.update && next == kCheckLink) {
        next =
            "check that the device is on and its USB cable is plugged in, then run the "
            "command again";
    }
    return what + "; " + next + ".";
}

std::string ExitCodeHelp() {
    return "Exit status:\n"
           "  0    the update completed, the versions were shown, or verify found the image\n"
           "  1    any other failure (image not found or not written, internal error)\n"
           "  2    no device: not found, or a MIDI port would not open\n"
           "  3    time-out: \"Time out error(n)\", see below\n"
           "  4    the device reported an error: \"Transfer error occurred.\"\n"
           "  5    wrong device: \"Illegal device connected.\"\n"
           "  6    not in update mode: \"Please set the Version update mode.\"\n"
           "  7    twenty copies of the updater are running already\n"
           "  8    a reinstall or downgrade was declined at the question\n"
           "  9    verify: the device's flash differs from the image (after update --verify\n"
           "       no EndUpdate was sent: the device stays in update mode; run it again)\n"
           "  64   the command line was not understood\n"
           "  130  stopped by Ctrl+C (SIGINT); the window was closed as with \"Exit\"\n"
           "  143  stopped by SIGTERM; likewise\n"
           "  An update stopped half way leaves the device in update mode: run it again.\n";
}

std::string TimeoutHelp() {
    return "Time-outs:\n"
           "  Time out error(1)  no answer to \"who are you\" (3 tries of 10 s each)\n"
           "  Time out error(2)  the start of the update was not accepted within 30 s\n"
           "  Time out error(3)  the erase was not confirmed within 30 s\n"
           "  Time out error(4)  a block was not confirmed within 1 s, 32 times\n"
           "  Time out error(5)  the end of the update was not confirmed within 30 s\n"
           "  Time out error(6)  a memory read was not answered within 30 s (version check,\n"
           "                    verify)\n"
           "  Check the cable and that the device is in update mode; run the update again.\n";
}

}  // namespace vkt3
