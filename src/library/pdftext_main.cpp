// MarloPdfText: prints the plain text of every page of one PDF. The server
// runs it as a child process with a time-out, so a document that hangs or
// crashes the PDF library costs only this process.
//
// Usage: MarloPdfText <file.pdf>
// Output on standard output: "<page count>\n", then for each page
// "<byte count>\n<text>" (UTF-8), or "-1\n" for a page that failed.
// Exit status 0; 2 when the document cannot be opened; 64 for bad usage.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: MarloPdfText <file.pdf>\n");
    return 64;
  }
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(argv[1]));
  if (!doc || doc->is_locked()) return 2;
  const int n = doc->pages();
  std::printf("%d\n", n);
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      std::printf("-1\n");
      continue;
    }
    auto bytes = page->text().to_utf8();
    std::printf("%zu\n", bytes.size());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
