// The admission rules as values: the rate limit's table, and the limit on
// connections in admission, with the clock and the random draws in the
// test's hands.
#include "ZanvoTransport/host/ConnectionRateLimit.hpp"
#include "ZanvoTransport/host/PendingAdmissionLimit.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <random>
#include <set>

namespace zanvo {
namespace {

using namespace std::chrono_literals;
using Limit = PendingAdmissionLimit;
using Verdict = PendingAdmissionLimit::Verdict;

TEST(ConnectionRateLimit, AKeyWhoseNewestAttemptLeftTheWindowIsForgotten) {
  ConnectionRateLimit limit;
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(limit.allowAttempt("192.0.2." + std::to_string(i), t0));
  EXPECT_TRUE(limit.allowAttempt("192.0.2.5", t0 + 30s));
  EXPECT_EQ(limit.keyCount(), 100u);
  // Any attempt at all sweeps: one key still had an attempt inside the window.
  EXPECT_TRUE(limit.allowAttempt("198.51.100.1", t0 + 61s));
  EXPECT_EQ(limit.keyCount(), 2u);
  // A key that is blocked stays as long as its attempts do, and no longer.
  for (int i = 0; i < 20; ++i) limit.allowAttempt("203.0.113.9", t0 + 62s);
  EXPECT_FALSE(limit.allowAttempt("203.0.113.9", t0 + 100s));
  EXPECT_TRUE(limit.allowAttempt("198.51.100.2", t0 + 121s));
  EXPECT_EQ(limit.keyCount(), 2u) << "only 203.0.113.9 (62 s) and the newcomer are left";
  EXPECT_TRUE(limit.allowAttempt("198.51.100.3", t0 + 123s));
  EXPECT_EQ(limit.keyCount(), 2u);
}

TEST(ConnectionRateLimit, TheTableKeepsItsNewestKeysUpToItsCap) {
  ConnectionRateLimit limit;
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  const std::size_t extra = 10;
  auto keyOf = [](std::size_t i) { return "k" + std::to_string(i); };
  // Key 1 is used again later, so it is newer than keys 0 and 2..extra.
  for (std::size_t i = 0; i < ConnectionRateLimit::maximumKeys + extra; ++i) {
    EXPECT_TRUE(limit.allowAttempt(keyOf(i), t0 + std::chrono::milliseconds(i)));
    if (i == 100) {
      EXPECT_TRUE(limit.allowAttempt(keyOf(1), t0 + std::chrono::milliseconds(i)));
    }
    EXPECT_LE(limit.keyCount(), ConnectionRateLimit::maximumKeys);
  }
  EXPECT_EQ(limit.keyCount(), ConnectionRateLimit::maximumKeys);
  // A forgotten key starts over with 20 attempts; a kept one has its first
  // attempts still counted.
  auto allowedNow = [&](const std::string& key) {
    int allowed = 0;
    while (allowed < 30 && limit.allowAttempt(key, t0 + 10s)) ++allowed;
    return allowed;
  };
  EXPECT_EQ(allowedNow(keyOf(0)), 20) << "the oldest key went first";
  EXPECT_EQ(allowedNow(keyOf(1)), 18) << "a key used again is newer";
  EXPECT_EQ(allowedNow(keyOf(ConnectionRateLimit::maximumKeys + extra - 1)), 19);
}

TEST(PendingAdmissionLimit, NewcomersAreDroppedWithAProbabilityRisingFromTenToTheHardLimit) {
  const struct {
    std::size_t pending;
    double probability;
  } cases[] = {{0, 0}, {9, 0}, {10, 0.3}, {37, 0.65}, {63, 0.3 + 0.7 * 53 / 54}, {64, 1}, {500, 1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Limit::dropProbability(c.pending), c.probability) << c.pending;
}

struct Fixture {
  Limit limit;
  Limit::Clock::time_point now = Limit::Clock::time_point{} + 1000h;
  std::set<boost::uuids::uuid> spared;
  boost::uuids::random_generator ids;

  Limit::Decision consider(const std::string& source, double draw) const {
    return limit.consider(source, now, draw, [this](const boost::uuids::uuid& id) { return !spared.count(id); });
  }
  /// Enters a newcomer when admitted (ending the one it displaces).
  Limit::Decision arrive(const std::string& source, double draw, boost::uuids::uuid* entered = nullptr) {
    const auto decision = consider(source, draw);
    if (decision.verdict != Verdict::admitted) return decision;
    if (decision.displaced) limit.leave(*decision.displaced);
    const auto id = ids();
    limit.enter(id, source, now);
    if (entered) *entered = id;
    return decision;
  }
};

TEST(PendingAdmissionLimit, OneSourceHoldsFourAndBelowTenEveryoneElseIsTaken) {
  Fixture f;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.arrive("a", 0.0).verdict, Verdict::admitted);
  EXPECT_EQ(f.arrive("a", 0.99).verdict, Verdict::sourceBusy);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.arrive("s" + std::to_string(i), 0.0).verdict, Verdict::admitted);
  EXPECT_EQ(f.limit.pending(), 9u);
  EXPECT_EQ(f.limit.heldBy("a"), 4u);
}

TEST(PendingAdmissionLimit, ASourcesExtraConnectionsGiveWayToNewcomersFromOthers) {
  Fixture f;
  // 16 sources with four each: the hard limit.
  std::map<std::string, std::vector<boost::uuids::uuid>> bySource;
  for (int round = 0; round < 4; ++round) {
    for (int s = 0; s < 16; ++s) {
      f.now += 1ms;
      const std::string source = "s" + std::to_string(s);
      boost::uuids::uuid id;
      ASSERT_EQ(f.limit.consider(source, f.now, 1.0, {}).verdict, Verdict::admitted);  // a draw that never drops
      f.limit.enter(id = f.ids(), source, f.now);
      bySource[source].push_back(id);
    }
  }
  ASSERT_EQ(f.limit.pending(), Limit::hardLimit);
  EXPECT_EQ(f.consider("s3", 0.5).verdict, Verdict::sourceBusy);
  // A newcomer displaces the oldest connection of a source holding four...
  boost::uuids::uuid genuine;
  auto decision = f.arrive("genuine", 0.5, &genuine);
  ASSERT_EQ(decision.verdict, Verdict::admitted);
  EXPECT_EQ(decision.displaced, bySource["s0"][0]);
  EXPECT_EQ(f.limit.pending(), Limit::hardLimit);
  // ...and the flood refilling from its sources never displaces the
  // newcomer, which holds fewer than they do.
  int displacements = 0;
  for (int i = 0; i < 200; ++i) {
    f.now += 1ms;
    decision = f.arrive("s" + std::to_string(i % 16), 0.5);
    if (!decision.displaced) continue;
    ++displacements;
    EXPECT_NE(*decision.displaced, genuine);
  }
  EXPECT_GT(displacements, 0);
  EXPECT_EQ(f.limit.heldBy("genuine"), 1u);
  EXPECT_EQ(f.limit.pending(), Limit::hardLimit);
  // Connections the owner keeps (a prompt on screen, TLS up) never go.
  Fixture kept;
  for (int i = 0; i < 64; ++i) {
    boost::uuids::uuid id;
    kept.limit.enter(id = kept.ids(), "k" + std::to_string(i / 4), kept.now);
    kept.spared.insert(id);
  }
  EXPECT_EQ(kept.consider("newcomer", 0.5).verdict, Verdict::full);
}

TEST(PendingAdmissionLimit, ASourcesOnlyConnectionGivesWayOnlyOnceItHasStalled) {
  Fixture f;
  std::vector<boost::uuids::uuid> held;
  for (int i = 0; i < 64; ++i) {
    f.now += 1ms;
    boost::uuids::uuid id;
    f.limit.enter(id = f.ids(), "s" + std::to_string(i), f.now);
    held.push_back(id);
  }
  // Young single connections are kept: the newcomer is refused.
  EXPECT_EQ(f.consider("genuine", 0.5).verdict, Verdict::full);
  f.now = f.now - 62ms + Limit::displaceableAfter;  // the first two have waited that long
  // The oldest has stalled long enough; the owner keeps it, so the next goes.
  f.spared.insert(held[0]);
  const auto decision = f.consider("genuine", 0.5);
  EXPECT_EQ(decision.verdict, Verdict::admitted);
  EXPECT_EQ(decision.displaced, held[1]);
  // A source that holds one already cannot displace another's only one.
  EXPECT_EQ(f.consider("s5", 0.5).verdict, Verdict::full);
}

TEST(PendingAdmissionLimit, BetweenTenAndTheHardLimitTheDrawDecides) {
  Fixture f;
  for (int i = 0; i < 30; ++i) f.arrive("s" + std::to_string(i), 1.0);
  const double p = Limit::dropProbability(30);
  EXPECT_EQ(f.consider("late", p + 0.01).verdict, Verdict::admitted);
  const auto dropped = f.consider("late", p - 0.01);
  EXPECT_EQ(dropped.verdict, Verdict::dropped);
  EXPECT_FALSE(dropped.displaced);
}

TEST(PendingAdmissionLimit, ARandomFloodNeverPassesTheLimits) {
  Fixture f;
  std::mt19937_64 random(20261219);
  std::uniform_real_distribution<double> draw(0, 1);
  std::vector<boost::uuids::uuid> held;
  std::size_t admitted = 0;
  for (int i = 0; i < 20000; ++i) {
    f.now += std::chrono::milliseconds(random() % 50);
    if (!held.empty() && random() % 3 == 0) {
      const std::size_t at = random() % held.size();
      f.limit.leave(held[at]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const std::string source = "s" + std::to_string(random() % 40);
    boost::uuids::uuid id;
    const auto decision = f.arrive(source, draw(random), &id);
    if (decision.verdict != Verdict::admitted) continue;
    ++admitted;
    if (decision.displaced) std::erase(held, *decision.displaced);
    held.push_back(id);
    ASSERT_LE(f.limit.pending(), Limit::hardLimit);
    ASSERT_LE(f.limit.heldBy(source), Limit::perSource);
    ASSERT_EQ(f.limit.pending(), held.size());
  }
  EXPECT_GT(admitted, 1000u);
}

}  // namespace
}  // namespace zanvo
