#pragma once
// A Markdown text copy of every PDF in a project, made the first time it is
// needed: <name>.pdf.md beside <name>.pdf, refreshed when the PDF changes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marlo::library::pdf_cache {

namespace fs = std::filesystem;

// Plain text of each page, or nullopt when the document cannot be read.
struct Extraction {
  std::vector<std::string> pages;
};
std::optional<Extraction> extract_with_poppler(const fs::path& pdf);
// `mutool draw -F txt` in a child process (argv, no shell) with a time-out.
std::optional<Extraction> extract_with_mutool(const fs::path& pdf,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

fs::path cache_path_for(const fs::path& pdf_path);
// The cache path (made or refreshed), nullopt when the file is missing or
// not a PDF. An I/O error writing the cache propagates.
std::optional<fs::path> ensure_pdf_cache(const fs::path& pdf_path, bool force = false);

}  // namespace marlo::library::pdf_cache
