// Files from the writer, read back by the system's own Jet parser: every
// cell equals the expected file written beside it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixtures.h"
#include "jetcask/jetcask.h"
#include "testsupport.h"

namespace jetforge::testing {
namespace {

using nlohmann::json;

// Converts a parsed cell to JSON for comparison. An empty cell becomes null, a byte string becomes
// {"hex": ...} in lowercase (bytes 0x0a 0xff give {"hex":"0aff"}), and every other alternative
// goes straight into the json constructor.
json to_json(const jetcask::Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, jetcask::ByteString>) {
          static const char* digits = "0123456789abcdef";
          std::string hex;
          for (auto b : x) {
            hex += digits[std::to_integer<int>(b) >> 4];
            hex += digits[std::to_integer<int>(b) & 15];
          }
          return json{{"hex", hex}};
        } else {
          return x;
        }
      },
      v);
}

// One table of an expected file: the header's column names, and the rows as cells in the same
// column order.
struct ExpectedTable {
  std::vector<std::string> columns;
  std::vector<std::vector<json>> rows;
};

// Tables of an expected file, in file order.
std::vector<std::pair<std::string, ExpectedTable>> read_expected(const std::string& text) {
  std::vector<std::pair<std::string, ExpectedTable>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line);
    if (j.is_object()) {
      out.emplace_back(j["table"].get<std::string>(), ExpectedTable{});
      for (const auto& c : j["columns"]) out.back().second.columns.push_back(c.get<std::string>());
    } else {
      // A row belongs to the most recent header, so each row line must come after its table's
      // header line.
      out.back().second.rows.push_back(j.get<std::vector<json>>());
    }
  }
  return out;
}

// Every table in the expected file is parsed, even one with no rows. The reader's table is
// column-major, so each column is found by name and its length must equal the expected row count.
// Cells are compared as dumped JSON text, so an integer and a real of equal value still differ.
// ASSERT stops at the first mismatch.
void expect_file_matches(const std::filesystem::path& file, const std::string& expected_text) {
  jetcask::Jetcask db(file);
  for (const auto& [name, want] : read_expected(expected_text)) {
    jetcask::Table got = db.parse_table(name);
    if (want.rows.empty()) continue;  // a table without rows yields its names only
    ASSERT_EQ(got.size(), want.columns.size()) << file << " " << name;
    for (std::size_t c = 0; c < want.columns.size(); ++c) {
      const auto* values = got.find(want.columns[c]);
      ASSERT_NE(values, nullptr) << file << " " << name << " has no column " << want.columns[c];
      ASSERT_EQ(values->size(), want.rows.size()) << file << " " << name << "." << want.columns[c];
      for (std::size_t r = 0; r < want.rows.size(); ++r)
        ASSERT_EQ(to_json((*values)[r]).dump(), want.rows[r][c].dump())
            << file << " " << name << "." << want.columns[c] << " row " << r;
    }
  }
}

class JetcaskRead : public ::testing::TestWithParam<Format> {};

TEST_P(JetcaskRead, EveryFormMatchesTheExpectedValues) {
  quillfeed::testing::TempDir dir;
  const Database db = every_form(GetParam());
  // The same file is written and checked twice, once with 8192 inline map pages and once with 0,
  // so the database must read back the same way with either setting.
  for (std::size_t map_pages : {std::size_t{8192}, std::size_t{0}}) {
    WriteOptions options;
    options.inline_map_pages = map_pages;
    db.write(dir / "every.mdb", options);
    expect_file_matches(dir / "every.mdb", db.expected_jsonl());
  }
}

TEST_P(JetcaskRead, SampleCompanyMatchesItsExpectedFiles) {
  // One pass without the Access forms and one with them, each in a fresh temporary directory.
  // Every file that is not .jsonl is a database whose expected file is its path plus
  // ".expected.jsonl", for example "x.mdb.expected.jsonl", and each pass must yield eight of them.
  for (bool access_forms : {false, true}) {
    quillfeed::testing::TempDir dir;
    CompanyOptions options;
    options.first_year = 24;
    options.last_year = 25;
    options.rows = 4000;
    options.format = GetParam();
    options.variants = true;
    options.access_forms = access_forms;
    int files = 0;
    for (const auto& path : sample_company(dir.path(), options)) {
      if (path.extension() == ".jsonl") continue;
      auto expected = path;
      expected += ".expected.jsonl";
      expect_file_matches(path, quillfeed::testing::read_file(expected));
      ++files;
    }
    EXPECT_EQ(files, 8);
  }
}

// One file per form Access writes: the reader gives every cell of every row
// as the sample's expected file says.
class JetcaskReadsForm : public ::testing::TestWithParam<FormSample> {};

TEST_P(JetcaskReadsForm, EveryCellAsExpected) {
  quillfeed::testing::TempDir dir;
  const FormSample& sample = GetParam();
  const auto file = dir / (sample.name + ".mdb");
  // Written with the sample's own write options, so a sample's form can depend on them as well as
  // on its data.
  sample.database.write(file, sample.options);
  expect_file_matches(file, sample.database.expected_jsonl());
}

// One test per form sample; the sample name goes through test_name to become the test's name.
INSTANTIATE_TEST_SUITE_P(Samples, JetcaskReadsForm, ::testing::ValuesIn(access_form_samples()),
                         [](const auto& info) { return test_name(info.param.name); });

// The same company and every-form checks run once for each of the two formats.
INSTANTIATE_TEST_SUITE_P(Formats, JetcaskRead, ::testing::Values(Format::Jet4, Format::Jet3),
                         [](const auto& info) {
                           return info.param == Format::Jet4 ? "Jet4" : "Jet3";
                         });

}  // namespace
}  // namespace jetforge::testing
