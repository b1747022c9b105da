/*
 * Writes each bench result as one tab-separated line on standard output, tagged figure, ratio,
 * warning or note. Each line is flushed at once, so the gathering script sees every line even if
 * the run stops.
 */
#include "bench/bench_report.h"

#include <cstdio>

namespace vkt3 {

void ReportFigure(const std::string& scenario, const std::string& figure, double value,
                  const std::string& unit, int decimals) {
    // %.*f takes its precision from decimals; for example, 1234.56 with 0 decimals prints 1235.
    std::printf("figure\t%s\t%s\t%.*f\t%s\n", scenario.c_str(), figure.c_str(), decimals, value,
                unit.c_str());
    std::fflush(stdout);
}

void ReportRatio(const std::string& scenario, double value) {
    // %.4g keeps four significant digits; for example, 0.123456 prints 0.1235.
    std::printf("ratio\t%s\t%.4g\n", scenario.c_str(), value);
    std::fflush(stdout);
}

void ReportWarning(const std::string& scenario, const std::string& text) {
    std::printf("warning\t%s\t%s\n", scenario.c_str(), text.c_str());
    std::fflush(stdout);
}

void ReportNote(const std::string& scenario, const std::string& text) {
    std::printf("note\t%s\t%s\n", scenario.c_str(), text.c_str());
    std::fflush(stdout);
}

}  // namespace vkt3
