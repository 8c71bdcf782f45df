// Sources: one file read through the ODBC driver or through jetcask.
#include <exception>
#include <utility>

#include "jetcask/jetcask.h"
#include "snapshot/jet_rows.h"
#include "snapshot/odbc.h"
#include "snapshot/reader.h"

namespace quillfeed::snapshot {
namespace {

// Counts the rows a read would give, keeping no values.
class RowCounter : public jetcask::ValueSink {
 public:
  void value(std::size_t, jetcask::Value&&) override {}
  void end_row() override { ++rows; }
  std::size_t rows = 0;
};

}  // namespace

Value clean_jet(jetcask::Value&& v) {
  // Straight to the stored form: the common kinds need no detour through RawValue.
  return std::visit(
      [](auto&& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, jetcask::ByteString>)
          return clean(Bytes(std::move(x)));
        else if constexpr (std::is_same_v<T, bool>)
          return std::int64_t{x ? 1 : 0};
        else
          return Value(std::move(x));
      },
      std::move(v));
}

ScannedRows::ScannedRows(const std::vector<std::string>& names, RowSink& sink)
    : sink_(sink), row_(names.size()) {
  sink_.columns(names);
}

void ScannedRows::value(std::size_t column, jetcask::Value&& v) {
  row_[column] = clean_jet(std::move(v));
}

void ScannedRows::end_row() {
  sink_.row(row_);
  ++rows_;
}

Src::Src() = default;
Src::Src(Src&&) noexcept = default;
Src& Src::operator=(Src&&) noexcept = default;
Src::~Src() = default;

Src Src::odbc(std::unique_ptr<OdbcConnection> connection, std::filesystem::path path) {
  Src src;
  src.handle_ = std::move(connection);
  src.path_ = std::move(path);
  return src;
}

Src Src::parser(std::filesystem::path path) {
  Src src;
  src.path_ = std::move(path);
  return src;
}

Engine Src::kind() const { return handle_ ? Engine::odbc : Engine::parser; }

std::optional<TableData> Src::read(const std::string& table) {
  TableCollector collector;
  if (!scan(table, collector)) return std::nullopt;
  return std::move(collector.data);
}

std::optional<Score> Src::scan(const std::string& table, RowSink& sink) {
  error_.clear();
  damage_ = {};
  if (!handle_) return scan_parser(table, sink);
  try {
    struct Counting : RowSink {
      explicit Counting(RowSink& inner) : inner(inner) {}
      void columns(const std::vector<std::string>& names) override {
        score.columns = names.size();
        inner.columns(names);
      }
      void row(std::vector<Value>& values) override {
        ++score.rows;
        inner.row(values);
      }
      void restart() override { inner.restart(); }
      RowSink& inner;
      Score score;
    } counting(sink);
    handle_->scan(table, counting, &damage_);
    if (counting.score.columns == 0) return std::nullopt;
    return counting.score;
  } catch (const std::exception& e) {
    error_ = e.what();
    return std::nullopt;
  }
}

bool Src::build_parser() {
  if (parser_) return true;
  try {
    parser_ = std::make_unique<jetcask::Jetcask>(path_, &built_);
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
  return true;
}

std::optional<Score> Src::scan_parser(const std::string& table, RowSink& sink) {
  if (!build_parser()) return std::nullopt;
  try {
    auto access = parser_->get_table(table);
    if (!access) return std::nullopt;
    if (access->column_names().empty()) return std::nullopt;
    ScannedRows rows(access->column_names(), sink);
    jetcask::DamageTally read;
    access->scan(rows, &read);
    damage_ = built_.of(table);
    damage_.add(read.of(table));
    return rows.score();
  } catch (const std::exception& e) {
    error_ = e.what();
    return std::nullopt;
  }
}

std::optional<Score> Src::measure(const std::string& table) {
  if (handle_) {
    struct Discard : RowSink {
      void columns(const std::vector<std::string>&) override {}
      void row(std::vector<Value>&) override {}
      void restart() override {}
    } discard;
    return scan(table, discard);
  }
  error_.clear();
  if (!build_parser()) return std::nullopt;
  try {
    auto access = parser_->get_table(table);
    if (!access) return std::nullopt;
    if (access->column_names().empty()) return std::nullopt;
    RowCounter counter;
    access->scan(counter);
    return Score{access->column_names().size(), counter.rows};
  } catch (const std::exception& e) {
    error_ = e.what();
    return std::nullopt;
  }
}

}  // namespace quillfeed::snapshot
