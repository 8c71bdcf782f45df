// Cross-check against mdbtools run as a black box: for every table that
// mdb-tables lists, the row count and every integer, text and real cell.
//
// Known differences, allowed for here: mdb-export prints an empty text like
// a null, prints '?' in Jet 3 text for the five bytes Windows-1252 leaves
// undefined, lists moved rows at their new place (rows are compared as
// sorted sets), and prints reals with fewer digits (compared with a relative
// tolerance; the largest double comes back as infinity).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>

#include "jetcask/jetcask.h"
#include "jetcask/utils.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using jetcask::Value;
namespace utils = jetcask::utils;

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  int status = pclose(pipe.release());
  if (status != 0)
    throw std::runtime_error(command + " failed with status " + std::to_string(status));
  return out;
}

// mdb-export's CSV: fields quoted with " when text, "" inside quotes.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  return rows;
}

enum class Kind { Skip, Integer, Real, Text };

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
    default:
      return Kind::Skip;
  }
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
  std::string listed = run("mdb-tables -1 " + quote(path.string()));
  std::vector<std::string> tables;
  for (std::size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos;
       start = end + 1)
    if (end > start) tables.push_back(listed.substr(start, end - start));
  ASSERT_FALSE(tables.empty());

  for (const auto& name : tables) {
    SCOPED_TRACE(name);
    ASSERT_NE(std::find(ours.begin(), ours.end(), name), ours.end());
    std::optional<jetcask::AccessTable> table = db.get_table(name);
    ASSERT_TRUE(table);
    jetcask::Table parsed = db.parse_table(name);
    auto csv = parse_csv(run("mdb-export -D '%Y-%m-%d %H:%M:%S' -T '%Y-%m-%d %H:%M:%S' " +
                             quote(path.string()) + " " + quote(name)));
    ASSERT_FALSE(csv.empty());
    const auto& header = csv[0];
    ASSERT_EQ(parsed.row_count(), csv.size() - 1);

    std::vector<Row> theirs(csv.size() - 1), mine(parsed.row_count());
    for (const auto& column : table->columns()) {
      Kind kind = kind_of(column.record.type);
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
        } else {
          theirs[r].key.push_back(cell);
          mine[r].key.push_back(our_text(values[r], db.version()));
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
  for (const char* folder : {"real", "softtrade"})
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
