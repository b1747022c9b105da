// Run control: "Execute" and "Version Check" (and the verify command) open the selected ports,
// lock the controls and start a worker; "Rescan Device" looks for the device again.
#include "app/rv3_updator_dlg.h"
#include "resources/built_in_texts.h"
#include "resources/resource_ids.h"

namespace vkt3 {

// A click during a run is no run of its own: the run under way keeps its record.
bool CRv3UpdatorDlg::OpenSelectedPorts(RunKind kind) {
    if (core.Busy()) {
        ShowBox(LoadStringText(kInProgressTextId), MB_ICONERROR);
        return false;
    }
    CMidiOut& midiOut = link.Output();
    midiOut.Close();
    if (midiOut.Open(outputPortList.GetCurSel()) == 0) {
        core.RecordPortFailure(kind, kCantOpenMidiOutTextId);
        ShowBox(LoadStringText(kCantOpenMidiOutTextId), MB_ICONERROR);
        return false;
    }
    CMidiIn& midiIn = link.Input();
    midiIn.Close();
    midiIn.deviceIndex = inputPortList.GetCurSel();
    if (midiIn.Start() == 0) {
        core.RecordPortFailure(kind, kCantOpenMidiInTextId);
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
void CRv3UpdatorDlg::EnterRunningState(RunKind kind) {
    inputPortList.EnableWindow(FALSE);
    outputPortList.EnableWindow(FALSE);
    executeButton.EnableWindow(FALSE);
    rescanButton.EnableWindow(FALSE);
    if (kind != RunKind::kVersionCheck) {
        versionCheckButton.EnableWindow(FALSE);
    }
    core.MarkRunStarted(kind);
}

void CRv3UpdatorDlg::OnExecute() {
    if (!OpenSelectedPorts(RunKind::kUpdate)) {
        return;
    }
    EnterRunningState(RunKind::kUpdate);
    Sleep(kLongPauseMs);
    StartRun(RunKind::kUpdate);
}

void CRv3UpdatorDlg::OnVersionCheck() {
    if (!OpenSelectedPorts(RunKind::kVersionCheck)) {
        return;
    }
    EnterRunningState(RunKind::kVersionCheck);
    ClearProgress();
    Sleep(kLongPauseMs);
    StartRun(RunKind::kVersionCheck);
}

// Taken only while "Version Check" could be clicked: a device found and no run under way.
void CRv3UpdatorDlg::OnVerify() {
    if (!versionCheckButton.IsWindowEnabled() || !OpenSelectedPorts(RunKind::kVerify)) {
        return;
    }
    EnterRunningState(RunKind::kVerify);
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
