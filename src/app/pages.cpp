/*
 * Serves the built web interface from the dist folder: the index page, the favicon, files under
 * assets, and any other page path, which falls back to index.html when it names no file. Request
 * paths are resolved through safe_join, and each file is read whole and typed by its extension.
 */
#include "app/app.hpp"

#include <map>

#include "core/files.hpp"
#include "core/safe_path.hpp"

namespace marlo::app {
namespace fs = std::filesystem;

std::string mime_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> table = {
      {".js", "text/javascript"},     {".mjs", "text/javascript"},  {".css", "text/css"},
      {".json", "application/json"},  {".svg", "image/svg+xml"},    {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},         {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"}, {".png", "image/png"},  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},        {".webp", "image/webp"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}, {".pdf", "application/pdf"},
  };
  // Only ASCII letters are lowered, so ".PNG" maps to image/png; no extension or an unknown one
  // gives application/octet-stream.
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

namespace {

http::Response file_response(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return http::text_response(404, "Not Found");
  http::Response r;
  r.status = 200;
  r.content_type = mime_type_for(file);
  r.body = std::move(*bytes);
  // no-cache makes the browser revalidate the entry page on each load instead of reusing a stored
  // copy.
  if (file.filename() == "index.html") r.headers.set("Cache-Control", "no-cache");
  return r;
}

// A file inside dist named by a request path, or nullopt when the name is
// unsafe, outside the folder, or not a regular file.
std::optional<fs::path> dist_file(const fs::path& dist, std::string_view relative) {
  try {
    fs::path p = safe_join(dist, relative);
    std::error_code ec;
    // A directory or a missing name yields nullopt; the error code keeps is_regular_file from
    // throwing.
    if (fs::is_regular_file(p, ec)) return p;
  } catch (const UnsafePathError&) {
  }
  return std::nullopt;
}

}  // namespace

void register_page_and_unmatched_api(http::Router& router, const fs::path& dist_dir) {
  router.group("pages");
  fs::path dist = dist_dir;
  router.get("/", [dist](const http::Request&) { return file_response(dist / "index.html"); });
  router.get("/favicon.ico", [dist](const http::Request&) { return file_response(dist / "favicon.ico"); });
  router.get("/assets/<path:file>", [dist](const http::Request& req) {
    auto p = dist_file(dist / "assets", req.param("file"));
    if (!p) return http::text_response(404, "Not Found");
    return file_response(*p);
  });
  router.get("/<page:page_path>", [dist](const http::Request& req) {
    auto p = dist_file(dist, req.param("page_path"));
    // A page path that names no file gets index.html instead of a 404.
    return file_response(p ? *p : dist / "index.html");
  });
}

}  // namespace marlo::app
