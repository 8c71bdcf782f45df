// The single-instance lock: one holder at a time, in this process and across
// processes, and free again when the holding scope ends.
#include "run/lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

TEST(Lock, ASecondTakeInTheSameProcessIsRefusedUntilTheFirstScopeEnds) {
  AgentMachine machine;
  {
    auto first = lock::single_instance(machine.lock_name());
    EXPECT_TRUE(first.owned());
    auto second = lock::single_instance(machine.lock_name());
    EXPECT_FALSE(second.owned());
    EXPECT_TRUE(lock::single_instance(machine.lock_name() + "-other").owned());
  }
  EXPECT_TRUE(lock::single_instance(machine.lock_name()).owned());
}

TEST(Lock, ARunStartedWhileTheLockIsHeldSkipsAndQueuesWhatItCouldNotRecord) {
  AgentMachine machine;
  auto held = lock::single_instance(machine.lock_name());
  ASSERT_TRUE(held.owned());
  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 3);
  auto said = messages_of(r.out);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "another sync is already running - skipping this run");
  auto queue = nlohmann::json::parse(read_file(machine.pending()));
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_THAT(
      std::string(queue[0]["message"]),
      StartsWith("skipped (lock held) and could not report it: Quillfeed is not configured"));
}

// The variables alone change nothing: a run started the way the scheduled
// task starts it takes the machine's own lock, however the environment names
// another.
TEST(Lock, TheTestLockNameIsObeyedOnlyWithTheTestSwitch) {
  for (bool test_timings : {true, false}) {
    AgentMachine machine;
    machine.test_timings = test_timings;
    auto held = lock::single_instance(machine.lock_name());
    ASSERT_TRUE(held.owned());
    EXPECT_EQ(machine.sync().exit_code, test_timings ? 3 : 1) << test_timings;
  }
}

TEST(Lock, AKilledHolderLeavesTheLockFree) {
  AgentMachine machine;
  machine.env["QUILLFEED_TEST_WATCHDOG_SECONDS"] = "0.2";
  machine.env["QUILLFEED_TEST_NETWORK_CHECKS"] = "1000";
  // A run that waits for a name that never resolves is ended by its watchdog
  // while it holds the lock.
  TempDir dir;
  Tenant t;
  t.slug = "x";
  t.role = "r";
  t.password = "p";
  t.host = "never-resolves.invalid";
  machine.configure(t, dir.path().string());
  EXPECT_EQ(machine.sync().exit_code, 2);
  EXPECT_TRUE(lock::single_instance(machine.lock_name()).owned());
}

}  // namespace
}  // namespace quillfeed::testing
