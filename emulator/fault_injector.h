// Decides, reply by reply, which rules of a fault plan hit the device's next reply, and
// applies the corruption. A decision depends only on the seed, the rule's place in the plan,
// the request kind and the reply's number (counter-based random numbers, no shared stream),
// so the same plan and seed hit the same replies however the host's requests interleave.
//
// Not thread-safe: the device serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "emulator/fault_plan.h"

namespace vkt3 {

// What happens to one reply.
struct ReplyFaults {
    std::int32_t replyNumber = 0;
    bool drop = false;
    std::int32_t delayMs = 0;      // added to the reply's own delay; sum of every delay rule
    std::uint8_t errorStatus = 0;  // 0: no error reply
    bool corrupt = false;
    std::int32_t corruptByte = -1;  // -1: a byte chosen from corruptPick
    std::uint64_t corruptPick = 0;
    std::uint8_t corruptMask = 0;  // XORed into the byte: 1 to 0x7F, so the byte changes
    bool duplicate = false;
    std::int32_t duplicateGapMs = 0;
    bool acknowledge = false;    // an Ack with status 0 in place of the reply
    bool flip = false;           // a write: one bit of the block inverted in flash
    std::int32_t flipByte = -1;  // byte of the block; -1: chosen from flipPick
    std::uint64_t flipPick = 0;

    // FaultBit of every action that hit this reply.
    std::uint32_t Applied() const;
};

class CFaultInjector {
  public:
    explicit CFaultInjector(FaultPlan plan = {});

    // The faults of the next reply to a request of this kind; counts the reply.
    ReplyFaults Next(RequestKind kind);
    // Replies made so far to requests of this kind.
    std::int32_t Replies(RequestKind kind) const;

    const FaultPlan& Plan() const { return plan; }

    // Changes one byte between the first and the last one, bit 7 kept clear, when the faults
    // say so. Messages shorter than three bytes have no such byte and stay as they are.
    static void Corrupt(std::vector<std::uint8_t>& message, const ReplyFaults& faults);

  private:
    FaultPlan plan;
    std::array<std::int32_t, kRequestKindCount> replies{};
};

}  // namespace vkt3
