/*
 * Verifies a staged release archive against the SHA-256 recorded in the release description stored
 * beside it. check_staged_digest finds and parses that description and reads its sha256 field. It
 * then compares that value with sha256_file's hex digest, which is computed with OpenSSL's EVP
 * interface. Any read failure, parse failure, missing digest or mismatch is thrown as UpdateError.
 */
#include "updater/archive_digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "updater/update_error.hpp"

namespace marlo::updater {

namespace fs = std::filesystem;

std::string sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UpdateError(fmt::format("无法读取 {}", file.string()));
  // The unique_ptr frees the context on every exit, including the throws below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw UpdateError("SHA256 初始化失败");
  }
  std::vector<char> buffer(256 * 1024);
  // Reads 256 KiB blocks. The last read ends the stream with a partial count, so gcount is hashed
  // before the loop stops, and only badbit afterwards is a read error.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    if (n > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
  }
  if (in.bad()) throw UpdateError(fmt::format("无法读取 {}", file.string()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  // Each byte becomes two lower-case hex digits, so SHA-256's 32 bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool check_staged_digest(const fs::path& zip, UpdateLog& log) {
  fs::path meta_path = zip.parent_path() / STAGED_META_NAME;
  std::error_code ec;
  // Without a description the function returns false and hashes nothing; an error from exists also
  // counts as absent.
  if (!fs::exists(meta_path, ec)) return false;

  nlohmann::ordered_json meta;
  try {
    std::ifstream in(meta_path, std::ios::binary);
    if (!in) throw UpdateError("无法读取");
    meta = nlohmann::ordered_json::parse(in);
  } catch (const std::exception& e) {
    throw UpdateError(fmt::format("{} 损坏: {}", STAGED_META_NAME, e.what()));
  }
  auto field = meta.is_object() ? meta.find("sha256") : meta.end();
  if (field == meta.end() || !field->is_string() || field->get<std::string>().empty()) {
    throw UpdateError(fmt::format("{} 缺 sha256", STAGED_META_NAME));
  }
  std::string expected = field->get<std::string>();
  // Only the expected value needs lowering, since sha256_file already yields lower case; "AB12…"
  // in the file then equals "ab12…".
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string actual = sha256_file(zip);
  if (actual != expected) {
    throw UpdateError(fmt::format("SHA256 校验失败: 期望 {}, 实际 {}", expected, actual));
  }
  log.line(fmt::format("SHA256 校验通过: {}", actual));
  return true;
}

}  // namespace marlo::updater
