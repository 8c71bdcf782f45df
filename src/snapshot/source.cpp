// Sources: one file read through the ODBC driver or through jetcask.
#include <exception>
#include <mutex>
#include <utility>

#include "jetcask/jetcask.h"
#include "platform/memory.h"
#include "snapshot/jet_rows.h"
#include "snapshot/odbc.h"
#include "snapshot/reader.h"

namespace quillfeed::snapshot {
namespace {

// Counts the rows a read would give, keeping no values.
class RowCounter : public jetcask::ValueSink {
 public:
  // Only counts the call; the values are neither read nor converted, which is what makes measure()
  // cheap on the parser path.
  void row(std::span<const jetcask::ValueView>) override { ++rows; }
  std::size_t rows = 0;
};

}  // namespace

// Announces the names to the sink at once and sizes the reused row to one view per column.
ScannedRows::ScannedRows(const std::vector<std::string>& names, RowSink& sink)
    : sink_(sink), row_(names.size()) {
  sink_.columns(names);
}

void ScannedRows::row(std::span<const jetcask::ValueView> values) {
  // Room for every byte value first, so the texts written stay in place.
  std::size_t room = 0;
  // Each byte may become two UTF-8 chars, so byte values of 3 and 5 bytes reserve 16.
  for (const auto& v : values)
    if (const auto* b = std::get_if<jetcask::Bytes>(&v)) room += 2 * b->size();
  latin1_.resize(room);
  char* p = latin1_.data();
  // Values past the known column count are dropped; the views last only until the next call reuses
  // latin1_.
  for (std::size_t i = 0; i < values.size() && i < row_.size(); ++i) {
    row_[i] = std::visit(
        [&](const auto& x) -> ValueView {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, jetcask::Bytes>) {
            char* start = p;
            p = put_latin1(p, x);
            // An empty byte value gets a view of a literal instead of a zero-length view into the
            // buffer.
            return start == p ? std::string_view("")
                              : std::string_view(start, static_cast<std::size_t>(p - start));
          } else if constexpr (std::is_same_v<T, bool>) {
            return std::int64_t{x ? 1 : 0};
          } else {
            return x;
          }
        },
        values[i]);
  }
  sink_.row(row_);
  ++rows_;
}

struct FileBuffers::Idle {
  std::mutex mutex;
  std::shared_ptr<std::byte> buffer;
  std::size_t size = 0;
};

// Copies share one idle slot through this pointer, and each handed-out buffer keeps it alive, so a
// buffer released late still has a slot to return to.
FileBuffers::FileBuffers() : idle_(std::make_shared<Idle>()) {}

std::shared_ptr<std::byte> FileBuffers::operator()(std::size_t size) const {
  std::shared_ptr<std::byte> buffer;
  std::size_t capacity = size;
  {
    std::lock_guard lock(idle_->mutex);
    // Reuses the idle buffer only when it fits the request and is at most twice its size: with 100
    // bytes idle, a request of 60 takes it, one of 40 or 120 does not.
    if (idle_->buffer && idle_->size >= size && size >= idle_->size / 2) {
      buffer = std::move(idle_->buffer);
      capacity = idle_->size;
    }
    // One that does not fit goes before more is taken.
    idle_->buffer.reset();
    idle_->size = 0;
  }
  if (!buffer) buffer = platform::file_buffer(size);
  std::byte* bytes = buffer.get();
  // The returned pointer aliases the real buffer; its deleter holds that buffer and puts it back
  // in the idle slot when the last copy goes, keeping whichever of the two is larger.
  return std::shared_ptr<std::byte>(
      bytes, [idle = idle_, buffer = std::move(buffer), capacity](std::byte*) mutable {
        std::lock_guard lock(idle->mutex);
        if (!idle->buffer || idle->size < capacity) {
          idle->buffer = std::move(buffer);
          idle->size = capacity;
        }
      });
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

Src Src::parser(std::filesystem::path path, std::optional<FileBuffers> buffers) {
  Src src;
  src.path_ = std::move(path);
  src.buffers_ = std::move(buffers);
  return src;
}

// Only odbc() sets a connection, so its presence alone decides the engine.
Engine Src::kind() const { return handle_ ? Engine::odbc : Engine::parser; }

std::optional<TableData> Src::read(const std::string& table) {
  TableCollector collector;
  if (!scan(table, collector)) return std::nullopt;
  return std::move(collector.data);
}

// Clears the previous call's error and damage, so they describe only this scan.
std::optional<Score> Src::scan(const std::string& table, RowSink& sink) {
  error_.clear();
  damage_ = {};
  if (!handle_) return scan_parser(table, sink);
  try {
    // Wraps the caller's sink so the score is counted from what the driver actually delivers.
    struct Counting : RowSink {
      explicit Counting(RowSink& inner) : inner(inner) {}
      void columns(const std::vector<std::string>& names) override {
        score.columns = names.size();
        inner.columns(names);
      }
      void row(std::span<const ValueView> values) override {
        ++score.rows;
        inner.row(values);
      }
      void restart() override { inner.restart(); }
      RowSink& inner;
      Score score;
    } counting(sink);
    handle_->scan(table, counting, &damage_);
    // A table that announced no columns counts as unreadable.
    if (counting.score.columns == 0) return std::nullopt;
    return counting.score;
  } catch (const std::exception& e) {
    error_ = e.what();
    return std::nullopt;
  }
}

// Opens the file at most once per source; a failure leaves parser_ empty, so a later call tries
// again.
bool Src::build_parser() {
  if (parser_) return true;
  try {
    if (buffers_)
      parser_ = std::make_unique<jetcask::Jetcask>(path_, &built_, *buffers_);
    else
      parser_ = std::make_unique<jetcask::Jetcask>(path_, &built_, platform::file_buffer);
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
    // The damage is this table's share of what opening the file found, plus what this read found.
    damage_ = built_.of(table);
    damage_.add(read.of(table));
    return rows.score();
  } catch (const std::exception& e) {
    error_ = e.what();
    return std::nullopt;
  }
}

std::optional<Score> Src::measure(const std::string& table) {
  // The ODBC path has no count-only read, so it scans in full and discards every row.
  if (handle_) {
    struct Discard : RowSink {
      void columns(const std::vector<std::string>&) override {}
      void row(std::span<const ValueView>) override {}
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
