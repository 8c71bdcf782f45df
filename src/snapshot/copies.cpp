#include "snapshot/copies.h"

#include <charconv>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "snapshot/reader.h"

namespace fs = std::filesystem;

namespace quillfeed::reader {
namespace {

constexpr std::size_t COPY_PIECE = 1 << 20;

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

Copy copy_with_digest(const fs::path& file) {
  try {
    fs::path copy = tmp() / file.filename();
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    if (!in || !out) return {file, ""};
    platform::Digest digest;
    std::vector<char> buffer(COPY_PIECE);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      out.write(buffer.data(), static_cast<std::streamsize>(got));
      digest.update({buffer.data(), got});
    }
    out.close();
    if (in.bad() || !out) return {file, ""};
    return {copy, digest.hex().insert(0, std::string(platform::Digest::ALGORITHM) + ":")};
  } catch (const std::exception&) {
    return {file, ""};
  }
}

}  // namespace quillfeed::reader
