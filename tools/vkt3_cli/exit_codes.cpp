/*
 * Builds the help texts on vkt3-cli's exit codes and on its "Time out error(n)" messages, and
 * turns millisecond time-outs into seconds. The exit-code table is fixed text. TimeoutHelp pairs
 * each time-out message's string-table id with a meaning built from the updater's time-out
 * constants, so the durations it prints follow those constants. The message texts themselves come
 * from the string table.
 */
#include "tools/vkt3_cli/exit_codes.h"

#include <cstdio>
#include <utility>

#include "resources/resource_ids.h"
#include "resources/string_table.h"
#include "update/update_plan.h"

namespace vkt3 {
namespace {

// An id the string table lacks gives an empty string rather than a null pointer handed to
// std::string, so its help line simply begins with blanks.
std::string TimeoutText(int textId) {
    const char* text = FindString(textId);
    return text != nullptr ? text : "";
}

}  // namespace

std::string SecondsText(unsigned milliseconds) {
    char text[32];
    // %g drops trailing zeros: 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
    std::snprintf(text, sizeof text, "%g s", milliseconds / 1000.0);
    return text;
}

// The numbers here are written out as text and not taken from the constants in exit_status.h, so a
// change there needs the same change here.
std::string ExitCodeHelp() {
    return "Exit status:\n"
           "  0    the update completed, the versions were shown, or verify found the image\n"
           "  1    any other failure (a file not written or read, internal error)\n"
           "  2    no device: not found, or a MIDI port would not open\n"
           "  3    time-out: \"Time out error(n)\", see below\n"
           "  4    the device reported an error: \"Transfer error occurred.\"\n"
           "  5    wrong device: \"Illegal device connected.\", another model, or replies\n"
           "       that it refused or that came corrupted (the advice line says which)\n"
           "  6    not in update mode: \"Please set the Version update mode.\"\n"
           "  7    twenty copies of the updater are running already\n"
           "  8    a reinstall or downgrade was declined, or refused without a terminal\n"
           "       to ask (--yes writes it)\n"
           "  9    verify: the device's flash differs from the image (after update --verify\n"
           "       no EndUpdate was sent: the device stays in update mode; run it again)\n"
           "  64   the command line was not understood (an unknown command or option, a\n"
           "       value that is not a number or out of range, an image not carried)\n"
           "  130  stopped by Ctrl+C (SIGINT); the window was closed as with \"Exit\"\n"
           "  143  stopped by SIGTERM; likewise\n"
           "  An update stopped half way leaves the device in update mode: run it again.\n";
}

std::string TimeoutHelp() {
    const std::string command = SecondsText(kCommandTimeoutMs);
    // The array's order is the order of the printed lines. The fourth entry shows
    // kToleratedBlockFailures + 1, so with 2 tolerated failures it reads "3 times". The sixth
    // entry's newline and twenty spaces align its continuation under the meaning column.
    const std::pair<int, std::string> meanings[] = {
        {kTimeout1TextId, "no answer to \"who are you\" (" + std::to_string(kIdentityAttempts) +
                              " tries of " + SecondsText(kIdentityTimeoutMs) + " each)"},
        {kTimeout2TextId, "the start of the update was not accepted within " + command},
        {kTimeout3TextId, "the erase was not confirmed within " + command},
        {kTimeout4TextId, "a block was not confirmed within " + SecondsText(kBlockTimeoutMs) +
                              ", " + std::to_string(kToleratedBlockFailures + 1) + " times"},
        {kTimeout5TextId, "the end of the update was not confirmed within " + command},
        {kTimeout6TextId, "a memory read was not answered within " + command +
                              " (version check,\n                    verify)"},
    };
    std::string help = "Time-outs:\n";
    for (const auto& [textId, meaning] : meanings) {
        help += "  " + TimeoutText(textId) + "  " + meaning + "\n";
    }
    // The advice line follows the table whatever the texts are.
    return help +
           "  Check the cable and that the device is in update mode; run the update again.\n";
}

}  // namespace vkt3
