#include "tools/vkt3_cli/exit_codes.h"

#include "resources/resource_ids.h"
#include "resources/string_table.h"

namespace vkt3 {
namespace {

// The window's error texts by string number, and what each means for a script.
struct ErrorKind {
    int stringId;
    ExitCode code;
};
constexpr ErrorKind kErrorKinds[] = {
    {kTimeout1TextId, kExitTimeout},          {kTimeout2TextId, kExitTimeout},
    {kTimeout3TextId, kExitTimeout},          {kTimeout4TextId, kExitTimeout},
    {kTimeout5TextId, kExitTimeout},          {kTimeout6TextId, kExitTimeout},
    {kIllegalDeviceTextId, kExitWrongDevice}, {kSetUpdateModeTextId, kExitNotInUpdateMode},
    {kTransferErrorTextId, kExitDeviceError}, {kCantOpenMidiInTextId, kExitNoDevice},
    {kCantOpenMidiOutTextId, kExitNoDevice},
};

}  // namespace

int ExitCodeForErrorText(std::string_view text) {
    for (const ErrorKind& kind : kErrorKinds) {
        const char* known = FindString(kind.stringId);
        if (known != nullptr && text == known) return kind.code;
    }
    return kExitFailure;
}

std::string ExitCodeHelp() {
    return "Exit status:\n"
           "  0    the update completed, the version report was shown, or verify found the image\n"
           "  1    any other failure (image not found or not written, internal error)\n"
           "  2    no device: not found, the buttons disabled, or a MIDI port would not open\n"
           "  3    time-out: \"Time out error(n)\"\n"
           "  4    device error: \"Transfer error occurred.\"\n"
           "  5    wrong device: \"Illegal device connected.\"\n"
           "  6    not in update mode: \"Please set the Version update mode.\"\n"
           "  7    no free instance slot (twenty copies are running)\n"
           "  8    verify: the device's flash differs from the image (after update --verify,\n"
           "       no EndUpdate was sent and the device stays in its update mode)\n"
           "  64   usage error\n"
           "  130  interrupted (SIGINT or SIGTERM); the window was closed as with \"Exit\"\n";
}

}  // namespace vkt3
