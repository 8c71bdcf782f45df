#include "shared/claim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "testsupport.h"

namespace quillfeed::synckey {
namespace {

namespace fs = std::filesystem;
using quillfeed::platform::run_child;

const std::string ANON = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2lnbmF0dXJl";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_child(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A certificate authority and a server certificate for 127.0.0.1, made fresh.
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

// The exchange server, running for the whole suite.
class ClaimServer : public ::testing::Environment {
 public:
  static inline testing::TempDir* dir = nullptr;
  static inline testing::Tenant tenant;
  static inline std::string sync_key;
  static inline std::string url;

  void SetUp() override {
    dir = new testing::TempDir();
    make_authority(dir->path(), "trusted");
    make_authority(dir->path(), "stranger");
    tenant = testing::provision_tenant();
    sync_key =
        encode(tenant.slug, tenant.name, tenant.role, tenant.password, tenant.ref, tenant.host);
    auto d = [&](const char* name) { return (dir->path() / name).string(); };
    std::string command =
        "python3 " + (testing::source_dir() / "tests/shared/claim_server.py").string() + " " +
        d("trusted-server.pem") + " " + d("trusted-server.key") + " " + ANON + " " + sync_key +
        " " + d("port") + " " + d("requests.log") + " >/dev/null 2>&1 & echo $! > " + d("pid");
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 200 && !fs::exists(dir->path() / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(dir->path() / "port")) << "the exchange server did not start";
    url = "https://127.0.0.1:" + read_file(dir->path() / "port") + "/rest/v1/rpc/claim_sync_key";
  }

  void TearDown() override {
    std::system(("kill " + read_file(dir->path() / "pid")).c_str());
    delete dir;
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ClaimServer);

class Redeem : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLFEED_CLAIM_URL", ClaimServer::url.c_str(), 1);
    setenv("QUILLFEED_CLAIM_ANON", ANON.c_str(), 1);
    trust("trusted");
  }
  void TearDown() override {
    unsetenv("QUILLFEED_CLAIM_URL");
    unsetenv("QUILLFEED_CLAIM_ANON");
    unsetenv("QUILLFEED_CA_BUNDLE");
  }
  void trust(const std::string& authority) {
    setenv("QUILLFEED_CA_BUNDLE", (ClaimServer::dir->path() / (authority + "-ca.pem")).c_str(), 1);
  }
  std::string error_of(const std::string& code,
                       std::chrono::seconds timeout = std::chrono::seconds(30)) {
    try {
      redeem_claim(code, timeout);
    } catch (const InvalidKey& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST(LooksLikeClaim, TellsCodesFromEverythingElse) {
  struct Case {
    const char* text;
    bool code;
  } cases[] = {
      {"ABC234", true},
      {"  abc234 \n", true},
      {"ZZZZZZ", true},
      {"ABC23", false},
      {"ABC2345", false},
      {"ABCI23", false},
      {"ABCO23", false},
      {"ABCS23", false},
      {"ABC023", false},
      {"ABC123", false},
      {"", false},
      {"AB C23", false},
      {"QF1.eyJob3N0Ijoi.1x2y3z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_claim(c.text), c.code) << c.text;
}

TEST(LooksLikeClaim, HoldsForEveryCodeTheExchangeServerPlays) {
  for (const char* code :
       {"GUDKY2", "GUDKY3", "REDRCT", "HTTP55", "EMPTY2", "NJ2222", "NEGATV", "WRDNG2", "HANG22"})
    EXPECT_TRUE(looks_like_claim(code)) << code;
}

TEST_F(Redeem, TradesACodeOnceForTheKeySendingItTrimmedAndUpperCased) {
  EXPECT_EQ(redeem_claim("  gudky2 "), ClaimServer::sync_key);
  EXPECT_EQ(decode(redeem_claim("GUDKY3")).slug, ClaimServer::tenant.slug);
  EXPECT_EQ(error_of("GUDKY2"), "That code is not valid or was already used.");
  auto log = read_file(ClaimServer::dir->path() / "requests.log");
  EXPECT_NE(log.find("/rest/v1/rpc/claim_sync_key {\"p_code\": \"GUDKY2\"}\n"), std::string::npos)
      << log;
}

TEST_F(Redeem, WordsEveryAnswerOfTheServerForTheUser) {
  struct Case {
    const char* code;
    std::string message;
  } cases[] = {
      {"HTTP55",
       "could not check that code (server said 500). Check the internet connection and try again."},
      {"EMPTY2", "that code was not accepted"},
      {"NEGATV", "that code was not accepted"},
      {"WRDNG2", "That code has expired. Ask for a new one."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.code), c.message) << c.code;
  EXPECT_EQ(error_of("NJ2222").rfind("could not reach the server to check that code: ", 0), 0u);
}

TEST_F(Redeem, FollowsARedirect) { EXPECT_EQ(redeem_claim("REDRCT"), ClaimServer::sync_key); }

TEST_F(Redeem, GivesUpOnAServerThatStalls) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of("HANG22", std::chrono::seconds(1)).rfind("could not reach the server", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(Redeem, RefusesACertificateFromAnUntrustedAuthority) {
  trust("stranger");
  EXPECT_EQ(error_of("GUDKY2").rfind("could not reach the server to check that code: ", 0), 0u);
  unsetenv("QUILLFEED_CA_BUNDLE");  // the system's authorities don't know the test one either
  EXPECT_EQ(error_of("GUDKY2").rfind("could not reach the server to check that code: ", 0), 0u);
}

TEST_F(Redeem, ANetworkFailureIsWordedAsUnreachable) {
  setenv("QUILLFEED_CLAIM_URL", "https://127.0.0.2:9/rest/v1/rpc/claim_sync_key", 1);
  EXPECT_EQ(error_of("GUDKY2").rfind("could not reach the server to check that code: ", 0), 0u);
}

TEST_F(Redeem, WithoutAnAddressNothingIsSent) {
  setenv("QUILLFEED_CLAIM_URL", "", 1);
  EXPECT_NE(error_of("GUDKY2").find("paste the full Sync Key"), std::string::npos);
}

TEST_F(Redeem, ResolveRedeemsCodesAndPassesKeysThrough) {
  EXPECT_EQ(resolve(" gudky3\n").empty(), false);
  EXPECT_EQ(resolve("  " + ClaimServer::sync_key + " "), ClaimServer::sync_key);
  EXPECT_EQ(resolve(" ABC1234 "), "ABC1234");
  try {
    decode(resolve("ABCDE"));
    FAIL() << "a five-character text is no key";
  } catch (const InvalidKey& e) {
    EXPECT_STREQ(e.what(), "key should have three dot-separated parts");
  }
}

// The agent's headless setup takes a code as well as a key.
TEST_F(Redeem, ConfigureSavesAWorkingConfigurationFromACode) {
  testing::TempDir machine;
  std::ofstream(machine / "machine-id") << "5f0c2a9d7e6b4c3a8d1e0f2b3c4d5e6f\n";
  setenv("QUILLFEED_MACHINE_ID_FILE", (machine / "machine-id").c_str(), 1);
  setenv("ProgramData", machine.path().c_str(), 1);
  const std::string agent = (testing::binary_dir() / "src/programs/agent").string();
  const auto config = machine / "settings/config.json";

  auto refused =
      run_child({agent, "configure", "--key", "WRDNG2", "--folder", machine.path().string(),
                 "--times", "09:00", "--config", config.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("That code has expired. Ask for a new one."), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(config.parent_path())) << "nothing is written for a refused code";

  auto saved =
      run_child({agent, "configure", "--key", " gudky2 ", "--folder", machine.path().string(),
                 "--times", "09:00,17:30", "--config", config.string()});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const auto text = read_file(config);
  EXPECT_NE(text.find("\"slug\": \"" + ClaimServer::tenant.slug + "\""), std::string::npos) << text;
  EXPECT_EQ(text.find(ClaimServer::tenant.password), std::string::npos) << "the password is sealed";
  EXPECT_EQ(saved.out.find(ClaimServer::sync_key), std::string::npos) << "the key is never shown";

  // The saved settings open the tenant's database.
  auto status = run_child({agent, "status", "--config", config.string()});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  unsetenv("QUILLFEED_MACHINE_ID_FILE");
  unsetenv("ProgramData");
}

}  // namespace
}  // namespace quillfeed::synckey
