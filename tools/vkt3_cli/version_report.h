// The "Version Information" report read back into versions: each component's version in the
// device beside the one this program carries, for version --json and the question before a
// reinstall.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vkt3 {

struct ComponentVersion {
    std::string name;     // the report's label: BOOT, UPDATER, MAIN, DSP, CPLD
    std::string device;   // as the report shows it: "1.10", "Erased"
    std::string carried;  // the version of this program's image for it
};

// The components of a report text (lines "LABEL:<tabs>VERSION[ -> NEW]"), in its order.
std::vector<ComponentVersion> ParseVersionReport(std::string_view report);

// <0, 0 or >0 as version `a` is older than, the same as or newer than `b`, compared number by
// number ("1.9" < "1.10"). A text that is not a version ("Erased") is older than any version.
int CompareVersions(std::string_view a, std::string_view b);

// The MAIN component, or null when the report has none.
const ComponentVersion* MainComponent(const std::vector<ComponentVersion>& components);

}  // namespace vkt3
