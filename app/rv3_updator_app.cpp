/*
 * Claims an instance slot by creating one named mutex per slot and runs the updater dialog modally
 * in the first free slot. The slot number is kept on the application object, where
 * CurrentInstanceNumber reads it back. InstanceName gives the text that both the slot's mutex and
 * its window title use.
 */
#include "app/rv3_updator_app.h"

#include "app/rv3_updator_dlg.h"
#include "platform/instance_slots.h"
#include "resources/built_in_texts.h"

namespace vkt3 {

namespace {

const MessageMapEntry kAppEntries[] = {
    CommandEntry<&CRv3UpdatorApp::OnHelp>(ID_HELP),
};
const MessageMap kAppMap{nullptr, kAppEntries};

}  // namespace

std::string InstanceName(int slot) {
    CString name;
    if (slot == 1) {
        name.Format("%s", kInstanceTitleText);
    } else {
        name.Format("%s (%d)", kInstanceTitleText, slot);
    }
    return name.Str();
}

CRv3UpdatorApp::CRv3UpdatorApp() : CWinApp(nullptr), instanceMutex(nullptr), instanceNumber(0) {}

CRv3UpdatorApp::~CRv3UpdatorApp() = default;

const MessageMap* CRv3UpdatorApp::GetMessageMap() const {
    return &kAppMap;
}

BOOL CRv3UpdatorApp::InitInstance() {
    INITCOMMONCONTROLSEX controls{};
    // 8 is the size of the structure's two DWORD fields.
    controls.dwSize = 8;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();
    AfxEnableControlContainer();

    for (int slot = 1; slot <= kInstanceSlots; ++slot) {
        const std::string name = InstanceName(slot);
        instanceMutex = CreateMutexA(nullptr, TRUE, name.c_str());
        // A mutex that already existed belongs to another running copy. GetLastError has to be
        // read straight after CreateMutexA for this test to mean anything.
        if (instanceMutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
            instanceNumber = slot;
            CRv3UpdatorDlg dialog(nullptr);
            m_pMainWnd = &dialog;
            dialog.DoModal();
            m_pMainWnd = nullptr;
            // FALSE ends the application once the dialog has closed, instead of entering a message
            // loop.
            return FALSE;
        }
        if (instanceMutex != nullptr) {
            // A slot taken by another copy has its handle closed at once, so only the claimed
            // slot's mutex stays open.
            CloseHandle(instanceMutex);
        }
    }
    instanceMutex = nullptr;
    CString refusal;
    refusal.Format(kTooManyInstancesText, kInstanceSlots);
    AfxMessageBox(refusal, MB_OK);
    return FALSE;
}

int CurrentInstanceNumber() {
    auto* app = dynamic_cast<CRv3UpdatorApp*>(AfxGetApp());
    // Before a slot is claimed (instanceNumber 0), or when AfxGetApp is not this application, slot
    // 1 is assumed.
    return app != nullptr && app->instanceNumber > 0 ? app->instanceNumber : 1;
}

}  // namespace vkt3
