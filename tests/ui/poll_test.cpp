// The Qt face's way of applying its model's outcomes: a timer on the event loop.
#include <gtest/gtest.h>

#include <QWidget>
#include <memory>

#include "ui/qt/poll.h"
#include "ui_support.h"

namespace quillfeed::worker {
namespace {

class Pumping : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_app(); }
};

TEST_F(Pumping, CallsAgainAndAgainWhileItsOwnerLives) {
  QWidget owner;
  int calls = 0;
  keep_pumping(
      &owner, [&] { ++calls; }, 1);
  EXPECT_EQ(calls, 0);  // never before the event loop runs
  EXPECT_TRUE(testing::wait_until([&] { return calls >= 3; }));
}

TEST_F(Pumping, StopsWhenItsOwnerIsGone) {
  auto owner = std::make_unique<QWidget>();
  QWidget clock;
  int calls = 0, ticks = 0;
  keep_pumping(
      owner.get(), [&] { ++calls; }, 1);
  ASSERT_TRUE(testing::wait_until([&] { return calls > 0; }));
  owner.reset();
  const int before = calls;
  // A pump of the same interval that lives on: had the first one outlived its
  // owner, it would have been called in these turns too.
  keep_pumping(
      &clock, [&] { ++ticks; }, 1);
  ASSERT_TRUE(testing::wait_until([&] { return ticks >= 5; }));
  EXPECT_EQ(calls, before);
}

}  // namespace
}  // namespace quillfeed::worker
