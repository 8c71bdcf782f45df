// `agent jet-dump` of values that JSON has no plain form for: reals that are
// not numbers and text holding U+0000.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "jetforge/jetforge.h"
#include "platform/platform.h"
#include "testsupport.h"

namespace jetforge::testing {
namespace {

TEST(JetDump, NotANumberInfinitiesAndZeroCharactersKeepTheirValue) {
  quillfeed::testing::TempDir dir;
  Database db(Format::Jet4);
  auto& t = db.add_table("Odd", {{"Id", Type::Long}, {"Real", Type::Double}, {"Note", Type::Text}});
  const double inf = std::numeric_limits<double>::infinity();
  t.add_row({std::int64_t{1}, std::nan(""), std::string("a\0b", 3)});
  t.add_row({std::int64_t{2}, inf, std::string("plain")});
  t.add_row({std::int64_t{3}, -inf, Value{}});
  db.write(dir / "odd.mdb");

  auto run = quillfeed::platform::run_child(
      {quillfeed::testing::agent_program().string(), "jet-dump", (dir / "odd.mdb").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"table\": \"Odd\", \"columns\": [\"Id\", \"Real\", \"Note\"]}\n"
            "[1, \"NaN\", \"a\\u0000b\"]\n"
            "[2, \"Infinity\", \"plain\"]\n"
            "[3, \"-Infinity\", null]\n");
}

}  // namespace
}  // namespace jetforge::testing
