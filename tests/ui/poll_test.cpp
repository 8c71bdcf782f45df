// The Qt face's way of learning that a job has ended: a timer on the event loop.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <future>
#include <memory>
#include <thread>

#include "ui/qt/poll.h"
#include "ui_support.h"

namespace quillfeed::worker {
namespace {

class Worker : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_app(); }
};

TEST_F(Worker, WatchDeliversAtTheFirstCheckExactlyOnce) {
  QWidget widget;
  auto job = std::make_shared<Job>([] { return 1; });
  job->wait();
  int calls = 0;
  watch(&widget, job, [&](Job& done) {
    ++calls;
    EXPECT_EQ(&done, job.get());
    EXPECT_TRUE(done.done());
  });
  EXPECT_EQ(calls, 0);  // never before the first check
  ASSERT_TRUE(testing::wait_until([&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  QTest::qWait(3 * POLL_MS);
  EXPECT_EQ(calls, 1);
}

TEST_F(Worker, WatchKeepsCheckingWhileTheJobRuns) {
  QWidget widget;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto job = std::make_shared<Job>([gate] { gate.wait(); });
  int calls = 0;
  watch(
      &widget, job, [&](Job&) { ++calls; }, 10);
  QTest::qWait(100);  // several checks find nothing
  EXPECT_EQ(calls, 0);
  release.set_value();
  ASSERT_TRUE(testing::wait_until([&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  QTest::qWait(50);
  EXPECT_EQ(calls, 1);
}

TEST_F(Worker, WatchStopsWhenItsWidgetIsGone) {
  auto widget = std::make_unique<QWidget>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto job = std::make_shared<Job>([gate] { gate.wait(); });
  int calls = 0;
  watch(
      widget.get(), job, [&](Job&) { ++calls; }, 10);
  QTest::qWait(30);
  widget.reset();
  release.set_value();
  job->wait();
  QTest::qWait(50);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quillfeed::worker
