/*
 * Pairs a Feishu user with a local user through a six-digit code that is issued on the web side
 * and typed into the bot. Pairing keeps one in-memory Entry per user id under a mutex. issue_code
 * creates or replaces the code, verify_code checks it, counts wrong tries and locks the user after
 * MAX_ATTEMPTS, and get_status and revoke inspect or cancel it. Clock, random source, allowlist
 * binder and audit writer can be injected; the defaults are the wall clock, secure_random_below,
 * add_bound_open_id and audit::log. Binding and auditing run after the mutex is released.
 */
#include "integrations/pairing.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/utf8.hpp"
#include "integrations/allowlist.hpp"
#include "integrations/audit.hpp"

namespace marlo::integrations::pairing {
namespace {

constexpr std::uint32_t CODE_SPACE = 1000000;
constexpr const char* BIND_TEXT = "/bind ******";

// Rounds up, so 0.2 s left shows as 1; a deadline already passed gives 0.
int seconds_left(double until, double now) {
  double left = until - now;
  return left <= 0 ? 0 : static_cast<int>(std::ceil(left));
}

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::uint32_t secure_random_below(std::uint32_t below) {
  // Rejection sampling keeps every value equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % below;
  // Example: for below = 1000000, UINT32_MAX % below is 967295 and limit is 4294000000, a multiple
  // of below; draws at or above it are redrawn because they would give the lowest remainders an
  // extra chance.
  for (;;) {
    std::uint32_t v = 0;
    // A failure of OpenSSL's RAND_bytes throws instead of falling back to another source.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw std::runtime_error("no cryptographic random source");
    if (v < limit) return v % below;
  }
}

Pairing::Pairing(Clock clock, Random random, Binder binder, Auditor auditor)
    : clock_(clock ? std::move(clock) : Clock(wall_clock)),
      random_(random ? std::move(random) : Random(secure_random_below)),
      binder_(binder ? std::move(binder)
                     : Binder([](const std::string& u, const std::string& o, const std::string& d) {
                         add_bound_open_id(u, o, d);
                       })),
      auditor_(auditor ? std::move(auditor)
                       : Auditor([](const std::string& u, const std::string& o, const std::string& d,
                                    const std::string& outcome, const std::string& note) {
                           // The audit text is always the masked /bind form, so the code itself is
                           // never written to the log.
                           audit::log(u, "feishu", o, d, BIND_TEXT, outcome, {}, note);
                         })) {}

Json Pairing::issue_code(const std::string& user_id) {
  std::lock_guard<std::mutex> g(mu_);
  const double now = clock_();
  // operator[] creates an empty Entry on the first request for this user.
  Entry& e = entries_[user_id];
  // While locked no code is issued; the reply carries only the remaining lock seconds.
  if (e.locked_until > now)
    return Json{{"code", ""}, {"expires_in", 0}, {"locked", true}, {"locked_remaining", seconds_left(e.locked_until, now)}};
  char code[8];
  // The extra % CODE_SPACE bounds an injected random source that returns too large a value; %06u
  // keeps leading zeros, so 42 becomes "000042", which fits the 8-byte buffer.
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(random_(CODE_SPACE) % CODE_SPACE));
  e.code = code;
  e.expire_at = now + CODE_TTL_SECONDS;
  // Only code, expiry and lock are set here; attempts is left as it was.
  e.locked_until = 0;
  return Json{{"code", e.code}, {"expires_in", static_cast<int>(CODE_TTL_SECONDS)}, {"locked", false}, {"locked_remaining", 0}};
}

VerifyResult Pairing::verify_code(const std::string& user_id, std::string_view code_in, const std::string& open_id,
                                  const std::string& display_name) {
  const std::string code = utf8::trim(code_in);
  std::string outcome, note;
  VerifyResult result;
  {
    std::lock_guard<std::mutex> g(mu_);
    const double now = clock_();
    auto it = entries_.find(user_id);
    // The lock is checked first, so during a lock even the right code fails, and the try is not
    // counted.
    if (it != entries_.end() && it->second.locked_until > now) {
      int left = seconds_left(it->second.locked_until, now);
      note = "当前 user 处于锁定期, 剩余 " + std::to_string(left) + " 秒";
      result.msg = "失败次数过多, 请 " + std::to_string(left) + " 秒后再试";
      outcome = "pairing_fail";
    } else if (it == entries_.end() || it->second.code.empty() || it->second.expire_at <= now) {
      note = "no active code";
      result.msg = "没有有效配对码, 请到 Web 端重新生成";
      outcome = "pairing_fail";
    } else if (code != it->second.code) {
      Entry& e = it->second;
      e.attempts += 1;
      // Reaching MAX_ATTEMPTS also clears the code, so a new one must be issued after the lock
      // ends.
      const bool locks = e.attempts >= MAX_ATTEMPTS;
      note = "code mismatch (attempt=" + std::to_string(e.attempts) + ")";
      if (locks) {
        e.locked_until = now + LOCK_SECONDS;
        e.code.clear();
        e.expire_at = 0;
        note += ", 已锁定 600 秒";
        result.msg = "配对码错误次数过多, 已锁定 10 分钟, 请稍后重试";
      } else {
        result.msg = "配对码错误, 还可尝试 " + std::to_string(MAX_ATTEMPTS - e.attempts) + " 次";
      }
      outcome = "pairing_fail";
    } else {
      // Erasing before the bind means the code is spent even if the allowlist write below fails.
      entries_.erase(it);  // single use; the count of wrong codes goes with it
      outcome = "pairing_ok";
      result.ok = true;
    }
  }
  // The binder runs outside the mutex, so its file write does not hold up other pairing calls; if
  // it throws, the result turns into a failure with the error text.
  if (result.ok) {
    try {
      binder_(user_id, open_id, display_name);
      result.msg = "绑定成功, 你现在可以直接在飞书里跟 MarloTrade 对话了";
    } catch (const std::exception& e) {
      result.ok = false;
      outcome = "pairing_fail";
      note = std::string("allowlist write failed: ") + e.what();
      result.msg = std::string("绑定写入失败: ") + e.what();
    }
  }
  // Audit errors are swallowed so they cannot change the result already decided.
  try {
    auditor_(user_id, open_id, display_name, outcome, note);
  } catch (...) {
  }
  return result;
}

Json Pairing::get_status(const std::string& user_id) {
  std::lock_guard<std::mutex> g(mu_);
  const double now = clock_();
  Json none{{"has_active_code", false}, {"expires_in", 0}, {"locked", false}, {"locked_remaining", 0}};
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return none;
  const Entry& e = it->second;
  if (e.locked_until > now)
    return Json{{"has_active_code", false}, {"expires_in", 0}, {"locked", true},
                {"locked_remaining", seconds_left(e.locked_until, now)}};
  // A revoked, expired or used code reports no active code.
  if (e.code.empty() || e.expire_at <= now) return none;
  return Json{{"has_active_code", true}, {"expires_in", seconds_left(e.expire_at, now)}, {"locked", false},
              {"locked_remaining", 0}};
}

void Pairing::revoke(const std::string& user_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return;
  // The entry is kept, so the attempt count and any lock stay in force.
  it->second.code.clear();
  it->second.expire_at = 0;
}

// One process-wide Pairing with the default dependencies, built on first use; C++ guarantees that
// a function-local static is initialized once, even when called from several threads.
Pairing& shared() {
  static Pairing p;
  return p;
}

}  // namespace marlo::integrations::pairing
