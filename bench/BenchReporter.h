// Google Benchmark's console table, plus each run's time per iteration in nanoseconds, so a
// benchmark's main can print its ratios after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

enum class TBenchClock {
  Cpu,   // CPU time: on a busy machine wall time mostly measures the neighbours
  Real,  // wall time: for work that waits (sockets, files)
};

class TRecordingReporter : public benchmark::ConsoleReporter {
public:
  explicit TRecordingReporter(TBenchClock AClock) : FClock(AClock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With --benchmark_repetitions the median, reported after the repetitions, stands for them.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && (r.run_type != Run::RT_Iteration || r.iterations == 0)) continue;
      const double t = FClock == TBenchClock::Cpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
      FNanoseconds[r.run_name.str()] = t * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                       benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Runs the benchmarks the command line selects, reporting through this object.
  void Run(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(this);
  }

  // Nanoseconds per iteration of the named run; 0 when it did not run.
  double At(const std::string& name) const {
    const auto it = FNanoseconds.find(name);
    return it == FNanoseconds.end() ? 0.0 : it->second;
  }

private:
  TBenchClock FClock;
  std::map<std::string, double> FNanoseconds;
};
