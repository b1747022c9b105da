// Throughput of the checksum and the septet packer on the update's 2048-byte blocks, against a
// plain copy of the same bytes: the least any pass over the block can cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "protocol/messages.h"
#include "protocol/septets.h"

namespace vkt3 {
namespace {

// Each run works on one block of an update.
constexpr std::int32_t kBlockBytes = ChunkSize;

// Firmware-like bytes: about half of them have bit 7 set, so the packer's head bytes vary.
std::vector<std::uint8_t> Block() {
    std::vector<std::uint8_t> bytes(kBlockBytes);
    std::mt19937 random(143);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

void BM_Crc32(benchmark::State& state) {
    const std::vector<std::uint8_t> block = Block();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc32(block.data(), kBlockBytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlockBytes);
}

void BM_PackSeptets(benchmark::State& state) {
    const std::vector<std::uint8_t> block = Block();
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(PackedLength(kBlockBytes)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(PackSeptets(packed.data(), block.data(), kBlockBytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlockBytes);
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<std::uint8_t> block = Block();
    std::vector<std::uint8_t> copy(kBlockBytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), block.data(), kBlockBytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlockBytes);
}

BENCHMARK(BM_Crc32)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PackSeptets)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memcpy)->Repetitions(3)->ReportAggregatesOnly(true);

// Shows the usual console table (on standard error) and keeps the median throughput of each
// benchmark, in bytes per second.
class CMedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (run.aggregate_name == "median" && rate != run.counters.end()) {
                medians[run.run_name.function_name] = rate->second.value;
            }
        }
    }
    std::map<std::string, double> medians;
};

}  // namespace
}  // namespace vkt3

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    vkt3::CMedianReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& medians = reporter.medians;
    const auto copy = medians.find("BM_Memcpy");
    if (copy == medians.end() || copy->second <= 0) {
        std::cerr << "codec_bench: no memcpy figure; nothing to compare with\n";
        return 1;
    }
    const struct {
        const char* benchmark;
        const char* scenario;
    } rows[] = {{"BM_Crc32", "crc32"}, {"BM_PackSeptets", "pack-septets"}};
    vkt3::ReportFigure("memcpy", "2048-byte blocks, median of 3", copy->second / 1e6, "MB/s", 0);
    for (const auto& row : rows) {
        const auto found = medians.find(row.benchmark);
        if (found == medians.end()) {
            continue;
        }
        vkt3::ReportFigure(row.scenario, "2048-byte blocks, median of 3", found->second / 1e6,
                           "MB/s", 0);
        vkt3::ReportRatio(row.scenario, found->second / copy->second);
    }
    return 0;
}
