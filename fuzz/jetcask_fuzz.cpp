// Builds a parser over arbitrary bytes and reads every table it finds. The
// parser's own error types are the expected outcome of bad input; anything
// else (another exception, a crash, a hang, a leak) is a bug. So is a reporter
// that disagrees with what was read: a row handed out and also reported left
// out, a slot handed out twice, or damage without a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jetcask/jetcask.h"

namespace {

using Place = std::pair<std::size_t, std::size_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

class Rows : public jetcask::ValueSink {
 public:
  void begin_row(std::size_t page, std::size_t slot) override {
    check(returned.insert({page, slot}).second);
  }
  void row(std::span<const jetcask::ValueView>) override {}
  std::set<Place> returned;
};

class Lost : public jetcask::Reporter {
 public:
  void damage(const std::string&, const jetcask::Damage& d) override {
    check(!d.reason.empty() && d.count > 0);
    if (d.what == jetcask::Loss::row) {
      check(d.page.has_value() && d.row.has_value() && d.count == 1);
      check(rows.insert({*d.page, *d.row}).second);
    }
  }
  std::set<Place> rows;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::byte> bytes(size);
  if (size != 0) std::memcpy(bytes.data(), data, size);
  try {
    jetcask::DamageTally built;
    jetcask::Jetcask db(std::move(bytes), &built);
    for (const auto& [table, summary] : built.tables())
      check(!summary.empty() && !summary.first_reason.empty());
    for (const auto& [name, page] : db.catalog()) {
      try {
        jetcask::Table table = db.parse_table(name);
        (void)table.row_count();
        std::optional<jetcask::AccessTable> access = db.get_table(name);
        if (!access) continue;
        Rows rows;
        Lost lost;
        access->scan(rows, &lost);
        check(rows.returned.size() == table.row_count());
        for (const Place& p : lost.rows) check(!rows.returned.contains(p));
      } catch (const jetcask::FormatError&) {
      }
    }
  } catch (const jetcask::FormatError&) {
  } catch (const jetcask::InvalidHeaderError&) {
  }
  return 0;
}
