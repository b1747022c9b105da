/*
 * Shows the About box: its version field is bound to the layout's control, and on opening it is
 * filled with the slot-1 instance name, whichever slot is running.
 */
#include "app/about_dlg.h"

#include "app/rv3_updator_app.h"
#include "resources/resource_ids.h"

namespace vkt3 {

CAboutDlg::CAboutDlg() : CDialog(kAboutLayoutId, nullptr) {}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, kVersionBoxId, versionBox);
}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The slot-1 title in every slot.
    versionBox.SetWindowText(InstanceName(1).c_str());
    return TRUE;
}

}  // namespace vkt3
