/*
 * Tests the per-user pairing registry against a clock, a code source, a binder and an auditor that
 * the fixture supplies, so expiry, lockout and binding can be driven step by step. Each test
 * issues codes, verifies guesses against them, then checks the returned JSON or message plus the
 * recorded binds and audit lines.
 */
#include <gtest/gtest.h>

#include <set>

#include "integrations/pairing.hpp"

namespace marlo {
namespace {

namespace pairing = integrations::pairing;

// A pairing registry on a hand-moved clock, with scripted codes and recorded
// binds and audit records.
class PairingTest : public ::testing::Test {
 protected:
  // The clock reads now. Codes come from next_codes in order, and at() throws once the list runs
  // out. The binder records "user/open id/name", or throws while bind_fails is set. The auditor
  // keeps "outcome: note".
  PairingTest()
      : p([this] { return now; }, [this](std::uint32_t) { return next_codes.at(code_i++); },
          [this](const std::string& u, const std::string& o, const std::string& d) {
            if (bind_fails) throw std::runtime_error("disk full");
            binds.push_back(u + "/" + o + "/" + d);
          },
          [this](const std::string&, const std::string&, const std::string&, const std::string& outcome,
                 const std::string& note) { audits.push_back(outcome + ": " + note); }) {}

  double now = 1000;
  std::vector<std::uint32_t> next_codes{123, 456789, 42, 7, 8, 9};
  std::size_t code_i = 0;
  bool bind_fails = false;
  std::vector<std::string> binds, audits;
  // Declared last so that every field the callbacks read is built before the registry is.
  pairing::Pairing p;
};

TEST_F(PairingTest, ReissuedCodeReplacesTheOldOneAndWrongTriesAddUp) {
  // The scripted 123 comes back zero-padded to six digits, with a 60-second life.
  EXPECT_EQ(p.issue_code("u1"),
            (Json{{"code", "000123"}, {"expires_in", 60}, {"locked", false}, {"locked_remaining", 0}}));
  EXPECT_EQ(p.verify_code("u1", "000000", "ou_x").msg, "配对码错误, 还可尝试 2 次");
  EXPECT_EQ(p.verify_code("u1", "111111", "ou_x").msg, "配对码错误, 还可尝试 1 次");
  // Reissuing replaces the code but keeps the two failed tries, so the next wrong guess is the
  // third and starts a 600-second lock.
  EXPECT_EQ(p.issue_code("u1")["code"], "456789");
  EXPECT_FALSE(p.verify_code("u1", "000123", "ou_x").ok) << "the first code is void";
  EXPECT_EQ(audits.back(), "pairing_fail: code mismatch (attempt=3), 已锁定 600 秒");
  // During the lock even the current code is refused, and the audit reports the time left.
  EXPECT_EQ(p.verify_code("u1", "456789", "ou_x").msg, "失败次数过多, 请 600 秒后再试");
  EXPECT_EQ(audits.back(), "pairing_fail: 当前 user 处于锁定期, 剩余 600 秒");

  now += 100;
  // 100 seconds into the lock, issuing hands out no code and reports 600 - 100 = 500 seconds left.
  EXPECT_EQ(p.issue_code("u1"), (Json{{"code", ""}, {"expires_in", 0}, {"locked", true}, {"locked_remaining", 500}}));
  EXPECT_EQ(p.get_status("u1"),
            (Json{{"has_active_code", false}, {"expires_in", 0}, {"locked", true}, {"locked_remaining", 500}}));
  EXPECT_TRUE(binds.empty());
}

TEST_F(PairingTest, AfterALockOneWrongTryLocksAgainWhileTheRightCodeBinds) {
  // Wait steps move the clock. At exactly 600 seconds the lock is over, but the failure count
  // survives it, so one wrong try locks again. The bind accepts the code with surrounding spaces,
  // uses it up and clears the count.
  struct Step {
    const char* action;  // issue / verify / wait
    std::string code;
    double wait;
    bool ok;
    std::string msg;
  } steps[] = {
      {"issue", "", 0, true, ""},
      {"verify", "1", 0, false, "配对码错误, 还可尝试 2 次"},
      {"verify", "2", 0, false, "配对码错误, 还可尝试 1 次"},
      {"verify", "3", 0, false, "配对码错误次数过多, 已锁定 10 分钟, 请稍后重试"},
      {"wait", "", 600, true, ""},
      {"issue", "", 0, true, ""},  // 456789
      {"verify", "4", 0, false, "配对码错误次数过多, 已锁定 10 分钟, 请稍后重试"},
      {"wait", "", 601, true, ""},
      {"issue", "", 0, true, ""},  // 000042
      {"verify", " 000042 ", 0, true, "绑定成功, 你现在可以直接在飞书里跟 MarloTrade 对话了"},
      {"verify", "000042", 0, false, "没有有效配对码, 请到 Web 端重新生成"},
      {"issue", "", 0, true, ""},  // 000007: the count was cleared by the bind
      {"verify", "0", 0, false, "配对码错误, 还可尝试 2 次"},
  };
  int n = 0;
  // Steps run in order against one registry, and SCOPED_TRACE tags each failure with its step
  // index.
  for (const auto& s : steps) {
    SCOPED_TRACE(n++);
    if (std::string(s.action) == "wait") {
      now += s.wait;
    } else if (std::string(s.action) == "issue") {
      EXPECT_FALSE(p.issue_code("u1")["locked"]);
    } else {
      auto r = p.verify_code("u1", s.code, "ou_1", "Bob");
      EXPECT_EQ(r.ok, s.ok);
      EXPECT_EQ(r.msg, s.msg);
    }
  }
  // Only the one successful verify reached the binder, carrying the display name passed as the
  // fourth argument.
  EXPECT_EQ(binds, (std::vector<std::string>{"u1/ou_1/Bob"}));
}

TEST_F(PairingTest, ExpiryRevocationStatusAndAFailedBind) {
  EXPECT_EQ(p.get_status("u1")["has_active_code"], false);
  p.issue_code("u1");
  now += 59;
  Json st = p.get_status("u1");
  EXPECT_EQ(st, (Json{{"has_active_code", true}, {"expires_in", 1}, {"locked", false}, {"locked_remaining", 0}}));
  // Status reports whether a code exists but never the code itself.
  EXPECT_FALSE(st.contains("code"));
  now += 1;
  // Exactly 60 seconds after issue the code is already gone, so the expiry boundary is inclusive.
  EXPECT_EQ(p.verify_code("u1", "000123", "ou_1").msg, "没有有效配对码, 请到 Web 端重新生成");
  EXPECT_EQ(audits.back(), "pairing_fail: no active code");

  p.issue_code("u1");
  p.revoke("u1");
  EXPECT_EQ(p.get_status("u1")["has_active_code"], false);
  EXPECT_FALSE(p.verify_code("u1", "456789", "ou_1").ok);

  p.issue_code("u1");  // 000042
  bind_fails = true;
  auto r = p.verify_code("u1", "000042", "ou_1");
  EXPECT_FALSE(r.ok);
  // A throwing binder becomes a failed result carrying the exception text, and the audit names the
  // allowlist write.
  EXPECT_EQ(r.msg, "绑定写入失败: disk full");
  EXPECT_EQ(audits.back(), "pairing_fail: allowlist write failed: disk full");

  // Users do not share codes or counts.
  bind_fails = false;
  p.issue_code("u2");  // 000007
  // 000007 was issued to u2, so u1 cannot use it.
  EXPECT_FALSE(p.verify_code("u1", "000007", "ou_1").ok);
  EXPECT_TRUE(p.verify_code("u2", "000007", "ou_9").ok);
}

TEST(PairingCodes, AreSixDigitsFromTheSecureSource) {
  std::set<std::string> seen;
  // With an empty code callback the registry draws codes from its own random source, and the clock
  // and other callbacks do nothing.
  pairing::Pairing p([] { return 0.0; }, {}, [](auto&&...) {}, [](auto&&...) {});
  for (int i = 0; i < 200; ++i) {
    std::string code = p.issue_code("u" + std::to_string(i))["code"];
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    seen.insert(code);
  }
  // 200 draws from a million possible codes rarely collide, so more than 190 distinct codes is a
  // loose check on their spread.
  EXPECT_GT(seen.size(), 190u);
  // secure_random_below(n) must stay within 0 to n - 1.
  for (int i = 0; i < 1000; ++i) ASSERT_LT(pairing::secure_random_below(10), 10u);
}

}  // namespace
}  // namespace marlo
