#include "app/about_dlg.h"

#include "app/rv3_updator_app.h"
#include "resources/resource_ids.h"

CAboutDlg::CAboutDlg() : CDialog(vkt3::kAboutLayoutId, nullptr) {}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, vkt3::kVersionBoxId, versionBox);
}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The slot-1 title in every slot.
    versionBox.SetWindowText(InstanceName(1).c_str());
    return TRUE;
}
