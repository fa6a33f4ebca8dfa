#pragma once

// Times our code and its reference side by side, in adjacent pairs, so that a
// busy machine slows both alike: each benchmark iteration runs one pass of
// each, in alternating order, and the ratio is taken per pair. The reported
// iteration time is ours (use UseManualTime); the counters are the median
// ratio ours / reference and its quartiles:
//   <name>      median of the per-pair ratios (1.0 = as fast as the reference,
//               2.0 = twice its time; for rates, see `reportRate`)
//   <name>_q1   25th percentile
//   <name>_q3   75th percentile
// With --benchmark_repetitions=N the library adds median and stddev of these
// counters over the repetitions as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zanvo::bench {

class PairedComparison {
 public:
  explicit PairedComparison(std::string name = "vs_reference") : name_(std::move(name)) {}

  /// Runs `ours` and `reference` once each, the order alternating from call
  /// to call, records both times and sets the iteration time to ours.
  template <class Ours, class Reference>
  void pair(benchmark::State& state, Ours&& ours, Reference&& reference) {
    double oursSeconds = 0, referenceSeconds = 0;
    if (flip_) {
      referenceSeconds = time(reference);
      oursSeconds = time(ours);
    } else {
      oursSeconds = time(ours);
      referenceSeconds = time(reference);
    }
    flip_ = !flip_;
    record(oursSeconds, referenceSeconds);
    state.SetIterationTime(oursSeconds);
  }

  /// Adds one pair measured elsewhere (both sides timed by the caller).
  void record(double oursSeconds, double referenceSeconds) {
    if (oursSeconds > 0 && referenceSeconds > 0) ratios_.push_back(oursSeconds / referenceSeconds);
    ours_ += oursSeconds;
    reference_ += referenceSeconds;
  }

  /// Counters of the time ratio (ours / reference; below 1 is faster).
  void report(benchmark::State& state) const { publish(state, ratios_); }

  /// Counters of the rate ratio (our throughput / the reference's; above 1
  /// is faster), for comparisons stated as a share of the reference's speed.
  void reportRate(benchmark::State& state) const {
    std::vector<double> inverted;
    inverted.reserve(ratios_.size());
    for (double r : ratios_) inverted.push_back(1.0 / r);
    publish(state, inverted);
  }

  /// Total seconds of each side so far.
  double oursSeconds() const { return ours_; }
  double referenceSeconds() const { return reference_; }

  static double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = q * double(values.size() - 1);
    const auto low = std::size_t(at);
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - double(low));
  }

 private:
  template <class F>
  static double time(F& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void publish(benchmark::State& state, const std::vector<double>& values) const {
    state.counters[name_] = quantile(values, 0.5);
    state.counters[name_ + "_q1"] = quantile(values, 0.25);
    state.counters[name_ + "_q3"] = quantile(values, 0.75);
  }

  std::string name_;
  std::vector<double> ratios_;
  double ours_ = 0, reference_ = 0;
  bool flip_ = false;
};

}  // namespace zanvo::bench
