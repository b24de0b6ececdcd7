// tavik-bench-codec: the link frame encoder and the reply parser in Google
// Benchmark, the service unit as the product builds it; no bus endpoint
// exists, so dispatched frames publish nothing.
// With --out FILE, frames per second also go there as "codec.NAME value".
#include "ReplyWait.h"
#include "Tavik.h"

#include "BenchCommon.h"

#include <benchmark/benchmark.h>

namespace {

using tavik_detail::ParseResult;
using tavik_detail::process_received_data;

void BM_encode(benchmark::State& state, uint8_t type, bench::Octets data)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(scomm_encode_frame(type, static_cast<uint16_t>(data.size()), data.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_parse(benchmark::State& state, bench::Octets frame)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(process_received_data(frame.data(), static_cast<uint16_t>(frame.size())));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// As the reply wait drives it: the whole buffer parsed again after each read,
// here the reply arriving in pieces of `piece` octets.
void BM_parse_in_pieces(benchmark::State& state, bench::Octets frame, size_t piece)
{
    for (auto _ : state) {
        for (size_t held = std::min(piece, frame.size());; held = std::min(held + piece, frame.size())) {
            const ParseResult r = process_received_data(frame.data(), static_cast<uint16_t>(held));
            if (r != ParseResult::incomplete || held == frame.size()) {
                break;
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

bench::Octets downlink()
{
    bench::Octets d(bench::kTelemetryOctets);
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<uint8_t>(i);
    }
    return d;
}

BENCHMARK_CAPTURE(BM_encode, telemetry_query_7, SCOMM_TYPE_TELEMETRY_QUERY, bench::Octets{0xA5});
BENCHMARK_CAPTURE(BM_encode, command_22, SCOMM_TYPE_COMMAND, bench::command_packet(bench::kCommandOctets));
BENCHMARK_CAPTURE(BM_encode, downlink_258, SCOMM_TYPE_DOWNLINK_TELEMETRY, downlink());
BENCHMARK_CAPTURE(BM_parse, unit_telemetry_56, bench::unit_reply_for(0x0F));
BENCHMARK_CAPTURE(BM_parse, uplinked_command_11, bench::unit_reply_for(0x4B));
BENCHMARK_CAPTURE(BM_parse, execution_report_8, bench::unit_reply_for(0x1E));
BENCHMARK_CAPTURE(BM_parse, telemetry_ack_8, bench::unit_reply_for(0x5A));
BENCHMARK_CAPTURE(BM_parse_in_pieces, unit_telemetry_56_by_8, bench::unit_reply_for(0x0F), 8);

// Whether a run failed: Google Benchmark 1.7 (Debian 12) says so with
// error_occurred, 1.8 on (Debian 13) with skipped; the first overload is
// taken where error_occurred exists.
template <typename Run>
auto run_failed(const Run& r, int) -> decltype(static_cast<bool>(r.error_occurred))
{
    return r.error_occurred;
}
template <typename Run>
bool run_failed(const Run& r, long)
{
    return static_cast<int>(r.skipped) != 0;
}

// Console output as usual, and each run's frames per second into the file.
class FileReporter : public benchmark::ConsoleReporter {
public:
    explicit FileReporter(std::string file) : file_(std::move(file)) { }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || run_failed(r, 0) || r.iterations == 0) {
                continue;
            }
            const double seconds_per_frame = r.real_accumulated_time / static_cast<double>(r.iterations);
            bench::put(file_, "codec." + r.benchmark_name(), 1.0 / seconds_per_frame);
        }
    }

private:
    std::string file_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string out;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    if (out.empty()) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        FileReporter reporter(out);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
    return 0;
}
