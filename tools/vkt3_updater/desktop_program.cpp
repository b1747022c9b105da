/*
 * Starts Qt with only the program path, builds the host and the updater application, and runs
 * whichever of the prepare, run and finish hooks are set around RunApplication.
 */
#include "tools/vkt3_updater/desktop_program.h"

#include <QApplication>

#include "app/rv3_updator_app.h"

namespace vkt3 {

int RunDesktopProgram(char* programPath, const DesktopRun& run) {
    // QApplication keeps a reference to argc and argv, so both are declared before qt and outlive
    // it.
    int argc = 1;
    char* argv[] = {programPath, nullptr};
    QApplication qt(argc, argv);
    CDesktopHost host;
    CRv3UpdatorApp app;
    if (run.prepare) run.prepare(host, app);
    const int status = run.run ? run.run(host, app) : RunApplication(app, host);
    return run.finish ? run.finish(status) : status;
}

}  // namespace vkt3
