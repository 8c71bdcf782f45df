#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ui/qt/poll.h"
#include "ui_support.h"

namespace quillfeed::worker {
namespace {

class Worker : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_app(); }
};

TEST_F(Worker, ResultIsTakenOnceByPoll) {
  Job job([] { return 42; });
  job.wait();
  EXPECT_FALSE(job.done());  // nothing changes until poll takes the message
  EXPECT_EQ(job.poll(), Job::Kind::done);
  EXPECT_TRUE(job.done());
  EXPECT_EQ(std::any_cast<int>(job.result()), 42);
  EXPECT_FALSE(job.error());
  EXPECT_EQ(job.poll(), std::nullopt);
  EXPECT_TRUE(job.done());
  EXPECT_EQ(std::any_cast<int>(job.result()), 42);
}

TEST_F(Worker, PollDoesNotWaitForARunningFunction) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  Job job([gate] {
    gate.wait();
    return std::string("late");
  });
  EXPECT_EQ(job.poll(), std::nullopt);
  EXPECT_FALSE(job.done());
  release.set_value();
  job.wait();
  EXPECT_EQ(job.poll(), Job::Kind::done);
  EXPECT_EQ(std::any_cast<std::string>(job.result()), "late");
}

TEST_F(Worker, FunctionReturningNothingIsDoneWithoutResult) {
  std::atomic<bool> ran = false;
  Job job([&] { ran = true; });
  job.wait();
  EXPECT_EQ(job.poll(), Job::Kind::done);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(job.result().has_value());
  EXPECT_FALSE(job.error());
}

TEST_F(Worker, FailureTravelsWithItsTextAndTrace) {
  Job job([]() -> int {
    try {
      throw std::out_of_range("no such row");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("fetch failed"));
    }
  });
  job.wait();
  EXPECT_EQ(job.poll(), Job::Kind::error);
  EXPECT_TRUE(job.done());
  EXPECT_FALSE(job.result().has_value());
  ASSERT_TRUE(job.error());
  EXPECT_EQ(job.error()->text, "fetch failed");
  EXPECT_NE(job.error()->trace.find("runtime_error"), std::string::npos) << job.error()->trace;
  EXPECT_NE(job.error()->trace.find("std::out_of_range: no such row"), std::string::npos)
      << job.error()->trace;
  EXPECT_THROW(std::rethrow_exception(job.error()->error), std::runtime_error);
  EXPECT_EQ(job.poll(), std::nullopt);
}

TEST_F(Worker, NonStandardErrorIsCaughtToo) {
  Job job([]() -> int { throw 7; });
  job.wait();
  EXPECT_EQ(job.poll(), Job::Kind::error);
  EXPECT_EQ(job.error()->text, "unknown error");
}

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
