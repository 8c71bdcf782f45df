/*
 * Checks the worker's Job and Runner. A Job runs one function on its own thread and hands over the
 * outcome only through poll, which reports done or error once; result and error stay readable
 * afterwards. A Runner starts jobs, gives each job to its handler once the outcome is in, and
 * calls the wake function from the job's thread. It waits for its jobs when destroyed, as a Job
 * waits for its function.
 */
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

// wait only blocks until the function ends. The first poll takes the outcome, later polls return
// nothing, and the result stays readable.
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

// The function blocks on the gate until released, so the first poll finds it running and returns
// at once.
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

// A function returning void leaves an empty std::any, which is not an error.
TEST_F(Worker, FunctionReturningNothingIsDoneWithoutResult) {
  std::atomic<bool> ran = false;
  Job job([&] { ran = true; });
  job.wait();
  EXPECT_EQ(job.poll(), Job::Kind::done);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(job.result().has_value());
  EXPECT_FALSE(job.error());
}

// text is the outermost exception's message, and trace also names the nested one. error holds the
// thrown exception for rethrowing.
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

// A thrown int has no message, so text becomes unknown error.
TEST_F(Worker, NonStandardErrorIsCaughtToo) {
  Job job([]() -> int { throw 7; });
  job.wait();
  EXPECT_EQ(job.poll(), Job::Kind::error);
  EXPECT_EQ(job.error()->text, "unknown error");
}

// Job 2 waits for job 1's handler, and job 3, started from that handler, waits for job 2's
// handler, so the handlers see 1, 2, 3. call_once keeps the promise from being set twice should
// the wake run more than once.
TEST(Runner, OutcomesReachTheirHandlersInOrderAndTheWakeRunsOnTheJobsThread) {
  Runner runner;
  std::promise<std::thread::id> woken;
  std::once_flag once;
  runner.set_woken(
      [&] { std::call_once(once, [&] { woken.set_value(std::this_thread::get_id()); }); });
  std::vector<int> seen;
  // Each job ends only once the outcome before it was handled, so that the
  // order does not hang on how the threads are scheduled.
  std::promise<void> second, third;
  auto second_gate = second.get_future().share(), third_gate = third.get_future().share();
  runner.start([] { return 1; },
               [&](Job& job) {
                 seen.push_back(std::any_cast<int>(job.result()));
                 second.set_value();
                 // An outcome may start the next job.
                 runner.start(
                     [third_gate] {
                       third_gate.wait();
                       return 3;
                     },
                     [&](Job& next) { seen.push_back(std::any_cast<int>(next.result())); });
               });
  runner.start(
      [second_gate]() -> int {
        second_gate.wait();
        throw std::runtime_error("no");
      },
      [&](Job& job) {
        // Records 2 only when the job carries an error, so a missing error shows as -2.
        seen.push_back(job.error() ? 2 : -2);
        third.set_value();
      });
  auto told = woken.get_future();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(told.get(), std::this_thread::get_id());
  // After settle no job is left running and every handler has run.
  runner.settle();
  EXPECT_FALSE(runner.running());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

// A runner that goes waits for its running jobs, so that no function keeps
// using what the window owned.
TEST(Runner, ARunnerThatGoesWaitsForItsJobs) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started = false, ended = false;
  // Declared outside the block so it can be joined after the runner's destructor has returned.
  std::thread releaser;
  {
    Runner runner;
    runner.start(
        [gate, &started, &ended] {
          started = true;
          gate.wait();
          ended = true;
        },
        [](Job&) {});
    while (!started) std::this_thread::yield();
    // Let the job go only once the runner's end has begun to wait for it.
    releaser = std::thread([&] { release.set_value(); });
  }
  // ended can only be true here if the destructor waited for the blocked function.
  EXPECT_TRUE(ended);
  releaser.join();
}

TEST_F(Worker, AJobThatGoesWaitsForItsFunction) {
  std::atomic<bool> ended = false;
  {
    Job job([&] {
      // Yielding makes it likely that the function is still running when the Job's scope closes.
      std::this_thread::yield();
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillfeed::worker
