/*
 * Checks how observers are told about field changes: assign() compares, stores and notifies only
 * on a difference, while notify() tells them regardless. A subscription lasts as long as its
 * handle, and the second test drops and adds handles in the middle of a round.
 */
#include "Pellimor/models/common/ObserverHook.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellimor {
namespace {

enum class Field { name, items };

TEST(ObserverHook, AssignNotifiesOnlyOnChangeAndNotifyAlways) {
  ObserverHook<Field> hook;
  std::vector<Field> seen;
  auto subscription = hook.subscribe([&](Field f) { seen.push_back(f); });

  std::string name;
  EXPECT_TRUE(hook.assign(name, std::string("a"), Field::name));
  EXPECT_FALSE(hook.assign(name, std::string("a"), Field::name));
  std::optional<int> count;
  EXPECT_TRUE(hook.assign(count, std::optional<int>(1), Field::items));
  EXPECT_FALSE(hook.assign(count, std::optional<int>(1), Field::items));
  EXPECT_TRUE(hook.assign(count, std::optional<int>(), Field::items));
  hook.notify(Field::items);  // an in-place change: always told
  hook.notify(Field::items);

  // Five entries from seven calls: the two repeated assignments add none, while clearing the
  // optional counts as a change.
  EXPECT_EQ(seen, (std::vector<Field>{Field::name, Field::items, Field::items, Field::items, Field::items}));
  EXPECT_EQ(name, "a");
}

TEST(ObserverHook, SubscriptionsEndWhenDroppedEvenDuringANotification) {
  ObserverHook<Field> hook;
  int first = 0, second = 0, late = 0;
  ObserverHook<Field>::Subscription secondSub;
  ObserverHook<Field>::Subscription lateSub;
  // Runs before the second observer, which subscribed later, so dropping that handle here must
  // keep it from being called in this same round.
  auto firstSub = hook.subscribe([&](Field) {
    ++first;
    secondSub.reset();  // drops a later observer while the round runs
    lateSub = hook.subscribe([&](Field) { ++late; });
  });
  secondSub = hook.subscribe([&](Field) { ++second; });

  hook.notify(Field::name);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(late, 0);  // subscribed during the round: told from the next one

  // Without this, the next round would run the first observer again and replace lateSub before its
  // turn.
  firstSub.reset();
  hook.notify(Field::name);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace pellimor
