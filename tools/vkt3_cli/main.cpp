// vkt3-cli: the updater for scripts, service benches and machines without a display.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/time_scale.h"
#include "tools/vkt3_cli/cli_options.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/image_export.h"
#include "tools/vkt3_cli/window_session.h"

namespace {

// Test hook: VKT3_TIME_SCALE=F multiplies every pause and time-out of the program by F, so
// that the end-to-end tests reach the time-out paths in milliseconds. -1 when it is fine (or
// not set), else the exit status.
int ApplyTestTimeScale() {
    const char* text = std::getenv("VKT3_TIME_SCALE");
    if (text == nullptr) return -1;
    char* end = nullptr;
    const double factor = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(factor) || factor < 0) {
        std::fprintf(stderr, "vkt3-cli: VKT3_TIME_SCALE must be a number of 0 or more, not '%s'\n",
                     text);
        return vkt3::kExitUsage;
    }
    vkt3::SetTimeScaleForTest(factor);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    vkt3::CliOptions options;
    if (const int code = vkt3::ParseCommandLine(argc, argv, options); code >= 0) return code;
    if (const int code = ApplyTestTimeScale(); code >= 0) return code;
    if (options.command == vkt3::CliCommand::kImage) {
        return vkt3::ExportImage(options.imageId, options.output, stdout, stderr);
    }
    vkt3::CWindowSession session(options);
    return session.Run();
}
