// The version check: each component's tag read from the device, beside the carried image's.
#include <cstring>
#include <string>

#include "update/component_table.h"
#include "update/firmware_image.h"
#include "update/updater_core.h"

namespace vkt3 {
namespace {

// The report: a line for each component that has a label, in the table's order, with the
// device's version, the arrow and the image's version.
std::string VersionReport(const char (*deviceVersion)[7], const char (*imageVersion)[5],
                          const char (*arrow)[3]) {
    std::string report;
    for (int i = 0; i < kComponentCount; ++i) {
        const ComponentRow& row = ComponentTable[i];
        if (row.reportLabel.empty()) {
            continue;
        }
        if (!report.empty()) {
            report += '\n';
        }
        report += std::string(row.reportLabel) + ":" + std::string(row.reportGap) +
                  deviceVersion[i] + " " + arrow[i] + " " + imageVersion[i] +
                  std::string(row.reportEnd);
    }
    return report;
}

}  // namespace

int CUpdaterCore::ReadDeviceVersion(int index, char* deviceVersion) {
    link.ForgetReadData();
    const ComponentRow* row = FindComponent(index);
    if (row == nullptr) {
        return -1;
    }
    link.BeginRequest();
    record.Sent(index);
    link.ReadMemory(row->tagAddress, 4);
    const Reply reply = link.AwaitReply(kCommandTimeoutMs);
    if (!reply.arrived) {
        record.FailedReply();
        FailStep(kTimeout6TextId);
        return -1;
    }
    if (reply.status == kReplyCancelled) {
        return -1;
    }
    std::uint8_t tag[4];
    const bool haveTag = link.ReadData(tag, sizeof tag) >= 4;
    // A success that brought no data (an acknowledgement in place of the read reply) is no
    // version either.
    if (reply.status != kReplySuccess || !haveTag) {
        record.FailedReply();
        NoteReadFault(reply.status);
        FailStep(kIllegalDeviceTextId);
        return -1;
    }
    if (tag[0] == 0xFF) {
        std::strcpy(deviceVersion, "Erased");
    } else {
        std::memcpy(deviceVersion, tag, 4);
        deviceVersion[4] = '\0';
    }
    record.SetDeviceVersion(index, deviceVersion);
    return 0;
}

int CUpdaterCore::ReadImageVersion(int index, char* imageVersion) {
    const ComponentRow* row = FindComponent(index);
    if (row == nullptr) {
        return -1;
    }
    std::strcpy(imageVersion, "    ");
    if (!PlanNamesImage(row->imageId)) {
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
    record.EnterStep(RunStep::kVersionRead, kComponentCount);
    for (int i = 0; i < kComponentCount; ++i) {
        if (ReadDeviceVersion(i, deviceVersion[i]) < 0) {
            return;
        }
        if (ReadImageVersion(i, imageVersion[i]) < 0) {
            RecordFailure(FailureKind::kNoImage);
            return;
        }
        std::strcpy(arrow[i], std::strcmp(imageVersion[i], "    ") == 0 ? "  " : "->");
    }
    RecordCompleted();
    // Once the run is cancelled the window shows nothing: its services ignore the request.
    window.ShowVersionReport(VersionReport(deviceVersion, imageVersion, arrow));
    window.ResetControls();
}

}  // namespace vkt3
