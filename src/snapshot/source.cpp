// Sources: one file read through the ODBC driver or through jetcask.
#include <exception>
#include <utility>

#include "jetcask/jetcask.h"
#include "snapshot/jet_rows.h"
#include "snapshot/odbc.h"
#include "snapshot/reader.h"

namespace quillfeed::reader {
namespace {

// Counts what a read would give, keeping no values.
class Counter : public jetcask::ValueSink {
 public:
  explicit Counter(std::size_t columns) : counts_(columns, 0) {}
  void value(std::size_t column, jetcask::Value&&) override {
    if (column < counts_.size()) ++counts_[column];
  }
  Score score() const {
    Score s;
    for (auto n : counts_) {
      if (n > 0) ++s.columns;
      s.rows = std::max(s.rows, n);
    }
    return s;
  }

 private:
  std::vector<std::size_t> counts_;
};

}  // namespace

Value clean_jet(jetcask::Value&& v) {
  return std::visit(
      [](auto&& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, jetcask::ByteString>)
          return clean(Bytes(std::move(x)));
        else
          return clean(RawValue(std::move(x)));
      },
      std::move(v));
}

RowAligner::RowAligner(const std::vector<std::string>& names, RowSink& sink)
    : names_(names), sink_(sink), position_(names.size(), -1) {}

void RowAligner::value(std::size_t column, jetcask::Value&& v) {
  if (broken_ || column >= position_.size()) return;
  if (position_[column] < 0) {
    if (started_) {
      broken_ = true;
      return;
    }
    position_[column] = static_cast<int>(order_.size());
    order_.push_back(column);
    row_.emplace_back();
    filled_.push_back(false);
    later_.emplace_back();
  }
  auto at = static_cast<std::size_t>(position_[column]);
  if (filled_[at]) {
    later_[at].push_back(clean_jet(std::move(v)));
  } else {
    row_[at] = clean_jet(std::move(v));
    filled_[at] = true;
    ++filled_count_;
  }
  ++values_;
}

void RowAligner::end_row() {
  if (broken_ || order_.empty()) return;
  if (!started_) {
    std::vector<std::string> columns;
    for (auto c : order_) columns.push_back(names_[c]);
    sink_.columns(columns);
    started_ = true;
  }
  while (filled_count_ == order_.size()) emit();
}

Score RowAligner::finish() {
  while (filled_count_ > 0) emit();
  return {order_.size(), rows_};
}

void RowAligner::emit() {
  for (std::size_t i = 0; i < row_.size(); ++i)
    if (!filled_[i]) row_[i] = std::monostate{};
  sink_.row(row_);
  ++rows_;
  filled_count_ = 0;
  for (std::size_t i = 0; i < row_.size(); ++i) {
    filled_[i] = !later_[i].empty();
    if (filled_[i]) {
      row_[i] = std::move(later_[i].front());
      later_[i].pop_front();
      ++filled_count_;
    }
  }
}

Score send_table(jetcask::Table&& table, RowSink& sink) {
  std::vector<std::string> names;
  for (const auto& [name, values] : table.columns()) names.push_back(name);
  if (names.empty()) return {};
  sink.columns(names);
  std::size_t rows = table.row_count();
  std::vector<Value> row(names.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < names.size(); ++c) {
      auto& values = table.at(c);
      row[c] = r < values.size() ? clean_jet(std::move(values[r])) : Value{};
    }
    sink.row(row);
  }
  return {names.size(), rows};
}

Src::Src() = default;
Src::Src(Src&&) noexcept = default;
Src& Src::operator=(Src&&) noexcept = default;
Src::~Src() = default;

Src Src::odbc(std::unique_ptr<OdbcConnection> connection) {
  Src src;
  src.handle_ = std::move(connection);
  return src;
}

Src Src::parser(std::filesystem::path path) {
  Src src;
  src.path_ = std::move(path);
  return src;
}

std::string_view Src::kind() const { return handle_ ? "odbc" : "parser"; }

std::optional<TableData> Src::read(const std::string& table) {
  TableCollector collector;
  if (!scan(table, collector)) return std::nullopt;
  return std::move(collector.data);
}

std::optional<Score> Src::scan(const std::string& table, RowSink& sink) {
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
    handle_->scan(table, counting);
    if (counting.score.columns == 0) return std::nullopt;
    return counting.score;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Src::build_parser() {
  if (parser_) return true;
  try {
    parser_ = std::make_unique<jetcask::Jetcask>(path_);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::optional<Score> Src::scan_parser(const std::string& table, RowSink& sink) {
  if (!build_parser()) return std::nullopt;
  try {
    auto access = parser_->get_table(table);
    if (!access) return std::nullopt;
    RowAligner aligner(access->column_names(), sink);
    access->scan(aligner);
    if (!aligner.broken() && !aligner.empty()) return aligner.finish();
    // No value at all (a table without rows, whose columns only a whole
    // parse names) or a column order the stream could not follow.
    sink.restart();
    Score score = send_table(parser_->parse_table(table), sink);
    if (score.columns == 0) return std::nullopt;
    return score;
  } catch (const std::exception&) {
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
  if (!build_parser()) return std::nullopt;
  try {
    auto access = parser_->get_table(table);
    if (!access) return std::nullopt;
    Counter counter(access->column_names().size());
    access->scan(counter);
    Score score = counter.score();
    if (score.columns == 0) score.columns = parser_->parse_table(table).size();
    if (score.columns == 0) return std::nullopt;
    return score;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quillfeed::reader
