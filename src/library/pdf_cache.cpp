#include "library/pdf_cache.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <ctime>
#include <memory>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "library/text_util.hpp"

extern char** environ;

namespace marlo::library::pdf_cache {

namespace {

constexpr const char* LOG = "pdf_cache";
constexpr std::size_t MIN_TEXT_CHARS = 50;

std::string trimmed_body_of(const Extraction& e) {
  std::string all;
  for (const auto& p : e.pages) all += p;
  return utf8::trim(all);
}

void quiet_poppler() {
  static bool once = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)once;
}

// Runs argv with standard streams on /dev/null; false on failure or time-out.
bool run_with_timeout(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      log::warn(LOG, "[pdf_cache] {} 超时, 已终止", argv[0]);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string local_time_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::optional<Extraction> extract_with_poppler(const fs::path& pdf) {
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  if (!doc || doc->is_locked()) {
    log::warn(LOG, "[pdf_cache] poppler 打不开 {}", pdf.string());
    return std::nullopt;
  }
  Extraction out;
  const int n = doc->pages();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      log::warn(LOG, "[pdf_cache] 第 {} 页抽取失败: {}", i + 1, pdf.string());
      out.pages.emplace_back();
      continue;
    }
    auto bytes = page->text().to_utf8();
    out.pages.emplace_back(utf8::sanitize(std::string_view(bytes.data(), bytes.size())));
  }
  return out;
}

std::optional<Extraction> extract_with_mutool(const fs::path& pdf, std::chrono::milliseconds timeout) {
  char tmpl[] = "/tmp/marlo-mutool-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  fs::path dir = tmpl;
  std::optional<Extraction> out;
  if (run_with_timeout({"mutool", "draw", "-q", "-F", "txt", "-o", (dir / "p%d.txt").string(), pdf.string()},
                       timeout)) {
    Extraction e;
    for (int i = 1;; ++i) {
      fs::path p = dir / ("p" + std::to_string(i) + ".txt");
      std::error_code ec;
      if (!fs::exists(p, ec)) break;
      try {
        e.pages.push_back(utf8::sanitize(read_file(p).value_or("")));
      } catch (const std::exception&) {
        e.pages.emplace_back();
      }
    }
    out = std::move(e);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

fs::path cache_path_for(const fs::path& pdf_path) {
  fs::path p = pdf_path;
  p += ".md";
  return p;
}

std::optional<fs::path> ensure_pdf_cache(const fs::path& pdf_path, bool force) {
  std::error_code ec;
  if (!fs::is_regular_file(pdf_path, ec) || text::lower_ascii(pdf_path.extension().string()) != ".pdf")
    return std::nullopt;
  const fs::path cache = cache_path_for(pdf_path);
  if (!force && fs::is_regular_file(cache, ec)) {
    auto ct = fs::last_write_time(cache, ec);
    auto pt = fs::last_write_time(pdf_path, ec);
    if (!ec && ct >= pt) return cache;
  }
  PathLock lock(cache);
  std::string extractor = "poppler";
  Extraction best;
  if (auto e = extract_with_poppler(pdf_path)) best = std::move(*e);
  std::string first_text = trimmed_body_of(best);
  if (utf8::length(first_text) < MIN_TEXT_CHARS) {
    if (auto e = extract_with_mutool(pdf_path)) {
      if (utf8::length(trimmed_body_of(*e)) >= utf8::length(first_text)) {
        best = std::move(*e);
        extractor = "mutool";
      }
    }
  }
  const bool any_text = !trimmed_body_of(best).empty();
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
  write_file_atomic(cache, out);
  return cache;
}

}  // namespace marlo::library::pdf_cache
