// The About box: the program's name and a notice of its maker.
#pragma once

#include "platform/framework/framework.h"

namespace vkt3 {

class CAboutDlg : public CDialog {
  public:
    CAboutDlg();
    ~CAboutDlg() override;
    BOOL OnInitDialog() override;

    CEdit versionBox;

  protected:
    void DoDataExchange(CDataExchange* pDX) override;
};

}  // namespace vkt3
