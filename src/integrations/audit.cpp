/*
 * Appends inbound IM events to the user's audit.log as one JSON object per line, and reads the
 * newest ones back. log builds the record, masks /bind commands and cuts long text, then appends
 * through a loop that retries interrupted and short writes; every failure ends as one line on
 * standard error. read_recent reads the whole file or only its tail, drops a partial first line
 * and invalid UTF-8 bytes, and skips lines that do not parse. It returns the records newest first.
 */
#include "integrations/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "integrations/config_file.hpp"
#include "integrations/integration_config.hpp"

namespace marlo::integrations::audit {
namespace {

namespace fs = std::filesystem;

fs::path audit_path(std::string_view user_id) { return integrations_dir(user_id) / "audit.log"; }

std::string masked(std::string_view text) {
  std::string t = utf8::trim(text);
  // The trimmed text is checked so leading spaces cannot hide a /bind command, which is why the
  // pairing code never reaches the log; for other text, the untrimmed text is what gets cut.
  if (t.rfind("/bind", 0) == 0) return "/bind ******";
  return utf8::cut(text, TEXT_LIMIT);
}

// Drops bytes that are not part of a valid UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte (10xxxxxx) or 0xF8 and above gives 0. Example: 0xE4 >> 4 is 0xE, so 3
    // bytes.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // On a bad or truncated sequence only the lead byte is skipped, so a valid sequence that
    // starts right after it is still kept.
    if (len == 0 || i + len > s.size() || !utf8::is_valid(s.substr(i, len))) {
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

void log(std::string_view user_id, std::string_view channel, std::string_view open_id, std::string_view display,
         std::string_view text, std::string_view outcome, const std::vector<std::string>& tools,
         std::string_view note) {
  try {
    Json tool_list = Json::array();
    for (const auto& t : tools) tool_list.push_back(t);
    Json rec{{"ts", config_file::now_seconds()},
             {"channel", std::string(channel)},
             {"open_id", std::string(open_id)},
             {"display", std::string(display)},
             {"text", masked(text)},
             {"outcome", std::string(outcome)},
             {"tools", tool_list},
             {"note", std::string(note)}};
    std::string line = dump_json(rec) + "\n";
    const fs::path path = audit_path(user_id);
    // O_APPEND puts each write at the current end of the file. The 0600 mode applies only when the
    // file is created, hence the fchmod that follows for an existing file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    ::fchmod(fd.get(), 0600);
    std::size_t done = 0;
    // A short write continues from the offset reached; EINTR retries with nothing counted.
    while (done < line.size()) {
      ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  } catch (const std::exception& e) {
    // Every exception stops here, so a failed audit write never reaches the caller.
    std::fprintf(stderr, "[integrations.audit] write failed: %s\n", e.what());
  }
}

Json read_recent(std::string_view user_id, int limit) {
  Json out = Json::array();
  try {
    // A limit below 1 becomes 1.
    if (limit < 1) limit = 1;
    const fs::path path = audit_path(user_id);
    std::error_code ec;
    // A missing file, or an error while checking for it, gives an empty list.
    if (!fs::exists(path, ec)) return out;
    const std::uintmax_t size = fs::file_size(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::string data;
    bool partial_first = false;
    // Example: a 6 MiB file is over the 5 MiB threshold, so reading starts 1 MiB before the end
    // and only that tail is parsed.
    if (size > TAIL_THRESHOLD) {
      in.seekg(static_cast<std::streamoff>(size - TAIL_BYTES));
      data.resize(TAIL_BYTES);
      partial_first = true;
    } else {
      data.resize(size);
    }
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // gcount trims the buffer to what was actually read, for example if the file shrank after
    // file_size.
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (partial_first) {
      std::size_t nl = data.find('\n');
      // The tail may start in the middle of a line, so everything up to and including the first
      // newline is dropped; with no newline at all, the whole tail is dropped.
      data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
    }
    // Stray bytes are removed before parsing so that they cannot make an otherwise good line fail.
    data = drop_invalid_utf8(data);
    std::vector<Json> records;
    std::string_view rest(data);
    while (!rest.empty()) {
      std::size_t e = rest.find('\n');
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
      if (utf8::trim(line).empty()) continue;
      if (auto rec = try_parse_json(line)) records.push_back(std::move(*rec));
    }
    // Walks the records from the end so the newest comes first, stopping once limit records are
    // taken.
    for (std::size_t k = 0; k < records.size() && out.size() < static_cast<std::size_t>(limit); ++k)
      out.push_back(std::move(records[records.size() - 1 - k]));
  } catch (const std::exception&) {
    return Json::array();
  }
  return out;
}

}  // namespace marlo::integrations::audit
