/*
 * Checks the two text parsers of the emulator's settings. ParseFaultPlan turns rules of the form
 * KIND:fault=trigger, separated by semicolons, together with an optional seed, into a FaultPlan.
 * ParseTimingProfile turns a named profile or a list of comma-separated figures into a
 * TimingModel. Each parser gets a table of texts. A well-formed text must return 0 and give a
 * value equal to one built by hand. A bad text must return -1, leave an error that contains a
 * given phrase, and leave the output exactly as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "emulator/fault_plan.h"
#include "emulator/timing_model.h"

namespace vkt3 {
namespace {

using A = FaultAction;
using K = RequestKind;
using T = FaultTrigger;

// Builds a trigger that mixes a probability, a first-count and reply ranges, which none of the
// single T:: factories gives. It is used for "error=2+#9+0.5+#12-14@33", where a lone reply #9
// becomes the pair {9, 9} and #12-14 becomes {12, 14}.
FaultTrigger Terms(double probability, std::int32_t count,
                   std::vector<std::pair<std::int32_t, std::int32_t>> replies) {
    FaultTrigger trigger;
    trigger.probability = probability;
    trigger.firstCount = count;
    trigger.replies = std::move(replies);
    return trigger;
}

// The parser maps fault names onto actions: both "late" and "delay" give kDelay, "dup" gives
// kDuplicate and "ack" gives kAcknowledge. A whole number is a count, so "error=6" is T::First(6)
// and "ack=1" is T::First(1). A probability of "1.0" is T::Always().
TEST(FaultPlanParser, ReadsWellFormedPlans) {
    struct Case {
        std::string text;
        FaultPlan expected;
    };
    FaultPlan example;
    // Add returns the plan, so the calls chain and end by setting the seed. A number after @
    // becomes Add's fourth argument, here 1500 for the delay.
    example.Add(K::kWrite, A::kDrop, T::Chance(0.01))
        .Add(K::kWrite, A::kCorrupt, T::Chance(0.01))
        .Add(K::kWrite, A::kError, T::Chance(0.02))
        .Add(K::kWrite, A::kDelay, T::Chance(0.01), 1500)
        .Add(K::kWrite, A::kDuplicate, T::Chance(0.01))
        .Add(K::kErase, A::kError, T::First(6))
        .seed = 7;
    FaultPlan schedule;
    schedule.Add(K::kWrite, A::kDrop, T::Reply(2))
        .Add(K::kWrite, A::kDelay, T::Replies(3, 5), 1500)
        .Add(K::kWrite, A::kError, Terms(0.5, 2, {{9, 9}, {12, 14}}), 33);
    FaultPlan spaced;
    // Spaces around every token and a trailing ';' are accepted. The seed accepts the largest
    // unsigned 64-bit value.
    spaced.Add(K::kIdentity, A::kDuplicate, T::Always(), 40)
        .Add(K::kAll, A::kCorrupt, T::Reply(1), 5)
        .seed = 18446744073709551615ULL;
    FaultPlan acknowledged;
    acknowledged.Add(K::kRead, A::kAcknowledge, T::Reply(2))
        .Add(K::kIdentity, A::kAcknowledge, T::First(1));
    FaultPlan kinds;
    // "late" and "delay" must give the same rule, and 0 is an accepted time after @.
    for (K kind : {K::kBegin, K::kEnd, K::kRead}) kinds.Add(kind, A::kDelay, T::First(1), 0);
    // "off", an empty text and "seed=0" must all give a default-constructed plan.
    const Case cases[] = {
        {"write:drop=0.01,corrupt=0.01,error=0.02,late=0.01@1500,dup=0.01;erase:error=6;seed=7",
         example},
        {"write:drop=#2,delay=#3-5@1500,error=2+#9+0.5+#12-14@33", schedule},
        {"  identity : dup = 1.0 @ 40 ; all:corrupt=#1@5 ; seed=18446744073709551615 ;", spaced},
        {"begin:late=1@0;end:delay=1@0;read:delay=1@0", kinds},
        {"read:ack=#2;identity:ack=1", acknowledged},
        {"off", FaultPlan{}},
        {"", FaultPlan{}},
        {"seed=0", FaultPlan{}},
    };
    for (const Case& c : cases) {
        FaultPlan plan;
        // The seed starts at 99, so the expectations show that a successful parse replaces the
        // whole plan, seed included, rather than merging into it.
        plan.seed = 99;
        std::string error;
        EXPECT_EQ(ParseFaultPlan(c.text, plan, error), 0) << c.text << ": " << error;
        EXPECT_EQ(plan, c.expected) << c.text;
    }
}

// The reasons pin down the limits. An error status must be 1 to 127 and a corrupt byte 1 or more.
// A flip byte must be 0 to 16382, and flip applies only to writes. Drop and ack take no @ number.
// A time of 99999999 is out of bounds.
TEST(FaultPlanParser, RefusesMistakesWithAReason) {
    struct Case {
        std::string text;
        std::string reasonHas;
    };
    const Case cases[] = {
        {"wirte:drop=0.1", "unknown request kind \"wirte\""},
        {"write:dorp=0.1", "unknown fault \"dorp\""},
        {"write:drop", "missing \"=\""},
        {"write:drop=", "says nothing of when"},
        {"write:late=0.01", "needs a time"},
        {"write:drop=1.5", "not a number from 0 to 1"},
        {"write:drop=0.1+0.2", "two probabilities"},
        {"write:drop=3+4", "two counts"},
        {"write:drop=#0", "not a reply number"},
        {"write:drop=#5-3", "not a reply number"},
        {"write:drop=#x", "not a reply number"},
        {"write:drop=often", "\"often\""},
        {"write:drop=-2", "\"-2\""},
        {"write:drop=0.1@5", "drop takes no @ number"},
        {"read:ack=#1@0", "ack takes no @ number"},
        {"write:error=1@0", "status must be 1 to 127"},
        {"write:error=1@128", "status must be 1 to 127"},
        {"write:corrupt=1@0", "byte must be 1 or more"},
        {"write:flip=1@16383", "byte of the block must be 0 to 16382"},
        {"read:flip=1", "flip hits writes only"},
        {"write:dup=1@-1", "the time must be"},
        {"write:dup=1@x", "bad number after \"@\""},
        {"write:late=1@99999999", "the time must be"},
        {"write:drop=1,", "empty fault"},
        {"write:drop=1++#2", "empty term"},
        {"seed=abc", "bad seed"},
        {"seed=1;seed=2", "seed is given twice"},
        {"drop=0.1", "expected KIND:RULE"},
        {"off;write:drop=1", "\"off\" stands alone"},
    };
    for (const Case& c : cases) {
        FaultPlan plan;
        // The plan holds one rule beforehand, so the check against `before` shows that a failed
        // parse neither clears the plan nor half-fills it.
        plan.Add(K::kRead, A::kDrop, T::Always());
        const FaultPlan before = plan;
        std::string error;
        EXPECT_EQ(ParseFaultPlan(c.text, plan, error), -1) << c.text;
        EXPECT_NE(error.find(c.reasonHas), std::string::npos) << c.text << " -> " << error;
        EXPECT_EQ(plan, before) << c.text;
    }
}

// The help paragraph's example is a fault list that the parser takes.
TEST(FaultPlanParser, HelpExampleParses) {
    const std::string help = FaultPlanHelp();
    // rfind takes the last "Example: ", and the 9 added below is that marker's length, so only the
    // example's text is parsed.
    const auto at = help.rfind("Example: ");
    ASSERT_NE(at, std::string::npos);
    FaultPlan plan;
    std::string error;
    EXPECT_EQ(ParseFaultPlan(help.substr(at + 9), plan, error), 0) << error;
    EXPECT_EQ(plan.seed, 7U);
    EXPECT_EQ(help.find('\n'), std::string::npos);  // one paragraph
}

// Figures map in field order bps, latency, erase, program, as
// "bps=31250,latency=2.5,erase=40,program=8" giving {31250, 2.5, 40, 8} shows. A profile name
// comes first, and the figures after it override its values: "usb,erase=50" keeps usb and changes
// erase from 30 to 50. The bounds 100, 10000 and 100000000 are accepted.
TEST(TimingProfileParser, ReadsProfiles) {
    struct Case {
        std::string text;
        TimingModel expected;
    };
    const Case cases[] = {
        {"off", TimingModel{}},
        {"usb", TimingModel{75000, 1, 30, 6}},
        {" usb ", kUsbTiming},
        {"bps=31250,latency=2.5,erase=40,program=8", TimingModel{31250, 2.5, 40, 8}},
        {"usb,erase=50", TimingModel{75000, 1, 50, 6}},
        {"off, program = 3", TimingModel{0, 0, 0, 3}},
        {"latency=0", TimingModel{}},
        {"bps=100,latency=10000,erase=10000,program=10000", TimingModel{100, 10000, 10000, 10000}},
        {"bps=100000000", TimingModel{100000000, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The model starts at all ones, so "latency=0" giving all zeros shows that every figure is
        // reset and none is kept from before.
        TimingModel model{1, 1, 1, 1};
        std::string error;
        EXPECT_EQ(ParseTimingProfile(c.text, model, error), 0) << c.text << ": " << error;
        EXPECT_EQ(model, c.expected) << c.text;
    }
    // Off holds for the all-zero model and fails for the usb profile.
    EXPECT_TRUE(TimingModel{}.Off());
    EXPECT_FALSE(kUsbTiming.Off());
}

TEST(TimingProfileParser, RefusesMistakesWithAReason) {
    struct Case {
        std::string text;
        std::string reasonHas;
    };
    // A profile name is taken only in first position: in "erase=50,usb" and after an empty item it
    // counts as an unknown profile. A bps value must be 0 or between 100 and 100000000. A value of
    // 1e9 is reported as out of range.
    const Case cases[] = {
        {"", "empty timing profile"},
        {"fast", "unknown timing profile \"fast\""},
        {"erase=50,usb", "unknown timing profile \"usb\""},
        {"usb,,erase=5", "unknown timing profile \"\""},
        {"speed=3", "unknown timing figure \"speed\""},
        {"bps=-1", "needs a number of 0 or more"},
        {"erase=abc", "needs a number of 0 or more"},
        {"program=", "needs a number of 0 or more"},
        {"latency=inf", "needs a number of 0 or more"},
        // Bounded, so that no figure makes a run seem to hang.
        {"latency=1e12", "latency is 0 to 10000 ms"},
        {"usb,erase=10001", "erase is 0 to 10000 ms"},
        {"program=86400000", "program is 0 to 10000 ms"},
        {"bps=0.5", "bps is 0 or 100 to 100000000 bytes per second"},
        {"bps=1e9", "out of range"},
    };
    for (const Case& c : cases) {
        // The model starts as kUsbTiming, and the last check requires it to be unchanged after
        // every failed parse.
        TimingModel model = kUsbTiming;
        std::string error;
        EXPECT_EQ(ParseTimingProfile(c.text, model, error), -1) << c.text;
        EXPECT_NE(error.find(c.reasonHas), std::string::npos) << c.text << " -> " << error;
        EXPECT_EQ(model, kUsbTiming) << c.text;
    }
}

TEST(TimingProfileParser, HelpExampleParses) {
    const std::string help = TimingProfileHelp();
    const auto at = help.rfind("Example: ");
    ASSERT_NE(at, std::string::npos);
    TimingModel model;
    std::string error;
    EXPECT_EQ(ParseTimingProfile(help.substr(at + 9), model, error), 0) << error;
    // The help example must set at least one figure, so the parsed model is not off.
    EXPECT_FALSE(model.Off());
}

}  // namespace
}  // namespace vkt3
