#include "snapshot/page_memory.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/memory.h"
#include "platform/platform.h"

namespace quillfeed::snapshot {
namespace {

// Address space only: what is used of it is committed a step at a time.
constexpr std::size_t RESERVED = std::size_t{64} << 30;
// A block's size is kept in front of it, on SQLite's 8-byte alignment.
constexpr std::size_t HEADER = 16;
constexpr std::size_t GRAIN = 256;
// Below this SQLite's own allocator does better; above it a block would be
// kept idle for too long after it was freed.
constexpr std::size_t SMALLEST = std::size_t{32} << 10;
constexpr std::size_t LARGEST = platform::MEMORY_STEP;

sqlite3_mem_methods own;  // SQLite's allocator, for everything else

struct Arena {
  std::mutex mutex;
  std::atomic<std::byte*> base = nullptr;
  bool unavailable = false;  // no address space to be had
  std::size_t committed = 0;
  std::size_t used = 0;  // handed out at least once, from the base
  std::size_t live = 0;  // blocks not yet freed
  std::unordered_map<std::size_t, std::vector<std::byte*>> freed;  // by block size
};

// Never destroyed: SQLite may free a block while the process's other statics
// are being torn down.
Arena& arena() {
  static Arena* a = new Arena;
  return *a;
}

bool served(std::size_t n) { return n >= SMALLEST && n <= LARGEST; }

std::size_t block_size(std::size_t n) { return (n + HEADER + GRAIN - 1) / GRAIN * GRAIN; }

bool owns(const void* p) {
  const std::byte* base = arena().base.load(std::memory_order_acquire);
  return base && p >= base && p < base + RESERVED;
}

std::size_t& size_of(std::byte* block) { return *reinterpret_cast<std::size_t*>(block); }

// A block of `size` bytes, its size written in front; null when the arena
// cannot give one.
std::byte* take(std::size_t size) {
  Arena& a = arena();
  std::lock_guard lock(a.mutex);
  if (auto it = a.freed.find(size); it != a.freed.end() && !it->second.empty()) {
    std::byte* block = it->second.back();
    it->second.pop_back();
    ++a.live;
    return block;
  }
  std::byte* base = a.base.load(std::memory_order_relaxed);
  if (!base) {
    if (a.unavailable) return nullptr;
    base = platform::reserve_address_space(RESERVED);
    if (!base) {
      a.unavailable = true;
      return nullptr;
    }
    a.base.store(base, std::memory_order_release);
  }
  if (a.used + size > a.committed) {
    const std::size_t more = (a.used + size - a.committed + platform::MEMORY_STEP - 1) /
                             platform::MEMORY_STEP * platform::MEMORY_STEP;
    if (a.committed + more > RESERVED || !platform::commit_memory(base + a.committed, more))
      return nullptr;
    a.committed += more;
  }
  std::byte* block = base + a.used;
  a.used += size;
  size_of(block) = size;
  ++a.live;
  return block;
}

void give_back(std::byte* block) {
  Arena& a = arena();
  std::lock_guard lock(a.mutex);
  if (--a.live > 0) {
    a.freed[size_of(block)].push_back(block);
    return;
  }
  // Nothing of it is in use: all of it goes back to the system.
  a.freed.clear();
  platform::decommit_memory(a.base.load(std::memory_order_relaxed), a.committed);
  a.committed = a.used = 0;
}

void* allocate(int n) {
  const auto size = static_cast<std::size_t>(n);
  if (n > 0 && served(size))
    if (std::byte* block = take(block_size(size))) return block + HEADER;
  return own.xMalloc(n);
}

void release(void* p) {
  if (owns(p))
    give_back(static_cast<std::byte*>(p) - HEADER);
  else
    own.xFree(p);
}

int size(void* p) {
  if (owns(p)) return static_cast<int>(size_of(static_cast<std::byte*>(p) - HEADER) - HEADER);
  return own.xSize(p);
}

void* reallocate(void* p, int n) {
  const bool mine = owns(p);
  if (!mine && !served(static_cast<std::size_t>(n))) return own.xRealloc(p, n);
  if (mine &&
      block_size(static_cast<std::size_t>(n)) == size_of(static_cast<std::byte*>(p) - HEADER))
    return p;
  void* moved = allocate(n);
  if (!moved) return nullptr;
  std::memcpy(moved, p, static_cast<std::size_t>(std::min(size(p), n)));
  release(p);
  return moved;
}

int round_up(int n) {
  if (n > 0 && served(static_cast<std::size_t>(n)))
    return static_cast<int>(block_size(static_cast<std::size_t>(n)) - HEADER);
  return own.xRoundup(n);
}

int init(void*) { return own.xInit(own.pAppData); }

void shutdown(void*) { own.xShutdown(own.pAppData); }

}  // namespace

bool use_page_memory() {
  // Windows gives memory committed this way no huge pages, so there is nothing
  // to win; and under Wine the reservation alone costs as much as a process start.
  if (platform::WINDOWS) return false;
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &own) != SQLITE_OK) return false;
  static const sqlite3_mem_methods methods = {allocate, release, reallocate, size,
                                              round_up, init,    shutdown,   nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

}  // namespace quillfeed::snapshot
