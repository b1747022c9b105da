// The update and version-check procedures, run by a worker thread against the device link.
// The updater window derives from CUpdaterCore and supplies the window services below; the
// procedures never draw anything themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/device_link.h"
#include "update/update_plan.h"

namespace vkt3 {

// Texts of the string table that the procedures show.
enum TextId : UINT {
    kTextTimeout1 = 102,
    kTextTimeout2 = 103,
    kTextTimeout3 = 104,
    kTextIllegalDevice = 105,
    kTextSetUpdateMode = 106,
    kTextTransferError = 107,
    kTextUpdateCompleted = 108,
    kTextCantOpenMidiOut = 113,
    kTextErasing = 114,
    kTextDataTransmit = 115,
    kTextTimeout4 = 117,
    kTextTimeout5 = 118,
    kTextTimeout6 = 119,
};

class CUpdaterCore : public CDeviceLink {
  public:
    CUpdaterCore();
    ~CUpdaterCore() override;

    // Window services. Each is carried out by the window; once the run has been cancelled
    // they must do nothing (the window is going away).
    virtual std::string LoadText(UINT textId) = 0;
    virtual void SetStatusLine(const std::string& text) = 0;
    virtual void SetStepCounter(const std::string& text) = 0;
    virtual void SetProgressRange(std::int32_t low, std::int32_t high) = 0;
    virtual void SetProgressPos(std::int32_t position) = 0;
    // Error box owned by the window: the text of `textId`, caption "Error", error icon.
    // Returns once the user has closed it.
    virtual void ShowErrorBox(UINT textId) = 0;
    // The version report: caption "Version Information", information icon.
    virtual void ShowVersionReport(const std::string& text) = 0;
    virtual void ResetControls() = 0;
    virtual void EnableExecute(bool enable) = 0;
    virtual void ClearProgress() = 0;

    // Thread bodies; the argument is the CUpdaterCore.
    static UINT UpdateWorker(LPVOID window);
    static UINT VersionCheckWorker(LPVOID window);

    // The procedures: 0 success, -1 failure (already reported, or cancelled silently).
    int Handshake(bool updateRun);
    int EraseRegionStep(std::int32_t regionAddress, std::int32_t regionSize);
    int TransferImageStep(std::int32_t regionAddress, std::int32_t size, int imageId);
    int RunUpdatePlan();
    void RunUpdate();
    void RunVersionCheck();
    int ReadDeviceVersion(int index, char* deviceVersion);  // slot of 7 characters
    int ReadImageVersion(int index, char* imageVersion);    // slot of 5 characters

    // Starts a worker thread at normal priority; false when it could not be started. Never
    // waits: a worker that has handed the window back may still be finishing.
    bool StartWorker(AFX_THREADPROC body);
    // Waits until every worker thread has ended (not to be called from a worker).
    void WaitForWorker();
    bool WorkerRunning();

    // Cancels the run for good: every wait from now on yields status 255.
    void CancelRun();
    bool RunCancelled() const { return cancelled.load(); }

    // The image being sent and the number of its bytes to send.
    const std::uint8_t* imageData;
    std::int32_t imageSize;

  protected:
    // Starts a new request: forgets any signal left by an earlier reply, so that the next wait
    // counts only a reply to the request about to be sent.
    void BeginRequest();
    // True when a reply (or the cancellation) came within `timeoutMs`.
    bool AwaitReply(DWORD timeoutMs);
    // replyStatus, or 255 once the run is cancelled.
    std::int32_t ReplyStatus() const;

  private:
    std::atomic<bool> cancelled;
    std::mutex workerLock;
    std::condition_variable workersEnded;
    int workersRunning;  // under workerLock; a worker's last act is to count itself out

    struct WorkerStart {
        CUpdaterCore* core;
        AFX_THREADPROC body;
    };
    static UINT WorkerTrampoline(LPVOID start);
    int DiscardOwedReplies(int owed);
    void FailStep(UINT textId);
};

}  // namespace vkt3
