#include "ui/win32/shipped_form.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace quillfeed::win32 {

namespace fs = std::filesystem;

namespace {

bool is_dll(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".dll";
}

// Copied beside and renamed into place, as the programs are.
void copy_dlls(const fs::path& source, const fs::path& destination) {
  for (const auto& entry : fs::directory_iterator(source)) {
    if (!entry.is_regular_file() || !is_dll(entry.path())) continue;
    const fs::path staged = destination / (entry.path().filename().string() + ".new");
    fs::copy_file(entry.path(), staged, fs::copy_options::overwrite_existing);
    fs::last_write_time(staged, fs::last_write_time(entry.path()));
    fs::rename(staged, destination / entry.path().filename());
  }
}

}  // namespace

wizard::Form shipped_form() {
  wizard::Form form = wizard::windows_form();
  // The core copies the programs, then makes the launcher: the DLLs go in
  // between, and a failure to copy them fails the copy step as a whole.
  form.desktop_shortcut = [launcher = form.desktop_shortcut](const LogFn& log,
                                                             const fs::path& destination) {
    const fs::path source = wizard::program_folder();
    if (!wizard::same_folder(source, destination)) copy_dlls(source, destination);
    return launcher(log, destination);
  };
  return form;
}

}  // namespace quillfeed::win32
