/*
 * Turns a fault plan into a decision for each reply, and applies the corrupt action to a finished
 * message. Next advances the reply counter for the kind and walks the plan's rules in plan order.
 * Each rule aimed at that kind, or at all kinds, fires when its trigger names the reply number or
 * a hashed chance draw falls below its probability, and its action is merged into one ReplyFaults.
 * Every random number is a pure function of seed, rule index, kind, reply number and purpose, so
 * the only changing state is the array of per-kind counters. Corrupt is static and uses only the
 * byte, pick and mask that Next stored.
 */
#include "emulator/fault_injector.h"

#include <utility>

#include "emulator/device_status.h"

namespace vkt3 {
namespace {

// Mixes a 64-bit value so that nearby inputs give unrelated outputs; Random chains it to fold in
// each input.
std::uint64_t SplitMix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Purposes of the random numbers drawn for one rule and one reply.
enum Draw : std::uint64_t { kFires = 1, kByte = 2, kMask = 3 };

// XORs in seed, rule index, kind, reply number and purpose one at a time, mixing after each, so
// changing any one input gives an unrelated number and no draw depends on an earlier draw.
std::uint64_t Random(std::uint64_t seed, std::size_t rule, RequestKind kind,
                     std::int32_t replyNumber, Draw draw) {
    std::uint64_t x = SplitMix64(seed);
    x = SplitMix64(x ^ static_cast<std::uint64_t>(rule));
    x = SplitMix64(x ^ static_cast<std::uint64_t>(kind));
    x = SplitMix64(x ^ static_cast<std::uint64_t>(replyNumber));
    return SplitMix64(x ^ draw);
}

// A uniform number in [0, 1) from the top 53 bits.
double Unit(std::uint64_t bits) {
    // Shifting out 11 bits leaves 53, a double's precision; scaling by 2^-53 keeps the largest
    // result just below 1, so a probability of 1.0 always fires and 0 never does.
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace

std::uint32_t ReplyFaults::Applied() const {
    std::uint32_t bits = 0;
    if (drop) bits |= FaultBit(FaultAction::kDrop);
    if (delayMs != 0) bits |= FaultBit(FaultAction::kDelay);
    if (errorStatus != 0) bits |= FaultBit(FaultAction::kError);
    if (corrupt) bits |= FaultBit(FaultAction::kCorrupt);
    if (duplicate) bits |= FaultBit(FaultAction::kDuplicate);
    if (acknowledge) bits |= FaultBit(FaultAction::kAcknowledge);
    if (flip) bits |= FaultBit(FaultAction::kFlip);
    return bits;
}

CFaultInjector::CFaultInjector(FaultPlan givenPlan) : plan(std::move(givenPlan)) {}

std::int32_t CFaultInjector::Replies(RequestKind kind) const {
    // kAll, and any value past the counted kinds, has no counter and reads 0.
    const auto index = static_cast<std::size_t>(kind);
    return index < replies.size() ? replies[index] : 0;
}

ReplyFaults CFaultInjector::Next(RequestKind kind) {
    ReplyFaults faults;
    const auto index = static_cast<std::size_t>(kind);
    // A kind with no counter, such as kAll, gets no faults, and its replyNumber stays 0.
    if (index >= replies.size()) {
        return faults;
    }
    // The counter advances before any rule is checked, so the first reply is number 1, as the #n
    // and first-n terms expect.
    faults.replyNumber = ++replies[index];
    for (std::size_t r = 0; r < plan.rules.size(); ++r) {
        const FaultRule& rule = plan.rules[r];
        if (rule.kind != kind && rule.kind != RequestKind::kAll) {
            continue;
        }
        // A reply named by number fires without a draw; otherwise, with probability 0.25, the rule
        // fires when the unit draw is below 0.25.
        const bool fires =
            rule.when.Names(faults.replyNumber) ||
            Unit(Random(plan.seed, r, kind, faults.replyNumber, kFires)) < rule.when.probability;
        if (!fires) {
            continue;
        }
        switch (rule.action) {
            case FaultAction::kDrop:
                faults.drop = true;
                break;
            case FaultAction::kDelay:
                // Delays from several rules add up; a parameter of -1 (no @ number) adds nothing.
                faults.delayMs += rule.parameter > 0 ? rule.parameter : 0;
                break;
            case FaultAction::kError:
                // The first error rule to fire, in plan order, sets the status and later ones are
                // ignored; a parameter of -1 takes the injected-error default.
                if (faults.errorStatus == 0) {
                    faults.errorStatus = rule.parameter > 0
                                             ? static_cast<std::uint8_t>(rule.parameter & 0x7F)
                                             : std::uint8_t{kStatusInjectedError};
                }
                break;
            case FaultAction::kCorrupt:
                // Only the first corrupt rule picks the byte and the mask; the mask is 1 to 0x7F,
                // never 0, so the XOR always changes one of the low seven bits.
                if (!faults.corrupt) {
                    faults.corrupt = true;
                    faults.corruptByte = rule.parameter;
                    faults.corruptPick = Random(plan.seed, r, kind, faults.replyNumber, kByte);
                    faults.corruptMask = static_cast<std::uint8_t>(
                        1 + Random(plan.seed, r, kind, faults.replyNumber, kMask) % 0x7F);
                }
                break;
            case FaultAction::kDuplicate:
                if (!faults.duplicate) {
                    faults.duplicate = true;
                    faults.duplicateGapMs = rule.parameter > 0 ? rule.parameter : 0;
                }
                break;
            case FaultAction::kAcknowledge:
                faults.acknowledge = true;
                break;
            case FaultAction::kFlip:
                // A flip rule aimed at all kinds still marks only writes.
                if (!faults.flip && kind == RequestKind::kWrite) {
                    faults.flip = true;
                    faults.flipByte = rule.parameter;
                    faults.flipPick = Random(plan.seed, r, kind, faults.replyNumber, kByte);
                }
                break;
        }
    }
    if (faults.errorStatus != 0) {
        faults.acknowledge = false;  // the refusal is the reply
    }
    return faults;
}

void CFaultInjector::Corrupt(std::vector<std::uint8_t>& message, const ReplyFaults& faults) {
    // The message needs a first and a last byte plus at least one byte between them.
    if (!faults.corrupt || message.size() < 3) {
        return;
    }
    // For a 10-byte message inner is 8, so positions 1 to 8 qualify and index 9, the last byte, is
    // never touched. A corruptByte of -1 becomes 1 + pick % 8; a corruptByte of 20 is clamped to
    // 8.
    const auto inner = static_cast<std::int64_t>(message.size()) - 2;  // bytes 1 to size - 2
    std::int64_t position = faults.corruptByte;
    if (position < 1) {
        position =
            1 + static_cast<std::int64_t>(faults.corruptPick % static_cast<std::uint64_t>(inner));
    } else if (position > inner) {
        position = inner;
    }
    std::uint8_t& byte = message[static_cast<std::size_t>(position)];
    byte = static_cast<std::uint8_t>((byte ^ faults.corruptMask) & 0x7F);
}

}  // namespace vkt3
