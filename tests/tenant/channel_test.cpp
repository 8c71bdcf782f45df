// The tenant connection's channel against the test server: always encrypted,
// verified when a root certificate is at hand, refused in plain text; session
// settings fixed whatever the environment says; no password in any error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/platform.h"
#include "scoped_env.h"
#include "tenant/config.h"
#include "tenant/synckey.h"
#include "testsupport.h"

namespace quillfeed::synckey {
namespace {

namespace fs = std::filesystem;
using quillfeed::testing::provision_tenant;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::TempDir;
using quillfeed::testing::Tenant;
using quillfeed::testing::TenantOptions;

// A variable of the test server's environment (scripts/lib/pg.sh exports them).
std::string server_setting(const char* name) {
  // A missing or empty variable adds a nonfatal failure and returns "", so the test goes on and
  // fails again wherever the empty value is used.
  const char* value = std::getenv(name);
  if (!value || !*value) {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test";
    return "";
  }
  return value;
}

std::string test_authority() { return server_setting("QF_TEST_PG_ROOT_CERT"); }

// A data folder of the test's own, so no root.crt of the machine's takes part.
class OwnDataFolder {
 public:
  // dir_ is declared first, so it exists before its path is given to ProgramData. Members are
  // destroyed in reverse, which restores the variable before the folder is removed.
  OwnDataFolder() : program_data_("ProgramData", dir_.path().string()) {
    fs::create_directories(platform::data_folder());
  }
  // data_folder is asked on each call, so it follows the ProgramData this object set.
  fs::path root_crt() const { return platform::data_folder() / "root.crt"; }

 private:
  TempDir dir_;
  ScopedEnv program_data_;
};

// A certificate authority that signed nothing the test server holds.
std::string other_authority(const TempDir& dir) {
  const std::string cert = (dir / "other.crt").string();
  // This makes a self-signed RSA 2048 certificate valid for one day, with an unencrypted key. A
  // failed openssl run fails the test, but the path is still returned.
  auto r = platform::run_child({"openssl", "req", "-x509", "-new", "-nodes", "-newkey", "rsa:2048",
                                "-days", "1", "-subj", "/CN=Another authority", "-keyout",
                                (dir / "other.key").string(), "-out", cert});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return cert;
}

Payload payload_of(const Tenant& t, const std::string& root_cert = {}) {
  // The encode/decode round trip builds the payload the way a pasted Sync Key would. The root
  // certificate is set afterwards because encode takes none.
  Payload p = decode(encode(t.slug, t.name, t.role, t.password, t.ref, t.host));
  p.ssl_root_cert = root_cert;
  return p;
}

// The first matching key wins. A missing key gives "", which is also what the no-certificate case
// expects for sslrootcert.
std::string parameter(const pg::Parameters& params, const std::string& key) {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return "";
}

std::string query(pg::Connection& c, const std::string& sql) { return c.exec(sql).text(0, 0); }

// Whether the session runs over TLS, as both ends see it.
std::string tls_of(pg::Connection& c) {
  // The server's view comes from pg_stat_ssl for this session's backend pid, read over a separate
  // admin connection. The result is "true" only when the client also reports TLS in use.
  auto admin = quillfeed::testing::admin();
  const std::string server = admin
                                 .exec("select ssl::text from pg_stat_ssl where pid = $1",
                                       {std::to_string(PQbackendPID(c.raw()))})
                                 .text(0, 0);
  return PQsslInUse(c.raw()) ? server : "not on the client's side";
}

TEST(Channel, BothRoutesAreEncryptedAndVerifiedWhenARootCertificateIsKnown) {
  OwnDataFolder data;
  const Tenant t = provision_tenant();
  struct Case {
    std::string root_cert;
    std::string sslmode;
  };
  // Without a root certificate the parameters must ask for require. With the test authority they
  // must ask for verify-full and name its file. Both the pooler and the direct set must connect
  // over TLS and end up as the tenant role.
  for (const Case& c : {Case{"", "require"}, Case{test_authority(), "verify-full"}}) {
    const Payload p = payload_of(t, c.root_cert);
    for (const auto& params : {pooler_parameters(p), direct_parameters(p)}) {
      const std::string host = parameter(params, "host");
      EXPECT_EQ(parameter(params, "sslmode"), c.sslmode) << host;
      EXPECT_EQ(parameter(params, "sslrootcert"), c.root_cert) << host;
      EXPECT_EQ(parameter(params, "channel_binding"), "prefer") << host;
      auto conn = pg::Connection::open(params);
      EXPECT_EQ(tls_of(conn), "true") << host;
      EXPECT_EQ(query(conn, "select current_user"), t.role) << host;
    }
  }
}

TEST(Channel, ConfigurationNamesTheRootCertificate) {
  OwnDataFolder data;
  TempDir dir;
  const Tenant t = provision_tenant();
  const fs::path path = dir / "config.json";
  // save takes no root certificate, so the member is written into the file afterwards. load must
  // then carry it into the payload and switch sslmode to verify-full.
  config::save(encode(t.slug, t.name, t.role, t.password, t.ref, t.host), "C:\\SoftTrade",
               {"12:00"}, path);
  auto members = config::read_members(path);
  members["ssl_root_cert"] = test_authority();
  config::write_members(path, members);
  const Payload p = config::load(path).payload();
  EXPECT_EQ(p.ssl_root_cert, test_authority());
  EXPECT_EQ(parameter(direct_parameters(p), "sslmode"), "verify-full");
  auto conn = connect(p);
  EXPECT_EQ(tls_of(conn), "true");
}

TEST(Channel, RootCertificateInTheDataFolderComesFirst) {
  OwnDataFolder data;
  TempDir dir;
  const Tenant t = provision_tenant();
  // The data folder's root.crt holds the right authority while the payload names an unrelated one.
  // root_certificate must pick the data-folder file, or the connection would fail verification.
  fs::copy_file(test_authority(), data.root_crt());
  const Payload p = payload_of(t, other_authority(dir));
  EXPECT_EQ(root_certificate(p), data.root_crt().string());
  auto conn = connect(p);
  EXPECT_EQ(tls_of(conn), "true");
}

TEST(Channel, CertificateFromAnotherAuthorityIsRefused) {
  OwnDataFolder data;
  TempDir dir;
  const Tenant t = provision_tenant();
  const Payload p = payload_of(t, other_authority(dir));
  // This is an ASSERT because the refusal below only proves something when verification is
  // actually on.
  ASSERT_EQ(parameter(pooler_parameters(p), "sslmode"), "verify-full");
  try {
    connect(p);
    FAIL() << "connected to a server whose certificate this authority never signed";
  } catch (const pg::ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos)
        << e.what();
  }
}

TEST(Channel, ServerWithoutTlsIsRefusedWithAClearError) {
  OwnDataFolder data;
  pg::Parameters params = pooler_parameters({"s", "n", "postgres", "pw", "qftest", "127.0.0.1"});
  // The pooler parameters keep everything but the port, which is moved to the server's plain-text
  // listener.
  for (auto& [key, value] : params)
    if (key == "port") value = server_setting("QF_TEST_PG_PLAIN_PORT");
  // The server is up and speaks plain text...
  pg::Parameters plain = {{"host", "127.0.0.1"},
                          {"port", parameter(params, "port")},
                          {"dbname", "postgres"},
                          {"user", "postgres"},
                          {"sslmode", "disable"}};
  // This control connection without TLS shows the server is up, so the error below comes from the
  // missing TLS and not from an unreachable server.
  auto answered = pg::Connection::open(plain);
  EXPECT_EQ(query(answered, "select 1"), "1");
  // ... and the tenant connection will not talk to it.
  try {
    pg::Connection::open(params);
    FAIL() << "connected without TLS";
  } catch (const pg::ConnectionError& e) {
    EXPECT_STREQ(e.what(), pg::NO_TLS_MESSAGE);
  }
}

TEST(Session, SettingsStayFixedWhateverTheEnvironmentSays) {
  OwnDataFolder data;
  const Tenant t = provision_tenant();
  // These variables would otherwise change the client encoding, date style and time zone that
  // libpq sends. connect must override each one.
  ScopedEnv encoding("PGCLIENTENCODING", "WIN1252");
  ScopedEnv datestyle("PGDATESTYLE", "German");
  ScopedEnv zone("PGTZ", "Asia/Tokyo");
  auto conn = connect(payload_of(t, test_authority()));
  EXPECT_EQ(query(conn, "show client_encoding"), "UTF8");
  // Only the output format is checked. The part after the comma is the day-month order, which this
  // test does not fix.
  EXPECT_EQ(query(conn, "show DateStyle").substr(0, 4), "ISO,");
  EXPECT_EQ(query(conn, "show TimeZone"), "UTC");
  EXPECT_EQ(query(conn, "select 'Caf\u00e9 \u20ac \u0161'::text"), "Caf\u00e9 \u20ac \u0161");
  // The value 14:03:07 at +01 is 13:03:07 in UTC, which shows the session zone is UTC and not
  // Asia/Tokyo.
  EXPECT_EQ(query(conn, "select timestamptz '2026-03-05 14:03:07+01'::text"),
            "2026-03-05 13:03:07+00");
}

// A password no message may ever carry, put through every way of failing.
TEST(Secrets, NoErrorOrLogLineCarriesThePassword) {
  OwnDataFolder data;
  const std::string secret = "Probe-Sekr3t-7f2c9d";
  TenantOptions options;
  // The tenant's real password differs from the secret, so the refused-login case reaches a real
  // role and fails authentication.
  options.password = "another-password-altogether";
  const Tenant tenant = provision_tenant(options);
  struct Case {
    const char* what;
    Payload payload;
  };
  // The four routes are an unclosed IPv6 bracket, a comma-separated host list, a wrong password,
  // and CLOSED_REF at 127.0.0.2. Each payload carries the secret as its password.
  const Case cases[] = {
      {"unparsable host", {"s", "n", "r", secret, quillfeed::testing::TEST_REF, "[::1"}},
      {"host list", {"s", "n", "r", secret, quillfeed::testing::TEST_REF, "127.0.0.1,x"}},
      {"refused login",
       {tenant.slug, tenant.name, tenant.role, secret, tenant.ref, tenant.host, ""}},
      {"unreachable server", {"s", "n", "r", secret, quillfeed::testing::CLOSED_REF, "127.0.0.2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    try {
      connect_with_retry(
          c.payload, [&](const std::string& line) { lines.push_back(line); }, 2,
          std::chrono::milliseconds(1));
      ADD_FAILURE() << c.what << ": connected";
    } catch (const std::exception& e) {
      // The final exception's message is checked together with every line handed to the logging
      // callback.
      lines.push_back(e.what());
    }
    for (const auto& line : lines)
      EXPECT_EQ(line.find(secret), std::string::npos) << c.what << ": " << line;
  }
}

}  // namespace
}  // namespace quillfeed::synckey
