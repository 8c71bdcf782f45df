/*
 * Gives the reader copies of files that match the file as it stood. A process-private folder, made
 * once by tmp() and named TMP_PREFIX, process id, "_" and random letters, holds the copies, and
 * remove_abandoned clears folders whose process is gone. read_in_place hashes a file where it
 * lies, or hands out a reading that a ReadAhead took earlier on worker threads. copy_stable then
 * copies the file with copy_with_digest, which hashes the bytes as it writes them, and keeps the
 * copy only when the reading and the copy agree; otherwise it pauses and reads again, as
 * options.pauses says.
 */
#include "snapshot/copies.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "snapshot/reader.h"

namespace fs = std::filesystem;

namespace quillfeed::snapshot {
namespace {

// Twelve characters drawn from the 36 digits and lower-case letters, with a generator freshly
// seeded from random_device on every call.
std::string random_part() {
  static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937_64 generator(device());
  std::uniform_int_distribution<int> pick(0, 35);
  std::string text;
  for (int i = 0; i < 12; ++i) text += DIGITS[pick(generator)];
  return text;
}

// Owns the folder for the life of the process; a normal exit removes it.
class TempFolder {
 public:
  // Clears abandoned folders first, then tries new random names. Attempts run from 0 to 20, so 21
  // names are tried before it gives up with file_exists.
  TempFolder() {
    fs::path parent = platform::temp_dir();
    remove_abandoned(parent);
    std::string prefix = std::string(TMP_PREFIX) + std::to_string(platform::process_id()) + "_";
    for (int attempt = 0;; ++attempt) {
      fs::path candidate = parent / (prefix + random_part());
      // create_directory reports an existing folder as false, not as an error.
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        break;
      }
      if (attempt == 20)
        throw fs::filesystem_error("cannot make a temporary folder", candidate,
                                   std::make_error_code(std::errc::file_exists));
    }
    // Replaces whatever permissions the folder got with read, write and execute for its owner
    // alone.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// Examples: "st_read_123_x" gives 123. These give nothing: "st_read_123" (no "_" after the
// digits), "st_read__x", "st_read_0_x" and any name without the prefix.
std::optional<long> owner_of(std::string_view name) {
  if (!name.starts_with(TMP_PREFIX)) return std::nullopt;
  name.remove_prefix(TMP_PREFIX.size());
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '_' ||
      pid <= 0)
    return std::nullopt;
  return pid;
}

// Skips this process's own folder and those of live processes. An error while listing ends the
// walk quietly, and removal errors are ignored.
void remove_abandoned(const fs::path& parent) {
  const long own = platform::process_id();
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = owner_of(it->path().filename().string());
    if (!pid || *pid == own || platform::process_alive(*pid)) continue;
    // Another user's folder cannot be listed, so this fails quietly for it.
    std::error_code ignored;
    if (it->is_directory(ignored)) fs::remove_all(it->path(), ignored);
  }
}

const fs::path& tmp() {
  static TempFolder folder;
  return folder.path();
}

namespace {

Stamp stamp_of(const fs::path& file) { return {fs::file_size(file), fs::last_write_time(file)}; }

std::string labelled(platform::Digest& digest) {
  return digest.hex().insert(0, std::string(platform::Digest::ALGORITHM) + ":");
}

// Reads `in` piece by piece into the digest, handing each piece to `write`
// (which may be empty). False when the read failed.
template <typename Write>
bool pour(std::ifstream& in, platform::Digest& digest, const CopyOptions& options,
          const Write& write) {
  // A piece size of 0 becomes 1 byte, so the buffer is never empty.
  std::vector<char> buffer(options.piece_bytes ? options.piece_bytes : 1);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    digest.update({buffer.data(), got});
    if (!write(buffer.data(), got)) return false;
  }
  // A short last read sets failbit at the end of the file, which is expected; only badbit counts
  // as a failed read.
  return !in.bad();
}

// "0.5s", "2s", "0.001s".
std::string seconds_text(std::chrono::milliseconds pause) {
  // Trace: 1500 ms gives "1" and ".500", trimmed to ".5", so "1.5s". 2000 ms has no fraction and
  // gives "2s".
  std::string text = std::to_string(pause.count() / 1000);
  if (const auto part = pause.count() % 1000) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(part));
    std::string fraction = digits;
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text + "s";
}

}  // namespace

namespace {

// Stamps the file before opening it and after closing it, so still() can see a change during the
// read. Any exception becomes the error text, with no digest.
Reading read_now(const fs::path& file, const CopyOptions& options) {
  Reading reading;
  try {
    reading.before = stamp_of(file);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      reading.error = "cannot be opened";
      return reading;
    }
    platform::Digest digest;
    if (!pour(in, digest, options, [](const char*, std::size_t) { return true; })) {
      reading.error = "could not be read to its end";
      return reading;
    }
    in.close();
    reading.after = stamp_of(file);
    reading.digest = labelled(digest);
  } catch (const std::exception& e) {
    reading.digest.clear();
    reading.error = e.what();
  }
  return reading;
}

}  // namespace

Reading read_in_place(const fs::path& file, const CopyOptions& options) {
  if (options.ahead)
    if (auto reading = options.ahead->take(file)) return std::move(*reading);
  return read_now(file, options);
}

ReadAhead::ReadAhead(std::vector<fs::path> files, const CopyOptions& options, unsigned threads)
    : files_(std::move(files)), readings_(files_.size()) {
  CopyOptions own = options;
  own.ahead.reset();
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // Clamped to at least one thread and at most one per file. An empty list still starts one
  // thread, which finds nothing to take.
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(files_.size())));
  try {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this, next, own] {
        // Each thread takes the next file not yet taken; each slot is
        // written by one thread and read only after all have ended.
        for (std::size_t at; (at = (*next)++) < files_.size();)
          readings_[at] = read_now(files_[at], own);
      });
  } catch (const std::system_error&) {
    // No thread to be had: the files left are read when asked for.
    *next = files_.size();
  }
}

ReadAhead::~ReadAhead() { wait(); }

void ReadAhead::wait() {
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

std::optional<Reading> ReadAhead::take(const fs::path& file) {
  // Waits for every worker to end first, so the first take blocks until the whole list is hashed.
  // std::exchange empties the slot, so a reading is never handed out twice.
  wait();
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (files_[i] == file && readings_[i]) return std::exchange(readings_[i], std::nullopt);
  return std::nullopt;
}

Copy copy_with_digest(const fs::path& file, const CopyOptions& options) {
  if (options.before_copy) options.before_copy();
  try {
    // Named after the file alone, so a later copy of a same-named file replaces this one.
    fs::path copy = tmp() / file.filename();
    const Stamp before = stamp_of(file);
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    // On any failure the result is the live file itself, with an empty digest and empty stamps.
    if (!in || !out) return {file, "", {}, {}, ""};
    platform::Digest digest;
    int piece = 0;
    const bool read = pour(in, digest, options, [&](const char* bytes, std::size_t size) {
      out.write(bytes, static_cast<std::streamsize>(size));
      if (options.after_piece) options.after_piece(file, piece++);
      return static_cast<bool>(out);
    });
    out.close();
    in.close();
    if (!read || !out) return {file, "", {}, {}, ""};
    // before is taken ahead of opening and after once the file is closed, so copy_stable can check
    // that the file did not change during the copy.
    return {copy, labelled(digest), before, stamp_of(file), ""};
  } catch (const std::exception&) {
    return {file, "", {}, {}, ""};
  }
}

Copy copy_stable(const fs::path& file, Reading first, const CopyOptions& options,
                 const LogFn& out) {
  // attempt counts tries. With the four default pauses there are at most five copies before it
  // gives up and reports the file as changing.
  for (std::size_t attempt = 0;; ++attempt) {
    if (first.digest.empty()) {
      // Copied all the same, as a file that cannot be copied is read where it
      // lies; but said, as nothing then shows that the copy held still.
      if (out)
        out("  " + platform::path_to_utf8(file.filename()) + " could not be read where it lies (" +
            first.error + ") - copied without checking that it held still");
      return copy_with_digest(file, options);
    }
    if (first.still()) {
      Copy copy = copy_with_digest(file, options);
      if (copy.digest.empty()) return copy;
      // Kept only when three things hold: the copy holds the bytes the reading saw, nothing
      // changed between the end of the reading and the start of the copy, and nothing changed
      // during the copy.
      if (copy.digest == first.digest && copy.before == first.after && copy.after == copy.before)
        return copy;
    }
    if (attempt == options.pauses.size())
      return {{},
              "",
              {},
              {},
              platform::path_to_utf8(file.filename()) + " kept changing while it was copied"};
    if (out)
      out("  " + platform::path_to_utf8(file.filename()) +
          " changed while it was copied - copying it again in " +
          seconds_text(options.pauses[attempt]));
    if (options.pause)
      options.pause(options.pauses[attempt]);
    else
      std::this_thread::sleep_for(options.pauses[attempt]);
    // Read afresh with read_now, not read_in_place, because a reading taken ahead of time would be
    // stale by now.
    first = read_now(file, options);
  }
}

}  // namespace quillfeed::snapshot
