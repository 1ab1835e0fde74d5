/*
 * Makes a Markdown text copy beside a PDF by running two external extractors as child processes
 * and keeping the better text. ensure_pdf_cache reuses a cache whose modification time is not
 * older than the PDF's. Otherwise it takes a path lock on the cache and runs the poppler helper,
 * and runs mutool as well when poppler's trimmed text is under 50 characters. Every child goes
 * through run_with_timeout, which spawns it in its own process group and kills that group at the
 * deadline. One mutex guards the configured extractors and a memo of PDFs that no extractor got
 * through, keyed by path with size and mtime, so such a file is skipped until it changes;
 * replacing the extractors clears the memo.
 */
#include "library/pdf_cache.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "library/text_util.hpp"

extern char** environ;

namespace marlo::library::pdf_cache {

namespace {

constexpr const char* LOG = "pdf_cache";
// When trimmed poppler text is shorter than this many characters, as counted by utf8::length,
// mutool is tried too; for example a scanned page giving 12 characters triggers the fallback.
constexpr std::size_t MIN_TEXT_CHARS = 50;
constexpr const char* HELPER_NAME = "MarloPdfText";

// Concatenates every page with no separator and trims only the two ends, so whitespace inside and
// between pages still counts. The result sets the 50-character threshold and decides whether any
// text came out at all.
std::string trimmed_body_of(const Extraction& e) {
  std::string all;
  for (const auto& p : e.pages) all += p;
  return utf8::trim(all);
}

// Every read or write of g_extractors and g_broken below takes a lock_guard on this mutex.
std::mutex g_mu;
Extractors g_extractors;

// PDFs whose extraction broke, by path, with the size and time they had.
struct Stamp {
  std::uintmax_t size = 0;
  fs::file_time_type mtime;
  bool operator==(const Stamp&) const = default;
};
// An entry blocks a retry only while both the size and the mtime equal the stored stamp, so any
// rewrite of the PDF lets extraction run again.
std::map<std::string, Stamp> g_broken;

// Gives nullopt when either the size or the mtime cannot be read; ensure_pdf_cache then neither
// consults nor records g_broken for that file.
std::optional<Stamp> stamp_of(const fs::path& p) {
  std::error_code ec;
  Stamp s{fs::file_size(p, ec), {}};
  if (ec) return std::nullopt;
  s.mtime = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return s;
}

// Search order is the configured helper, then MarloPdfText in the program's directory, then the
// build-tree path when one is compiled in. When none of them exists, the path beside the program
// is still returned.
fs::path helper_path() {
  Extractors e = extractors();
  if (!e.helper.empty()) return e.helper;
  std::error_code ec;
  fs::path beside = version::program_dir() / HELPER_NAME;
  if (fs::is_regular_file(beside, ec)) return beside;
#ifdef MARLO_PDFTEXT_BUILD_PATH
  if (fs::is_regular_file(MARLO_PDFTEXT_BUILD_PATH, ec)) return MARLO_PDFTEXT_BUILD_PATH;
#endif
  return beside;
}

// exited_ok and exited_error become the ExtractResult outcomes ok and unreadable; broken covers a
// failed spawn, a waitpid error, a time-out and death by a signal.
enum class RunEnd { exited_ok, exited_error, broken };

// Runs argv in its own process group with standard input on /dev/null,
// standard output into `out` (or /dev/null) and standard error on
// /dev/null; the group is killed at the time-out.
RunEnd run_with_timeout(const std::vector<std::string>& argv, const fs::path& out, std::chrono::milliseconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard descriptors are redirected, and the output file is created owner-only
  // (0600) and truncated on open.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child the leader of a new group whose id is its own pid, so
  // kill(-pid) below also reaches any process it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp reports failure through its return value rather than errno, so rc itself is
  // passed to strerror.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    log::warn(LOG, "启动 {} 失败: {}", argv[0], std::strerror(rc));
    return RunEnd::broken;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // Polls with WNOHANG every 20 ms rather than blocking, so the deadline can be checked between
  // polls. EINTR is retried, and any other waitpid error gives up as broken.
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return RunEnd::broken;
    // At the deadline the group is killed, then the leader by pid, and the child is reaped with a
    // blocking waitpid so no zombie remains.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      log::warn(LOG, "{} 超时, 已终止", argv[0]);
      return RunEnd::broken;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child killed by a signal, as in a crash, counts as broken. A normal exit is ok only with
  // status 0; any other code, such as the helper's 2 for a document it cannot open, is
  // exited_error.
  if (WIFSIGNALED(status)) {
    log::warn(LOG, "{} 异常退出 (信号 {})", argv[0], WTERMSIG(status));
    return RunEnd::broken;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunEnd::exited_ok : RunEnd::exited_error;
}

// A private scratch folder, removed with the object.
struct ScratchDir {
  fs::path path;
  // mkdtemp replaces the XXXXXX in place and creates the folder. On failure path stays empty, and
  // both extractors then return the default broken result.
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "marlo-pdf-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The helper's output: "<pages>\n", then per page "<bytes>\n<text>" or "-1\n".
std::optional<Extraction> parse_helper_output(const std::string& s, const fs::path& pdf) {
  // pos moves past each number and each page body. Every read is bounds-checked, so truncated or
  // malformed output gives nullopt instead of reading past the string.
  size_t pos = 0;
  auto number = [&]() -> std::optional<long long> {
    size_t nl = s.find('\n', pos);
    // Rejects a missing newline, an empty line and anything over 18 characters, which keeps the
    // digits within range for std::stoll.
    if (nl == std::string::npos || nl == pos || nl - pos > 18) return std::nullopt;
    std::string_view digits(s.data() + pos, nl - pos);
    bool neg = digits.front() == '-';
    if (neg) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long v = std::stoll(std::string(digits));
    pos = nl + 1;
    return neg ? -v : v;
  };
  // A negative page count is malformed; zero pages gives an Extraction with no pages. Example:
  // "2\n5\nhello-1\n" gives the pages "hello" and "".
  auto pages = number();
  if (!pages || *pages < 0) return std::nullopt;
  Extraction e;
  for (long long i = 0; i < *pages; ++i) {
    auto len = number();
    if (!len) return std::nullopt;
    // A page the helper could not create keeps its slot as an empty string, so Markdown page
    // numbers stay aligned with the PDF.
    if (*len < 0) {
      log::warn(LOG, "第 {} 页抽取失败: {}", i + 1, pdf.string());
      e.pages.emplace_back();
      continue;
    }
    // The byte count is compared with the bytes left after pos, so a count larger than the
    // remainder is rejected instead of being cut short.
    if (static_cast<unsigned long long>(*len) > s.size() - pos) return std::nullopt;
    e.pages.push_back(utf8::sanitize(std::string_view(s.data() + pos, static_cast<size_t>(*len))));
    pos += static_cast<size_t>(*len);
  }
  return e;
}

// Local wall-clock time for the two fetched_at fields; localtime_r uses no shared static buffer,
// so concurrent callers do not clash.
std::string local_time_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Returns a copy taken under the lock, so the caller keeps one consistent set even if
// set_extractors runs meanwhile.
Extractors extractors() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_extractors;
}

// Clearing g_broken means that a PDF which failed under the old programs is tried again with the
// new ones.
void set_extractors(Extractors e) {
  std::lock_guard<std::mutex> g(g_mu);
  g_extractors = std::move(e);
  g_broken.clear();
}

// Any failure before the helper finishes, and any output that cannot be parsed, returns the
// default ExtractResult, which is broken with no pages.
ExtractResult extract_with_poppler(const fs::path& pdf) {
  ScratchDir scratch;
  if (scratch.path.empty()) return {};
  const fs::path out = scratch.path / "text";
  const fs::path helper = helper_path();
  switch (run_with_timeout({helper.string(), pdf.string()}, out, extractors().timeout)) {
    case RunEnd::broken:
      return {};
    case RunEnd::exited_error:
      log::warn(LOG, "poppler 打不开 {}", pdf.string());
      return {ExtractResult::unreadable, {}};
    case RunEnd::exited_ok:
      break;
  }
  std::optional<Extraction> parsed;
  try {
    // A read that throws is caught and leaves parsed empty. A missing file parses as "", which
    // fails at the page count. Both paths end as broken.
    parsed = parse_helper_output(read_file(out).value_or(""), pdf);
  } catch (const std::exception&) {
  }
  if (!parsed) {
    log::warn(LOG, "{} 输出无法解析: {}", helper.string(), pdf.string());
    return {};
  }
  return {ExtractResult::ok, std::move(*parsed)};
}

ExtractResult extract_with_mutool(const fs::path& pdf) {
  ScratchDir scratch;
  if (scratch.path.empty()) return {};
  const fs::path dir = scratch.path;
  // mutool writes one file per page, p1.txt, p2.txt and so on, with %d replaced by the page
  // number; its standard output is discarded.
  switch (run_with_timeout({extractors().mutool, "draw", "-q", "-F", "txt", "-o", (dir / "p%d.txt").string(),
                            pdf.string()},
                           {}, extractors().timeout)) {
    case RunEnd::broken:
      return {};
    case RunEnd::exited_error:
      return {ExtractResult::unreadable, {}};
    case RunEnd::exited_ok:
      break;
  }
  Extraction e;
  // Reads pages in order and stops at the first missing number. A page whose read throws stays as
  // an empty string.
  for (int i = 1;; ++i) {
    std::string page_file = "p";
    page_file += std::to_string(i);
    page_file += ".txt";
    fs::path p = dir / page_file;
    std::error_code ec;
    if (!fs::exists(p, ec)) break;
    try {
      e.pages.push_back(utf8::sanitize(read_file(p).value_or("")));
    } catch (const std::exception&) {
      e.pages.emplace_back();
    }
  }
  return {ExtractResult::ok, std::move(e)};
}

// For report.pdf this gives report.pdf.md, the full name plus ".md", not a replaced extension.
fs::path cache_path_for(const fs::path& pdf_path) {
  fs::path p = pdf_path;
  p += ".md";
  return p;
}

std::optional<fs::path> ensure_pdf_cache(const fs::path& pdf_path, bool force) {
  std::error_code ec;
  // The extension test lowercases ASCII first, so A.PDF qualifies.
  if (!fs::is_regular_file(pdf_path, ec) || text::lower_ascii(pdf_path.extension().string()) != ".pdf")
    return std::nullopt;
  const fs::path cache = cache_path_for(pdf_path);
  // Fast path without the lock: a cache whose mtime is at least the PDF's is reused. An error
  // reading either time skips reuse and regenerates.
  if (!force && fs::is_regular_file(cache, ec)) {
    auto ct = fs::last_write_time(cache, ec);
    auto pt = fs::last_write_time(pdf_path, ec);
    if (!ec && ct >= pt) return cache;
  }
  // The path lock on the cache serialises work on the same PDF. The broken memo is checked after
  // taking it, so a caller that waited sees a failure just recorded.
  PathLock lock(cache);
  const auto stamp = stamp_of(pdf_path);
  // force skips the memo check but still records a new failure below.
  if (!force && stamp) {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_broken.find(pdf_path.string());
    if (it != g_broken.end() && it->second == *stamp) return std::nullopt;
  }
  std::string extractor = "poppler";
  ExtractResult first = extract_with_poppler(pdf_path);
  Extraction best = std::move(first.text);
  // unreadable counts as having run; the cache is skipped only when every extractor that ran ended
  // broken.
  bool any_ran = first.outcome != ExtractResult::broken;
  std::string first_text = trimmed_body_of(best);
  // Only a thin poppler result starts mutool; a full text saves the second child process.
  if (utf8::length(first_text) < MIN_TEXT_CHARS) {
    ExtractResult second = extract_with_mutool(pdf_path);
    any_ran = any_ran || second.outcome != ExtractResult::broken;
    // The >= prefers mutool on a tie. Example: with 20 characters from each, mutool is chosen; if
    // mutool gives 10, poppler's text stays.
    if (second.outcome == ExtractResult::ok && utf8::length(trimmed_body_of(second.text)) >= utf8::length(first_text)) {
      best = std::move(second.text);
      extractor = "mutool";
    }
  }
  if (!any_ran) {
    // No extractor got through this document: no cache (the reader shows
    // the PDF as not converted), and no new attempt until the file changes.
    log::warn(LOG, "两个抽取器都没能处理 {}, 文件变化前不再重试", pdf_path.string());
    if (stamp) {
      std::lock_guard<std::mutex> g(g_mu);
      // Keeps the memo bounded by emptying it completely once it holds more than 1024 entries.
      if (g_broken.size() > 1024) g_broken.clear();
      g_broken[pdf_path.string()] = *stamp;
    }
    return std::nullopt;
  }
  const bool any_text = !trimmed_body_of(best).empty();
  // Even with no text at all the cache is written, with a notice, so a scanned PDF is not
  // re-extracted on every request while its mtime stays older.
  if (!any_text) extractor = "failed";
  const std::string name = pdf_path.filename().string();
  const std::string when = local_time_now();
  std::string out = "---\n";
  out += "file_kind: research\n";
  out += "generated_by: pdf_cache\n";
  out += "source_pdf: " + name + "\n";
  out += "page_count: " + std::to_string(best.pages.size()) + "\n";
  out += "extractor: " + extractor + "\n";
  out += "fetched_at: " + when + "\n";
  out += "# data_source: 这份 .md 是从同目录下的 PDF 自动转出来的, 不是 AI 调 kestrel-data 拉的\n";
  out += "data_source:\n";
  out += "  - api: pdf://" + name + "\n";
  out += "    fetched_at: " + when + "\n";
  out += "    note: PDF 自动文本抽取 (" + extractor + ")\n";
  out += "---\n\n";
  out += "> 自动从 `" + name + "` 抽取的纯文本, 仅供 AI 阅读和检索. 原 PDF 在同目录的 uploads/ (或 research/) 里.\n";
  out += "> 抽取器可能丢失原 PDF 的版式 / 图表, 关键数字仍以原 PDF 为准.\n\n";
  out += "# " + name + "\n\n";
  // Blank pages are skipped, but headings keep the original 1-based number, so page 3 is still
  // headed 3 after an empty page 2.
  if (any_text) {
    for (size_t i = 0; i < best.pages.size(); ++i) {
      std::string t = utf8::trim(best.pages[i]);
      if (t.empty()) continue;
      out += "## 第 " + std::to_string(i + 1) + " 页\n\n" + t + "\n\n";
    }
  } else {
    out += "> **抽取失败**: 两个抽取器都没有从这份 PDF 里读到文字, 它很可能是扫描图片.\n";
    out += "> 建议先用本地 OCR 工具转成可选中文字的 PDF 或文本, 再重新导入.\n";
  }
  // The new file's mtime is what lets the fast-path check above reuse it on the next call.
  write_file_atomic(cache, out);
  return cache;
}

}  // namespace marlo::library::pdf_cache
