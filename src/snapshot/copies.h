// The private temporary folder that holds the copies the reader opens.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillfeed::reader {

// The folder names start with this, then the owning process id and "_".
inline constexpr std::string_view TMP_PREFIX = "st_read_";

// The process's private temporary folder, made on first use. Throws when it
// cannot be made. Removed with its copies when the process ends normally.
const std::filesystem::path& tmp();

// A file copied for reading, with the digest of the bytes the copy holds.
struct Copy {
  std::filesystem::path path;
  std::string digest;  // "<algorithm>:<hex>"; empty when `path` is the file itself
};

// The copy of `file` in the temporary folder (replacing an earlier copy of the
// same name), or `file` itself when the folder cannot be made or the copy fails.
// The digest is taken of the very bytes written, in the same pass.
Copy copy_with_digest(const std::filesystem::path& file);
inline std::filesystem::path copy_for_reading(const std::filesystem::path& file) {
  return copy_with_digest(file).path;
}

// Removes the reader folders under `parent` whose owning process is gone.
void remove_abandoned(const std::filesystem::path& parent);

// The process id in a reader folder's name, or nothing for another name.
std::optional<long> owner_of(std::string_view folder_name);

}  // namespace quillfeed::reader
