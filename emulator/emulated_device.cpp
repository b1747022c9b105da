/*
 * Emulates the device's side of the update protocol. Receive logs each incoming message, checks
 * the SysEx header and model, and maps the command to a RequestKind. Answer draws that kind's next
 * fault decision and then refuses, acknowledges without acting, or calls Execute, whose handler
 * checks the frame and changes flash or session state. Every reply passes through AddReply for
 * corruption, added delay and duplication, is sorted by delay and logged, and dropped replies are
 * then removed. Most public calls hold the one mutex while they read or change options, flash,
 * injector or session.
 */
#include "emulator/emulated_device.h"

#include <algorithm>
#include <utility>

#include "protocol/messages.h"
#include "protocol/septets.h"
#include "update/firmware_image.h"

namespace vkt3 {
namespace {

// An erase reports at most this many interim statuses before its final one, whatever the
// fault plan asks, so that an "always" error rule cannot make an endless answer.
constexpr std::size_t kMaxInterimReports = 64;

// Frame lengths count F0 and F7; a short request is F0 52 00 <model> <command> F7.
constexpr std::size_t kShortMessageLength = 6;  // BeginUpdate, EndUpdate
// Five header bytes, a five-septet address, a five-septet size and F7.
constexpr std::size_t kEraseLength = 16;
// F0 52 00 <model> 60 30, then a five-septet address, a five-septet count and F7.
constexpr std::size_t kReadLength = 17;
// Header, five-septet address, two-septet length, five-septet CRC and F7; the packed data sits
// between the length and the CRC.
constexpr std::size_t kWriteFrameLength = 18;  // a WriteBlock without its packed data

// Every byte between F0 and the last one is a SysEx data byte.
bool DataBytesClean(std::span<const std::uint8_t> message) {
    // Callers have already checked the length, so the range between F0 and the last byte is never
    // negative.
    return std::all_of(message.begin() + 1, message.end() - 1,
                       [](std::uint8_t byte) { return byte < 0x80; });
}

// The top septet of a five-septet value carries only bits 28 to 31.
bool FiveSeptetsClean(const std::uint8_t* septets) {
    // Five septets hold 35 bits and a 32-bit value uses only four bits of the fifth, so anything
    // above 0x0F is malformed.
    return septets[4] <= 0x0F;
}

bool EndsAsSysEx(std::span<const std::uint8_t> message, std::size_t length) {
    return message.size() == length && message.back() == kSysExEnd;
}

}  // namespace

CEmulatedDevice::CEmulatedDevice(DeviceOptions givenOptions)
    : options(std::move(givenOptions)), injector(options.faults), log(options.logLimit) {
    // The revision is cut or padded with blanks to exactly four bytes, and bit 7 is cleared so
    // each byte is SysEx data; "01" becomes "01  ".
    options.revision.resize(4, ' ');
    for (char& c : options.revision) {
        c = static_cast<char>(c & 0x7F);
    }
    LoadFactoryImages();
}

void CEmulatedDevice::LoadFactoryImages() {
    // A given flash of any other length, including empty, counts as not given, and the factory
    // images are used.
    const bool given = options.flash.size() == static_cast<std::size_t>(kFlashSize);
    if (given) flash.Load(0, options.flash.data(), kFlashSize);
    for (int index = 0; index < kComponentCount; ++index) {
        const ComponentRow& row = ComponentTable[index];
        const ComponentStart& start = options.components[static_cast<std::size_t>(index)];
        const auto image = LocateImage(row.imageId);
        // A component whose image is not found is skipped entirely, including its tag and erased
        // start.
        if (!image) {
            continue;
        }
        const std::int32_t regionStart = ComponentRegionStart(row, image->size);
        // Over a given flash an erased start must be written as 0xFF. Without one, the image is
        // simply never loaded.
        if (given && start.erased) {
            const std::vector<std::uint8_t> erased(static_cast<std::size_t>(image->size), 0xFF);
            flash.Load(regionStart, erased.data(), image->size);
        }
        if (start.erased) {
            continue;
        }
        // With a given flash its bytes stand, but a tag named in the options is still written over
        // them.
        if (!given) flash.Load(regionStart, image->bytes, image->size);
        if (!start.tag.empty()) {
            // "2.0" becomes "2.0 ", and "2.10a" becomes "2.10".
            std::string tag = start.tag.substr(0, 4);
            tag.resize(4, ' ');
            flash.Load(row.tagAddress, reinterpret_cast<const std::uint8_t*>(tag.data()), 4);
        }
    }
    // Runs after all components are placed, so each mask lands on the final contents; 0x5A with
    // mask 0x01 becomes 0x5B.
    for (const auto& [address, mask] : options.flippedBits) {
        std::uint8_t byte = 0;
        // The byte is changed only when Read returns 0.
        if (flash.Read(address, &byte, 1) == 0) {
            byte = static_cast<std::uint8_t>(byte ^ mask);
            flash.Load(address, &byte, 1);
        }
    }
}

std::vector<DeviceReply> CEmulatedDevice::Receive(std::span<const std::uint8_t> message) {
    // Every message is logged before any check, including those that get no answer.
    std::lock_guard<std::mutex> guard(mutex);
    log.Add(Direction::kToDevice, {message.begin(), message.end()});
    // At least six bytes are required, so indexes 1 to 5 are valid in every check below.
    if (message.size() < kShortMessageLength || message[0] != kSysExStart) {
        return {};
    }
    if (message[1] == kUniversalNonRealTime) {
        const bool identityRequest = message.size() == kShortMessageLength &&
                                     message[3] == kGeneralInformation &&
                                     message[4] == kIdentityRequestSubId && message[5] == kSysExEnd;
        // The host's own identity reply, and any other universal message, is only logged.
        return identityRequest ? Answer(RequestKind::kIdentity, message)
                               : std::vector<DeviceReply>{};
    }
    // Byte 2 must be 0 and byte 3 this device's model; otherwise the message is for another
    // device.
    if (message[1] != kManufacturerId || message[2] != 0x00 || message[3] != options.model) {
        return {};
    }
    switch (message[4]) {
        case kCommandBeginUpdate:
            return Answer(RequestKind::kBegin, message);
        case kCommandEraseRegion:
            return Answer(RequestKind::kErase, message);
        case kCommandWriteBlock:
            return Answer(RequestKind::kWrite, message);
        case kCommandEndUpdate:
            return Answer(RequestKind::kEnd, message);
        case kCommandReadMemory:
            if (message[5] == kReadMemorySubCode) {
                return Answer(RequestKind::kRead, message);
            }
            return {};
        default:
            // The host's Acks to the device's own requests, and commands it does not know.
            return {};
    }
}

std::vector<DeviceReply> CEmulatedDevice::Answer(RequestKind kind,
                                                 std::span<const std::uint8_t> message) {
    std::vector<OutgoingReply> outgoing;
    // Each Next call counts one reply for this kind, so interim erase reports advance the plan as
    // well.
    ReplyFaults faults = injector.Next(kind);
    if (kind == RequestKind::kErase) {
        // A long erase reports interim statuses while it runs, one per status interval,
        // and its final status when done; the host waits on without sending again.
        std::vector<ReplyFaults> interim;
        // Each draw with an error status becomes one interim report, and another draw is taken. If
        // the plan errs on erase replies 1 and 2, they go out at 0 and 250 ms, and the third draw
        // decides the final reply.
        while (faults.errorStatus != 0 && interim.size() < kMaxInterimReports) {
            interim.push_back(faults);
            faults = injector.Next(kind);
        }
        // The final erase status is never the injected error; this ends the sequence even when the
        // 64-report cap was hit.
        faults.errorStatus = 0;
        // An acknowledge fault answers Ack 0 without erasing and with zero processing time.
        Outcome outcome = faults.acknowledge ? Outcome{Ack(kStatusOk), 0} : Execute(kind, message);
        for (std::size_t i = 0; i < interim.size(); ++i) {
            AddReply(Ack(interim[i].errorStatus), static_cast<double>(i) * options.statusIntervalMs,
                     interim[i], outgoing);
        }
        // The final status never comes before the last interim interval has passed; with two
        // interim reports and a 100 ms erase it is due at 500 ms.
        const double finalMs = std::max(
            outcome.processingMs, static_cast<double>(interim.size()) * options.statusIntervalMs);
        AddReply(std::move(outcome.bytes), finalMs, faults, outgoing);
    } else if (faults.errorStatus != 0) {
        // Refused: the request is not carried out.
        AddReply(Ack(faults.errorStatus), 0, faults, outgoing);
    } else if (faults.acknowledge) {
        // Acknowledged, and not carried out.
        AddReply(Ack(kStatusOk), 0, faults, outgoing);
    } else {
        Outcome outcome = Execute(kind, message);
        // Only an Ack with status 0 counts as programmed; byte 4 is the command and byte 5 the
        // status.
        const bool programmed = kind == RequestKind::kWrite && outcome.bytes.size() > 5 &&
                                outcome.bytes[4] == kCommandAck && outcome.bytes[5] == kStatusOk;
        // A bit is flipped only when flash was actually written, so a refused write stays
        // unchanged.
        if (faults.flip && programmed) {
            FlipProgrammedBit(message, faults);
        }
        AddReply(std::move(outcome.bytes), outcome.processingMs, faults, outgoing);
    }
    // Replies leave, and are logged, in the order of their delays.
    std::stable_sort(outgoing.begin(), outgoing.end(),
                     [](const OutgoingReply& a, const OutgoingReply& b) {
                         // The sort is stable, so replies with equal delays keep the order they
                         // were added in.
                         return a.reply.delayMs < b.reply.delayMs;
                     });
    std::vector<DeviceReply> replies;
    for (OutgoingReply& item : outgoing) {
        // A dropped reply is still logged with its fault bits, but it is not returned.
        const bool dropped = (item.faults & FaultBit(FaultAction::kDrop)) != 0;
        log.Add(Direction::kToHost, item.reply.bytes, item.reply.delayMs, item.faults);
        if (!dropped) {
            replies.push_back(std::move(item.reply));
        }
    }
    // Channel messages are added after logging, so the log holds only the device's own replies.
    return options.channelMessages ? WithChannelMessages(std::move(replies)) : replies;
}

std::vector<DeviceReply> CEmulatedDevice::WithChannelMessages(
    std::vector<DeviceReply> replies) const {
    constexpr std::uint8_t kTimingClock = 0xF8;
    std::vector<DeviceReply> played;
    // Each reply becomes five items at its own delay: note-on, control change, the reply, note-on,
    // control change.
    for (DeviceReply& reply : replies) {
        const double at = reply.delayMs;
        auto play = [&played, at] {
            played.push_back({{0x90, 0x3C, 0x64}, at});  // note-on, middle C
            played.push_back({{0xB0, 0x07, 0x7F}, at});  // control change, volume
        };
        play();
        // The clock byte goes at index size/2; a seven-byte Ack gets it at index 3.
        reply.bytes.insert(
            reply.bytes.begin() + static_cast<std::ptrdiff_t>(reply.bytes.size() / 2),
            kTimingClock);
        played.push_back(std::move(reply));
        play();
    }
    return played;
}

void CEmulatedDevice::AddReply(std::vector<std::uint8_t> bytes, double delayMs,
                               const ReplyFaults& faults, std::vector<OutgoingReply>& outgoing) {
    // An empty outcome means no reply, so no faults are applied and nothing is queued.
    if (bytes.empty()) {
        return;
    }
    CFaultInjector::Corrupt(bytes, faults);
    // Any injected delay is added on top of the processing or interim delay.
    delayMs += faults.delayMs;
    // Only the second copy of a duplicated reply carries the duplicate mark, so that the log
    // counts each duplicated reply once; a dropped reply has no second copy.
    const std::uint32_t applied = faults.Applied();
    const std::uint32_t first = applied & ~FaultBit(FaultAction::kDuplicate);
    // When the reply is both duplicated and dropped, only one copy is queued; it keeps its drop
    // bit and is removed after logging.
    if (faults.duplicate && !faults.drop) {
        outgoing.push_back({{bytes, delayMs}, first});
        // The second copy follows after the duplicate gap; a reply due at 10 ms with a 5 ms gap is
        // sent again at 15 ms.
        outgoing.push_back({{std::move(bytes), delayMs + faults.duplicateGapMs}, applied});
        return;
    }
    outgoing.push_back({{std::move(bytes), delayMs}, first});
}

CEmulatedDevice::Outcome CEmulatedDevice::Execute(RequestKind kind,
                                                  std::span<const std::uint8_t> message) {
    switch (kind) {
        case RequestKind::kIdentity:
            return IdentityReply();
        case RequestKind::kBegin:
            return BeginUpdate(message);
        case RequestKind::kErase:
            return EraseRegion(message);
        case RequestKind::kWrite:
            return WriteBlock(message);
        case RequestKind::kEnd:
            return EndUpdate(message);
        case RequestKind::kRead:
            return ReadMemory(message);
        // kAll never names a request, so it gives an empty outcome and therefore no reply.
        case RequestKind::kAll:
            break;
    }
    return {};
}

CEmulatedDevice::Outcome CEmulatedDevice::IdentityReply() const {
    std::vector<std::uint8_t> reply = {kSysExStart,
                                       kUniversalNonRealTime,
                                       0x00,
                                       kGeneralInformation,
                                       kIdentityReplySubId,
                                       kManufacturerId,
                                       options.model,
                                       0x00,
                                       0x00,
                                       0x00};
    reply.insert(reply.end(), options.revision.begin(), options.revision.end());
    reply.push_back(kSysExEnd);
    return {std::move(reply), 0};
}

std::vector<std::uint8_t> CEmulatedDevice::Ack(std::uint8_t status) const {
    // Every Ack is seven bytes; the status sits at index 5.
    return {kSysExStart, kManufacturerId, 0x00, options.model, kCommandAck, status, kSysExEnd};
}

CEmulatedDevice::Outcome CEmulatedDevice::BeginUpdate(std::span<const std::uint8_t> message) {
    if (!EndsAsSysEx(message, kShortMessageLength)) {
        return {Ack(kStatusMalformed), 0};
    }
    // The frame is checked first, so a malformed BeginUpdate gets 0x21 even outside update mode.
    if (!options.updateMode) {
        return {Ack(kStatusNotInUpdateMode), 0};
    }
    // A repeated BeginUpdate keeps the session open and answers 0 again.
    sessionOpen = true;
    return {Ack(kStatusOk), 0};
}

CEmulatedDevice::Outcome CEmulatedDevice::EndUpdate(std::span<const std::uint8_t> message) {
    if (!EndsAsSysEx(message, kShortMessageLength)) {
        return {Ack(kStatusMalformed), 0};
    }
    // EndUpdate closes the session whatever the mode, and answers 0 even when no session was open.
    sessionOpen = false;
    return {Ack(kStatusOk), 0};
}

CEmulatedDevice::Outcome CEmulatedDevice::EraseRegion(std::span<const std::uint8_t> message) {
    // The session check comes before the frame check, so outside a session even a malformed erase
    // gets 0x0B.
    if (!options.updateMode || !sessionOpen) {
        return {Ack(kStatusNotInUpdateMode), 0};
    }
    if (!EndsAsSysEx(message, kEraseLength) || !DataBytesClean(message) ||
        !FiveSeptetsClean(&message[5]) || !FiveSeptetsClean(&message[10])) {
        return {Ack(kStatusMalformed), 0};
    }
    // The decoded 32-bit values are held in 64 bits, so InRange sees large addresses without
    // wraparound.
    const std::int64_t address = DecodeSeptets32(&message[5]);
    const std::int64_t size = DecodeSeptets32(&message[10]);
    if (!CFlashMemory::InRange(address, size)) {
        return {Ack(kStatusOutOfRange), 0};
    }
    // The range is checked first. Address 0x1000 with size 0x2000 passes; size 0x800 gets 0x24.
    if (!CFlashMemory::SectorAligned(address, size)) {
        return {Ack(kStatusNotAligned), 0};
    }
    // Flash is erased at once; the erase time only delays the Ack.
    flash.Erase(static_cast<std::int32_t>(address), static_cast<std::int32_t>(size));
    return {Ack(kStatusOk), options.timing.EraseMs(size)};
}

CEmulatedDevice::Outcome CEmulatedDevice::WriteBlock(std::span<const std::uint8_t> message) {
    if (!options.updateMode || !sessionOpen) {
        return {Ack(kStatusNotInUpdateMode), 0};
    }
    // The minimum length makes indexes 5 to 16 valid before the length field at index 10 is read.
    if (message.size() < kWriteFrameLength || message.back() != kSysExEnd ||
        !DataBytesClean(message)) {
        return {Ack(kStatusMalformed), 0};
    }
    const std::int32_t length = static_cast<std::int32_t>(DecodeSeptets14(&message[10]));
    // The message must be exactly the frame plus the packed data, or the CRC offset would fall
    // outside it.
    const std::int32_t packed = PackedLength(length);
    if (message.size() != static_cast<std::size_t>(packed) + kWriteFrameLength ||
        !FiveSeptetsClean(&message[5]) || !FiveSeptetsClean(&message[12 + packed])) {
        return {Ack(kStatusMalformed), 0};
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
    UnpackSeptets(data.data(), &message[12], packed);
    // A head byte may not claim bits for bytes that its short last group lacks: packing the
    // data again must give the bytes that came.
    std::vector<std::uint8_t> repacked(static_cast<std::size_t>(packed));
    PackSeptets(repacked.data(), data.data(), length);
    if (!std::equal(repacked.begin(), repacked.end(), message.begin() + 12)) {
        return {Ack(kStatusMalformed), 0};
    }
    // The CRC covers the unpacked data and is compared with the five-septet field that follows the
    // packed bytes.
    if (Crc32(data.data(), static_cast<std::uint32_t>(length)) !=
        DecodeSeptets32(&message[12 + packed])) {
        return {Ack(kStatusBadChecksum), 0};
    }
    const std::int64_t address = DecodeSeptets32(&message[5]);
    // The range is checked after the checksum, so a corrupted block outside the flash reports
    // 0x22.
    if (!CFlashMemory::InRange(address, length)) {
        return {Ack(kStatusOutOfRange), 0};
    }
    flash.Program(static_cast<std::int32_t>(address), data.data(), length);
    // The program time depends on the block length through the timing model.
    return {Ack(kStatusOk), options.timing.ProgramMs(length)};
}

// Called only for a WriteBlock that was programmed, so its frame has been checked.
void CEmulatedDevice::FlipProgrammedBit(std::span<const std::uint8_t> message,
                                        const ReplyFaults& faults) {
    const auto length = static_cast<std::int32_t>(DecodeSeptets14(&message[10]));
    // A zero-length block has no byte to flip.
    if (length <= 0) {
        return;
    }
    const auto address = static_cast<std::int32_t>(DecodeSeptets32(&message[5]));
    // A fixed flipByte is clamped to the last byte; flipByte 100 on a 64-byte block gives offset
    // 63. Otherwise flipPick modulo the length picks the byte.
    const std::int32_t offset =
        faults.flipByte >= 0
            ? std::min(faults.flipByte, length - 1)
            : static_cast<std::int32_t>(faults.flipPick % static_cast<std::uint64_t>(length));
    std::uint8_t byte = 0;
    flash.Read(address + offset, &byte, 1);
    // The bit number comes from the upper 32 bits of flipPick. For flipPick 0x0000000500000003 on
    // a 64-byte block, the offset is 3 and the mask is 0x20.
    byte = static_cast<std::uint8_t>(byte ^ (1U << ((faults.flipPick >> 32) % 8)));
    flash.Load(address + offset, &byte, 1);
}

CEmulatedDevice::Outcome CEmulatedDevice::ReadMemory(std::span<const std::uint8_t> message) {
    // The fields start one byte later than in an erase because the command is the two bytes 60 30.
    if (!EndsAsSysEx(message, kReadLength) || !DataBytesClean(message) ||
        !FiveSeptetsClean(&message[6]) || !FiveSeptetsClean(&message[11])) {
        return {Ack(kStatusMalformed), 0};
    }
    const std::int64_t address = DecodeSeptets32(&message[6]);
    const std::int64_t count = DecodeSeptets32(&message[11]);
    // The reply's length field is two septets, so a larger count could not be stated in it.
    if (count > kMaxBlockLength) {
        return {Ack(kStatusMalformed), 0};  // more than the reply's length field can say
    }
    if (!CFlashMemory::InRange(address, count)) {
        return {Ack(kStatusOutOfRange), 0};
    }
    const auto n = static_cast<std::int32_t>(count);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(n));
    flash.Read(static_cast<std::int32_t>(address), data.data(), n);
    const std::int32_t packed = PackedLength(n);
    // Nine header bytes, a two-septet length, the packed data, a five-septet CRC and F7 add up to
    // 17 plus the packed length.
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(packed) + 17);
    const std::uint8_t head[] = {
        kSysExStart,           kManufacturerId,    0x00, options.model, kCommandReadMemory,
        kReadMemoryDataMarker, kReadMemorySubCode, 0x00, 0x00};
    std::copy(std::begin(head), std::end(head), reply.begin());
    EncodeSeptets14(static_cast<std::uint32_t>(n), &reply[9]);
    PackSeptets(&reply[11], data.data(), n);
    EncodeSeptets32(Crc32(data.data(), static_cast<std::uint32_t>(n)), &reply[11 + packed]);
    reply.back() = kSysExEnd;
    return {std::move(reply), 0};
}

std::vector<std::uint8_t> CEmulatedDevice::MakeIdentityRequest() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::uint8_t> request = {kSysExStart,         kUniversalNonRealTime, 0x00,
                                         kGeneralInformation, kIdentityRequestSubId, kSysExEnd};
    log.Add(Direction::kToHost, request);
    return request;
}

std::vector<std::uint8_t> CEmulatedDevice::MakeCommandRequest(std::uint8_t command) {
    // Any other command returns an empty message and logs nothing.
    if (command != kCommandBeginUpdate && command != kCommandEndUpdate &&
        command != kCommandDeviceRequest05) {
        return {};
    }
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::uint8_t> request = {kSysExStart,   kManufacturerId, 0x00,
                                         options.model, command,         kSysExEnd};
    log.Add(Direction::kToHost, request);
    return request;
}

std::uint8_t CEmulatedDevice::Model() const {
    std::lock_guard<std::mutex> guard(mutex);
    return options.model;
}

bool CEmulatedDevice::InUpdateMode() const {
    std::lock_guard<std::mutex> guard(mutex);
    return options.updateMode;
}

void CEmulatedDevice::SetUpdateMode(bool on) {
    std::lock_guard<std::mutex> guard(mutex);
    options.updateMode = on;
    // Leaving update mode closes the session; entering it does not open one.
    if (!on) {
        sessionOpen = false;
    }
}

bool CEmulatedDevice::SessionOpen() const {
    std::lock_guard<std::mutex> guard(mutex);
    return sessionOpen;
}

void CEmulatedDevice::SetFaultPlan(FaultPlan plan) {
    std::lock_guard<std::mutex> guard(mutex);
    options.faults = plan;
    // The injector is rebuilt, not updated, which restarts its reply counts; options keeps the
    // plan too.
    injector = CFaultInjector(std::move(plan));
}

std::int32_t CEmulatedDevice::Replies(RequestKind kind) const {
    std::lock_guard<std::mutex> guard(mutex);
    return injector.Replies(kind);
}

TimingModel CEmulatedDevice::Timing() const {
    std::lock_guard<std::mutex> guard(mutex);
    return options.timing;
}

void CEmulatedDevice::SetTiming(const TimingModel& timing) {
    std::lock_guard<std::mutex> guard(mutex);
    options.timing = timing;
}

std::vector<std::uint8_t> CEmulatedDevice::ReadFlash(std::int32_t address,
                                                     std::int32_t count) const {
    std::lock_guard<std::mutex> guard(mutex);
    // A range outside the flash returns empty rather than a partial read.
    if (!CFlashMemory::InRange(address, count)) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    flash.Read(address, bytes.data(), count);
    return bytes;
}

std::int32_t CEmulatedDevice::CompareFlash(std::int32_t address, const std::uint8_t* data,
                                           std::int32_t count) const {
    std::lock_guard<std::mutex> guard(mutex);
    return flash.FirstDifference(address, data, count);
}

bool CEmulatedDevice::HoldsImage(int imageId, std::int32_t address) const {
    const auto image = LocateImage(imageId);
    // An image that is not found gives false; -1 from the comparison means every byte matches.
    return image.has_value() && CompareFlash(address, image->bytes, image->size) == -1;
}

std::string CEmulatedDevice::ReadTag(int componentIndex) const {
    // FindComponent gives nullptr for an index with no row.
    const ComponentRow* row = FindComponent(componentIndex);
    if (row == nullptr) {
        return {};
    }
    const std::vector<std::uint8_t> bytes = ReadFlash(row->tagAddress, 4);
    // The tag bytes are copied as they are, so an erased tag reads as four 0xFF characters.
    return {bytes.begin(), bytes.end()};
}

}  // namespace vkt3
