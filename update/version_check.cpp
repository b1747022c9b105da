// The version check: each component's tag read from the device, beside the carried image's.
#include <cstdio>
#include <cstring>

#include "update/component_table.h"
#include "update/firmware_image.h"
#include "update/updater_core.h"

namespace vkt3 {

int CUpdaterCore::ReadDeviceVersion(int index, char* deviceVersion) {
    link.ForgetReadData();
    const ComponentRow* row = FindComponent(index);
    if (row == nullptr) {
        return -1;
    }
    link.BeginRequest();
    link.ReadMemory(row->tagAddress, 4);
    const Reply reply = link.AwaitReply(kCommandTimeoutMs);
    if (!reply.arrived) {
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
        FailStep(kIllegalDeviceTextId);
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
    window.ShowVersionReport(report);
    window.ResetControls();
}

}  // namespace vkt3
