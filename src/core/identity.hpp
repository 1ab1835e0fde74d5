#pragma once
// Who a piece of work acts for. The HTTP edge resolves it per request; a
// background or chat worker receives it explicitly and never re-resolves it
// from the token file halfway through its work.
#include <string>

namespace marlo {

struct Identity {
  std::string user_id;
  std::string mode;    // "live" or "sim"
  std::string token;   // the login JWT (may be empty for workers without one)
  std::string locale;  // X-Marlo-Locale of the request, when any
};

namespace request_context {

struct Data {
  std::string authorization;  // the raw Authorization header ("" when absent)
  std::string locale;         // X-Marlo-Locale ("" when absent)
};

// Marks the current thread as serving one HTTP request for the scope's
// lifetime. The router opens one per request (and per streamed response) and
// the destructor always clears it, so a pooled thread never carries one
// user's identity into the next request.
class Scope {
 public:
  explicit Scope(Data data);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const Data* previous_;
  Data data_;
};

// The current request, or nullptr on a thread that serves none.
const Data* current();

}  // namespace request_context
}  // namespace marlo
