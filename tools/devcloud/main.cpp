// marlo-devcloud: serves the local stand-in for the cloud backend.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "devcloud.hpp"

int main(int argc, char** argv) {
  CLI::App cli{"MarloTrade dev cloud (simulated market data, local logins)"};
  marlo::devcloud::Options options;
  std::vector<std::string> holidays;
  cli.add_option("--port", options.port, "listening port")->capture_default_str();
  cli.add_option("--host", options.host, "listening address")->capture_default_str();
  cli.add_option("--holiday", holidays, "a weekday with no trading (YYYY-MM-DD); repeat or separate with commas")
      ->delimiter(',');
  CLI11_PARSE(cli, argc, argv);
  options.holidays.insert(holidays.begin(), holidays.end());

  std::signal(SIGPIPE, SIG_IGN);
  try {
    marlo::devcloud::DevCloud cloud(options);
    int port = cloud.bind();
    std::cout << "[devcloud] http://" << options.host << ":" << port
              << " (simulated market data; logins hand out unsigned tokens)" << std::endl;
    cloud.serve();
  } catch (const std::exception& e) {
    std::cerr << "[devcloud] " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
