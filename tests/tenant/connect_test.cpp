// Opening the tenant connection against the test server: the pooler login
// "<role>.<ref>", the direct endpoint db.<ref>.<DIRECT_DOMAIN>, and retries.
#include <gtest/gtest.h>

#include <regex>

#include "tenant/synckey.h"
#include "testsupport.h"

namespace quillfeed::synckey {
namespace {

using quillfeed::testing::provision_tenant;
using quillfeed::testing::Tenant;
using quillfeed::testing::TenantOptions;

// A tenant the pooler does not know: its login there is rejected.
TenantOptions direct_only() {
  TenantOptions options;
  options.pooler_login = false;
  return options;
}

Payload payload_of(const Tenant& t) {
  return decode(encode(t.slug, t.name, t.role, t.password, t.ref, t.host));
}

struct Lines {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

std::string current(pg::Connection& c, const char* what) {
  return c.exec(std::string("select ") + what).text(0, 0);
}

TEST(ConnectionUri, EncodesUserAndPassword) {
  const Payload p{"s", "n", "r", "a@b c/d%e:f\u00e9", "abc", "pooler.example.com"};
  EXPECT_EQ(connection_uri(p),
            "postgresql://r.abc:a%40b%20c%2Fd%25e%3Af%C3%A9@pooler.example.com:5432/postgres");
  EXPECT_EQ(direct_uri(p), "postgresql://r:a%40b%20c%2Fd%25e%3Af%C3%A9@db.abc." + DIRECT_DOMAIN +
                               ":5432/postgres");
  const Payload unreserved{"s", "n", "Role-1.x_y~", "AZaz09-._~", "ref", "h"};
  EXPECT_EQ(connection_uri(unreserved), "postgresql://Role-1.x_y~.ref:AZaz09-._~@h:5432/postgres");
}

TEST(Connect, KeyOpensTheTenantSchemaThroughThePooler) {
  const Tenant t = provision_tenant();
  Lines log;
  auto c = connect(payload_of(t), log.fn());
  EXPECT_EQ(current(c, "current_user"), t.role);
  EXPECT_EQ(current(c, "session_user"), t.role + "." + t.ref);
  EXPECT_EQ(current(c, "current_schema()"), t.schema);
  EXPECT_EQ(current(c, "current_setting('statement_timeout')"), "15min");
  EXPECT_EQ(current(c, "current_setting('idle_in_transaction_session_timeout')"), "15min");
  EXPECT_TRUE(log.lines.empty());
}

TEST(Connect, RejectedPoolerLoginFallsBackToTheDirectEndpoint) {
  const Tenant t = provision_tenant(direct_only());
  Lines log;
  auto c = connect(payload_of(t), log.fn());
  EXPECT_EQ(current(c, "session_user"), t.role);
  EXPECT_EQ(current(c, "current_schema()"), t.schema);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log.lines[0], std::regex(R"(  pooler unavailable \(.{1,80}\) - trying the direct endpoint)")))
      << log.lines[0];
}

TEST(Connect, DirectEndpointErrorIsTheOneRaised) {
  Tenant t = provision_tenant(direct_only());
  t.password = "wrong";
  Lines log;
  try {
    connect(payload_of(t), log.fn());
    FAIL() << "connected with a wrong password";
  } catch (const pg::ConnectionError& e) {
    const std::string message = e.what();
    // The direct endpoint names the plain role; the pooler's error named <role>.<ref>.
    EXPECT_NE(message.find("\"" + t.role + "\""), std::string::npos) << message;
    EXPECT_EQ(message.find(t.role + "."), std::string::npos) << message;
  }
  ASSERT_EQ(log.lines.size(), 1u);
}

TEST(Connect, UnparsableAddressIsNotRetriedDirect) {
  Payload p{"s", "n", "r", "p", quillfeed::testing::TEST_REF, "127.0.0.1?bogus=1"};
  Lines log;
  EXPECT_THROW(connect(p, log.fn()), pg::ParameterError);
  EXPECT_TRUE(log.lines.empty());
}

TEST(Connect, PasswordWithReservedAndNonAsciiCharactersLogsInByBothRoutes) {
  TenantOptions options;
  options.password = "p@ss w/rd%:\u00e9-x";
  const Tenant t = provision_tenant(options);
  const Payload p = payload_of(t);
  for (const auto& params : {pooler_parameters(p), direct_parameters(p)}) {
    auto c = pg::Connection::open(params);
    EXPECT_EQ(current(c, "current_user"), t.role) << params[0].second;
  }
  auto c = connect(p);
  EXPECT_EQ(current(c, "current_user"), t.role);
}

Payload unreachable() { return {"s", "n", "r", "p", quillfeed::testing::CLOSED_REF, "127.0.0.2"}; }

TEST(ConnectWithRetry, LogsEveryAttemptAndPauseInOrder) {
  Lines log;
  EXPECT_THROW(connect_with_retry(unreachable(), log.fn(), 4, std::chrono::milliseconds(1)),
               pg::ConnectionError);
  const std::regex pooler(R"(  pooler unavailable \(.{1,80}\) - trying the direct endpoint)");
  const std::string retrying = "  retrying in 0s (the network may still be coming up)";
  ASSERT_EQ(log.lines.size(), 11u);
  for (int i = 0; i < 4; ++i) {
    const auto& p = log.lines[i * 3];
    const auto& attempt = log.lines[i * 3 + 1];
    EXPECT_TRUE(std::regex_match(p, pooler)) << p;
    const std::string prefix = "  connect attempt " + std::to_string(i + 1) + "/4 failed: ";
    EXPECT_TRUE(attempt.starts_with(prefix)) << attempt;
    EXPECT_LE(attempt.size() - prefix.size(), 90u);
    // The error raised is the direct endpoint's.
    EXPECT_NE(attempt.find("127.0.0.2"), std::string::npos) << attempt;
    if (i < 3) {
      EXPECT_EQ(log.lines[i * 3 + 2], retrying);
    }
  }
}

TEST(ConnectWithRetry, OneAttemptRaisesAtOnce) {
  Lines log;
  EXPECT_THROW(connect_with_retry(unreachable(), log.fn(), 1, std::chrono::hours(1)),
               pg::ConnectionError);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[1].starts_with("  connect attempt 1/1 failed: "));
  EXPECT_THROW(connect_with_retry(unreachable(), {}, 0), std::invalid_argument);
}

TEST(ConnectWithRetry, SucceedsWithoutLoggingWhenTheServerAnswers) {
  const Tenant t = provision_tenant();
  Lines log;
  auto c = connect_with_retry(payload_of(t), log.fn(), 4, std::chrono::milliseconds(1));
  EXPECT_EQ(current(c, "current_user"), t.role);
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace quillfeed::synckey
