#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zanvo::testing {

/// One way of delivering a byte sequence: the chunks in arrival order.
using ChunkPlan = std::vector<Bytes>;

/// Every delivery the grinder tries: the whole sequence at once, each split in
/// two pieces (at every `stride`-th offset, plus the last one), and byte by byte.
std::vector<ChunkPlan> splitPlans(ByteView input, std::size_t stride = 1);

/// A short description of a plan, for failure messages ("split at 17").
std::string describePlan(const ChunkPlan& plan);

/// Feeds `input` through `run` (which takes a ChunkPlan and returns any
/// comparable outcome: events, bytes, an error text) under every plan of
/// `splitPlans` and expects each outcome to equal the one-chunk outcome.
template <class Run>
void expectSameOutcomeForEverySplit(ByteView input, Run run, std::size_t stride = 1) {
  const auto reference = run(ChunkPlan{Bytes(input.begin(), input.end())});
  for (const auto& plan : splitPlans(input, stride)) {
    const auto outcome = run(plan);
    if (!(outcome == reference)) {
      EXPECT_EQ(outcome, reference) << describePlan(plan);
      return;  // one clear failure beats thousands
    }
  }
}

}  // namespace zanvo::testing
