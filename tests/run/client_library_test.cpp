// A whole agent whose PostgreSQL client library cannot be loaded (the agent
// loads it when it first connects): the run fails at once with the loader's
// reason, reported like any other failure to reach the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

using ::testing::StartsWith;

TEST(ClientLibrary, AnUnloadableLibpqFailsTheRunAtOnceNamingIt) {
  AgentMachine machine;
  Tenant tenant = provision_tenant();
  TempDir folders;
  auto folder = year_files(folders / "company", "26", 200);
  machine.configure(tenant, folder.string());
  std::filesystem::create_directory(folders / "lib");
  std::ofstream(folders / "lib" / "libpq.so.5") << "not a library\n";
  machine.env["LD_LIBRARY_PATH"] = (folders / "lib").string();

  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto log = messages_of(machine.log_text());
  // No retries and no second route: no pause brings the library back.
  EXPECT_EQ(count_of(log, "  connect attempt "), 0);
  EXPECT_EQ(count_of(log, "  pooler unavailable"), 0);
  ASSERT_FALSE(log.empty());
  const std::string reason = "cannot load libpq.so.5: ";
  EXPECT_THAT(log.back(), StartsWith("=== FAILED: cannot reach the database: " + reason));
  auto queue = nlohmann::json::parse(read_file(machine.pending()));
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_THAT(queue[0]["message"].get<std::string>(),
              StartsWith("could not reach the database: " + reason));
  EXPECT_TRUE(marker_rows(tenant).empty());
}

}  // namespace
}  // namespace quillfeed::testing
