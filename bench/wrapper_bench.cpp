// Each legacy call through the wrapper against the direct channel library calls it makes, in
// the same run; prints each pair's ratio at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "cases.h"

namespace {

cases::Handles handles;

// Collects each run's time per iteration while printing as usual.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void PrintRatios() const {
    std::printf("\n%-36s %12s %12s %8s\n", "pair", "wrapper ns", "direct ns", "ratio");
    for (const auto &[name, t] : times_) {
      const auto at = name.find("/wrapper");
      if (at == std::string::npos) continue;
      const std::string base = name.substr(0, at);
      const auto direct = times_.find(base + "/direct" + name.substr(at + 8));
      if (direct == times_.end()) continue;
      std::printf("%-36s %12.2f %12.2f %8.2f\n", (base + name.substr(at + 8)).c_str(), t,
                  direct->second, t / direct->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  handles = cases::open_board();
  for (const cases::Case &c : cases::kCases) {
    for (const bool through_wrapper : {true, false}) {
      const std::string name = std::string(c.name) + (through_wrapper ? "/wrapper" : "/direct");
      auto *b = benchmark::RegisterBenchmark(name.c_str(), [c, through_wrapper](benchmark::State &s) {
        if (s.thread_index() == 0) c.setup();
        for (auto _ : s)
          benchmark::DoNotOptimize(through_wrapper ? c.wrapper(handles) : c.direct(handles));
      });
      // The merged reader from several threads: they contend for its one lock.
      if (std::string(c.name) == "read_ac_both_pending") b->Threads(1)->Threads(2)->Threads(4)->Threads(8);
    }
  }
  benchmark::Initialize(&argc, argv);
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
