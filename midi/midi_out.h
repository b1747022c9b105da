// The updater's one MIDI output port: opens an output device by index and sends complete
// SysEx messages synchronously.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/mmsystem_api.h"

namespace vkt3 {

class CMidiOut {
  public:
    CMidiOut();
    ~CMidiOut();
    CMidiOut(const CMidiOut&) = delete;
    CMidiOut& operator=(const CMidiOut&) = delete;

    UINT GetDeviceCount();
    // Copies the product name of output device `index` into `buffer` (at least 40 characters);
    // an empty text when the device cannot be asked.
    void GetDeviceName(int index, char* buffer);

    // 1 when the port is open on `index` (an open handle on the same index is reused), else 0.
    int Open(int index);
    // 1 when an open port was closed, 0 when it was already closed.
    int Close();
    // Hands one complete SysEx message to the driver and returns once the driver is done with
    // it: 1 sent, 0 failed. The caller sets lpData, dwBufferLength and dwFlags = 0.
    int SendLongMessage(MIDIHDR* header);

    bool IsOpen();

    // Milliseconds allowed beyond the message's own time at 3125 bytes per second before a send
    // that the driver never completes is abandoned.
    static constexpr double kCompletionMarginMs = 2000.0;

  private:
    std::mutex lock;  // guards handle, deviceIndex, activeSends, closing
    std::condition_variable sendsDone;
    HMIDIOUT handle;
    int deviceIndex;
    int activeSends;
    bool closing;

    bool WaitForDone(HMIDIOUT sendHandle, MIDIHDR* header, DWORD length);
};

}  // namespace vkt3
