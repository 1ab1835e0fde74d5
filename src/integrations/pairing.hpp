#pragma once
// One-time pairing codes that bind a Feishu account to the user. State lives
// in memory only (a restart forgets it): per user a 6-digit code valid for
// 60 s, the count of wrong codes, and a 600 s lock after 3 of them. The count
// is per user (not per sender) and survives re-issuing and the end of a lock;
// only a successful bind clears it.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlo::integrations::pairing {

inline constexpr double CODE_TTL_SECONDS = 60;
inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr double LOCK_SECONDS = 600;

struct VerifyResult {
  bool ok = false;
  std::string msg;
};

class Pairing {
 public:
  using Clock = std::function<double()>;  // epoch seconds
  using Random = std::function<std::uint32_t(std::uint32_t below)>;
  using Binder = std::function<void(const std::string& user_id, const std::string& open_id,
                                    const std::string& display_name)>;
  using Auditor = std::function<void(const std::string& user_id, const std::string& open_id,
                                     const std::string& display_name, const std::string& outcome,
                                     const std::string& note)>;

  // Empty functions mean: the wall clock, a cryptographic random source, the
  // allow-list of feishu.json and the audit log.
  explicit Pairing(Clock clock = {}, Random random = {}, Binder binder = {}, Auditor auditor = {});

  // {code, expires_in, locked, locked_remaining}
  Json issue_code(const std::string& user_id);
  VerifyResult verify_code(const std::string& user_id, std::string_view code, const std::string& open_id,
                           const std::string& display_name = {});
  // {has_active_code, expires_in, locked, locked_remaining}; never the code.
  Json get_status(const std::string& user_id);
  void revoke(const std::string& user_id);

 private:
  struct Entry {
    std::string code;
    double expire_at = 0;
    int attempts = 0;
    double locked_until = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  Clock clock_;
  Random random_;
  Binder binder_;
  Auditor auditor_;
};

// The process-wide pairing state.
Pairing& shared();
inline Json issue_code(const std::string& user_id) { return shared().issue_code(user_id); }
inline VerifyResult verify_code(const std::string& user_id, std::string_view code, const std::string& open_id,
                                const std::string& display_name = {}) {
  return shared().verify_code(user_id, code, open_id, display_name);
}
inline Json get_status(const std::string& user_id) { return shared().get_status(user_id); }
inline void revoke(const std::string& user_id) { shared().revoke(user_id); }

// A uniform number below `below` from the operating system's cryptographic source.
std::uint32_t secure_random_below(std::uint32_t below);

}  // namespace marlo::integrations::pairing
