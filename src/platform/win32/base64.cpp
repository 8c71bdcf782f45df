// windows.h first: the other system headers build on it.
#include "platform/win32/win32.h"

#include <wincrypt.h>

namespace quillfeed::platform {

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return "";
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size))
    throw OsError("CryptBinaryToString failed", static_cast<int>(GetLastError()));
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &size))
    throw OsError("CryptBinaryToString failed", static_cast<int>(GetLastError()));
  out.resize(size);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  // The CryptoAPI skips whitespace and tolerates missing padding; padded
  // Base64 is all that is accepted here, as on Linux.
  if (text.size() % 4 != 0 ||
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
          std::string_view::npos)
    return std::nullopt;
  // Padding closes the last group of four, one or two characters of it.
  const auto padding = text.find('=');
  if (padding != std::string_view::npos &&
      (padding < text.size() - 2 || text.find_first_not_of('=', padding) != std::string_view::npos))
    return std::nullopt;
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            nullptr, &size, nullptr, nullptr))
    return std::nullopt;
  std::string out(size, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr))
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace quillfeed::platform
