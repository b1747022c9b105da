/*
 * Reads PROFILE text into a TimingModel, checking each key=value figure against a table of bounds,
 * and turns byte counts into milliseconds with the model's figures. ParseTimingProfile works on a
 * local model and writes the caller's only once every item has passed, so a failed parse changes
 * nothing. TimingProfileHelp builds its text from kUsbTiming and the sector and block sizes, so
 * the help follows those constants.
 */
#include "emulator/timing_model.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "emulator/flash_memory.h"
#include "emulator/number_text.h"
#include "protocol/messages.h"

namespace vkt3 {
namespace {

// Upper bounds of the figures: beyond them a run would only seem to hang (a reply minutes
// away, a block that takes an hour on the wire).
struct FigureLimit {
    std::string_view key;
    // Member pointer through which the parser stores the figure, so one loop serves every key.
    double TimingModel::*field;
    // A figure of exactly 0 is always allowed; only nonzero figures under this bound are rejected.
    double low;   // smallest figure above 0
    double high;  // largest figure
    std::string_view unit;
};
constexpr FigureLimit kLimits[] = {
    {"bps", &TimingModel::bytesPerSecond, 100, 100000000, "bytes per second"},
    {"latency", &TimingModel::latencyMs, 0, 10000, "ms"},
    {"erase", &TimingModel::eraseMsPerSector, 0, 10000, "ms"},
    {"program", &TimingModel::programMsPerBlock, 0, 10000, "ms"},
};

// %.10g drops trailing zeros, so 100 prints as "100" and 100000000 as "100000000".
std::string Figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Only spaces and tabs count as blank; an all-blank text gives an empty view.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Rejects empty text, trailing characters, infinities, NaN and negatives; exponent forms such as
// "1e3" pass as 1000.
std::optional<double> ParseFigure(std::string_view text) {
    double value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    const auto [end, problem] = FromChars(text.data(), text.data() + text.size(), value);
    if (problem != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

bool TimingModel::Off() const {
    return bytesPerSecond == 0 && latencyMs == 0 && eraseMsPerSector == 0 && programMsPerBlock == 0;
}

// With 75000 bytes per second, a 150-byte message spends 150 * 1000 / 75000 = 2 ms on the wire.
double TimingModel::WireMs(std::size_t bytes) const {
    return bytesPerSecond > 0 ? static_cast<double>(bytes) * 1000.0 / bytesPerSecond : 0.0;
}

// A partial sector is charged as a whole one: one and a half sectors' worth of bytes costs two
// sectors' time.
double TimingModel::EraseMs(std::int64_t bytes) const {
    return std::ceil(static_cast<double>(bytes) / kFlashSectorSize) * eraseMsPerSector;
}

// Not rounded: half a block costs half of programMsPerBlock.
double TimingModel::ProgramMs(std::int64_t bytes) const {
    return static_cast<double>(bytes) / ChunkSize * programMsPerBlock;
}

int ParseTimingProfile(std::string_view text, TimingModel& model, std::string& error) {
    TimingModel parsed;
    std::string_view rest = Trim(text);
    if (rest.empty()) {
        error = "empty timing profile; expected off, usb or bps=,latency=,erase=,program=";
        return -1;
    }
    // A bare "off" or "usb" is accepted only as the first item.
    bool first = true;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = Trim(rest.substr(0, comma));
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (!first || (item != "off" && item != "usb")) {
                error = "unknown timing profile \"" + std::string(item) +
                        "\"; expected off or usb first, then key=value pairs";
                return -1;
            }
            // A named profile replaces every figure, so the pairs after it change single figures
            // on top of it.
            parsed = item == "usb" ? kUsbTiming : TimingModel{};
        } else {
            const std::string_view key = Trim(item.substr(0, equals));
            // The number is read before the key is looked up, but an unknown key is reported
            // first.
            const auto value = ParseFigure(Trim(item.substr(equals + 1)));
            const FigureLimit* limit = nullptr;
            for (const FigureLimit& candidate : kLimits) {
                if (candidate.key == key) limit = &candidate;
            }
            if (limit == nullptr) {
                error = "unknown timing figure \"" + std::string(key) +
                        "\"; expected bps, latency, erase or program";
                return -1;
            }
            if (!value) {
                error = "timing figure \"" + std::string(item) + "\" needs a number of 0 or more";
                return -1;
            }
            // For bps, 50 is rejected while 0 and 100 pass; the message then reads "0 or 100 to
            // 100000000 bytes per second".
            if (*value > limit->high || (*value > 0 && *value < limit->low)) {
                error = "timing figure \"" + std::string(item) +
                        "\" is out of range: " + std::string(key) + " is " +
                        (limit->low > 0 ? "0 or " + Figure(limit->low) : std::string("0")) +
                        " to " + Figure(limit->high) + " " + std::string(limit->unit);
                return -1;
            }
            // A key given twice keeps its last value.
            parsed.*(limit->field) = *value;
        }
        first = false;
        // A trailing comma leaves an empty last item, which has no '=' and is not first, so it
        // fails as an unknown profile.
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    // The caller's model is written only here, after every item has passed.
    model = parsed;
    return 0;
}

std::string TimingProfileHelp() {
    const std::string sector = std::to_string(kFlashSectorSize);
    const std::string block = std::to_string(ChunkSize);
    return "PROFILE: how fast the emulated device and its link are. \"off\" makes everything "
           "instant; \"usb\" is a full-speed USB MIDI link and a NOR flash: " +
           Figure(kUsbTiming.bytesPerSecond) + " bytes per second, " +
           Figure(kUsbTiming.latencyMs) + " ms latency per message, " +
           Figure(kUsbTiming.eraseMsPerSector) + " ms to erase each " + sector +
           "-byte sector and " + Figure(kUsbTiming.programMsPerBlock) + " ms to program each " +
           block +
           " bytes. Single figures are given as key=value pairs, alone or after a named "
           "profile: bps (link bytes per second, 0 = no wire time), latency (ms per message), "
           "erase (ms per " +
           sector + " bytes), program (ms per " + block +
           " bytes); bps is 0 or 100 to 100000000, the others 0 to 10000. Example: "
           "usb,erase=50";
}

}  // namespace vkt3
