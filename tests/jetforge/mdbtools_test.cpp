// Files from the writer, read back by mdbtools (run as a black box): every
// table listed, every column typed, every cell equal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "fixtures.h"
#include "testsupport.h"

namespace jetforge::testing {
namespace {

std::string upper_hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Characters beyond the BMP print as two question marks in mdb-export.
std::string mdb_unicode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out += len == 4 ? "??" : text.substr(i, len);
    i += len;
  }
  return out;
}

// How mdb-export prints a cell: money with four decimals whatever its
// Format, booleans as 1/0, binary as hex up to its first zero byte, a GUID
// as the hex of its braced text (in the byte order of its integer groups),
// empty text like null, a negative date (one before 1899-12-30) as the
// placeholder 1900-01-00 00:00:00 and the zero date as the day itself.
std::string mdb_text(const Column& c, const Value& v) {
  if (c.type == Type::Boolean)
    return std::holds_alternative<bool>(v) && std::get<bool>(v) ? "1" : "0";
  if (std::holds_alternative<std::monostate>(v)) return "";
  switch (c.type) {
    case Type::Money: {
      auto a = std::get<std::int64_t>(v);
      auto m = static_cast<unsigned long long>(a < 0 ? -a : a);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%llu.%04llu", a < 0 ? "-" : "", m / 10000, m % 10000);
      return buf;
    }
    case Type::DateTime: {
      const double days = std::get<double>(v);
      if (days < 0) return "1900-01-00 00:00:00";
      if (days == 0) return "1899-12-30 00:00:00";
      return expected_json(c, v).substr(1, 19);
    }
    case Type::Binary:
    case Type::Ole: {
      const auto& b = std::get<Bytes>(v);
      std::string s(b.begin(), b.end());
      return upper_hex(s.substr(0, s.find('\0')));
    }
    case Type::Guid: {
      // Braced, the first three groups byte-swapped, the last eight bytes in one group.
      const auto& g = std::get<Guid>(v);
      char buf[64];
      std::snprintf(buf, sizeof buf,
                    "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X%02X%02X}", g[3],
                    g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12],
                    g[13], g[14], g[15]);
      return upper_hex(buf);
    }
    case Type::Numeric: {
      const auto& d = std::get<Decimal>(v);
      auto m = static_cast<unsigned long long>(d.magnitude);
      std::string digits = std::to_string(m);
      if (static_cast<int>(digits.size()) <= c.scale)
        digits.insert(0, c.scale + 1 - digits.size(), '0');
      return (d.negative ? "-" : "") + digits.substr(0, digits.size() - c.scale) + "." +
             digits.substr(digits.size() - c.scale);
    }
    case Type::Text:
    case Type::Memo:
      return mdb_unicode(std::get<std::string>(v));
    default: {
      std::string text = expected_json(c, v);
      return text;
    }
  }
}

void expect_cell(const Column& c, const Value& v, const std::string& got,
                 const std::string& where) {
  if ((c.type == Type::Single || c.type == Type::Double) &&
      !std::holds_alternative<std::monostate>(v)) {
    double want = std::get<double>(v);
    if (c.type == Type::Single) want = static_cast<float>(want);
    double tolerance = (c.type == Type::Single ? 1e-6 : 1e-14) * std::max(1.0, std::fabs(want));
    EXPECT_NEAR(std::strtod(got.c_str(), nullptr), want, tolerance) << where;
    return;
  }
  EXPECT_EQ(got, mdb_text(c, v)) << where;
}

// The table's live rows (their indexes) in mdb-export's order: moved rows
// after the others.
std::vector<std::size_t> mdb_order(const Table& t) {
  std::vector<std::size_t> in_place, moved;
  for (std::size_t r = 0; r < t.rows().size(); ++r) {
    if (t.placements()[r] == Placement::InPlace) in_place.push_back(r);
    if (t.placements()[r] == Placement::Moved) moved.push_back(r);
  }
  in_place.insert(in_place.end(), moved.begin(), moved.end());
  return in_place;
}

// Every table of the file as mdb-export prints it: the live rows, every
// cell. A column added after a row was written prints empty for it (a
// boolean as 0).
void expect_tables_read_back(const Database& db, const std::string& file) {
  for (const auto& table : db.tables()) {
    const auto rows = mdb_export(file, table.name());
    const auto want = mdb_order(table);
    ASSERT_EQ(rows.size(), want.size()) << table.name();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(rows[r].size(), table.columns().size()) << table.name() << " row " << r;
      const std::size_t held = table.columns_held()[want[r]];
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        const Column& column = table.columns()[c];
        const std::string where =
            table.name() + " row " + std::to_string(r) + " column " + column.name;
        if (c < held)
          expect_cell(column, table.rows()[want[r]][c], rows[r][c], where);
        else
          EXPECT_EQ(rows[r][c], column.type == Type::Boolean ? "0" : "") << where;
      }
    }
  }
}

struct Case {
  Format format;
  std::size_t inline_map_pages;
  const char* name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MdbtoolsRead : public ::testing::TestWithParam<Case> {};

TEST_P(MdbtoolsRead, EveryCellOfEveryTableReadsBack) {
  quillfeed::testing::TempDir dir;
  const Database db = every_form(GetParam().format);
  WriteOptions options;
  options.inline_map_pages = GetParam().inline_map_pages;
  const std::string file = (dir / "every.mdb").string();
  db.write(file, options);

  EXPECT_EQ(run({"mdb-ver", file}), GetParam().format == Format::Jet4 ? "JET4\n" : "JET3\n");
  EXPECT_EQ(run({"mdb-tables", "-1", file}), "Every Form\nWide\nFixed\nEmpty\n");
  expect_tables_read_back(db, file);
}

TEST_P(MdbtoolsRead, SchemaShowsEveryColumnType) {
  quillfeed::testing::TempDir dir;
  const std::string file = (dir / "every.mdb").string();
  every_form(GetParam().format).write(file);
  const std::string schema = run({"mdb-schema", "-T", "Every Form", file, "access"});
  for (const char* line :
       {"[Flag]\t\t\tBoolean NOT NULL", "[Small]\t\t\tByte", "[Count]\t\t\tInteger",
        "[Big]\t\t\tLong Integer", "[Amount]\t\t\tCurrency", "[Ratio]\t\t\tSingle",
        "[Measure]\t\t\tDouble", "[When]\t\t\tDateTime", "[Blob]\t\t\tBinary",
        "[Name]\t\t\tText (120)", "[Picture]\t\t\tOLE (255)", "[Notes]\t\t\tMemo/Hyperlink (255)",
        "[Key]\t\t\tReplication ID"})
    EXPECT_NE(schema.find(line), std::string::npos) << line << "\n" << schema;
  if (GetParam().format == Format::Jet4) {
    EXPECT_NE(schema.find("[Qty]\t\t\tNumeric (18, 4)"), std::string::npos);
  }
}

TEST_P(MdbtoolsRead, MoneyFormatsAreColumnProperties) {
  quillfeed::testing::TempDir dir;
  const std::string file = (dir / "every.mdb").string();
  every_form(GetParam().format).write(file);
  const std::string props = run({"mdb-prop", file, "Every Form"});
  EXPECT_NE(props.find("name: Priced\n\tFormat: Standard\n"), std::string::npos) << props;
  EXPECT_NE(props.find("name: Dollars\n\tFormat: $#,##0.00;($#,##0.00)\n"), std::string::npos)
      << props;
}

INSTANTIATE_TEST_SUITE_P(Formats, MdbtoolsRead,
                         ::testing::Values(Case{Format::Jet4, 8192, "Jet4"},
                                           Case{Format::Jet3, 8192, "Jet3"},
                                           Case{Format::Jet4, 0, "Jet4BitmapPages"},
                                           Case{Format::Jet3, 0, "Jet3BitmapPages"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One file per form Access writes: mdbtools lists its tables by name, reads
// every cell back and finds every Format property.
class MdbtoolsReadsForm : public ::testing::TestWithParam<FormSample> {};

TEST_P(MdbtoolsReadsForm, EveryCellOfEveryTableReadsBack) {
  quillfeed::testing::TempDir dir;
  const FormSample& sample = GetParam();
  const std::string file = (dir / (sample.name + ".mdb")).string();
  sample.database.write(file, sample.options);
  std::string names;
  for (const auto& table : sample.database.tables()) names += table.name() + "\n";
  EXPECT_EQ(run({"mdb-tables", "-1", file}), names);
  expect_tables_read_back(sample.database, file);
  for (const auto& table : sample.database.tables()) {
    const std::string props = run({"mdb-prop", file, table.name()});
    for (const auto& column : table.columns()) {
      if (column.format.empty()) continue;
      EXPECT_NE(props.find("name: " + column.name + "\n\tFormat: " + column.format + "\n"),
                std::string::npos)
          << table.name() << "." << column.name << "\n"
          << props;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, MdbtoolsReadsForm, ::testing::ValuesIn(access_form_samples()),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace jetforge::testing
