// windows.h first: the other system headers build on it.
#include "platform/win32/win32.h"

#include <bcrypt.h>

#include <algorithm>

namespace quillfeed::platform {

struct Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

const char* const Digest::ALGORITHM = "sha256";

namespace {

void check(NTSTATUS status, const char* what) {
  if (status < 0) throw OsError(std::string(what) + " failed", static_cast<int>(status));
}

// The provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    check(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    return handle;
  }();
  return provider;
}

}  // namespace

Digest::Digest() : state_(new State) {
  NTSTATUS status = 0;
  try {
    status = BCryptCreateHash(sha256(), &state_->hash, nullptr, 0, nullptr, 0, 0);
  } catch (...) {
    delete state_;
    throw;
  }
  if (status < 0) {
    delete state_;
    check(status, "BCryptCreateHash");
  }
}

Digest::~Digest() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
  delete state_;
}

void Digest::update(std::string_view bytes) {
  // BCryptHashData takes at most 4 GiB at a time.
  while (!bytes.empty()) {
    const auto piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    check(BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                         static_cast<ULONG>(piece), 0),
          "BCryptHashData");
    bytes.remove_prefix(piece);
  }
}

std::string Digest::hex() {
  unsigned char out[32];
  check(BCryptFinishHash(state_->hash, out, sizeof out, 0), "BCryptFinishHash");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : out) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 15];
  }
  return text;
}

}  // namespace quillfeed::platform
