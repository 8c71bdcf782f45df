// The private temporary folder that holds the copies the reader opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log_fn.h"

namespace quillfeed::snapshot {

// The folder names start with this, then the owning process id and "_".
inline constexpr std::string_view TMP_PREFIX = "st_read_";

// The process's private temporary folder, made on first use. Throws when it
// cannot be made. Removed with its copies when the process ends normally.
const std::filesystem::path& tmp();

class ReadAhead;

// How files are read and copied. A file that changes while it is copied is
// tried again after each pause in turn; the pauses are parameters so that
// tests need not wait.
struct CopyOptions {
  std::vector<std::chrono::milliseconds> pauses{std::chrono::milliseconds(500),
                                                std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4)};
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep
  std::size_t piece_bytes = 1 << 20;
  // For tests: called after each piece a copy writes, with the live file and
  // the piece's number from 0, so that a test can change the file mid-copy.
  std::function<void(const std::filesystem::path&, int)> after_piece;
  // Readings taken ahead of time (see ReadAhead); none: each file is read
  // when it is asked for.
  std::shared_ptr<ReadAhead> ahead;
  // Called before each copy is written: the run lets its server connection
  // go there, so that it holds none while it copies and reads files.
  std::function<void()> before_copy;
};

// What the file system says of a file: its size and last-write time.
struct Stamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written{};
  bool operator==(const Stamp&) const = default;
};

// The digest of a file read where it lies, with its stamp taken before and
// after the read.
struct Reading {
  std::string digest;  // "<algorithm>:<hex>"; empty when the file could not be read
  std::string error;   // why it could not, then
  Stamp before, after;
  bool still() const { return !digest.empty() && before == after; }
};
// The reading `options.ahead` took of the file, the first time one is asked
// for; otherwise the file is read now.
Reading read_in_place(const std::filesystem::path& file, const CopyOptions& options = {});

// Readings of a list of files taken on threads of their own, so that a run
// can hash its folder while it waits on the server. Each reading is handed
// out once: a file read again later (after it changed) is read anew.
class ReadAhead {
 public:
  // Starts reading `files` at once on up to `threads` threads.
  ReadAhead(std::vector<std::filesystem::path> files, const CopyOptions& options,
            unsigned threads = 2);
  ~ReadAhead();  // waits for the threads
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The reading taken of `file`, waiting for the reads to end; nothing for a
  // file not on the list or handed out before.
  std::optional<Reading> take(const std::filesystem::path& file);

 private:
  void wait();
  std::vector<std::filesystem::path> files_;
  std::vector<std::optional<Reading>> readings_;
  std::vector<std::thread> threads_;
};

// A file copied for reading, with the digest of the bytes the copy holds.
struct Copy {
  std::filesystem::path path;
  std::string digest;  // "<algorithm>:<hex>"; empty when `path` is the file itself
  Stamp before, after;
  // "STTran26.mdb kept changing while it was copied" when no copy was taken
  // because the file never held still; then `path` is empty.
  std::string changing;
};

// The copy of `file` in the temporary folder (replacing an earlier copy of the
// same name), or `file` itself when the folder cannot be made or the copy fails.
// The digest is taken of the very bytes written, in the same pass.
Copy copy_with_digest(const std::filesystem::path& file, const CopyOptions& options = {});

// A copy that is the file as it stood: taken only when `first` (a reading of
// the file in place) and the copy saw the same bytes and the same stamp from
// before the first read to after the copy. Otherwise the file is read and
// copied again after each pause of `options` (each try logged to `out`);
// when it never holds still, a Copy with `changing` set. A file that cannot
// be read or copied at all gives what copy_with_digest gives.
Copy copy_stable(const std::filesystem::path& file, Reading first, const CopyOptions& options = {},
                 const LogFn& out = {});

// Removes the reader folders under `parent` whose owning process is gone.
void remove_abandoned(const std::filesystem::path& parent);

// The process id in a reader folder's name, or nothing for another name.
std::optional<long> owner_of(std::string_view folder_name);

}  // namespace quillfeed::snapshot
