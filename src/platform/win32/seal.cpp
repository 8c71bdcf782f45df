// windows.h first: the other system headers build on it.
#include "platform/win32/win32.h"

#include <dpapi.h>

namespace quillfeed::platform {
namespace {

// Machine scope, so that SYSTEM opens what setup sealed; never a prompt.
constexpr DWORD PROTECT_FLAGS = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;
constexpr DWORD UNPROTECT_FLAGS = CRYPTPROTECT_UI_FORBIDDEN;

DATA_BLOB blob_of(const void* data, size_t size) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(size);
  blob.pbData = static_cast<BYTE*>(const_cast<void*>(data));
  return blob;
}

// Copies the system's output buffer and frees it with LocalFree.
template <typename Out>
Out take(DATA_BLOB& blob) {
  Out out(blob.pbData, blob.pbData + blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return out;
}

// "<code> (<system text>)": the cause as the system words it.
std::string cause(DWORD code) {
  return std::to_string(code) + " (" + win32::system_message(code) + ")";
}

// What CryptUnprotectData reports for a blob that was altered or sealed under
// another machine's key.
bool sealed_elsewhere(DWORD code) {
  return code == ERROR_INVALID_DATA || code == static_cast<DWORD>(NTE_BAD_DATA) ||
         code == static_cast<DWORD>(NTE_BAD_KEY_STATE);
}

}  // namespace

std::vector<unsigned char> seal(const std::string& plain, const std::string& description) {
  DATA_BLOB in = blob_of(plain.data(), plain.size());
  DATA_BLOB out{};
  if (!CryptProtectData(&in, win32::widen(description).c_str(), nullptr, nullptr, nullptr,
                        PROTECT_FLAGS, &out)) {
    DWORD code = GetLastError();
    throw OsError(cause(code), static_cast<int>(code));
  }
  return take<std::vector<unsigned char>>(out);
}

std::string unseal(const std::vector<unsigned char>& blob) {
  DATA_BLOB in = blob_of(blob.data(), blob.size());
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, UNPROTECT_FLAGS, &out)) {
    DWORD code = GetLastError();
    if (sealed_elsewhere(code)) throw SealedElsewhere(cause(code), static_cast<int>(code));
    throw OsError(cause(code), static_cast<int>(code));
  }
  return take<std::string>(out);
}

}  // namespace quillfeed::platform
