// Each install's fixed start offset after the chosen times, and how the
// Task Scheduler and cron forms write it into their tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "schedule/cron.h"
#include "schedule/detail.h"
#include "schedule/task_scheduler.h"
#include "task_xml.h"

namespace quillfeed::schedule {
namespace {

using std::chrono::seconds;
using testing::task_field;

// The settings' default spread window.
constexpr seconds WINDOW(600);

TEST(SpreadOffset, StableWithinTheWindowAndOffWithAZeroWindow) {
  // The same tenant and PC name must give the same offset on every call, so one install keeps one
  // start time; the offset lies from zero up to, but not including, the window.
  const auto offset = spread_offset("acme", "OFFICE-PC", WINDOW);
  EXPECT_EQ(spread_offset("acme", "OFFICE-PC", WINDOW), offset);
  EXPECT_GE(offset, seconds(0));
  EXPECT_LT(offset, WINDOW);
  // A zero window gives a zero offset, which switches the spread off; a 60-second window still
  // keeps the offset below 60 seconds.
  EXPECT_EQ(spread_offset("acme", "OFFICE-PC", seconds(0)), seconds(0));
  EXPECT_LT(spread_offset("acme", "OFFICE-PC", seconds(60)), seconds(60));
}

// Many synthetic installs (tenants with one to three PCs): the offsets fill
// the window evenly, and two installs share one about as often as 1 in 600.
TEST(SpreadOffset, InstallsSpreadEvenlyOverTheWindow) {
  // Tenant t adds (t % 3) + 1 PCs, so the 2000 tenants give 667 + 1334 + 1998 = 3999 installs, and
  // n is 3999.
  std::vector<seconds> offsets;
  for (int tenant = 0; tenant < 2000; ++tenant)
    for (int pc = 0; pc <= tenant % 3; ++pc)
      offsets.push_back(
          spread_offset("tenant-" + std::to_string(tenant), "PC-" + std::to_string(pc), WINDOW));
  const double n = static_cast<double>(offsets.size());
  std::map<long long, int> per_minute;
  // Whole minutes of the 600-second window make ten buckets, 0 to 9; each must hold within 15% of
  // n / 10, about 400 installs.
  for (auto offset : offsets) ++per_minute[offset.count() / 60];
  ASSERT_EQ(per_minute.size(), 10u);
  for (const auto& [minute, count] : per_minute) {
    EXPECT_GT(count, n / 10 * 0.85) << "minute " << minute;
    EXPECT_LT(count, n / 10 * 1.15) << "minute " << minute;
  }
  std::map<long long, long long> per_second;
  for (auto offset : offsets) ++per_second[offset.count()];
  long long equal_pairs = 0;
  // A second shared by c installs holds c(c-1)/2 equal pairs; the sum over all seconds counts
  // every pair of installs that collide.
  for (const auto& [second, count] : per_second) equal_pairs += count * (count - 1) / 2;
  // With even offsets, each pair matches with chance 1 in 600, so 3999 * 3998 / 2 / 600 is about
  // 13,323 expected pairs; the count may be 20% off either way.
  const double expected = n * (n - 1) / 2 / 600;
  EXPECT_GT(equal_pairs, expected * 0.8);
  EXPECT_LT(equal_pairs, expected * 1.2);
}

TEST(Shifted, WrapsPastMidnight) {
  // A zero offset leaves the time as it is and on the same day.
  const auto same = shifted("12:00", seconds(0));
  EXPECT_EQ(std::tie(same.hour, same.minute, same.second, same.next_day),
            std::make_tuple(12, 0, 0, false));
  // 23:55 plus 547 seconds is 24:04:07, which wraps to 00:04:07 with next_day set.
  const auto late = shifted("23:55", seconds(9 * 60 + 7));
  EXPECT_EQ(std::tie(late.hour, late.minute, late.second, late.next_day),
            std::make_tuple(0, 4, 7, true));
  // A bad base time throws even with a nonzero offset.
  EXPECT_THROW(shifted("24:00", seconds(1)), InvalidTime);
}

TEST(SpreadTasks, TheTriggerCarriesTheOffsetAndTheNameTheChosenTime) {
  const std::string agent = "C:\\Quillfeed\\agent.exe";
  // 12:00 plus 443 seconds puts 12:07:23 in the trigger, while the name and description keep the
  // chosen 12:00.
  const auto xml = windows::build_task_xml(agent, "12:00", seconds(7 * 60 + 23));
  const std::string trigger = "Task/Triggers/CalendarTrigger/StartBoundary";
  EXPECT_EQ(task_field(xml, trigger), "2026-01-01T12:07:23");
  EXPECT_EQ(task_field(xml, "Task/RegistrationInfo/URI"), "\\Quillfeed Sync 1200");
  EXPECT_THAT(task_field(xml, "Task/RegistrationInfo/Description"),
              ::testing::HasSubstr("sync at 12:00."));
  // What the status window and "schedule list" show is the real start.
  EXPECT_EQ(windows::next_run_of_xml(xml).substr(11), "12:07");

  // Past midnight the start boundary moves on to the following day.
  const auto past_midnight = windows::build_task_xml(agent, "23:55", seconds(9 * 60));
  EXPECT_EQ(task_field(past_midnight, trigger), "2026-01-02T00:04:00");
  EXPECT_EQ(windows::next_run_of_xml(past_midnight).substr(11), "00:04");

  // schtasks' /st takes only hours and minutes, so the 23 seconds are lost here; index 4 is the
  // /tn value and index 10 the /st value.
  const auto lists = windows::build_commands(agent, {"12:00"}, seconds(7 * 60 + 23));
  const auto& cmd = lists.front();
  EXPECT_EQ(cmd[4], "Quillfeed Sync 1200");
  EXPECT_EQ(cmd[10], "12:07");

  // Cron counts whole minutes, so the shifted minute goes into the schedule fields and the 23
  // seconds left over become a sleep before the command; the true flag adds the root user field.
  EXPECT_EQ(cron::cron_line("/opt/quillfeed/agent", "12:00", true, {}, seconds(7 * 60 + 23)),
            "7 12 * * * root sleep 23 && cd '/opt/quillfeed' && '/opt/quillfeed/agent' sync "
            "# Quillfeed Sync 1200");
  // A whole-minute offset needs no sleep, the false flag leaves out the user field, and a bare
  // file name runs from '.'.
  EXPECT_EQ(cron::cron_line("agent", "23:55", false, {}, seconds(9 * 60)),
            "4 0 * * * cd '.' && 'agent' sync # Quillfeed Sync 2355");
}

}  // namespace
}  // namespace quillfeed::schedule
