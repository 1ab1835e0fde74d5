#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_log.hpp"

namespace marlo::updater {

// One entry of the archive as it will be written below the target.
struct PlannedEntry {
  std::uint64_t index = 0;
  std::string raw_name;
  std::string path;  // safe, relative, `/`-separated, top folder already stripped
  bool folder = false;
  unsigned mode = 0;  // stored permission bits masked with 0777; 0 = none stored
};

struct ExtractionPlan {
  std::optional<std::string> top_folder;  // stripped single top folder
  std::vector<PlannedEntry> entries;
};

// Files made executable after unpacking, besides the main program itself.
inline constexpr const char* EXECUTABLE_NAMES[] = {"MarloTrade", "MarloTradeUpdater", "start.sh"};

// A release archive, opened once and kept open from the checks to the unpacking,
// so that what was checked is what gets written.
class ReleaseArchive {
 public:
  static ReleaseArchive open(const std::filesystem::path& zip);
  ~ReleaseArchive();
  ReleaseArchive(ReleaseArchive&&) noexcept;
  ReleaseArchive& operator=(ReleaseArchive&&) noexcept;

  // Reads every entry name and checks the archive before anything is deleted:
  // it has entries, at least one file survives the name rules, every file reads
  // back with a matching CRC, and the main program sits at the top. Symlink
  // entries and names that end up empty are skipped with a warning.
  ExtractionPlan check(std::string_view main_exe_name, UpdateLog& log);

  // Writes the planned entries below the target (created when missing) and
  // makes the known programs executable.
  void unpack(const ExtractionPlan& plan, const std::filesystem::path& target,
              std::string_view main_exe_name, UpdateLog& log);

 private:
  struct Handle;
  explicit ReleaseArchive(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace marlo::updater
