#include "programs/agent/jet_dump.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "jetcask/jetcask.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace quillfeed::jet_dump {
namespace {

// Memory for output, left unfilled: whatever is written there is written
// before it is read.
struct Block {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  explicit Block(std::size_t n = 0) : bytes(std::make_unique_for_overwrite<char[]>(n)), size(n) {}
  char* data() const { return bytes.get(); }
  bool empty() const { return size == 0; }
};
constexpr std::size_t BLOCK_SIZE = 1 << 20;

// Blocks that a part of a table filled and the main thread has written,
// kept for the next parts: a fresh block would be zero-filled first.
class BlockPool {
 public:
  Block take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return Block(BLOCK_SIZE);
    Block b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(Block b) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<Block> free_;
};

// Output collected in blocks: handed to stdio in large pieces, or, for a
// part of a table read on another thread, kept until its turn comes. A
// writer asks for room first and then writes without further checks.
class Writer {
 public:
  explicit Writer(std::FILE* out) : out_(out), buffer_(BLOCK_SIZE) {}
  explicit Writer(BlockPool& pool) : pool_(&pool), buffer_(pool.take()) {}
  ~Writer() {
    if (out_)
      flush();
    else if (!buffer_.empty())
      pool_->give(std::move(buffer_));
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for `n` bytes at the place returned; done() takes the end of what
  // was written there.
  char* room(std::size_t n) {
    if (buffer_.size - used_ < n) {
      flush();
      if (buffer_.size < n) buffer_ = Block(n);
    }
    return buffer_.data() + used_;
  }
  void done(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
  void flush() {
    if (used_ == 0) return;
    if (out_) {
      std::fwrite(buffer_.data(), 1, used_, out_);
    } else {
      filled_.emplace_back(std::move(buffer_), used_);
      buffer_ = pool_->take();
    }
    used_ = 0;
  }
  // What a part's writer collected, in order.
  std::vector<std::pair<Block, std::size_t>> take_filled() {
    if (used_ != 0) filled_.emplace_back(std::exchange(buffer_, Block()), used_);
    used_ = 0;
    return std::move(filled_);
  }
  // Writes what another writer collected and gives its blocks back.
  void write(std::vector<std::pair<Block, std::size_t>> filled, BlockPool& pool) {
    flush();
    for (auto& [block, size] : filled) {
      std::fwrite(block.data(), 1, size, out_);
      pool.give(std::move(block));
    }
  }

 private:
  std::FILE* out_ = nullptr;
  BlockPool* pool_ = nullptr;
  Block buffer_;
  std::size_t used_ = 0;
  std::vector<std::pair<Block, std::size_t>> filled_;
};

char* put_chars(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Whether any of the 8 bytes of `x` is below 0x20, a quote or a backslash.
bool needs_escape(std::uint64_t x) {
  constexpr std::uint64_t ONES = 0x0101010101010101, HIGH = 0x8080808080808080;
  auto zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
  return (((x - ONES * 0x20) & ~x & HIGH) | zero_byte(x ^ (ONES * '"')) |
          zero_byte(x ^ (ONES * '\\'))) != 0;
}

// The room a JSON string of `s` may take.
std::size_t string_room(std::string_view s) { return 6 * s.size() + 2; }

char* put_string(char* p, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '"';
  const char* at = s.data();
  const char* const end = at + s.size();
  while (at != end) {
    // Eight characters that need no escape go out at once.
    if (end - at >= 8) {
      std::uint64_t x;
      std::memcpy(&x, at, 8);
      if (!needs_escape(x)) {
        std::memcpy(p, at, 8);
        p += 8;
        at += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(*at++);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = static_cast<char>(c);
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *p++ = static_cast<char>(c);
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      default:
        p = put_chars(p, "u00");
        *p++ = hex[c >> 4];
        *p++ = hex[c & 15];
    }
  }
  *p++ = '"';
  return p;
}

void put_string(Writer& out, std::string_view s) {
  out.done(put_string(out.room(string_room(s)), s));
}

void put(Writer& out, std::string_view s) { out.done(put_chars(out.room(s.size()), s)); }

// The shortest text that reads back as the same double; JSON has no words
// for the values that are no numbers, so those are strings.
char* put_double(char* p, double v) {
  if (std::isnan(v)) return put_chars(p, "\"NaN\"");
  if (std::isinf(v)) return put_chars(p, v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  return text::write_double(p, v);
}

// The room put_value may take for `value`.
std::size_t value_room(const jetcask::ValueView& value) {
  if (const auto* s = std::get_if<std::string_view>(&value)) return string_room(*s);
  if (const auto* b = std::get_if<jetcask::Bytes>(&value)) return 2 * b->size() + 11;
  return std::max<std::size_t>(text::DOUBLE_TEXT, 24);
}

char* put_value(char* p, const jetcask::ValueView& value) {
  static constexpr char hex[] = "0123456789abcdef";
  return std::visit(
      [&](const auto& v) -> char* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return put_chars(p, "null");
        } else if constexpr (std::is_same_v<T, bool>) {
          return put_chars(p, v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_chars(p, p + 24, v).ptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return put_double(p, v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return put_string(p, v);
        } else {
          p = put_chars(p, "{\"hex\": \"");
          for (std::byte b : v) {
            auto c = std::to_integer<unsigned>(b);
            *p++ = hex[c >> 4];
            *p++ = hex[c & 15];
          }
          return put_chars(p, "\"}");
        }
      },
      value);
}

// Writes each scanned row as it ends, columns in the order of their keys
// (the table's definition order).
class RowWriter : public jetcask::ValueSink {
 public:
  RowWriter(Writer& out, const jetcask::AccessTable& source) : out_(out) {
    std::vector<const jetcask::AccessTable::Column*> by_key;
    for (const auto& c : source.columns()) by_key.push_back(&c);
    std::stable_sort(by_key.begin(), by_key.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });
    for (const auto* c : by_key)
      if (std::find(order_.begin(), order_.end(), c->slot) == order_.end())
        order_.push_back(c->slot);
  }

  // The table's first line, so that a table without rows still lists its
  // columns.
  void header(const std::string& table, const jetcask::AccessTable& source) {
    put(out_, "{\"table\": ");
    put_string(out_, table);
    put(out_, ", \"columns\": [");
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i) put(out_, ", ");
      put_string(out_, source.column_names()[order_[i]]);
    }
    put(out_, "]}\n");
  }

  void row(std::span<const jetcask::ValueView> values) override {
    std::size_t room = 3;
    for (std::size_t slot : order_) room += value_room(values[slot]) + 2;
    char* p = out_.room(room);
    *p++ = '[';
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i) p = put_chars(p, ", ");
      p = put_value(p, values[order_[i]]);
    }
    p = put_chars(p, "]\n");
    out_.done(p);
  }

 private:
  Writer& out_;
  std::vector<std::size_t> order_;  // slots in key order
};

// The tables are read in parts on worker threads, each part formatted into
// blocks of its own, while the calling thread writes the parts in order, so
// the output is the same as one scan per table. A large table is cut into
// parts of PART_PAGES data pages; a smaller one is one part, so that it is
// read beside the tables around it. At most AHEAD parts wait to be written,
// which keeps memory flat.
constexpr std::size_t PART_PAGES = 64;

// One table of the dump, as the calling thread found it in the catalog.
struct Job {
  std::string name;
  std::optional<jetcask::AccessTable> table;  // for its header; none when not found
  std::exception_ptr error;                   // why it could not be found
  std::size_t first_part = 0, end_part = 0;
  std::atomic<std::size_t> spent{0};  // what its parts read, shared as one scan's
  std::atomic<bool> stopped{false};   // a part failed: the rest is not read
};

class PartReader {
 public:
  PartReader(const jetcask::Jetcask& db, std::vector<Job>& jobs, unsigned threads)
      : db_(db), jobs_(jobs), ahead_(2 * threads) {
    for (std::size_t j = 0; j < jobs_.size(); ++j) {
      Job& job = jobs_[j];
      job.first_part = parts_.size();
      const std::size_t pages = job.table ? job.table->page_count() : 0;
      const std::size_t step = pages >= 2 * PART_PAGES ? PART_PAGES : pages;
      for (std::size_t first = 0; first < pages; first += step) {
        Part& part = parts_.emplace_back();
        part.job = j;
        part.first_page = first;
        part.end_page = std::min(first + step, pages);
      }
      job.end_part = parts_.size();
    }
    try {
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~PartReader() { stop(); }
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;

  // Writes the parts of one job in order and adds their damage to `read`;
  // rethrows the error of the first part that failed, once what it read
  // before is written, and leaves the job's other parts unwritten.
  void write_job(Job& job, Writer& out, jetcask::DamageSummary& read) {
    std::exception_ptr failed;
    for (std::size_t k = job.first_part; k < job.end_part; ++k) {
      Part& part = parts_[k];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return part.done; });
      }
      if (failed) {
        for (auto& [block, size] : part.filled) pool_.give(std::move(block));
      } else {
        out.write(std::move(part.filled), pool_);
        read.add(part.damage.of(job.name));
        failed = part.error;
        if (failed) job.stopped = true;
      }
      {
        std::lock_guard lock(mutex_);
        written_ = k + 1;
      }
      changed_.notify_all();
    }
    if (failed) std::rethrow_exception(failed);
  }

 private:
  struct Part {
    std::size_t job = 0, first_page = 0, end_page = 0;
    std::vector<std::pair<Block, std::size_t>> filled;
    jetcask::DamageTally damage;
    std::exception_ptr error;
    bool done = false;
  };

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
  }

  void work() {
    std::size_t current = jobs_.size();
    std::optional<jetcask::AccessTable> table;  // this thread's own, of the current job
    std::exception_ptr failed;
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return stop_ || next_ >= parts_.size() || next_ < written_ + ahead_; });
        if (stop_ || next_ >= parts_.size()) return;
        k = next_++;
      }
      Part& part = parts_[k];
      Job& job = jobs_[part.job];
      if (part.job != current) {
        current = part.job;
        table.reset();
        failed = nullptr;
        try {
          table = db_.require_table(job.name);
        } catch (...) {
          failed = std::current_exception();
        }
      }
      Writer out(pool_);
      if (failed) {
        part.error = failed;
      } else if (!job.stopped) {
        try {
          RowWriter rows(out, *table);
          table->scan_part(rows, &part.damage, part.first_page, part.end_page, job.spent);
        } catch (...) {
          part.error = std::current_exception();
        }
      }
      part.filled = out.take_filled();
      {
        std::lock_guard lock(mutex_);
        part.done = true;
      }
      changed_.notify_all();
    }
  }

  const jetcask::Jetcask& db_;
  std::vector<Job>& jobs_;
  std::vector<Part> parts_;
  const std::size_t ahead_;
  BlockPool pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0, written_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Threads that read parts of a table besides the one writing them.
unsigned part_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores < 2 ? 0 : std::min(cores, 4u);
}

std::string damage_line(const std::string& table, const jetcask::DamageSummary& summary) {
  return table + ": " + summary.counts() + " (" + summary.first_reason + ")";
}

}  // namespace

int dump(const std::filesystem::path& file, const std::vector<std::string>& tables, std::FILE* out,
         std::FILE* err, bool strict) {
  std::unique_ptr<jetcask::Jetcask> db;
  jetcask::DamageTally built;
  try {
    db = std::make_unique<jetcask::Jetcask>(file, &built, platform::file_buffer);
  } catch (const std::exception& e) {
    std::fprintf(err, "%s: %s\n", file.string().c_str(), e.what());
    return 1;
  }
  int status = 0;
  bool damaged = false;
  Writer writer(out);
  // Damage to the catalog itself can hide tables, so it is told whichever
  // tables are asked for.
  if (jetcask::DamageSummary catalog = built.of("MSysObjects"); !catalog.empty()) {
    std::fprintf(err, "%s\n", damage_line("MSysObjects", catalog).c_str());
    damaged = true;
  }
  const std::vector<std::string>& names = tables.empty() ? db->table_names() : tables;
  std::vector<Job> jobs(names.size());
  for (std::size_t j = 0; j < names.size(); ++j) {
    jobs[j].name = names[j];
    try {
      jobs[j].table = db->require_table(names[j]);
    } catch (...) {
      jobs[j].error = std::current_exception();
    }
  }
  const unsigned threads = part_threads();
  std::optional<PartReader> parts;
  if (threads != 0) parts.emplace(*db, jobs, threads);
  for (Job& job : jobs) {
    jetcask::DamageTally read;
    jetcask::DamageSummary in_parts;
    try {
      if (job.error) std::rethrow_exception(job.error);
      RowWriter rows(writer, *job.table);
      rows.header(job.name, *job.table);
      if (parts)
        parts->write_job(job, writer, in_parts);
      else
        job.table->scan(rows, &read);
    } catch (const std::exception& e) {
      writer.flush();
      std::fprintf(err, "%s: table %s: %s\n", file.string().c_str(), job.name.c_str(), e.what());
      status = 1;
    }
    jetcask::DamageSummary summary = built.of(job.name);
    summary.add(read.of(job.name));
    summary.add(in_parts);
    if (!summary.empty()) {
      writer.flush();
      std::fprintf(err, "%s\n", damage_line(job.name, summary).c_str());
      damaged = true;
    }
  }
  writer.flush();
  if (std::fflush(out) != 0) status = 1;
  if (status == 0 && damaged && strict) status = DAMAGED;
  return status;
}

void add_command(CLI::App& app, int& status) {
  auto* cmd = app.add_subcommand("jet-dump", "Print the tables of a Jet (.mdb) file as JSON Lines");
  auto file = std::make_shared<std::string>();
  auto tables = std::make_shared<std::vector<std::string>>();
  auto strict = std::make_shared<bool>(false);
  cmd->add_option("FILE", *file, "the .mdb file")->required();
  cmd->add_option("TABLE", *tables, "tables to print (default: every user table)");
  cmd->add_flag("--strict", *strict,
                "exit with status 4 when rows, values, properties or pages were left out as "
                "damaged (each damaged table is always named on standard error)");
  cmd->callback(
      [file, tables, strict, &status] { status = dump(*file, *tables, stdout, stderr, *strict); });
}

}  // namespace quillfeed::jet_dump
