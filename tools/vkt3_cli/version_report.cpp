/*
 * Turns the per-component version texts of a run's record into report rows, compares dotted
 * version texts number by number, finds the component the update writes and lays the rows out as
 * an aligned text table. ReportedComponents walks ComponentTable and run.versions by the same
 * index. MainComponent and VersionTable rely on its planned flag, and CompareVersions decides
 * whether an update is available.
 */
#include "tools/vkt3_cli/version_report.h"

#include <algorithm>
#include <array>
#include <optional>

#include "update/component_table.h"

namespace vkt3 {
namespace {

std::string_view Trim(std::string_view text) {
    // Only spaces, tabs and carriage returns are trimmed; an all-blank text becomes empty.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The numbers of a version, or none when it is not one.
std::optional<std::vector<long>> Numbers(std::string_view text) {
    // Digits build each number and a dot ends it: "1.10" gives {1, 10}; "", "1.", ".1", "1..2" and
    // "Erased" give none.
    std::vector<long> numbers;
    long value = 0;
    bool digits = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            digits = true;
        } else if (c == '.' && digits) {
            numbers.push_back(value);
            value = 0;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    if (!digits) return std::nullopt;
    numbers.push_back(value);
    return numbers;
}

}  // namespace

std::vector<ComponentVersion> ReportedComponents(const RunRecord& run) {
    std::vector<ComponentVersion> components;
    for (int i = 0; i < kComponentCount; ++i) {
        // Table entries without a report label are skipped, so the list can be shorter than
        // kComponentCount.
        if (ComponentTable[i].reportLabel.empty()) continue;
        const ComponentVersions& versions = run.versions[i];
        components.push_back({std::string(ComponentTable[i].reportLabel),
                              std::string(Trim(versions.device)),
                              std::string(Trim(versions.carried)), versions.planned});
    }
    return components;
}

int CompareVersions(std::string_view a, std::string_view b) {
    const auto left = Numbers(Trim(a));
    const auto right = Numbers(Trim(b));
    // A text that is not a version loses: only left valid gives 1, only right valid gives -1,
    // neither gives 0.
    if (!left || !right) return left ? 1 : right ? -1 : 0;
    // Missing numbers count as 0, so "1.2" equals "1.2.0", and "1.9" against "1.10" gives -1 at 9
    // < 10.
    for (std::size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
        const long x = i < left->size() ? (*left)[i] : 0;
        const long y = i < right->size() ? (*right)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

const ComponentVersion* MainComponent(const std::vector<ComponentVersion>& components) {
    for (const ComponentVersion& component : components) {
        // The first planned component wins.
        if (component.planned) return &component;
    }
    return nullptr;
}

std::string VersionTable(const std::vector<ComponentVersion>& components) {
    std::vector<std::array<std::string, 4>> rows{{"Component", "Device", "Carried", ""}};
    for (const ComponentVersion& component : components) {
        const bool available =
            component.planned && CompareVersions(component.device, component.carried) < 0;
        rows.push_back({component.name, component.device, component.carried,
                        available ? "update available" : ""});
    }
    std::array<std::size_t, 4> widths{};
    for (const auto& row : rows) {
        // Widths include the heading row, so short values still line up under it.
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) line += "  ";
            line += row[i] + std::string(widths[i] - row[i].size(), ' ');
        }
        // The padding of the last, often empty, column is cut, so no line ends in blanks.
        line.erase(line.find_last_not_of(' ') + 1);
        table += (table.empty() ? "" : "\n") + line;
    }
    return table;
}

}  // namespace vkt3
