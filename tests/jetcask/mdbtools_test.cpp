// Cross-check against mdbtools run as a black box: the same user tables as
// mdb-tables lists, and for each the row count and every integer, text,
// real, boolean, money, date and exact numeric cell.
//
// Known differences, allowed for here: mdb-export prints an empty text like
// a null, prints '?' in Jet 3 text for the five bytes Windows-1252 leaves
// undefined, lists moved rows at their new place (rows are compared as
// sorted sets), prints reals with fewer digits (compared with a relative
// tolerance; the largest double comes back as infinity), prints dates in
// whole seconds and as 1900-01-00 before 1899-12-30 or in year 9999 (checked
// against fixtures instead), ignores the money Format property and prints
// GUIDs in a byte order of its own (both left out here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <set>

#include "jetcask/jetcask.h"
#include "jetcask/utils.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using jetcask::Value;
namespace utils = jetcask::utils;

enum class Kind { Skip, Integer, Real, Text, Boolean, Money, Date, Numeric };

Kind kind_of(int type) {
  switch (type) {
    case utils::TYPE_INT8:
    case utils::TYPE_INT16:
    case utils::TYPE_INT32:
      return Kind::Integer;
    case utils::TYPE_FLOAT32:
    case utils::TYPE_FLOAT64:
      return Kind::Real;
    case utils::TYPE_TEXT:
    case utils::TYPE_MEMO:
      return Kind::Text;
    case utils::TYPE_BOOLEAN:
      return Kind::Boolean;
    case utils::TYPE_MONEY:
      return Kind::Money;
    case utils::TYPE_DATETIME:
      return Kind::Date;
    case utils::TYPE_96_bit_17_BYTES:
      return Kind::Numeric;
    default:
      return Kind::Skip;
  }
}

// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS[.ffffff]", rounded to the
// second (mdb-export rounds, and may print 24:00:00).
long long seconds(const std::string& text) {
  std::tm tm{};
  double second = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &second) != 6)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm)) + std::llround(second);
}

// A decimal without trailing zeros after its point, or the point itself.
std::string plain_decimal(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// Dates before 1899-12-30 and in year 9999 are a placeholder in mdb-export.
constexpr const char* UNPRINTABLE_DATE = "?";

// Our cell in the form that both sides are compared in.
std::string our_cell(Kind kind, const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  switch (kind) {
    case Kind::Boolean:
      return std::holds_alternative<bool>(v) ? (std::get<bool>(v) ? "1" : "0") : "";
    case Kind::Money: {
      const auto* i = std::get_if<std::int64_t>(&v);
      if (!i) return "";
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%lld.%04lld", *i < 0 ? "-" : "",
                    static_cast<long long>(std::llabs(*i / 10000)),
                    static_cast<long long>(std::llabs(*i % 10000)));
      return buf;
    }
    case Kind::Date:
      if (!s) return "";
      if (*s == "(Empty Date)") return std::to_string(seconds("1899-12-30 00:00:00"));
      if (*s < "1899-12-30" || s->starts_with("9999")) return UNPRINTABLE_DATE;
      return std::to_string(seconds(*s));
    case Kind::Numeric:
      return s ? plain_decimal(*s) : "";
    default:
      return "";
  }
}

std::string their_cell(Kind kind, const std::string& cell) {
  if (cell.empty()) return cell;
  if (kind == Kind::Date)
    return cell.starts_with("1900-01-00") ? UNPRINTABLE_DATE : std::to_string(seconds(cell));
  if (kind == Kind::Numeric) return plain_decimal(cell);
  return cell;
}

std::string our_text(const Value& v, int version) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return "";
  std::string out = *s;
  if (version != 3) return out;
  for (const char* undefined : {"\u0081", "\u008d", "\u008f", "\u0090", "\u009d"})
    for (std::size_t at; (at = out.find(undefined)) != std::string::npos;) out.replace(at, 2, "?");
  return out;
}

struct Row {
  std::vector<std::string> key;  // integer and text cells
  std::vector<double> reals;     // NaN for null
  bool operator<(const Row& o) const { return key < o.key; }
};

class MdbtoolsFile : public ::testing::TestWithParam<std::string> {};

TEST_P(MdbtoolsFile, TablesRowCountsAndCellsMatchMdbExport) {
  fs::path path = quillfeed::testing::corpus_dir() / GetParam();
  jetcask::Jetcask db(path);
  auto ours = db.table_names();
  std::string listed = quillfeed::testing::run_ok({"mdb-tables", "-1", path.string()}).out;
  std::vector<std::string> tables;
  for (std::size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos;
       start = end + 1)
    if (end > start) tables.push_back(listed.substr(start, end - start));
  ASSERT_FALSE(tables.empty());
  // The same user tables: system objects are left out by their catalog flags.
  EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()),
            std::set<std::string>(tables.begin(), tables.end()));

  for (const auto& name : tables) {
    SCOPED_TRACE(name);
    ASSERT_NE(std::find(ours.begin(), ours.end(), name), ours.end());
    std::optional<jetcask::AccessTable> table = db.get_table(name);
    ASSERT_TRUE(table);
    jetcask::Table parsed = db.parse_table(name);
    auto csv = quillfeed::testing::mdb_export(path, name, true);
    ASSERT_FALSE(csv.empty());
    const auto& header = csv[0];
    ASSERT_EQ(parsed.row_count(), csv.size() - 1);

    std::vector<Row> theirs(csv.size() - 1), mine(parsed.row_count());
    for (const auto& column : table->columns()) {
      Kind kind = kind_of(column.record.type);
      // mdb-export ignores the Format that our money values follow.
      if (kind == Kind::Money && column.extra_props && column.extra_props->contains("Format"))
        kind = Kind::Skip;
      if (kind == Kind::Skip) continue;
      auto at = std::find(header.begin(), header.end(), column.name);
      ASSERT_NE(at, header.end()) << column.name;
      std::size_t c = static_cast<std::size_t>(at - header.begin());
      const auto& values = *parsed.find(column.name);
      ASSERT_EQ(values.size(), mine.size()) << column.name;
      for (std::size_t r = 0; r < mine.size(); ++r) {
        const std::string& cell = csv[r + 1].at(c);
        if (kind == Kind::Real) {
          theirs[r].reals.push_back(cell.empty() ? NAN : std::strtod(cell.c_str(), nullptr));
          const auto* d = std::get_if<double>(&values[r]);
          mine[r].reals.push_back(d ? *d : NAN);
        } else if (kind == Kind::Integer || kind == Kind::Text) {
          theirs[r].key.push_back(cell);
          mine[r].key.push_back(our_text(values[r], db.version()));
        } else {
          theirs[r].key.push_back(their_cell(kind, cell));
          mine[r].key.push_back(our_cell(kind, values[r]));
        }
      }
    }
    std::stable_sort(theirs.begin(), theirs.end());
    std::stable_sort(mine.begin(), mine.end());
    int mismatches = 0;
    for (std::size_t r = 0; r < mine.size(); ++r) {
      if (mine[r].key != theirs[r].key && ++mismatches <= 5) {
        std::string a, b;
        for (const auto& k : mine[r].key) a += "|" + k;
        for (const auto& k : theirs[r].key) b += "|" + k;
        ADD_FAILURE() << "row differs:\n ours   " << a << "\n theirs " << b;
      }
      for (std::size_t k = 0; k < mine[r].reals.size(); ++k) {
        double x = mine[r].reals[k], y = theirs[r].reals[k];
        // The largest double, printed with 16 digits, reads back as infinity.
        bool ok = (std::isnan(x) && std::isnan(y)) || std::fabs(x - y) <= 1e-6 * std::fabs(y) ||
                  std::fabs(x - y) < 1e-300 ||
                  (std::isinf(y) && std::fabs(x) == std::numeric_limits<double>::max());
        if (!ok && ++mismatches <= 5) ADD_FAILURE() << "real " << x << " vs " << y;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const char* folder : {"real", "repro", "softtrade"})
    for (const auto& e : fs::directory_iterator(quillfeed::testing::corpus_dir() / folder))
      if (e.path().extension() == ".mdb")
        files.push_back(std::string(folder) + "/" + e.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

INSTANTIATE_TEST_SUITE_P(Corpus, MdbtoolsFile, ::testing::ValuesIn(corpus_files()),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
