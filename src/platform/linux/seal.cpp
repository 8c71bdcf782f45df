/*
 * Seals and unseals secrets with libsodium's secretbox under a key derived from the machine id, so
 * a blob opens only where the same id is read. Each call to seal or unseal derives the key afresh:
 * it reads the id file, hashes a fixed context string together with the id, and wipes the key
 * after use. A sealed blob is the nonce followed by the MAC and ciphertext, and unseal splits it
 * by those fixed sizes.
 */
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace quillfeed::platform {
namespace {

// The file is read whole, and an unset or empty QUILLFEED_MACHINE_ID_FILE falls back to
// /etc/machine-id.
std::string machine_id() {
  const char* override_path = std::getenv("QUILLFEED_MACHINE_ID_FILE");
  const std::string path = override_path && *override_path ? override_path : "/etc/machine-id";
  // errno is cleared first so that a value left over from an earlier call is not reported as this
  // open's cause.
  errno = 0;
  std::ifstream in(path);
  if (!in) {
    const int code = errno;
    throw OsError("cannot read the machine id " + path + ": " + std::strerror(code), code);
  }
  std::stringstream s;
  s << in.rdbuf();
  std::string id = s.str();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // Trailing newlines and spaces are trimmed first, so a file with or without a final newline
  // gives the same key, and an id of only whitespace ends here.
  if (id.empty()) throw OsError("the machine id " + path + " is empty", 0);
  return id;
}

// libsodium's generic hash (BLAKE2b), unkeyed, over the context string without its NUL and then
// the id, sized to the secretbox key; changing the context or the id makes every existing blob
// fail to open.
void derive_key(unsigned char (&key)[crypto_secretbox_KEYBYTES]) {
  if (sodium_init() < 0) throw OsError("cannot initialise the sealing library", 0);
  static constexpr char kContext[] = "quillfeed machine seal v1";
  std::string id = machine_id();
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof key);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kContext),
                            sizeof kContext - 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  crypto_generichash_final(&state, key, sizeof key);
}

}  // namespace

std::vector<unsigned char> seal(const std::string& plain, const std::string& /*description*/) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  derive_key(key);
  std::vector<unsigned char> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                  plain.size());
  // A fresh random nonce for each seal, kept at the front of the blob so unseal can read it back.
  randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        blob.data(), key);
  sodium_memzero(key, sizeof key);
  return blob;
}

std::string unseal(const std::vector<unsigned char>& blob) {
  // A blob shorter than nonce plus MAC cannot hold even an empty secret.
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    throw SealedElsewhere(
        "the sealed data is too short (" + std::to_string(blob.size()) + " bytes)", 0);
  unsigned char key[crypto_secretbox_KEYBYTES];
  derive_key(key);
  // The plaintext length is the blob minus nonce and MAC: a 5-byte secret seals to NONCEBYTES +
  // MACBYTES + 5 bytes, and 5 come back.
  std::string plain(blob.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                      blob.data() + crypto_secretbox_NONCEBYTES,
                                      blob.size() - crypto_secretbox_NONCEBYTES, blob.data(), key);
  sodium_memzero(key, sizeof key);
  // A non-zero result means the MAC did not verify: the blob was altered or this machine's key
  // differs.
  if (rc != 0) throw SealedElsewhere("the sealed data does not open with this machine's key", 0);
  return plain;
}

}  // namespace quillfeed::platform
