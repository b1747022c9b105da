// A virtual KAVO VKT-3: the peer of the updater in tests, benchmarks, the demo and the
// emulator tool.
//
// It takes one complete SysEx message at a time and returns what it sends back, each reply
// with the delay after which it leaves (program time: the device's own erase or program time
// plus any injected delay), sorted by that delay. It has no threads and no clock of its own;
// whoever carries the bytes schedules the replies. All members may be called from any thread.
//
// What it answers:
//   Identity Request F0 7E xx 06 01 F7 -> F0 7E 00 06 02 52 <model> 00 00 00 <revision> F7
//   Manufacturer messages F0 52 00 <model> <command> ...; another byte 2 or model byte is
//   not for this device and gets no answer:
//     01 BeginUpdate  -> Ack 0, or 11 when not in update mode; opens the update session
//     0A EraseRegion  -> Ack 0 once the sectors are erased; 11 outside a session
//     02 WriteBlock   -> Ack 0 once programmed (AND); 11 outside a session
//     04 EndUpdate    -> Ack 0; closes the session
//     60 30 ReadMemory -> ReadMemoryData F0 52 00 <model> 60 04 30 00 00 <n> <data> <crc> F7,
//                         any count up to 16,383 bytes, in or out of the update mode
//   Refusals carry one of the DeviceStatus values and change nothing. The host's Acks and
//   identity replies, and anything else, are logged and not answered.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/device_status.h"
#include "emulator/fault_injector.h"
#include "emulator/fault_plan.h"
#include "emulator/flash_memory.h"
#include "emulator/message_log.h"
#include "emulator/timing_model.h"
#include "protocol/messages.h"
#include "update/component_table.h"

namespace vkt3 {

inline constexpr int kMainComponent = 3;
inline constexpr std::string_view kOlderMainTag = "1.10";

// How one component's region looks when the device starts.
struct ComponentStart {
    std::string tag;      // empty: the image's own; else its first four characters, blank-padded
    bool erased = false;  // the whole region 0xFF
};

struct DeviceOptions {
    std::uint8_t model = acceptedModelIds[0];
    bool updateMode = true;
    std::array<ComponentStart, kComponentCount> components{};  // by component index
    FaultPlan faults;                                          // with its seed
    TimingModel timing;
    std::string revision = "0100";  // identity reply bytes 10-13, blank-padded to four
    double statusIntervalMs = 250;  // between the interim status reports of an erase
    std::size_t logLimit = 0;       // entries kept in the log; 0 keeps all
    // A device played while it talks: a note-on and a control change go out before and after
    // every reply, and a timing clock byte in the middle of it (not in the log).
    bool channelMessages = false;
    // The whole flash to start with (kFlashSize bytes, as ReadFlash gives it), in place of the
    // factory images; the components' starts that name a tag or an erased region still apply
    // over it. Empty: the factory images.
    std::vector<std::uint8_t> flash;
    // Bits that are inverted in flash from the start, as weak cells leave them: an address and
    // the mask XORed into its byte once the components are in place.
    std::vector<std::pair<std::int32_t, std::uint8_t>> flippedBits;
};

struct DeviceReply {
    std::vector<std::uint8_t> bytes;
    double delayMs = 0;  // after the request's arrival
};

class CEmulatedDevice {
  public:
    explicit CEmulatedDevice(DeviceOptions options = {});
    CEmulatedDevice(const CEmulatedDevice&) = delete;
    CEmulatedDevice& operator=(const CEmulatedDevice&) = delete;

    // Handles one message from the host; returns the replies in the order they leave.
    std::vector<DeviceReply> Receive(std::span<const std::uint8_t> message);

    // The device's own requests, logged as sent: an Identity Request, and commands 0x01, 0x04
    // and 0x05 (F0 52 00 <model> <command> F7) for the host to acknowledge. Another command
    // gives an empty message.
    std::vector<std::uint8_t> MakeIdentityRequest();
    std::vector<std::uint8_t> MakeCommandRequest(std::uint8_t command);

    std::uint8_t Model() const;
    bool InUpdateMode() const;
    // The user switching the device in or out of its update mode; leaving it ends a session.
    void SetUpdateMode(bool on);
    bool SessionOpen() const;

    // Replaces the faults; reply numbers start again from 1.
    void SetFaultPlan(FaultPlan plan);
    // Replies made so far to requests of this kind (interim erase reports included).
    std::int32_t Replies(RequestKind kind) const;
    TimingModel Timing() const;
    void SetTiming(const TimingModel& timing);

    // Flash contents, for tests and tools. Empty for a range outside the flash.
    std::vector<std::uint8_t> ReadFlash(std::int32_t address, std::int32_t count) const;
    // As CFlashMemory::FirstDifference: -1 equal, -2 outside the flash, else the offset.
    std::int32_t CompareFlash(std::int32_t address, const std::uint8_t* data,
                              std::int32_t count) const;
    // True when the image lies in flash at address, byte for byte.
    bool HoldsImage(int imageId, std::int32_t address) const;
    // The four bytes at a component's tagAddress; empty for an index outside 0 to 5.
    std::string ReadTag(int componentIndex) const;

    CMessageLog& Log() { return log; }
    const CMessageLog& Log() const { return log; }

  private:
    struct Outcome {
        std::vector<std::uint8_t> bytes;  // empty: no reply
        double processingMs = 0;
    };
    struct OutgoingReply {
        DeviceReply reply;
        std::uint32_t faults = 0;  // FaultBit of each fault applied
    };

    std::vector<DeviceReply> Answer(RequestKind kind, std::span<const std::uint8_t> message);
    std::vector<DeviceReply> WithChannelMessages(std::vector<DeviceReply> replies) const;
    Outcome Execute(RequestKind kind, std::span<const std::uint8_t> message);
    Outcome BeginUpdate(std::span<const std::uint8_t> message);
    Outcome EraseRegion(std::span<const std::uint8_t> message);
    Outcome WriteBlock(std::span<const std::uint8_t> message);
    Outcome EndUpdate(std::span<const std::uint8_t> message);
    Outcome ReadMemory(std::span<const std::uint8_t> message);
    // The flip fault: one bit of the block just programmed comes out inverted.
    void FlipProgrammedBit(std::span<const std::uint8_t> message, const ReplyFaults& faults);
    Outcome IdentityReply() const;
    std::vector<std::uint8_t> Ack(std::uint8_t status) const;
    // Applies the faults to one reply and queues it, with its copy when duplicated.
    void AddReply(std::vector<std::uint8_t> bytes, double delayMs, const ReplyFaults& faults,
                  std::vector<OutgoingReply>& outgoing);
    void LoadFactoryImages();

    mutable std::mutex mutex;
    DeviceOptions options;
    CFlashMemory flash;
    CFaultInjector injector;
    bool sessionOpen = false;
    CMessageLog log;
};

}  // namespace vkt3
