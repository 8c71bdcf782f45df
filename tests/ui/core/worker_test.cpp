#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ui/core/worker.h"

namespace quillfeed::worker {
namespace {

class Worker : public ::testing::Test {};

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

TEST(Runner, OutcomesReachTheirHandlersInOrderAndTheWakeRunsOnTheJobsThread) {
  Runner runner;
  std::promise<std::thread::id> woken;
  std::once_flag once;
  runner.set_woken(
      [&] { std::call_once(once, [&] { woken.set_value(std::this_thread::get_id()); }); });
  std::vector<int> seen;
  runner.start([] { return 1; },
               [&](Job& job) {
                 seen.push_back(std::any_cast<int>(job.result()));
                 // An outcome may start the next job.
                 runner.start(
                     [] { return 3; },
                     [&](Job& next) { seen.push_back(std::any_cast<int>(next.result())); });
               });
  runner.start([]() -> int { throw std::runtime_error("no"); },
               [&](Job& job) { seen.push_back(job.error() ? 2 : -2); });
  auto told = woken.get_future();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(told.get(), std::this_thread::get_id());
  runner.settle();
  EXPECT_FALSE(runner.running());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Runner, NoWakeAfterTheRunnerIsGone) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> woken = 0;
  {
    Runner runner;
    runner.set_woken([&] { ++woken; });
    runner.start([gate] { gate.wait(); }, [](Job&) {});
  }
  release.set_value();
  Job after([] { return 0; });
  after.wait();
  EXPECT_EQ(woken, 0);
}

}  // namespace
}  // namespace quillfeed::worker
