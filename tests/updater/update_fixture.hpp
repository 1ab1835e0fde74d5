#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>
#include <string>

#include "support/ports.hpp"
#include "test_support.hpp"
#include "updater/update_sequence.hpp"

namespace marlo::updater::testing {

// A staged release (stage/new.zip) and an installed old version (app/), as the
// main program leaves them before it starts the updater. The new main program
// is a script that records its arguments in `started.txt` and exits; the old
// one records them in `old_started.txt`.
class UpdateFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(stage());
    write_zip(zip(), release_entries());
    write_text(app() / "MarloTrade", "#!/bin/sh\necho \"$@\" > '" + old_started_file().string() + "'\n", 0755);
    write_text(app() / "lib" / "old.so", "old library");
    write_text(app() / "readme.txt", "old readme");
    options.zip = zip();
    options.target = app();
    options.port = old_server_port.port();
    options.home_dirs = {dir / "home"};
  }

  void TearDown() override {
    if (outcome.started_pid) ::waitpid(*outcome.started_pid, nullptr, 0);
  }

  std::vector<ZipEntry> release_entries() const {
    return {
        {"Rel/", "", 0755, EntryKind::Folder},
        {"Rel/MarloTrade", "#!/bin/sh\necho \"$@\" > '" + started_file().string() + "'\n", 0755},
        {"Rel/readme.txt", "new readme", 0644},
    };
  }

  std::filesystem::path stage() const { return dir / "stage"; }
  std::filesystem::path zip() const { return stage() / "new.zip"; }
  std::filesystem::path app() const { return dir / "app"; }
  std::filesystem::path started_file() const { return dir / "started.txt"; }
  std::filesystem::path old_started_file() const { return dir / "old_started.txt"; }
  std::string log_text() const { return read_text(stage() / "update.log"); }

  Outcome run() {
    outcome = run_update(options, clock, &echo);
    return outcome;
  }

  TempDir dir;
  // The port of the old server, gone already: held by the test, so no other
  // program can listen there, and refusing connections.
  ::marlo::testing::ReservedPort old_server_port;
  Options options;
  FakeClock clock;
  std::ostringstream echo;
  Outcome outcome;
};

}  // namespace marlo::updater::testing
