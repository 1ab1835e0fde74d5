#pragma once
// A local stand-in for the cloud backend, for development, demonstrations and
// tests: the trading calendar, simulated K-lines and quotes, stock names, the
// stock watchlist, a login that hands out unsigned tokens, chat-session
// mirroring, the model gateway (a scripted, clearly simulated model, or a
// relay to a real OpenAI-compatible endpoint), the assistant's skills and the
// strategy store. Every answer of its own is the cloud's envelope
// {code, msg, data}; a relayed model answer passes through as it is. All
// market data is synthetic.
#include <memory>
#include <set>
#include <string>

namespace marlo::devcloud {

struct Options {
  std::string host = "127.0.0.1";
  int port = 5011;  // 0: any free port
  // Weekdays on which no exchange opens ("YYYY-MM-DD").
  std::set<std::string> holidays;
  // Folder of <name>/SKILL.md; empty: tools/devcloud/skills of the source tree.
  std::string skills_dir;
  // Folder of <key>/{strategy.py,meta.json,strategy.md}; empty:
  // strategies/builtin of the source tree.
  std::string strategies_dir;
  // An OpenAI-compatible base URL: model calls go to <llm_upstream>/chat/completions
  // with llm_key instead of the user's token. Empty: the scripted model.
  std::string llm_upstream;
  std::string llm_key;
  std::string llm_model;  // replaces the request's model when set
};

class DevCloud {
 public:
  explicit DevCloud(Options options);
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // Binds the listening socket; returns the port (throws when it cannot).
  int bind();
  // Serves until stop(); blocks.
  void serve();
  void stop();

  std::size_t skill_count() const;     // skills served
  std::size_t strategy_count() const;  // strategies served

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An address safe to show: user name, password and query left out
// ("http://u:p@host:1/v1?key=x" gives "http://***@host:1/v1?***").
std::string redact_url(const std::string& url);

// Simulated daily close of a code on a day (days since 1970-01-01): the same
// answer on every call, so K-lines and quotes agree with each other.
double simulated_close(const std::string& code, long day);

}  // namespace marlo::devcloud
