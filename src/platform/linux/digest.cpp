#include <openssl/evp.h>

#include "platform/platform.h"

namespace quillfeed::platform {

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
};

// SHA-256 by OpenSSL rather than libsodium's BLAKE2b: OpenSSL uses the
// processor's SHA instructions where it has them, which hashes a company
// folder in place about three times as fast.
const char* const Digest::ALGORITHM = "sha256";

Digest::Digest() : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->context);
    delete state_;
    throw OsError("the SHA-256 digest could not be started", 0);
  }
}

Digest::~Digest() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Digest::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1)
    throw OsError("the SHA-256 digest could not take more bytes", 0);
}

std::string Digest::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context, out, &size) != 1)
    throw OsError("the SHA-256 digest could not be finished", 0);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  for (unsigned int i = 0; i < size; ++i) {
    text[2 * i] = DIGITS[out[i] >> 4];
    text[2 * i + 1] = DIGITS[out[i] & 0xF];
  }
  return text;
}

}  // namespace quillfeed::platform
