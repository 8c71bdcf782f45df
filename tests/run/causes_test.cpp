// Whole `agent` runs where the system refuses something: what the agent says
// carries the system's own cause, never a guess in its place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run/lock.h"
#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Reads the machine's pending-report file as a JSON array and returns each report's message; no
// file yet means no queued reports.
std::vector<std::string> queued(const AgentMachine& machine) {
  std::vector<std::string> messages;
  if (!std::filesystem::exists(machine.pending())) return messages;
  for (const auto& report : nlohmann::json::parse(read_file(machine.pending())))
    messages.push_back(report["message"]);
  return messages;
}

// Each case makes one system call fail with the given errno while the agent syncs, then checks the
// exit code, one exact log message, and optionally the start of the single queued report.
TEST(Causes, ARefusedSystemCallIsNamedInTheLogAndTheQueue) {
  struct Case {
    std::string call;
    int error;
    bool lock_held_elsewhere;
    int exit_code;
    std::string logged;  // with <lock> for the lock's full name
    std::string queued;  // a queued report that begins so; "" for none to check
  };
  // A failed socket or a bind error other than address-in-use is a failure with exit 1, while
  // address-in-use means another run holds the lock, giving exit 3.
  const Case cases[] = {
      {"socket", EACCES, false, 1,
       "=== FAILED: the single-instance lock could not be taken: cannot make the lock <lock>: "
       "Permission denied ===",
       "sync could not take the single-instance lock: cannot make the lock <lock>: Permission "
       "denied"},
      {"bind", EADDRNOTAVAIL, false, 1,
       "=== FAILED: the single-instance lock could not be taken: cannot take the lock <lock>: "
       "Cannot assign requested address ===",
       "sync could not take the single-instance lock: cannot take the lock <lock>: Cannot assign "
       "requested address"},
      // Only a lock that another run holds is a skip.
      {"bind", EADDRINUSE, false, 3, "another sync is already running - skipping this run",
       "skipped (lock held) and could not report it: "},
      {"uname", EPERM, true, 3,
       "  this PC's host name could not be read (Operation not permitted); the run's rows carry "
       "none",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + std::to_string(c.error));
    AgentMachine machine;
    machine.runner = {fail_syscall_program().string(), c.call, std::to_string(c.error)};
    std::optional<lock::SingleInstance> held;
    // The test process holds the lock itself, so the agent finds it taken.
    if (c.lock_held_elsewhere) held.emplace(lock::single_instance(machine.lock_name()));
    // Replaces the first <lock> with the lock's full name, the global prefix followed by this
    // machine's lock name.
    const auto named = [&](std::string text) {
      const auto at = text.find("<lock>");
      if (at != std::string::npos)
        text.replace(at, 6, std::string(lock::GLOBAL_PREFIX) + machine.lock_name());
      return text;
    };
    auto r = machine.sync();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_THAT(messages_of(machine.log_text()), Contains(named(c.logged)));
    if (!c.queued.empty()) {
      auto reports = queued(machine);
      ASSERT_EQ(reports.size(), 1u);
      // Only the start is compared because the report goes on past the expected text.
      EXPECT_EQ(reports[0].rfind(named(c.queued), 0), 0u) << reports[0];
    }
  }
}

// With no log folder there is nowhere to write: standard error says why, and
// which report was lost.
TEST(Causes, WithoutALogFolderStandardErrorSaysWhy) {
  AgentMachine machine;
  TempDir dir;
  // ProgramData names a plain file, so no folder can be made beneath it and the system reports Not
  // a directory.
  write_file(dir / "ProgramData", "a file where the data folder should be");
  machine.env["ProgramData"] = (dir / "ProgramData").string();
  // Holding the lock makes the run a skip with exit 3, whose report then has neither a log nor a
  // queue to go to, so standard error names it.
  auto held = lock::single_instance(machine.lock_name());
  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.err, HasSubstr("Quillfeed: the log folder cannot be made: "));
  EXPECT_THAT(r.err, HasSubstr("Not a directory"));
  EXPECT_THAT(r.err, HasSubstr("Quillfeed: a failure report could not be queued (skipped (lock "
                               "held) and could not report it: "));
}

TEST(Causes, AFailureRowThatCannotBeWrittenKeepsWhy) {
  AgentMachine machine;
  Tenant tenant = provision_tenant();
  TempDir dir;
  // The folder given does not exist, so every sync here fails with exit 1.
  machine.configure(tenant, (dir / "missing").string());
  ASSERT_EQ(machine.sync().exit_code, 1);  // makes the marker table
  auto db = tenant_connection(tenant);
  // The trigger refuses only updates that set a marker row to failed, so the run's failure itself
  // cannot be recorded while other writes still go through.
  db.exec(
      "create function refuse_failed() returns trigger language plpgsql as $fn$ begin "
      "if new.status = 'failed' then raise exception 'failed rows are refused here'; end if; "
      "return new; end $fn$");
  db.exec(
      "create trigger refuse_failed before update on sync_marker for each row execute function "
      "refuse_failed()");

  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto reports = queued(machine);
  ASSERT_EQ(reports.size(), 1u);
  // The queued report carries the run's own cause first and the recording error after it, so
  // neither hides the other.
  EXPECT_THAT(reports[0],
              ::testing::StartsWith("sync failed and the failure could not be recorded: SoftTrade "
                                    "folder not found: "));
  EXPECT_THAT(reports[0], HasSubstr(" (recording it failed: "));
  EXPECT_THAT(reports[0], HasSubstr("failed rows are refused here"));
  auto log = messages_of(machine.log_text());
  // The log says once, not once per try, that the failure went unrecorded.
  EXPECT_EQ(count_of(log, "  the failure could not be recorded: "), 1);
}

}  // namespace
}  // namespace quillfeed::testing
