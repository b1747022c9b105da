#include "update/updater_core.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/time_scale.h"
#include "protocol/messages.h"
#include "update/component_table.h"
#include "update/firmware_image.h"

namespace vkt3 {
namespace {

std::string FormatText(const std::string& format, int a, int b) {
    char text[256];
    std::snprintf(text, sizeof text, format.c_str(), a, b);
    return text;
}

}  // namespace

CUpdaterCore::CUpdaterCore()
    : imageData(nullptr), imageSize(0), cancelled(false), workersRunning(0) {}

CUpdaterCore::~CUpdaterCore() {
    CancelRun();
    WaitForWorker();
}

void CUpdaterCore::CancelRun() {
    cancelled = true;
    CancelPendingWait();
}

void CUpdaterCore::BeginRequest() {
    replyEvent->ResetEvent();
}

bool CUpdaterCore::AwaitReply(DWORD timeoutMs) {
    if (cancelled.load()) {
        return true;
    }
    return WaitForSingleObject(*replyEvent, timeoutMs) == WAIT_OBJECT_0 || cancelled.load();
}

std::int32_t CUpdaterCore::ReplyStatus() const {
    return cancelled.load() ? kReplyCancelled : replyStatus.load();
}

// ---------------------------------------------------------------------------------------------
// Worker threads

UINT CUpdaterCore::WorkerTrampoline(LPVOID start) {
    const WorkerStart launch = *static_cast<WorkerStart*>(start);
    delete static_cast<WorkerStart*>(start);
    launch.body(launch.core);
    // Last touch of the window: from here the thread only returns.
    std::lock_guard<std::mutex> guard(launch.core->workerLock);
    --launch.core->workersRunning;
    launch.core->workersEnded.notify_all();
    return 0;
}

bool CUpdaterCore::StartWorker(AFX_THREADPROC body) {
    {
        std::lock_guard<std::mutex> guard(workerLock);
        ++workersRunning;
    }
    auto* start = new WorkerStart{this, body};
    if (AfxBeginThread(&CUpdaterCore::WorkerTrampoline, start, THREAD_PRIORITY_NORMAL) == nullptr) {
        delete start;
        std::lock_guard<std::mutex> guard(workerLock);
        --workersRunning;
        return false;
    }
    return true;
}

void CUpdaterCore::WaitForWorker() {
    std::unique_lock<std::mutex> guard(workerLock);
    workersEnded.wait(guard, [this] { return workersRunning == 0; });
}

bool CUpdaterCore::WorkerRunning() {
    std::lock_guard<std::mutex> guard(workerLock);
    return workersRunning > 0;
}

UINT CUpdaterCore::UpdateWorker(LPVOID window) {
    static_cast<CUpdaterCore*>(window)->RunUpdate();
    return 0;
}

UINT CUpdaterCore::VersionCheckWorker(LPVOID window) {
    static_cast<CUpdaterCore*>(window)->RunVersionCheck();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Handshake: identify the device and adopt its model byte.

int CUpdaterCore::Handshake(bool updateRun) {
    // How a failed handshake hands the window back differs between the two workers.
    auto fail = [&](UINT textId) {
        ShowErrorBox(textId);
        if (updateRun) {
            ClearProgress();
        }
        ResetControls();
        return -1;
    };

    if (updateRun) {
        SetStepCounter(FormatText("0/%d", kUpdatePlanRows, 0));
    }
    int attempts = kIdentityAttempts;
    while (attempts != 0) {
        --attempts;
        BeginRequest();
        if (SendIdentityRequest() < 0) {
            if (ReplyStatus() == kReplyCancelled) return -1;
            return fail(kTextCantOpenMidiOut);
        }
        if (AwaitReply(kIdentityTimeoutMs)) {
            break;
        }
        if (attempts == 0) {
            return fail(kTextTimeout1);
        }
        Sleep(kLongPauseMs);
    }

    const std::int32_t status = ReplyStatus();
    if (status == kReplyCancelled) {
        return -1;
    }
    if (status != kReplySuccess) {
        return fail(kTextIllegalDevice);
    }
    modelId = reportedModelId.load();
    const std::uint8_t model = modelId.load();
    if (model != acceptedModelIds[0] && model != acceptedModelIds[1]) {
        return fail(kTextIllegalDevice);
    }
    if (updateRun) {
        WriteModelIntoTemplates(model);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Update sequence

void CUpdaterCore::RunUpdate() {
    if (Handshake(true) < 0) {
        return;
    }
    auto fail = [&](UINT textId) {
        ShowErrorBox(textId);
        ClearProgress();
        ResetControls();
    };

    BeginRequest();
    BeginUpdate();
    SetStatusLine(LoadText(kTextErasing));
    if (!AwaitReply(kCommandTimeoutMs)) {
        return fail(kTextTimeout2);
    }
    const std::int32_t beginStatus = ReplyStatus();
    if (beginStatus == kReplyCancelled) {
        return;
    }
    SetStatusLine("");
    if (beginStatus == kReplyNotInUpdateMode) {
        return fail(kTextSetUpdateMode);
    }
    if (beginStatus != kReplySuccess) {
        return fail(kTextTransferError);
    }
    Sleep(kLongPauseMs);

    if (RunUpdatePlan() < 0) {
        return;
    }

    BeginRequest();
    EndUpdate();
    if (!AwaitReply(kCommandTimeoutMs)) {
        ShowErrorBox(kTextTimeout5);
        ResetControls();
        return;
    }
    const std::int32_t endStatus = ReplyStatus();
    if (endStatus == kReplyCancelled) {
        return;
    }
    if (endStatus != kReplySuccess) {
        // The device did not confirm the end of the update: that is no success.
        ShowErrorBox(kTextTransferError);
        ResetControls();
        return;
    }
    SetStatusLine(LoadText(kTextUpdateCompleted));
    ResetControls();
    EnableExecute(false);
}

int CUpdaterCore::RunUpdatePlan() {
    for (int row = 0; row < kUpdatePlanRows; ++row) {
        const UpdatePlanRow& step = UpdatePlan[row];
        SetStepCounter(FormatText("%d/%d", row + 1, kUpdatePlanRows));
        int result = 0;
        if (step.kind == Erase) {
            result = EraseRegionStep(step.regionAddress, step.regionSize);
        } else if (step.kind == Write) {
            result = TransferImageStep(step.regionAddress, step.regionSize, step.imageId);
        }
        if (result < 0) {
            return -1;
        }
    }
    return 0;
}

void CUpdaterCore::FailStep(UINT textId) {
    ShowErrorBox(textId);
    ResetControls();
}

// Erases the region's last sector first (it holds the version tag), then the whole region.
// Error replies are waited through (up to six per pass); the request is never sent again.
int CUpdaterCore::EraseRegionStep(std::int32_t regionAddress, std::int32_t regionSize) {
    SetProgressRange(0, 10);
    for (int pass = 0; pass < 2; ++pass) {
        const std::int32_t address =
            pass == 0 ? regionAddress + regionSize - SectorSize : regionAddress;
        const std::int32_t size = pass == 0 ? SectorSize : regionSize;
        BeginRequest();
        EraseRegion(modelId.load(), address, size);
        int errorReplies = 0;
        for (;;) {
            SetProgressPos(1);
            SetStatusLine(LoadText(kTextErasing));
            if (!AwaitReply(kCommandTimeoutMs)) {
                FailStep(kTextTimeout3);
                return -1;
            }
            const std::int32_t status = ReplyStatus();
            if (status == kReplySuccess) {
                SetProgressPos(10);
                break;
            }
            if (status == kReplyCancelled) {
                return -1;
            }
            if (errorReplies++ > 5) {
                FailStep(kTextTransferError);
                return -1;
            }
            Sleep(kShortPauseMs);
        }
    }
    return 0;
}

// After a chunk was confirmed, replies that the device still owes for earlier copies of it
// (copies whose wait ran out of time) are given up to one block time-out to arrive, and are
// discarded, so that none of them is taken for the next chunk. -1 when the run was cancelled.
int CUpdaterCore::DiscardOwedReplies(int owed) {
    const auto deadline = std::chrono::steady_clock::now() + ScaledMilliseconds(kBlockTimeoutMs);
    while (owed > 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            break;
        }
        const double leftMs = std::chrono::duration<double, std::milli>(left).count() / TimeScale();
        if (!AwaitReply(static_cast<DWORD>(leftMs) + 1)) {
            break;
        }
        if (ReplyStatus() == kReplyCancelled) {
            return -1;
        }
        --owed;
    }
    return 0;
}

// Writes the image in confirmed chunks of ChunkSize bytes. A chunk that is not confirmed is
// sent again; 31 failures in a row are tolerated, the 32nd ends the step.
int CUpdaterCore::TransferImageStep(std::int32_t regionAddress, std::int32_t size, int imageId) {
    const std::optional<FirmwareImage> image = LocateImage(imageId);
    if (!image || size > image->size || size < 0) {
        FailStep(kTextTransferError);
        return -1;
    }
    imageData = image->bytes;
    imageSize = size == 0 ? image->size : size;
    SetProgressRange(0, imageSize);

    const std::string transmitFormat = LoadText(kTextDataTransmit);
    std::int32_t offset = 0;
    std::int32_t chunkLength = ChunkSize;
    int failures = 0;
    int unanswered = 0;  // copies of the current chunk whose reply has not been taken
    for (;;) {
        if (offset + chunkLength > imageSize) {
            chunkLength = imageSize - offset;
        }
        BeginRequest();
        WriteBlock(modelId.load(), imageData + offset, regionAddress + offset, chunkLength);
        ++unanswered;
        SetStatusLine(FormatText(transmitFormat, offset, imageSize));
        if (!AwaitReply(kBlockTimeoutMs)) {
            if (failures++ > 30) {
                FailStep(kTextTimeout4);
                return -1;
            }
            Sleep(kShortPauseMs);
            continue;
        }
        --unanswered;
        const std::int32_t status = ReplyStatus();
        if (status == kReplyCancelled) {
            return -1;
        }
        if (status != kReplySuccess) {
            if (failures++ > 30) {
                FailStep(kTextTransferError);
                return -1;
            }
            Sleep(kShortPauseMs);
            continue;
        }
        failures = 0;
        if (unanswered > 0 && DiscardOwedReplies(unanswered) < 0) {
            return -1;
        }
        unanswered = 0;
        offset += chunkLength;
        SetProgressPos(offset);
        if (offset >= imageSize) {
            return 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Version check

int CUpdaterCore::ReadDeviceVersion(int index, char* deviceVersion) {
    readLength = 0;
    const ComponentRow* row = FindComponent(index);
    if (row == nullptr) {
        return -1;
    }
    BeginRequest();
    ReadMemory(row->tagAddress, 4);
    if (!AwaitReply(kCommandTimeoutMs)) {
        FailStep(kTextTimeout6);
        return -1;
    }
    const std::int32_t status = ReplyStatus();
    if (status == kReplyCancelled) {
        return -1;
    }
    std::uint8_t tag[4];
    bool haveTag = false;
    {
        std::lock_guard<std::mutex> guard(readLock);
        haveTag = readLength.load() >= 4;
        std::memcpy(tag, readBuffer, sizeof tag);
    }
    // A success that brought no data (an acknowledgement in place of the read reply) is no
    // version either.
    if (status != kReplySuccess || !haveTag) {
        FailStep(kTextIllegalDevice);
        return -1;
    }
    if (tag[0] == 0xFF) {
        std::strcpy(deviceVersion, "Erased");
    } else {
        std::memcpy(deviceVersion, tag, 4);
        deviceVersion[4] = '\0';
    }
    return 0;
}

int CUpdaterCore::ReadImageVersion(int index, char* imageVersion) {
    const ComponentRow* row = FindComponent(index);
    if (row == nullptr) {
        return -1;
    }
    bool planned = false;
    for (const UpdatePlanRow& step : UpdatePlan) {
        planned = planned || step.imageId == row->imageId;
    }
    std::strcpy(imageVersion, "    ");
    if (!planned) {
        return 0;
    }
    const std::optional<FirmwareImage> image = LocateImage(row->imageId);
    if (!image || VersionTag(*image).size() != 4) {
        return -1;
    }
    std::memcpy(imageVersion, VersionTag(*image).data(), 4);
    imageVersion[4] = '\0';
    return 0;
}

void CUpdaterCore::RunVersionCheck() {
    if (Handshake(false) < 0) {
        return;
    }
    char deviceVersion[kComponentCount][7];
    char imageVersion[kComponentCount][5];
    char arrow[kComponentCount][3];
    for (int i = 0; i < kComponentCount; ++i) {
        if (ReadDeviceVersion(i, deviceVersion[i]) < 0) {
            return;
        }
        if (ReadImageVersion(i, imageVersion[i]) < 0) {
            return;
        }
        std::strcpy(arrow[i], std::strcmp(imageVersion[i], "    ") == 0 ? "  " : "->");
    }
    char report[1024];
    std::snprintf(report, sizeof report,
                  "BOOT:\t\t%s %s %s \nUPDATER: \t%s %s %s \nMAIN:\t\t%s %s %s\nDSP:\t\t%s %s %s "
                  "\nCPLD:\t\t%s %s %s",
                  deviceVersion[0], arrow[0], imageVersion[0], deviceVersion[1], arrow[1],
                  imageVersion[1], deviceVersion[3], arrow[3], imageVersion[3], deviceVersion[4],
                  arrow[4], imageVersion[4], deviceVersion[5], arrow[5], imageVersion[5]);
    // Once the run is cancelled the window shows nothing: its services ignore the request.
    ShowVersionReport(report);
    ResetControls();
}

}  // namespace vkt3
