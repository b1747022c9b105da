// The lines that bench/run gathers into its one table: a figure per line, and a ratio per
// scenario that has one. Tab-separated on standard output; notes go to standard error.
#pragma once

#include <string>

namespace vkt3 {

void ReportFigure(const std::string& scenario, const std::string& figure, double value,
                  const std::string& unit, int decimals);
void ReportRatio(const std::string& scenario, double value);
// Something that makes a figure doubtful (an update that failed, a bound that was beaten).
void ReportWarning(const std::string& scenario, const std::string& text);
// A figure outside what is expected of it; the figures stand.
void ReportNote(const std::string& scenario, const std::string& text);

}  // namespace vkt3
