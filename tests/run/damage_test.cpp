// Whole `agent sync` processes over files with one form of damage each: the
// run uploads every readable row, logs the damaged table and ends `done`
// with the table named in its row's warning, which `agent status` shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expected_values.h"
#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

// The readable rows of the file's Item table as the raw table must hold them,
// in the columns of the expected file.
std::vector<std::string> readable_items(const ExpectedTable& item) {
  std::vector<std::string> rows;
  for (const auto& row : item.rows) {
    std::string text;
    for (std::size_t c = 0; c < row.size(); ++c)
      text += (c ? "\x1f" : "") + raw_text(expected_value(row[c]));
    rows.push_back(text);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

class Damage : public ::testing::Test {
 protected:
  AgentMachine machine;
  Tenant tenant = provision_tenant();
  TempDir folders;
};

TEST_F(Damage, SyncUploadsTheReadableRowsAndNamesTheDamagedTable) {
  auto made =
      platform::run_child({jetforge_program().string(), "damage-forms", folders.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const struct {
    const char* sample;
    const char* counts;
  } cases[] = {
      {"zero-column-count", "1 row left out"},
      {"impossible-column-count", "1 row left out"},
      {"row-offset-outside-page", "1 row left out"},
      {"middle-row-offset-outside-page", "1 row left out"},
      {"value-outside-row", "1 value left out"},
      {"long-value-chain-to-missing-page", "1 value left out"},
      {"undecodable-property-blob", "1 property left out"},
      {"page-of-another-owner", "1 page left out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const auto folder = folders / c.sample;
    machine.configure(tenant, folder.string());
    auto r = machine.sync();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::string warning = std::string("damaged: STMast__Item (") + c.counts + ")";
    auto rows = marker_rows(tenant);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, "done");
    EXPECT_EQ(rows.back().error, warning);
    const auto item = read_expected((folder / "STMast.mdb.expected.jsonl").string()).at("Item");
    EXPECT_EQ(server_rows(tenant, "STMast__Item", item.columns), readable_items(item));

    auto log = messages_of(machine.log_text());
    EXPECT_EQ(
        count_of(log, std::string("  damaged: STMast__Item - ") + c.counts + " (STMast.mdb: "), 1);
    EXPECT_THAT(log, Contains("WARNING: uploaded what could be read; " + warning));
    std::filesystem::remove(machine.today_log());

    auto shown = messages_of(machine.agent({"status"}).out);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_THAT(shown[0], ::testing::EndsWith("  DONE WITH WARNING"));
    EXPECT_EQ(shown[2], "warning  : " + warning);
  }

  // Damaged files are never carried over as read: the next run reads them
  // again and warns again.
  auto again = machine.sync();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  auto rows = marker_rows(tenant);
  EXPECT_EQ(rows.back().error, "damaged: STMast__Item (1 page left out)");
  EXPECT_THAT(messages_of(machine.log_text()),
              Contains(StartsWith("  damaged: STMast__Item - 1 page left out")));
}

}  // namespace
}  // namespace quillfeed::testing
