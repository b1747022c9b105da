// Device discovery: the device's ports are recognised by their names. In slot 1 the input port
// must contain "MIDIIN2" and "KAVO VKT-3", the output port "MIDIOUT2" and "KAVO VKT-3"; in slot n
// from 2 on each text is followed by " (n)".
#include <array>
#include <string>

#include "app/rv3_updator_app.h"
#include "app/rv3_updator_dlg.h"
#include "resources/built_in_texts.h"

namespace vkt3 {

namespace {

const char* const portNamePatterns[4] = {"MIDIIN2", "MIDIOUT2", "KAVO VKT-3", "KAVO VKT-3"};

struct ListMatch {
    int count = 0;
    int chosen = -1;
};

// Each entry counts once for every pattern pair whose two texts its name contains.
ListMatch MatchList(const CComboBox& list, const CString (&searchTexts)[4]) {
    ListMatch match;
    for (int i = 0; i < list.GetCount(); ++i) {
        CString name;
        list.GetLBText(i, name);
        for (int pair = 0; pair < 2; ++pair) {
            if (name.Find(searchTexts[pair]) >= 0 && name.Find(searchTexts[pair + 2]) >= 0) {
                ++match.count;
                match.chosen = i;
            }
        }
    }
    return match;
}

}  // namespace

std::array<std::string, 4> DiscoveryTexts(int slot) {
    std::array<std::string, 4> texts;
    for (int i = 0; i < 4; ++i) {
        CString text;
        if (slot == 1) {
            text.Format("%s", portNamePatterns[i]);
        } else {
            text.Format("%s (%d)", portNamePatterns[i], slot);
        }
        texts[static_cast<std::size_t>(i)] = text.Str();
    }
    return texts;
}

void CRv3UpdatorDlg::DiscoverDevice() {
    core.DeviceDiscovered();
    char name[40];
    CMidiOut& midiOut = link.Output();
    CMidiIn& midiIn = link.Input();
    outputPortList.ResetContent();
    for (int i = 0; i < static_cast<int>(midiOut.GetDeviceCount()); ++i) {
        midiOut.GetDeviceName(i, name);
        outputPortList.AddString(name);
    }
    inputPortList.ResetContent();
    for (int i = 0; i < static_cast<int>(midiIn.GetDeviceCount()); ++i) {
        midiIn.GetDeviceName(i, name);
        inputPortList.AddString(name);
    }

    const std::array<std::string, 4> texts = DiscoveryTexts(CurrentInstanceNumber());
    CString searchTexts[4];
    for (std::size_t i = 0; i < texts.size(); ++i) searchTexts[i] = texts[i].c_str();
    const ListMatch outputs = MatchList(outputPortList, searchTexts);
    const ListMatch inputs = MatchList(inputPortList, searchTexts);

    if (outputs.count == 1 && inputs.count == 1) {
        executeButton.EnableWindow(TRUE);
        versionCheckButton.EnableWindow(TRUE);
        outputPortList.SetCurSel(outputs.chosen);
        inputPortList.SetCurSel(inputs.chosen);
        deviceStatusBox.SetWindowText(kDeviceFoundText);
    } else if (outputs.count >= 2 && inputs.count >= 2) {
        executeButton.EnableWindow(FALSE);
        versionCheckButton.EnableWindow(FALSE);
        deviceStatusBox.SetWindowText(kMultipleDevicesText);
    } else {
        deviceStatusBox.SetWindowText(kNoDeviceText);
    }
}

// A device whose output is the system's only output port cannot be updated, nor can anything
// without an input port.
void CRv3UpdatorDlg::ApplyPortCountTest() {
    if (outputPortList.GetCount() == 1 || inputPortList.GetCount() == 0) {
        executeButton.EnableWindow(FALSE);
        versionCheckButton.EnableWindow(FALSE);
    }
}

}  // namespace vkt3
