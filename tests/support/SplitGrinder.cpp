/*
 * Builds the different ways to cut one input into chunks, and names a plan for failure messages.
 */
#include "support/SplitGrinder.hpp"

namespace zanvo::testing {

std::vector<ChunkPlan> splitPlans(ByteView input, std::size_t stride) {
  std::vector<ChunkPlan> plans;
  const std::size_t n = input.size();
  if (stride == 0) stride = 1;
  for (std::size_t at = 1; at < n; at += stride) {
    plans.push_back({Bytes(input.begin(), input.begin() + at), Bytes(input.begin() + at, input.end())});
  }
  // Adds the cut before the last byte when the stride missed it: 10 bytes with stride 3 cut at 1,
  // 4 and 7, so 9 is added; stride 4 already reaches 9.
  if (n > 1 && (n - 1) % stride != 1 % stride) {
    plans.push_back({Bytes(input.begin(), input.end() - 1), Bytes(input.end() - 1, input.end())});
  }
  ChunkPlan single;
  for (uint8_t b : input) single.push_back(Bytes{b});
  plans.push_back(std::move(single));
  return plans;
}

std::string describePlan(const ChunkPlan& plan) {
  if (plan.size() == 2) return "split at " + std::to_string(plan[0].size());
  if (!plan.empty() && plan.size() > 2) return "byte by byte (" + std::to_string(plan.size()) + " chunks)";
  return "one chunk";
}

}  // namespace zanvo::testing
