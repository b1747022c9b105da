// What the emulated device does wrong, and when.
//
// A plan is a list of rules. Each rule names the kind of request whose replies it hits, an
// action, when it fires and an optional number. The device numbers its replies per kind from
// 1 in the order it makes them (a duplicate copy is not counted again). Whether a rule fires
// depends only on the seed, the rule's place in the plan, the kind and the reply number, so a
// plan and a seed give the same faults on every run, whatever else the host sends.
//
// Actions:
//   drop     the reply is not sent; the request itself was carried out.
//   delay    the reply leaves @ms later (the number is required). "late" is the same action,
//            named for delays beyond the host's time-out.
//   corrupt  one byte between F0 and F7 is changed, bit 7 kept clear; @n picks byte n of the
//            message instead of a random one.
//   error    an Ack with an error status (@status, 1 to 127; default 0x30) goes out instead of
//            the reply, and the request is not carried out. Erase replies are the exception:
//            an erase takes long and reports its progress, so error replies to an erase are
//            interim reports sent before its final reply, and the erase still goes ahead.
//   dup      the reply is sent twice; @ms between the copies (default 0).
//   ack      an Ack with status 0 goes out instead of the reply, and the request is not
//            carried out: a device that acknowledges what it did not do, or answers an
//            identity or read request with an acknowledgement. An error rule that hits the
//            same reply wins; for an erase, its interim error reports still come first.
//   flip     write only: the block is programmed and acknowledged as ever, but one bit of it
//            comes out inverted in flash, as a weak cell would; @n picks byte n of the block
//            (from 0) instead of a random one. Only a read-back shows it.
//
// Text form (FAULTS), as the command line takes it:
//   FAULTS := ITEM (';' ITEM)*         ITEM := KIND ':' RULE (',' RULE)* | 'seed=' N | 'off'
//   KIND   := identity | begin | erase | write | end | read | all
//   RULE   := ACTION '=' WHEN ['@' N]  ACTION := drop | delay | late | corrupt | error | dup
//                                      | ack | flip
//   WHEN   := TERM ('+' TERM)*
//   TERM   := 0.25 (a probability per reply: a number with a point, 0 to 1)
//           | 6 (the first 6 replies) | #3 (the 3rd reply) | #3-8 (the 3rd to the 8th)
// Blanks around the signs are allowed; an empty text is the same as "off".
// Example: write:drop=0.01,corrupt=0.01,error=0.02,late=0.01@1500,dup=0.01;erase:error=6;seed=7
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vkt3 {

// The requests the device answers, for counting replies and aiming faults.
enum class RequestKind : std::uint8_t { kIdentity, kBegin, kErase, kWrite, kEnd, kRead, kAll };
inline constexpr int kRequestKindCount = 6;  // kAll excluded
std::string_view RequestKindName(RequestKind kind);

enum class FaultAction : std::uint8_t {
    kDrop,
    kDelay,
    kCorrupt,
    kError,
    kDuplicate,
    kAcknowledge,
    kFlip,
};
inline constexpr int kFaultActionCount = 7;
std::string_view FaultActionName(FaultAction action);
// One bit per action, for sets of applied faults.
constexpr std::uint32_t FaultBit(FaultAction action) {
    return 1U << static_cast<unsigned>(action);
}

// When a rule fires: any of its terms.
struct FaultTrigger {
    double probability = 0;                                      // chance per reply, 0 to 1
    std::int32_t firstCount = 0;                                 // the first n replies
    std::vector<std::pair<std::int32_t, std::int32_t>> replies;  // inclusive ranges

    static FaultTrigger Always() { return Chance(1.0); }
    static FaultTrigger Chance(double probability);
    static FaultTrigger First(std::int32_t count);
    static FaultTrigger Reply(std::int32_t number) { return Replies(number, number); }
    static FaultTrigger Replies(std::int32_t first, std::int32_t last);

    // Does the term list name this reply? The probability is left to the caller.
    bool Names(std::int32_t replyNumber) const;
    bool operator==(const FaultTrigger&) const = default;
};

struct FaultRule {
    RequestKind kind = RequestKind::kAll;
    FaultAction action = FaultAction::kDrop;
    FaultTrigger when;
    std::int32_t parameter = -1;  // ms, status or byte offset; -1 for the default
    bool operator==(const FaultRule&) const = default;
};

struct FaultPlan {
    std::vector<FaultRule> rules;
    std::uint64_t seed = 0;

    FaultPlan& Add(RequestKind kind, FaultAction action, FaultTrigger when,
                   std::int32_t parameter = -1);
    bool Empty() const { return rules.empty(); }
    bool operator==(const FaultPlan&) const = default;
};

// Reads a FAULTS text into plan. 0 on success; -1 with a one-line reason in error, and plan
// unchanged, on any mistake. An empty text and "off" give an empty plan with seed 0.
int ParseFaultPlan(std::string_view text, FaultPlan& plan, std::string& error);

// One paragraph for --help: what a FAULTS text is, with an example.
std::string FaultPlanHelp();

}  // namespace vkt3
