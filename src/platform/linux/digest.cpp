#include <openssl/evp.h>

#include "platform/platform.h"

namespace quillfeed::platform {

namespace {

// The OpenSSL functions the digest calls. libcrypto is loaded by the first
// digest: mapping and binding it would otherwise be a good part of the start
// of every command, and most commands take no digest.
#define QF_LIBCRYPTO_FUNCTIONS(F) \
  F(EVP_DigestFinal_ex)           \
  F(EVP_DigestInit_ex)            \
  F(EVP_DigestUpdate)             \
  F(EVP_MD_CTX_free)              \
  F(EVP_MD_CTX_new)               \
  F(EVP_sha256)

struct Libcrypto {
#define QF_MEMBER(name) decltype(&::name) name;
  QF_LIBCRYPTO_FUNCTIONS(QF_MEMBER)
#undef QF_MEMBER
};

Libcrypto load_libcrypto() {
  const SharedLibrary library("libcrypto.so.3");
  Libcrypto api;
#define QF_BIND(name) api.name = reinterpret_cast<decltype(&::name)>(library.function(#name));
  QF_LIBCRYPTO_FUNCTIONS(QF_BIND)
#undef QF_BIND
  return api;
}

// Throws OsError naming the library when it cannot be loaded; the next call
// tries again.
const Libcrypto& crypto() {
  static const Libcrypto api = load_libcrypto();
  return api;
}

}  // namespace

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
};

// SHA-256 by OpenSSL rather than libsodium's BLAKE2b: OpenSSL uses the
// processor's SHA instructions where it has them, which hashes a company
// folder in place about three times as fast.
const char* const Digest::ALGORITHM = "sha256";

Digest::Digest() {
  const Libcrypto& api = crypto();
  EVP_MD_CTX* context = api.EVP_MD_CTX_new();
  if (!context || api.EVP_DigestInit_ex(context, api.EVP_sha256(), nullptr) != 1) {
    api.EVP_MD_CTX_free(context);
    throw OsError("the SHA-256 digest could not be started", 0);
  }
  state_ = new State{context};
}

Digest::~Digest() {
  crypto().EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Digest::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (crypto().EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1)
    throw OsError("the SHA-256 digest could not take more bytes", 0);
}

std::string Digest::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (crypto().EVP_DigestFinal_ex(state_->context, out, &size) != 1)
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
