// Run control: "Execute" and "Version Check" (and the verify command) open the selected ports,
// lock the controls and start a worker; "Rescan Device" looks for the device again.
#include "app/rv3_updator_dlg.h"
#include "resources/built_in_texts.h"
#include "resources/resource_ids.h"

namespace vkt3 {

bool CRv3UpdatorDlg::OpenSelectedPorts() {
    if (core.Busy()) {
        ShowBox(LoadStringText(kInProgressTextId), MB_ICONERROR);
        return false;
    }
    CMidiOut& midiOut = link.Output();
    midiOut.Close();
    if (midiOut.Open(outputPortList.GetCurSel()) == 0) {
        ShowBox(LoadStringText(kCantOpenMidiOutTextId), MB_ICONERROR);
        return false;
    }
    CMidiIn& midiIn = link.Input();
    midiIn.Close();
    midiIn.deviceIndex = inputPortList.GetCurSel();
    if (midiIn.Start() == 0) {
        ShowBox(LoadStringText(kCantOpenMidiInTextId), MB_ICONERROR);
        return false;
    }
    return true;
}

void CRv3UpdatorDlg::StartRun(RunKind kind) {
    if (!core.StartRun(kind)) {
        // Without its worker the run cannot go on: say so and give the window back.
        MessageBox(kThreadStartFailedText, LoadStringText(kErrorCaptionTextId),
                   MB_OK | MB_ICONERROR);
        ResetControls();
    }
}

// The running state: the lists and buttons that must not disturb a run are disabled (the
// version check leaves its own button enabled), and no signal of an earlier run is left over.
void CRv3UpdatorDlg::EnterRunningState(bool lockVersionCheck) {
    inputPortList.EnableWindow(FALSE);
    outputPortList.EnableWindow(FALSE);
    executeButton.EnableWindow(FALSE);
    rescanButton.EnableWindow(FALSE);
    if (lockVersionCheck) {
        versionCheckButton.EnableWindow(FALSE);
    }
    core.MarkRunStarted();
}

void CRv3UpdatorDlg::OnExecute() {
    if (!OpenSelectedPorts()) {
        return;
    }
    EnterRunningState(true);
    Sleep(kLongPauseMs);
    StartRun(RunKind::kUpdate);
}

void CRv3UpdatorDlg::OnVersionCheck() {
    if (!OpenSelectedPorts()) {
        return;
    }
    EnterRunningState(false);
    ClearProgress();
    Sleep(kLongPauseMs);
    StartRun(RunKind::kVersionCheck);
}

// Taken only while "Version Check" could be clicked: a device found and no run under way.
void CRv3UpdatorDlg::OnVerify() {
    if (!versionCheckButton.IsWindowEnabled() || !OpenSelectedPorts()) {
        return;
    }
    EnterRunningState(true);
    ClearProgress();
    Sleep(kLongPauseMs);
    StartRun(RunKind::kVerify);
}

void CRv3UpdatorDlg::OnRescanDevice() {
    DiscoverDevice();
    progressBar.SetPos(0);
    ClearProgress();
    ApplyPortCountTest();
}

}  // namespace vkt3
