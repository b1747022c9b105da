// The versions of a version check's record as vkt3-cli shows them: each component of the
// report with its version in the device beside the one this program carries, for version's
// table, version --json and the question before a reinstall.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "update/run_record.h"

namespace vkt3 {

struct ComponentVersion {
    std::string name;      // the report's label: BOOT, UPDATER, MAIN, DSP, CPLD
    std::string device;    // as the device holds it, without blanks: "1.10", "Erased"
    std::string carried;   // the version of this program's image for it
    bool planned = false;  // the update writes it
};

// The components the report shows, in its order.
std::vector<ComponentVersion> ReportedComponents(const RunRecord& run);

// <0, 0 or >0 as version `a` is older than, the same as or newer than `b`, compared number by
// number ("1.9" < "1.10"). A text that is not a version ("Erased") is older than any version.
int CompareVersions(std::string_view a, std::string_view b);

// The component that the update writes (MAIN), or null when there is none.
const ComponentVersion* MainComponent(const std::vector<ComponentVersion>& components);

// The versions as version prints them: a heading and a row per component, the device's and the
// carried version in aligned columns, "update available" beside the component the update
// writes when the device's is older. Lines end without blanks; the last has no line end.
std::string VersionTable(const std::vector<ComponentVersion>& components);

}  // namespace vkt3
