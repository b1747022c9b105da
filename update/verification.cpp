// Read-back verification: the region read from the device piece by piece, each reply's
// checksum checked by the link, its bytes compared with the image.
#include "update/verification.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "update/firmware_image.h"
#include "update/updater_core.h"

namespace vkt3 {
namespace {

constexpr const char* kVerifyFormat = "Verify  %d / %d ";

// Offset of the first byte that differs, -1 when none does.
std::int32_t FirstDifference(const std::uint8_t* read, const std::uint8_t* image,
                             std::int32_t length) {
    const auto found = std::mismatch(read, read + length, image);
    return found.first == read + length ? -1 : static_cast<std::int32_t>(found.first - read);
}

}  // namespace

std::int32_t NextPieceLength(std::int32_t remaining, std::int32_t pieceSize,
                             std::int32_t previous) {
    std::int32_t length =
        std::min(previous == pieceSize && pieceSize > 1 ? pieceSize - 1 : pieceSize, remaining);
    // A last piece as long as the one before it is cut by a byte, which the next piece reads.
    if (length == previous && length > 1) {
        --length;
    }
    return length;
}

std::string DescribeVerifyOutcome(const VerifyOutcome& outcome) {
    char text[160];
    switch (outcome.state) {
        case VerifyOutcome::State::kIdentical:
            std::snprintf(text, sizeof text, "Verified: the %d bytes at 0x%06X match the image.",
                          outcome.regionSize, static_cast<unsigned>(outcome.regionAddress));
            return text;
        case VerifyOutcome::State::kDiffers:
            std::snprintf(text, sizeof text,
                          "Verify failed: %d of %d pieces differ from the image, the first at "
                          "0x%06X.",
                          outcome.differingPieces, outcome.pieces,
                          static_cast<unsigned>(outcome.firstDifference));
            return text;
        case VerifyOutcome::State::kNotRun:
            break;
    }
    return {};
}

void CUpdaterCore::SetVerifyOptions(const VerifyOptions& options) {
    std::lock_guard<std::mutex> guard(verifyLock);
    verifyOptions = options;
}

VerifyOptions CUpdaterCore::CurrentVerifyOptions() const {
    std::lock_guard<std::mutex> guard(verifyLock);
    return verifyOptions;
}

VerifyOutcome CUpdaterCore::LastVerifyOutcome() const {
    return record.Snapshot().verify;
}

// Piece `piece` into `into`, with the version check's time-out and the retry budget of a
// block. A reply that does not bring exactly the bytes asked for (checksum failed, a refusal, a
// late or doubled reply) is read again once the link is quiet. Replies still owed for copies
// whose wait ran out are let in and discarded before the next piece. 0 read, -1 ended here.
int CUpdaterCore::ReadPiece(std::int32_t piece, std::int32_t address, std::int32_t length,
                            std::uint8_t* into) {
    int failures = 0;
    int owed = 0;
    for (;;) {
        link.ForgetReadData();
        link.BeginRequest();
        record.Sent(piece);
        link.ReadMemory(address, length);
        const Reply reply = link.AwaitReply(kCommandTimeoutMs);
        if (!reply.arrived) {
            record.FailedReply();
            if (++failures > kToleratedBlockFailures) {
                FailStep(kTimeout6TextId);
                return -1;
            }
            ++owed;
            Sleep(kShortPauseMs);
            continue;
        }
        if (reply.status == kReplyCancelled) {
            return -1;
        }
        if (reply.status == kReplySuccess && link.ReadData(into, length) == length) {
            return owed > 0 ? DiscardOwedReplies(owed) : 0;
        }
        record.FailedReply();
        if (++failures > kToleratedBlockFailures) {
            NoteReadFault(reply.status);
            FailStep(kIllegalDeviceTextId);
            return -1;
        }
        if (DrainAfterRefusal() < 0) {
            return -1;
        }
        owed = 0;
    }
}

int CUpdaterCore::VerifyRegionStep(std::int32_t regionAddress, std::int32_t size, int imageId,
                                   bool afterTransfer) {
    const std::optional<FirmwareImage> image = LocateImage(imageId);
    if (!image || size > image->size || size < 0) {
        FailStep(kTransferErrorTextId);
        return -1;
    }
    const std::int32_t regionSize = size == 0 ? image->size : size;
    const std::int32_t pieceSize =
        std::clamp(CurrentVerifyOptions().pieceSize, 1, kMaxVerifyPieceSize);
    const std::int32_t progressBase = afterTransfer ? regionSize : 0;
    if (!afterTransfer) {
        window.SetProgressRange(0, regionSize);
    }

    VerifyOutcome outcome;
    outcome.regionAddress = regionAddress;
    outcome.regionSize = regionSize;
    // The pieces the region is read in, for the record.
    std::int32_t pieceCount = 0;
    for (std::int32_t at = 0, last = 0; at < regionSize; at += last, ++pieceCount) {
        last = NextPieceLength(regionSize - at, pieceSize, last);
    }
    record.EnterStep(RunStep::kVerify, pieceCount);
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(pieceSize));
    std::int32_t length = 0;
    for (std::int32_t offset = 0; offset < regionSize;) {
        length = NextPieceLength(regionSize - offset, pieceSize, length);
        ++outcome.pieces;
        const std::uint8_t* expected = image->bytes + offset;
        window.SetStatusLine(FormatText(kVerifyFormat, offset, regionSize));
        const std::int32_t index = outcome.pieces - 1;
        if (ReadPiece(index, regionAddress + offset, length, piece.data()) < 0) {
            return -1;
        }
        std::int32_t differs = FirstDifference(piece.data(), expected, length);
        if (differs >= 0) {
            // A read reply carries no address, and only the length sets the previous piece's
            // replies apart: a device that answered out of order could still bring an older
            // piece's. Only a difference that a second read shows again counts.
            if (DrainAfterRefusal() < 0 ||
                ReadPiece(index, regionAddress + offset, length, piece.data()) < 0) {
                return -1;
            }
            differs = FirstDifference(piece.data(), expected, length);
        }
        if (differs >= 0 && outcome.differingPieces++ == 0) {
            outcome.firstDifference = regionAddress + offset + differs;
        }
        offset += length;
        window.SetProgressPos(progressBase + offset);
    }
    outcome.state = outcome.differingPieces == 0 ? VerifyOutcome::State::kIdentical
                                                 : VerifyOutcome::State::kDiffers;
    record.SetVerifyOutcome(outcome);
    return outcome.differingPieces == 0 ? 0 : 1;
}

// On its own: reads the region that the update writes and compares it with the image, in or
// out of the device's update mode; nothing is written.
void CUpdaterCore::RunVerify() {
    if (Handshake(false) < 0) {
        return;
    }
    const UpdatePlanRow& written = UpdatePlan[kUpdatePlanRows - 1];
    const int verified =
        VerifyRegionStep(written.regionAddress, written.regionSize, written.imageId, false);
    if (verified < 0) {
        return;
    }
    if (verified > 0) {
        RecordFailure(FailureKind::kDiffers);
    } else {
        RecordCompleted();
    }
    window.SetStatusLine(DescribeVerifyOutcome(LastVerifyOutcome()));
    window.ResetControls();
}

}  // namespace vkt3
