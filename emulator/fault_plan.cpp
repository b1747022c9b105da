/*
 * Reads the FAULTS text into a FaultPlan and gives names for kinds and actions. ParseFaultPlan
 * splits the text on ';' into seed items and KIND: items, and splits each KIND: item on ',' into
 * rules. ParseRule separates the action, the WHEN text and the @ number. ParseTrigger then fills
 * the trigger, and CheckParameter bounds the number for that action. The plan is built in a local
 * copy and only assigned at the end, so any error leaves the caller's plan as it was.
 * FaultTrigger's factory methods and FaultPlan::Add build the same rules in code.
 */
#include "emulator/fault_plan.h"

#include <array>
#include <charconv>
#include <optional>

#include "emulator/device_status.h"
#include "emulator/number_text.h"

namespace vkt3 {
namespace {

// The index of each name is its RequestKind value, "all" included, so this order must follow the
// enum.
constexpr std::array<std::string_view, kRequestKindCount + 1> kKindNames = {
    "identity", "begin", "erase", "write", "end", "read", "all"};

struct ActionName {
    std::string_view name;
    FaultAction action;
};
// Two names may map to one action: "late" parses to the same kDelay as "delay".
constexpr ActionName kActionNames[] = {
    {"drop", FaultAction::kDrop},       {"delay", FaultAction::kDelay},
    {"late", FaultAction::kDelay},      {"corrupt", FaultAction::kCorrupt},
    {"error", FaultAction::kError},     {"dup", FaultAction::kDuplicate},
    {"ack", FaultAction::kAcknowledge}, {"flip", FaultAction::kFlip},
};

// Longest delay a rule may ask for: an hour of program time.
constexpr std::int64_t kMaxDelayMs = 3600000;

// Text made only of blanks becomes empty, which callers treat as a missing part.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Keeps empty pieces, each trimmed; for example "a;;b" gives "a", "" and "b", and callers decide
// whether an empty piece is an error.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(Trim(text.substr(start, end - start)));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
    Number value{};
    if (text.empty()) {
        return std::nullopt;
    }
    const auto [end, problem] = FromChars(text.data(), text.data() + text.size(), value);
    // Any text left after the number is a failure, so "6x" is rejected rather than read as 6.
    if (problem != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string Quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

// Returns the enum value at the matching index, so "all" gives kAll.
std::optional<RequestKind> FindKind(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) {
            return static_cast<RequestKind>(i);
        }
    }
    return std::nullopt;
}

std::optional<FaultAction> FindAction(std::string_view name) {
    for (const ActionName& entry : kActionNames) {
        if (entry.name == name) {
            return entry.action;
        }
    }
    return std::nullopt;
}

// WHEN := TERM ('+' TERM)*
int ParseTrigger(std::string_view text, std::string_view rule, FaultTrigger& trigger,
                 std::string& error) {
    // At most one probability and one count may appear, but any number of #n or #n-m ranges, and
    // each range is appended.
    bool haveProbability = false;
    bool haveCount = false;
    for (std::string_view term : Split(text, '+')) {
        if (term.empty()) {
            error = "empty term in " + Quote(rule) + "; expected a probability, a count or #n";
            return -1;
        }
        if (term.front() == '#') {
            const auto dash = term.find('-');
            // With no dash, substr(1, npos - 1) takes all the rest; "#3" gives first = last = 3,
            // and "#3-8" gives 3 and 8.
            const auto first = ParseNumber<std::int32_t>(term.substr(1, dash - 1));
            const auto last = dash == std::string_view::npos
                                  ? first
                                  : ParseNumber<std::int32_t>(term.substr(dash + 1));
            // Ranges must start at 1 or later and must not run backwards, so "#0" and "#8-3" are
            // refused.
            if (!first || !last || *first < 1 || *last < *first) {
                error = Quote(term) + " in " + Quote(rule) +
                        " is not a reply number or range (#n or #n-m, counted from 1)";
                return -1;
            }
            trigger.replies.emplace_back(*first, *last);
        } else if (term.find('.') != std::string_view::npos) {
            const auto probability = ParseNumber<double>(term);
            // The negated form also refuses a NaN, for which both comparisons are false.
            if (!probability || !(*probability >= 0.0 && *probability <= 1.0)) {
                error = "probability " + Quote(term) + " in " + Quote(rule) +
                        " is not a number from 0 to 1";
                return -1;
            }
            if (haveProbability) {
                error = Quote(rule) + " gives two probabilities";
                return -1;
            }
            haveProbability = true;
            trigger.probability = *probability;
        } else {
            const auto count = ParseNumber<std::int32_t>(term);
            // A count of 0 is accepted and names no reply.
            if (!count || *count < 0) {
                error = Quote(term) + " in " + Quote(rule) +
                        " is not a probability (0.5), a count (6) or a reply number (#3)";
                return -1;
            }
            if (haveCount) {
                error = Quote(rule) + " gives two counts";
                return -1;
            }
            haveCount = true;
            trigger.firstCount = *count;
        }
    }
    return 0;
}

int CheckParameter(FaultAction action, std::string_view actionName, bool given, std::int64_t value,
                   std::string_view rule, std::string& error) {
    // Bounds the @ number for each action; in every branch, an unset number (given false) passes
    // once the action's own rule allows it.
    switch (action) {
        case FaultAction::kDrop:
        case FaultAction::kAcknowledge:
            if (given) {
                error = Quote(rule) + ": " + std::string(actionName) + " takes no @ number";
                return -1;
            }
            return 0;
        case FaultAction::kDelay:
            if (!given) {
                error = Quote(rule) + " needs a time: " + std::string(actionName) + "=WHEN@MS";
                return -1;
            }
            // After insisting on a time, delay shares the duplicate range check below.
            [[fallthrough]];
        case FaultAction::kDuplicate:
            if (given && (value < 0 || value > kMaxDelayMs)) {
                error =
                    Quote(rule) + ": the time must be 0 to " + std::to_string(kMaxDelayMs) + " ms";
                return -1;
            }
            return 0;
        case FaultAction::kError:
            if (given && (value < 1 || value > 127)) {
                error = Quote(rule) + ": the status must be 1 to 127";
                return -1;
            }
            return 0;
        case FaultAction::kCorrupt:
            // The upper bound is the largest int32, so the cast in ParseRule keeps the value.
            if (given && (value < 1 || value > 0x7FFFFFFF)) {
                error = Quote(rule) + ": the byte must be 1 or more (byte 0 is F0)";
                return -1;
            }
            return 0;
        case FaultAction::kFlip:
            if (given && (value < 0 || value > 16382)) {
                error = Quote(rule) + ": the byte of the block must be 0 to 16382";
                return -1;
            }
            return 0;
    }
    // Reached only for a value outside the enum.
    return -1;
}

// RULE := ACTION '=' WHEN ['@' N]
int ParseRule(RequestKind kind, std::string_view rule, FaultRule& result, std::string& error) {
    const auto equals = rule.find('=');
    if (equals == std::string_view::npos) {
        error = "missing \"=\" in " + Quote(rule) + "; expected ACTION=WHEN, e.g. drop=0.01";
        return -1;
    }
    const std::string_view actionName = Trim(rule.substr(0, equals));
    const auto action = FindAction(actionName);
    if (!action) {
        error = "unknown fault " + Quote(actionName) + " in " + Quote(rule) +
                "; expected drop, delay, late, corrupt, error, dup, ack or flip";
        return -1;
    }
    std::string_view when = Trim(rule.substr(equals + 1));
    // The @ number is parsed before the empty-WHEN check, so "drop=@x" reports the bad number
    // first.
    const auto at = when.find('@');
    std::optional<std::int64_t> parameter;
    if (at != std::string_view::npos) {
        parameter = ParseNumber<std::int64_t>(Trim(when.substr(at + 1)));
        if (!parameter) {
            error = "bad number after \"@\" in " + Quote(rule);
            return -1;
        }
        when = Trim(when.substr(0, at));
    }
    if (when.empty()) {
        error = Quote(rule) + " says nothing of when; expected e.g. 0.01, 6, #3 or #3-8";
        return -1;
    }
    // A flip is allowed on write or all; Next later limits an all-kinds flip to writes.
    if (*action == FaultAction::kFlip && kind != RequestKind::kWrite && kind != RequestKind::kAll) {
        error = Quote(rule) + ": flip hits writes only";
        return -1;
    }
    FaultRule parsed;
    parsed.kind = kind;
    parsed.action = *action;
    // ParseTrigger writes into the local rule, so a failure leaves result untouched.
    if (ParseTrigger(when, rule, parsed.when, error) != 0 ||
        CheckParameter(*action, actionName, parameter.has_value(), parameter.value_or(0), rule,
                       error) != 0) {
        return -1;
    }
    // Every accepted number lies inside int32 by CheckParameter's bounds, so this narrowing keeps
    // the value; -1 stands for no @ number.
    parsed.parameter = parameter ? static_cast<std::int32_t>(*parameter) : -1;
    result = parsed;
    return 0;
}

}  // namespace

std::string_view RequestKindName(RequestKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // kKindNames has one more entry than the counted kinds, so kAll gives "all".
    return index < kKindNames.size() ? kKindNames[index] : "?";
}

std::string_view FaultActionName(FaultAction action) {
    // Gives one name for each action; kDelay always prints as "delay", never "late".
    switch (action) {
        case FaultAction::kDrop:
            return "drop";
        case FaultAction::kDelay:
            return "delay";
        case FaultAction::kCorrupt:
            return "corrupt";
        case FaultAction::kError:
            return "error";
        case FaultAction::kDuplicate:
            return "dup";
        case FaultAction::kAcknowledge:
            return "ack";
        case FaultAction::kFlip:
            return "flip";
    }
    return "?";
}

FaultTrigger FaultTrigger::Chance(double probability) {
    FaultTrigger trigger;
    trigger.probability = probability;
    return trigger;
}

FaultTrigger FaultTrigger::First(std::int32_t count) {
    FaultTrigger trigger;
    trigger.firstCount = count;
    return trigger;
}

FaultTrigger FaultTrigger::Replies(std::int32_t first, std::int32_t last) {
    FaultTrigger trigger;
    trigger.replies.emplace_back(first, last);
    return trigger;
}

bool FaultTrigger::Names(std::int32_t replyNumber) const {
    // With the default firstCount of 0, no reply from 1 upward is named by the count.
    if (replyNumber <= firstCount) {
        return true;
    }
    for (const auto& [first, last] : replies) {
        if (replyNumber >= first && replyNumber <= last) {
            return true;
        }
    }
    return false;
}

FaultPlan& FaultPlan::Add(RequestKind kind, FaultAction action, FaultTrigger when,
                          std::int32_t parameter) {
    // Returns the plan so that calls can chain; a rule's place in rules is the index that feeds
    // its random draws.
    rules.push_back(FaultRule{kind, action, std::move(when), parameter});
    return *this;
}

int ParseFaultPlan(std::string_view text, FaultPlan& plan, std::string& error) {
    const std::string_view faults = Trim(text);
    FaultPlan parsed;
    // A blank text or "off" alone gives an empty plan with seed 0.
    if (faults.empty() || faults == "off") {
        plan = parsed;
        return 0;
    }
    bool haveSeed = false;
    for (std::string_view item : Split(faults, ';')) {
        if (item.empty()) {
            continue;  // a trailing or doubled ';'
        }
        if (item == "off") {
            error = "\"off\" stands alone; it cannot be combined with faults";
            return -1;
        }
        const auto colon = item.find(':');
        const auto equals = item.find('=');
        // The item is read as seed=N when it has no colon or its '=' comes before the first colon.
        // "write:drop=0.1" has its colon first, so it goes to the kind path; "seed=1:2" goes here
        // and fails on the number.
        if (colon == std::string_view::npos ||
            (equals != std::string_view::npos && equals < colon)) {
            const std::string_view key = Trim(item.substr(0, equals));
            if (key != "seed" || equals == std::string_view::npos) {
                error = "expected KIND:RULE,... or seed=N, found " + Quote(item);
                return -1;
            }
            const auto seed = ParseNumber<std::uint64_t>(Trim(item.substr(equals + 1)));
            if (!seed) {
                error = "bad seed in " + Quote(item) + "; expected a whole number";
                return -1;
            }
            if (haveSeed) {
                error = "the seed is given twice";
                return -1;
            }
            haveSeed = true;
            // Without a seed item the seed stays 0. Rules are appended in text order, and that
            // order sets their indices, so reordering items changes which replies are hit.
            parsed.seed = *seed;
            continue;
        }
        const std::string_view kindName = Trim(item.substr(0, colon));
        const auto kind = FindKind(kindName);
        if (!kind) {
            error = "unknown request kind " + Quote(kindName) + " in " + Quote(item) +
                    "; expected identity, begin, erase, write, end, read or all";
            return -1;
        }
        for (std::string_view rule : Split(item.substr(colon + 1), ',')) {
            if (rule.empty()) {
                error = "empty fault in " + Quote(item) + "; expected " + std::string(kindName) +
                        ":ACTION=WHEN,...";
                return -1;
            }
            FaultRule parsedRule;
            if (ParseRule(*kind, rule, parsedRule, error) != 0) {
                return -1;
            }
            parsed.rules.push_back(parsedRule);
        }
    }
    plan = parsed;
    return 0;
}

std::string FaultPlanHelp() {
    return "FAULTS: the faults that the emulated device puts into its replies, written as "
           "KIND:ACTION=WHEN[@N],... items joined by ';', plus an optional seed=N that makes "
           "every random choice repeatable. KIND is identity, begin, erase, write, end, read or "
           "all. ACTION is drop (reply not sent), delay or late (reply sent @MS later), corrupt "
           "(one byte between F0 and F7 changed; @N picks the byte), error (an Ack with an "
           "error status, @STATUS, default " +
           std::to_string(kStatusInjectedError) +
           ", instead of the reply; for erase, interim reports before the final reply), dup "
           "(reply sent twice, @MS apart), ack (an Ack with status 0 instead of the reply, "
           "the request not carried out) or flip (write only: the block is acknowledged but one "
           "bit of it is inverted in flash; @N picks the block's byte, from 0). WHEN is a "
           "probability per reply (0.01), the first N "
           "replies (6), one reply (#3) or a range (#3-8), several joined by '+'; replies are "
           "counted per kind from 1. \"off\" injects nothing. Example: "
           "write:drop=0.01,corrupt=0.01,error=0.02,late=0.01@1500,dup=0.01;erase:error=6;seed=7";
}

}  // namespace vkt3
