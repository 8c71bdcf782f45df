/*
 * Tests claim codes: looks_like_claim's shape check, and redeem_claim and resolve against a
 * ClaimServer test helper. A global gtest environment provisions a tenant, encodes its Sync Key,
 * starts the server with that key and adds an untrusted "stranger" authority before any test runs.
 * The Redeem fixture points the process environment at the server before each test and clears it
 * afterwards, so a test's own setenv or unsetenv does not reach the next. The code sent selects
 * the server's answer: GUDKY2 yields the key once, and HTTP55 yields a 500. The last test runs the
 * agent program's configure and status commands as child processes.
 */
#include "tenant/claim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "claim_support.h"
#include "platform/platform.h"
#include "testsupport.h"

namespace quillfeed::claim {
namespace {

namespace fs = std::filesystem;
using quillfeed::platform::run_child;

using quillfeed::testing::read_file;

// The exchange server, running for the whole suite, with a second authority
// that nobody trusts.
class ClaimServer : public ::testing::Environment {
 public:
  // These static members are shared by the environment and the fixtures. server stays null until
  // the environment's SetUp and is deleted in TearDown.
  static inline testing::ClaimServer* server = nullptr;
  static inline testing::Tenant tenant;
  static inline std::string sync_key;

  void SetUp() override {
    tenant = testing::provision_tenant();
    sync_key = synckey::encode(tenant.slug, tenant.name, tenant.role, tenant.password, tenant.ref,
                               tenant.host);
    // The server is given the encoded key to hand out. make_authority then adds the "stranger"
    // authority in the server's folder, which trust() selects below.
    server = new testing::ClaimServer(sync_key);
    testing::make_authority(server->dir(), "stranger");
  }

  void TearDown() override { delete server; }
};

// Registration happens during static initialization. gtest owns the environment and runs its SetUp
// before the first test.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ClaimServer);

class Redeem : public ::testing::Test {
 protected:
  void SetUp() override { ClaimServer::server->set_environment(); }
  void TearDown() override { testing::ClaimServer::clear_environment(); }
  void trust(const std::string& authority) { ClaimServer::server->set_environment(authority); }
  // error_of returns the InvalidKey message, or "(no error)" when redemption succeeds. Any other
  // exception type escapes and fails the test.
  std::string error_of(const std::string& code,
                       std::chrono::seconds timeout = std::chrono::seconds(30)) {
    try {
      redeem_claim(code, timeout);
    } catch (const synckey::InvalidKey& e) {
      return e.what();
    }
    return "(no error)";
  }
};

// Surrounding whitespace and lower case are accepted, but the length must be exactly six. The
// rejected six-character cases each hold a space or one of I, O, S, 0 or 1, while 2 is accepted.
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

// Trimmed and upper-cased, "  gudky2 " becomes GUDKY2. Redeeming it again is refused, so a code
// trades once. The request log shows the normalized code in the JSON body.
TEST_F(Redeem, TradesACodeOnceForTheKeySendingItTrimmedAndUpperCased) {
  EXPECT_EQ(redeem_claim("  gudky2 "), ClaimServer::sync_key);
  EXPECT_EQ(synckey::decode(redeem_claim("GUDKY3")).slug, ClaimServer::tenant.slug);
  EXPECT_EQ(error_of("GUDKY2"), "That code is not valid or was already used.");
  auto log = read_file(ClaimServer::server->dir() / "requests.log");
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
  // The tail of this message is not fixed here, so only its start is compared.
  EXPECT_EQ(error_of("NJ2222").rfind("could not reach the server to check that code: ", 0), 0u);
}

TEST_F(Redeem, FollowsARedirect) { EXPECT_EQ(redeem_claim("REDRCT"), ClaimServer::sync_key); }

TEST_F(Redeem, GivesUpOnAServerThatStalls) {
  auto started = std::chrono::steady_clock::now();
  // The 1 s timeout faces a stalling code. The 10 s ceiling catches a wait that ignores the
  // timeout while leaving room for setup.
  EXPECT_EQ(error_of("HANG22", std::chrono::seconds(1)).rfind("could not reach the server", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(Redeem, RefusesACertificateFromAnUntrustedAuthority) {
  // The first attempt trusts only the stranger authority. The second drops the bundle variable so
  // only the system's authorities apply. Both must fail as unreachable.
  trust("stranger");
  EXPECT_EQ(error_of("GUDKY2").rfind("could not reach the server to check that code: ", 0), 0u);
  unsetenv("QUILLFEED_CA_BUNDLE");  // the system's authorities don't know the test one either
  EXPECT_EQ(error_of("GUDKY2").rfind("could not reach the server to check that code: ", 0), 0u);
}

TEST_F(Redeem, ANetworkFailureIsWordedAsUnreachable) {
  // This points at a loopback address and port where the test expects nothing to answer.
  setenv("QUILLFEED_CLAIM_URL", "https://127.0.0.2:9/rest/v1/rpc/claim_sync_key", 1);
  EXPECT_EQ(error_of("GUDKY2").rfind("could not reach the server to check that code: ", 0), 0u);
}

TEST_F(Redeem, WithoutAnAddressNothingIsSent) {
  setenv("QUILLFEED_CLAIM_URL", "", 1);
  EXPECT_NE(error_of("GUDKY2").find("paste the full Sync Key"), std::string::npos);
}

TEST_F(Redeem, ResolveRedeemsCodesAndPassesKeysThrough) {
  // A code is redeemed and a full key passes through trimmed. ABC1234 is seven characters, so it
  // is no code and comes back trimmed. ABCDE also passes through, and only decode rejects it.
  EXPECT_EQ(resolve(" gudky3\n").empty(), false);
  EXPECT_EQ(resolve("  " + ClaimServer::sync_key + " "), ClaimServer::sync_key);
  EXPECT_EQ(resolve(" ABC1234 "), "ABC1234");
  try {
    synckey::decode(resolve("ABCDE"));
    FAIL() << "a five-character text is no key";
  } catch (const synckey::InvalidKey& e) {
    EXPECT_STREQ(e.what(), "key should have three dot-separated parts");
  }
}

// The agent's headless setup takes a code as well as a key.
TEST_F(Redeem, ConfigureSavesAWorkingConfigurationFromACode) {
  testing::TempDir machine;
  std::ofstream(machine / "machine-id") << "5f0c2a9d7e6b4c3a8d1e0f2b3c4d5e6f\n";
  // These are plain setenv calls, so the agent child inherits them and seals with this machine id
  // under this ProgramData.
  setenv("QUILLFEED_MACHINE_ID_FILE", (machine / "machine-id").c_str(), 1);
  setenv("ProgramData", machine.path().c_str(), 1);
  const std::string agent = testing::agent_program().string();
  const auto config = machine / "settings/config.json";

  // The expired code must give a nonzero exit, the expired message on stderr and no settings
  // folder.
  auto refused =
      run_child({agent, "configure", "--key", "WRDNG2", "--folder", machine.path().string(),
                 "--times", "09:00", "--config", config.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("That code has expired. Ask for a new one."), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(config.parent_path())) << "nothing is written for a refused code";

  // The padded lower-case code must save a config that holds the slug but not the plain password.
  // The key itself must never be printed.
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
}  // namespace quillfeed::claim
