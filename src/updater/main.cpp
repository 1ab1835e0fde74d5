#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>

#include "updater/target_guard.hpp"
#include "updater/update_sequence.hpp"

int main(int argc, char** argv) {
  namespace updater = marlo::updater;
  updater::Options options;
  CLI::App app{"MarloTrade Updater: replaces the program folder with a release archive and starts it again"};
  app.add_option("--zip", options.zip, "path of the release archive")->required();
  app.add_option("--target", options.target, "the program folder to replace")->required();
  app.add_option("--port", options.port, "server port of the main program")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--main-exe-name", options.main_exe_name, "file name of the main program in the target")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 1;
  }
  // The main program that started us exits right away: output to a pipe it
  // held, or a hang-up of its terminal, must not end the update half way.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  options.home_dirs = updater::current_home_dirs();
  updater::SystemClock clock;
  return updater::run_update(options, clock, &std::cout).exit_status;
}
