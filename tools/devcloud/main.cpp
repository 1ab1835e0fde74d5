// marlo-devcloud: serves the local stand-in for the cloud backend.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "devcloud.hpp"

int main(int argc, char** argv) {
  CLI::App cli{"MarloTrade dev cloud (simulated market data, local logins, a scripted model)"};
  marlo::devcloud::Options options;
  std::vector<std::string> holidays;
  cli.add_option("--port", options.port, "listening port")->capture_default_str();
  cli.add_option("--host", options.host, "listening address")->capture_default_str();
  // With the comma delimiter, one value may hold several days and the option may also repeat; all
  // of them collect in the one vector.
  cli.add_option("--holiday", holidays, "a weekday with no trading (YYYY-MM-DD); repeat or separate with commas")
      ->delimiter(',');
  cli.add_option("--skills", options.skills_dir, "folder of <name>/SKILL.md (default: the source tree's)");
  cli.add_option("--strategies", options.strategies_dir,
                 "folder of the strategies to serve (default: the source tree's strategies/builtin)");
  CLI11_PARSE(cli, argc, argv);
  // The days are copied into options only after CLI11_PARSE, which returns from main on --help or
  // bad arguments.
  options.holidays.insert(holidays.begin(), holidays.end());
  // An unset variable becomes an empty string, which later code reads as not configured, e.g. an
  // empty upstream selects the scripted model.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  options.llm_upstream = env("MARLO_DEVCLOUD_LLM_UPSTREAM");
  options.llm_key = env("MARLO_DEVCLOUD_LLM_KEY");
  options.llm_model = env("MARLO_DEVCLOUD_LLM_MODEL");

  // Ignoring SIGPIPE makes a write to a socket the client already closed fail instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    marlo::devcloud::DevCloud cloud(options);
    // The address printed uses the port bind returns rather than options.port.
    int port = cloud.bind();
    std::cout << "[devcloud] http://" << options.host << ":" << port
              << " (simulated market data; logins hand out unsigned tokens)" << std::endl;
    std::cout << "[devcloud] skills: " << cloud.skill_count() << ", strategies: " << cloud.strategy_count()
              << std::endl;
    if (options.llm_upstream.empty())
      std::cout << "[devcloud] model: scripted and simulated (set MARLO_DEVCLOUD_LLM_UPSTREAM to use a real one)"
                << std::endl;
    else
      std::cout << "[devcloud] model: relayed to " << marlo::devcloud::redact_url(options.llm_upstream) << "/chat/completions"
                << (options.llm_model.empty() ? "" : " as " + options.llm_model)
                << (options.llm_key.empty() ? " without a key" : " with MARLO_DEVCLOUD_LLM_KEY") << std::endl;
    // serve blocks; an exception from construction, bind or serve is printed and main returns 1.
    cloud.serve();
  } catch (const std::exception& e) {
    std::cerr << "[devcloud] " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
