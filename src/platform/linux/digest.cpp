#include <sodium.h>

#include "platform/platform.h"

namespace quillfeed::platform {

struct Digest::State {
  crypto_generichash_state hash;
};

const char* const Digest::ALGORITHM = "blake2b-256";

Digest::Digest() : state_(new State) {
  if (sodium_init() < 0) throw OsError("libsodium could not be initialised", 0);
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES);
}

Digest::~Digest() { delete state_; }

void Digest::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

std::string Digest::hex() {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash_final(&state_->hash, out, sizeof out);
  char text[2 * sizeof out + 1];
  sodium_bin2hex(text, sizeof text, out, sizeof out);
  return text;
}

}  // namespace quillfeed::platform
