// The install-code exchange server of the tests (tests/tenant/claim_server.py)
// over HTTPS with a certificate authority made for the run, and the
// environment that points the product at it.
#pragma once

#include <filesystem>
#include <string>

#include "testsupport.h"

namespace quillfeed::testing {

// The public API key the server expects.
inline const std::string CLAIM_ANON = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2lnbmF0dXJl";

// A certificate authority "<name>-ca.pem" and a server certificate for
// 127.0.0.1 signed by it ("<name>-server.pem" and ".key"), made fresh in dir.
void make_authority(const std::filesystem::path& dir, const std::string& name);

// The server process, handing out `sync_key` for the good codes, with its own
// "trusted" authority. Stopped when the object goes.
class ClaimServer {
 public:
  explicit ClaimServer(const std::string& sync_key);
  ~ClaimServer();
  ClaimServer(const ClaimServer&) = delete;
  ClaimServer& operator=(const ClaimServer&) = delete;

  const std::string& url() const { return url_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Sets QUILLFEED_CLAIM_URL, QUILLFEED_CLAIM_ANON and QUILLFEED_CA_BUNDLE (the
  // named authority of dir()); clear_environment() unsets them.
  void set_environment(const std::string& authority = "trusted") const;
  static void clear_environment();

 private:
  TempDir dir_;
  std::string url_;
};

}  // namespace quillfeed::testing
