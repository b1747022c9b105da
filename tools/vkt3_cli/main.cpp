// vkt3-cli: the updater for scripts, service benches and machines without a display.
#include <cstdio>

#include "tools/vkt3_cli/all_devices.h"
#include "tools/vkt3_cli/cli_options.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/image_export.h"
#include "tools/vkt3_cli/window_session.h"

int main(int argc, char** argv) {
    vkt3::CliOptions options;
    if (const int code = vkt3::ParseCommandLine(argc, argv, options); code >= 0) return code;
    if (options.command == vkt3::CliCommand::kImage) {
        return vkt3::ExportImage(options.imageId, options.output, stdout, stderr);
    }
    if (options.all) return vkt3::UpdateAll(argc, argv, options);
    vkt3::CWindowSession session(options);
    return session.Run();
}
