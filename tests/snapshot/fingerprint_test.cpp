#include "snapshot/fingerprint.h"

#include <gtest/gtest.h>

#include <set>

namespace quillfeed::fingerprint {
namespace {

using snapshot::Value;

std::string of(const std::vector<std::string>& columns,
               const std::vector<std::vector<Value>>& rows) {
  Table table;
  table.columns(columns);
  for (const auto& row : rows) {
    std::vector<snapshot::ValueView> views;
    for (const auto& v : row) views.push_back(snapshot::view_of(v));
    table.row(views);
  }
  return table.finish();
}

// Each case differs from the first in one way the tenant would see (or that
// could hide a difference): none may share its fingerprint.
TEST(Fingerprint, EveryDifferenceInColumnsOrValuesGivesAnotherOne) {
  const std::vector<std::string> ab = {"A", "B"};
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::vector<Value>>>> cases = {
      {ab, {{std::int64_t{5}, std::string("x")}}},
      {ab, {{std::string("5"), std::string("x")}}},         // text, not a number
      {ab, {{5.0, std::string("x")}}},                      // a double, not an integer
      {ab, {{std::int64_t{5}, std::string("")}}},           // empty text
      {ab, {{std::int64_t{5}, Value{}}}},                   // null
      {{"B", "A"}, {{std::int64_t{5}, std::string("x")}}},  // columns in another order
      {{"A", "BB"}, {{std::int64_t{5}, std::string("x")}}},
      {{"AB"}, {{std::int64_t{5}, std::string("x")}}},                  // the names run together
      {ab, {{std::int64_t{5}, std::string("x")}, {Value{}, Value{}}}},  // one row more
      {ab, {{std::int64_t{5}, std::string("x\0", 2)}}},
      {ab, {}},
  };
  std::set<std::string> seen;
  for (const auto& [columns, rows] : cases) EXPECT_TRUE(seen.insert(of(columns, rows)).second);
  // The same content gives the same one, whatever else was hashed before.
  EXPECT_EQ(of(ab, {{std::int64_t{5}, std::string("x")}}),
            of(ab, {{std::int64_t{5}, std::string("x")}}));
  EXPECT_EQ(of(ab, {}), of_columns(ab));
  EXPECT_TRUE(of(ab, {}).starts_with(std::string(platform::Digest::ALGORITHM) + ":"));
}

// Rows far larger than the digest's input pieces hash as a whole.
TEST(Fingerprint, LongTablesDependOnEveryRow) {
  const std::string long_text(70000, 'q');
  std::vector<std::vector<Value>> rows(50, {long_text, std::int64_t{1}});
  const auto base = of({"T", "N"}, rows);
  rows[49][1] = std::int64_t{2};
  EXPECT_NE(of({"T", "N"}, rows), base);
}

// Fingerprints are stored and compared across runs and versions: the bytes
// hashed stay these, for rows that fit the digest's input pieces and for a
// row longer than one.
TEST(Fingerprint, HashesTheSameBytesAsEver) {
  const std::vector<std::vector<Value>> rows = {
      {std::int64_t{5}, std::string("x")},        {Value{}, 0.25},
      {std::string(""), std::int64_t{-1}},        {std::string(70000, 'q'), std::int64_t{7}},
      {std::int64_t{1}, std::string("\xC3\xA9")},
  };
  // SHA-256 of "quillfeed table 1", the column count and each name's length
  // and bytes, then per row "R" and per value its kind (I, D, T or N) with
  // the number, the double's bits or the text's length as 8 bytes, least
  // significant first, and a text's bytes.
  EXPECT_EQ(of({"A", "B"}, rows),
            "sha256:ed1be444f48fc4201f5275549171d4d693b4f97393eca8b28499516a7b4ce291");
}

}  // namespace
}  // namespace quillfeed::fingerprint
