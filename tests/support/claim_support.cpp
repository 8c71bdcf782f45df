#include "claim_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"

namespace quillfeed::testing {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto ran = platform::run_child(argv);
  if (ran.exit_code != 0) throw std::runtime_error("openssl failed: " + ran.err);
}

}  // namespace

void make_authority(const fs::path& dir, const std::string& name) {
  auto p = [&](const char* suffix) { return (dir / (name + suffix)).string(); };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-days", "2", "-subj", "/CN=" + name + " test authority", "-keyout", p("-ca.key"),
           "-out", p("-ca.pem")});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
           "/CN=127.0.0.1", "-keyout", p("-server.key"), "-out", p("-server.csr")});
  std::ofstream(p("-ext.cnf")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  openssl({"x509", "-req", "-in", p("-server.csr"), "-CA", p("-ca.pem"), "-CAkey", p("-ca.key"),
           "-CAcreateserial", "-days", "2", "-extfile", p("-ext.cnf"), "-out", p("-server.pem")});
}

ClaimServer::ClaimServer(const std::string& sync_key) {
  make_authority(dir(), "trusted");
  auto d = [&](const char* name) { return (dir() / name).string(); };
  const std::string command =
      "python3 " + (source_dir() / "tests/tenant/claim_server.py").string() + " " +
      d("trusted-server.pem") + " " + d("trusted-server.key") + " " + CLAIM_ANON + " " + sync_key +
      " " + d("port") + " " + d("requests.log") + " >/dev/null 2>&1 & echo $! > " + d("pid");
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot start the server");
  for (int i = 0; i < 200 && !fs::exists(dir() / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(dir() / "port")) throw std::runtime_error("the exchange server did not start");
  url_ = "https://127.0.0.1:" + read_file(dir() / "port") + "/rest/v1/rpc/claim_sync_key";
}

ClaimServer::~ClaimServer() {
  const int ignored = std::system(("kill " + read_file(dir() / "pid")).c_str());
  (void)ignored;
}

void ClaimServer::set_environment(const std::string& authority) const {
  setenv("QUILLFEED_CLAIM_URL", url_.c_str(), 1);
  setenv("QUILLFEED_CLAIM_ANON", CLAIM_ANON.c_str(), 1);
  setenv("QUILLFEED_CA_BUNDLE", (dir() / (authority + "-ca.pem")).c_str(), 1);
}

void ClaimServer::clear_environment() {
  unsetenv("QUILLFEED_CLAIM_URL");
  unsetenv("QUILLFEED_CLAIM_ANON");
  unsetenv("QUILLFEED_CA_BUNDLE");
}

}  // namespace quillfeed::testing
