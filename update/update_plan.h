// What an update does to the device: erase the MAIN region, then write the MAIN image into it.
#pragma once

#include <cstdint>

#include "protocol/messages.h"
#include "resources/resource_ids.h"

namespace vkt3 {

enum PlanStepKind : std::int32_t { Erase = 1, Write = 2 };

struct UpdatePlanRow {
    std::int32_t kind;
    std::int32_t regionAddress;
    std::int32_t regionSize;  // for Write: image bytes to send, 0 = the whole image
    std::int32_t imageId;     // 0 in an Erase row
};

inline constexpr int kUpdatePlanRows = 2;
inline constexpr UpdatePlanRow UpdatePlan[kUpdatePlanRows] = {
    {Erase, 0x140000, 0x100000, 0},
    {Write, 0x140000, 0x100000, kMainImageId},
};

// Whether a row of the plan names image `imageId` (an Erase row names none).
constexpr bool PlanNamesImage(int imageId) {
    for (const UpdatePlanRow& row : UpdatePlan) {
        if (row.imageId == imageId) return true;
    }
    return false;
}

inline constexpr std::int32_t SectorSize = 4096;
// The Write row sends its image in blocks of ChunkSize bytes (protocol/messages.h).

// Waits for the device's replies and pauses between attempts, in milliseconds.
inline constexpr unsigned kIdentityTimeoutMs = 10000;
inline constexpr unsigned kCommandTimeoutMs =
    30000;  // BeginUpdate, EraseRegion, EndUpdate, ReadMemory
inline constexpr unsigned kBlockTimeoutMs = 1000;  // each WriteBlock
inline constexpr unsigned kLongPauseMs = 500;
inline constexpr unsigned kShortPauseMs = 100;
// The shortest quiet wait before EndUpdate, in which no reply may arrive.
inline constexpr unsigned kQuietFloorMs = 100;
inline constexpr int kIdentityAttempts = 3;
// Failures of one block (or read-back piece) in a row that are borne; the next ends the step.
inline constexpr int kToleratedBlockFailures = 31;

}  // namespace vkt3
