#include "programs/agent/jet_dump.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <string_view>

#include "jetcask/jetcask.h"
#include "platform/text.h"

namespace quillfeed::jet_dump {
namespace {

// Output collected in one buffer and handed to stdio in large blocks.
class Writer {
 public:
  explicit Writer(std::FILE* out) : out_(out) { buffer_.reserve(FLUSH_AT + 4096); }
  ~Writer() { flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void put(std::string_view s) {
    buffer_.append(s);
    if (buffer_.size() >= FLUSH_AT) flush();
  }
  void put(char c) { buffer_ += c; }
  void flush() {
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    buffer_.clear();
  }
  std::string& raw() { return buffer_; }

 private:
  static constexpr std::size_t FLUSH_AT = 1 << 20;
  std::FILE* out_;
  std::string buffer_;
};

void put_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Characters that need no escape go out in runs.
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* at = run; at != end; ++at) {
    auto c = static_cast<unsigned char>(*at);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, at);
    run = at + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(run, end);
  out += '"';
}

// The shortest text that reads back as the same double; JSON has no words
// for the values that are no numbers, so those are strings.
void put_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char text[text::DOUBLE_TEXT];
  out.append(text, text::write_double(text, v));
}

void put_value(std::string& out, const jetcask::ValueView& value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += std::string_view("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? std::string_view("true") : std::string_view("false");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, v);
          out.append(buf, res.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          put_double(out, v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          put_string(out, v);
        } else {
          out += "{\"hex\": \"";
          for (std::byte b : v) {
            auto c = std::to_integer<unsigned>(b);
            out += hex[c >> 4];
            out += hex[c & 15];
          }
          out += "\"}";
        }
      },
      value);
}

// Writes each scanned row as it ends, columns in the order of their keys
// (the table's definition order); the header comes first, so a table without
// rows still lists its columns.
class RowWriter : public jetcask::ValueSink {
 public:
  RowWriter(Writer& out, const std::string& table, const jetcask::AccessTable& source) : out_(out) {
    std::vector<const jetcask::AccessTable::Column*> by_key;
    for (const auto& c : source.columns()) by_key.push_back(&c);
    std::stable_sort(by_key.begin(), by_key.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });
    for (const auto* c : by_key)
      if (std::find(order_.begin(), order_.end(), c->slot) == order_.end())
        order_.push_back(c->slot);
    std::string& b = out_.raw();
    b += "{\"table\": ";
    put_string(b, table);
    b += ", \"columns\": [";
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i) b += ", ";
      put_string(b, source.column_names()[order_[i]]);
    }
    b += "]}\n";
  }

  void row(std::span<const jetcask::ValueView> values) override {
    std::string& b = out_.raw();
    b += '[';
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i) b += std::string_view(", ");
      put_value(b, values[order_[i]]);
    }
    b += std::string_view("]\n");
    out_.put(std::string_view{});
  }

 private:
  Writer& out_;
  std::vector<std::size_t> order_;  // slots in key order
};

std::string damage_line(const std::string& table, const jetcask::DamageSummary& summary) {
  return table + ": " + summary.counts() + " (" + summary.first_reason + ")";
}

}  // namespace

int dump(const std::filesystem::path& file, const std::vector<std::string>& tables, std::FILE* out,
         std::FILE* err, bool strict) {
  std::unique_ptr<jetcask::Jetcask> db;
  jetcask::DamageTally built;
  try {
    db = std::make_unique<jetcask::Jetcask>(file, &built);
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
  for (const std::string& name : tables.empty() ? db->table_names() : tables) {
    jetcask::DamageTally read;
    try {
      std::optional<jetcask::AccessTable> table = db->get_table(name);
      if (!table) throw jetcask::FormatError("Could not find table " + name + " in DataBase");
      RowWriter rows(writer, name, *table);
      table->scan(rows, &read);
    } catch (const std::exception& e) {
      writer.flush();
      std::fprintf(err, "%s: table %s: %s\n", file.string().c_str(), name.c_str(), e.what());
      status = 1;
    }
    jetcask::DamageSummary summary = built.of(name);
    summary.add(read.of(name));
    if (!summary.empty()) {
      writer.flush();
      std::fprintf(err, "%s\n", damage_line(name, summary).c_str());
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
