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

// Both extractors run as child processes (argv, no shell) with a time-out,
// so a document that hangs or crashes one costs only that child: the
// poppler helper MarloPdfText (beside the program, else in the build tree)
// first, `mutool draw -F txt` as the fallback.
struct Extractors {
  fs::path helper;             // empty: the one found beside the program
  std::string mutool = "mutool";
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};
Extractors extractors();
// Replaces the programs (tests use stand-ins that hang or crash).
void set_extractors(Extractors e);

// Plain text of each page.
struct Extraction {
  std::vector<std::string> pages;
};
// How a run of an extractor ended: with text (`ok`), with a document it
// could not read (`unreadable`), or not at all (`broken`: it crashed, timed
// out or could not be started).
struct ExtractResult {
  enum Outcome { ok, unreadable, broken } outcome = broken;
  Extraction text;
};
ExtractResult extract_with_poppler(const fs::path& pdf);
ExtractResult extract_with_mutool(const fs::path& pdf);

fs::path cache_path_for(const fs::path& pdf_path);
// The cache path (made or refreshed), nullopt when the file is missing or
// not a PDF, or when neither extractor ran to its end; such a failure is
// remembered for the PDF's size and time, and not tried again (unless
// `force`) until the file changes. An I/O error writing the cache propagates.
std::optional<fs::path> ensure_pdf_cache(const fs::path& pdf_path, bool force = false);

}  // namespace marlo::library::pdf_cache
