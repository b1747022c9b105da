// vkt3-cli: the updater for scripts, service benches and machines without a display.
#include <csignal>
#include <cstdio>

#include "tools/vkt3_cli/all_devices.h"
#include "tools/vkt3_cli/cli_host.h"
#include "tools/vkt3_cli/cli_options.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/image_export.h"
#include "tools/vkt3_cli/window_session.h"

int main(int argc, char** argv) {
    vkt3::CliOptions options;
    if (const int code = vkt3::ParseCommandLine(argc, argv, options); code >= 0) return code;
    // Past a file size limit a write fails (and says so) instead of ending the process, which
    // could leave a device erased half way.
    std::signal(SIGXFSZ, SIG_IGN);
    if (options.command == vkt3::CliCommand::kImage) {
        return vkt3::ExportImage(options.imageId, options.output, stdout, stderr);
    }
    if (options.all) {
        vkt3::PrintStartupWarning(options.json    ? vkt3::ConsoleStyle::kJson
                                  : options.quiet ? vkt3::ConsoleStyle::kQuiet
                                                  : vkt3::ConsoleStyle::kLines);
        return vkt3::UpdateAll(argc, argv, options);
    }
    vkt3::CWindowSession session(options);
    return session.Run();
}
