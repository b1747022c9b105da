// The application: claims one of twenty instance slots and runs the updater window.
#pragma once

#include <array>
#include <string>

#include "platform/framework/framework.h"

namespace vkt3 {

// How many copies of the updater may run side by side.
constexpr int kInstanceSlots = 20;

// The name of slot n: the slot's mutex and the title of its window.
std::string InstanceName(int slot);

// What device discovery in slot n looks for in the port names: "MIDIIN2", "MIDIOUT2" and the
// device's name for each of the two, every text followed by " (n)" from slot 2 on. A port is
// the device's when its name holds both texts of a pair.
std::array<std::string, 4> DiscoveryTexts(int slot);

class CRv3UpdatorApp : public CWinApp {
  public:
    CRv3UpdatorApp();
    ~CRv3UpdatorApp() override;

    BOOL InitInstance() override;

    HANDLE instanceMutex;  // the mutex of this copy's slot, held until the process ends
    int instanceNumber;    // 1 to 20 once a slot is claimed; 0 before

  protected:
    const MessageMap* GetMessageMap() const override;
};

// This copy's slot, read through the application object; 1 when no updater application runs
// (tests that construct the window on its own).
int CurrentInstanceNumber();

}  // namespace vkt3
