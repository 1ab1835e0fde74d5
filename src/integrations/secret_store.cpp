/*
 * Implements Fernet tokens with OpenSSL and the per-user secret store built on them. The store
 * hashes the machine id, the user id and the salt with SHA-256 to get a Fernet key, then encrypts
 * or decrypts through the fernet functions. The machine id comes from a platform source (registry
 * value, ioreg output or machine-id files) and falls back to the lowest non-zero network hardware
 * address. It is computed once per process unless a test override is set. Decryption checks the
 * HMAC before touching the ciphertext, and store callers see every Fernet failure as one
 * SecretError.
 */
#include "integrations/secret_store.hpp"

#include "core/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "core/utf8.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ifaddrs.h>
#include <net/if_dl.h>

#include "core/unique_fd.hpp"
// Needed so posix_spawn can hand ioreg the current process environment.
extern char** environ;
#endif

namespace marlo::integrations {
namespace fernet {
namespace {

// First byte of every token; decrypt rejects any token whose first byte differs.
constexpr unsigned char VERSION = 0x80;
// Bytes before the ciphertext: the version byte, an 8-byte big-endian timestamp and a 16-byte IV,
// so the IV starts at offset 9.
constexpr std::size_t HEADER = 1 + 8 + 16;
// Length of the trailing HMAC-SHA256 tag, which is also the digest size.
constexpr std::size_t MAC = 32;


struct Keys {
  std::string signing, encryption;
};

// Splits the decoded 32 bytes: the first 16 sign and the last 16 encrypt. A decode failure and a
// wrong length raise the same message, so callers cannot tell them apart.
Keys split_key(std::string_view key) {
  std::string raw;
  try {
    raw = base64url_decode(key);
  } catch (const FernetError&) {
    throw FernetError("Fernet key must be 32 url-safe base64-encoded bytes");
  }
  if (raw.size() != 32) throw FernetError("Fernet key must be 32 url-safe base64-encoded bytes");
  return {raw.substr(0, 16), raw.substr(16)};
}

// One-shot HMAC; for SHA-256 the returned string is 32 bytes, matching MAC.
std::string hmac_sha256(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw FernetError("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// Frees the context when aes_cbc returns or throws from any of its steps.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Runs AES-128-CBC with PKCS#7 padding in either direction. The buffer is sized input plus one
// block because encryption pads by 1 to 16 bytes: 5 plain bytes give 16 out, and 16 give 32. The
// final resize trims to the bytes actually written, which matters on decrypt, where output is
// shorter than input.
std::string aes_cbc(bool enc, const std::string& key, const unsigned char* iv, std::string_view in) {
  CipherCtx c;
  if (!c.ctx) throw FernetError("cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, k, iv, enc ? 1 : 0) != 1) throw FernetError("cipher init");
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(c.ctx, o, &n1, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) !=
      1)
    throw FernetError("cipher update");
  // On decrypt this fails when the last block does not hold valid padding.
  if (EVP_CipherFinal_ex(c.ctx, o + n1, &n2) != 1) throw FernetError("bad padding");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return marlo::base64url_encode(bytes); }

// Turns the empty optional from the core decoder into a FernetError, so Fernet callers only need
// to catch one type.
std::string base64url_decode(std::string_view text) {
  auto out = marlo::base64url_decode(text);
  if (!out) throw FernetError("bad base64");
  return *out;
}

// Deterministic for a given time and IV. A 5-byte plaintext yields 1 + 8 + 16 + 16 + 32 = 73 raw
// bytes before Base64.
std::string encrypt(std::string_view key, std::string_view plain, std::int64_t now,
                    const std::array<unsigned char, 16>& iv) {
  Keys k = split_key(key);
  std::string msg;
  msg.push_back(static_cast<char>(VERSION));
  auto t = static_cast<std::uint64_t>(now);
  // Writes the time big-endian, with shifts from 56 down to 0; now = 258 ends in bytes 0x01 0x02.
  for (int shift = 56; shift >= 0; shift -= 8) msg.push_back(static_cast<char>((t >> shift) & 0xFF));
  msg.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  msg += aes_cbc(true, k.encryption, iv.data(), plain);
  // Appended last, so the tag covers the version, time, IV and ciphertext built so far.
  msg += hmac_sha256(k.signing, msg);
  return base64url_encode(msg);
}

std::string encrypt(std::string_view key, std::string_view plain) {
  std::array<unsigned char, 16> iv{};
  // Throws rather than continuing with the zero-filled IV when OpenSSL cannot supply random bytes.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw FernetError("no random source");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return encrypt(key, plain, now.count(), iv);
}

std::string decrypt(std::string_view key, std::string_view token) {
  Keys k = split_key(key);
  std::string data;
  try {
    data = base64url_decode(token);
  } catch (const FernetError&) {
    throw FernetError("invalid token");
  }
  // 73 bytes is the smallest valid token: a 25-byte header, one cipher block and the 32-byte tag.
  // The part between header and tag must also be a whole number of 16-byte blocks.
  if (data.size() < HEADER + 16 + MAC || (data.size() - HEADER - MAC) % 16 != 0 ||
      static_cast<unsigned char>(data[0]) != VERSION)
    throw FernetError("invalid token");
  std::string_view signed_part(data.data(), data.size() - MAC);
  std::string expected = hmac_sha256(k.signing, signed_part);
  // Constant-time compare, done before decryption so an altered token never reaches the padding
  // check.
  if (CRYPTO_memcmp(expected.data(), data.data() + signed_part.size(), MAC) != 0) throw FernetError("invalid token");
  const auto* iv = reinterpret_cast<const unsigned char*>(data.data() + 9);
  try {
    // Padding errors map to the same "invalid token" as every other failure, so the caller learns
    // nothing about which check failed.
    return aes_cbc(false, k.encryption, iv, std::string_view(data).substr(HEADER, signed_part.size() - HEADER));
  } catch (const FernetError&) {
    throw FernetError("invalid token");
  }
}

}  // namespace fernet

namespace secret_store {
namespace {

// Guards only the test override; the cached real id needs no lock.
std::mutex g_mu;
std::optional<std::string> g_test_machine_id;

// A missing or unreadable file yields an empty string, which callers treat as "try the next
// source".
std::string first_line_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (in) std::getline(in, line);
  return utf8::trim(line);
}

#if defined(_WIN32)
std::string platform_machine_id() {
  char buf[256];
  DWORD size = sizeof buf;
  // RRF_SUBKEY_WOW6464KEY reads the 64-bit registry view, so 32-bit and 64-bit builds see the same
  // value.
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) == ERROR_SUCCESS)
    return utf8::trim(std::string(buf));
  return {};
}
#elif defined(__APPLE__)
// The output of `ioreg -rd1 -c IOPlatformExpertDevice`, given at most 3 s.
std::string ioreg_output() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // Both pipe ends are owned here and close on every return path.
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout goes to the pipe, and the child closes its copy of the read end.
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  posix_spawn_file_actions_addclose(&fa, read_end.get());
  const char* argv[] = {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice", nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write end lets read see end-of-file once the child exits.
  write_end.reset();
  std::string out;
  // Reads until end-of-file, an error or the 3 s deadline; each poll waits only for the time left.
  // The child is then killed and reaped whether or not it has already finished.
  if (rc == 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{read_end.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return out;
}
// Takes the text after '=' on the IOPlatformUUID line and drops spaces, tabs, quotes and CR. For
// example, `"IOPlatformUUID" = "ABC-1"` gives ABC-1.
std::string platform_machine_id() {
  std::string out = ioreg_output();
  std::size_t at = out.find("IOPlatformUUID");
  if (at == std::string::npos) return {};
  std::size_t eq = out.find('=', at);
  std::size_t end = out.find('\n', at);
  // An '=' found past the end of that line belongs to another key, so it is rejected.
  if (eq == std::string::npos || (end != std::string::npos && eq > end)) return {};
  std::string v;
  for (char c : out.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1))
    if (c != ' ' && c != '"' && c != '\t' && c != '\r') v.push_back(c);
  return v;
}
#else
std::string platform_machine_id() {
  // Tries the two files in order; the first non-empty trimmed first line wins.
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string v = first_line_of(p);
    if (!v.empty()) return v;
  }
  return {};
}
#endif

// The first non-zero hardware address of a network interface, 12 hex digits.
std::string hardware_address() {
#if defined(__linux__)
  namespace fs = std::filesystem;
  // Addresses are collected and sorted so the smallest wins regardless of directory order; the
  // loopback interface is skipped.
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overload makes a missing /sys/class/net give no entries instead of throwing.
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
    if (e.path().filename() == "lo") continue;
    std::string mac = first_line_of(e.path() / "address");
    std::string hex;
    for (char c : mac)
      if (c != ':') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Only 12 hex digits after removing colons count, and the all-zero address is ignored.
    if (hex.size() == 12 && hex != "000000000000") found.push_back(hex);
  }
  std::sort(found.begin(), found.end());
  if (!found.empty()) return found.front();
#elif defined(__APPLE__)
  ifaddrs* list = nullptr;
  std::string best;
  // Walks link-layer entries with 6-byte addresses and keeps the lexicographically smallest
  // non-zero hex string.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_LINK) continue;
      auto* dl = reinterpret_cast<sockaddr_dl*>(a->ifa_addr);
      if (dl->sdl_alen != 6) continue;
      const auto* m = reinterpret_cast<const unsigned char*>(LLADDR(dl));
      char hex[13];
      std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      if (std::string(hex) != "000000000000" && (best.empty() || hex < best)) best = hex;
    }
    freeifaddrs(list);
  }
  if (!best.empty()) return best;
#endif
  return {};
}

}  // namespace

// Checks the test override on every call. The real id is computed once through a function-local
// static, so later changes to the machine are not seen, and the override never replaces the cache.
std::string machine_id() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_test_machine_id) return *g_test_machine_id;
  }
  static const std::string cached = [] {
    std::string id = platform_machine_id();
    if (id.empty()) id = hardware_address();
    return id;
  }();
  return cached;
}

// Passing nullopt clears the override, so machine_id returns the cached real id again.
void set_machine_id_for_tests(std::optional<std::string> id) {
  std::lock_guard<std::mutex> g(g_mu);
  g_test_machine_id = std::move(id);
}

// SHA-256 yields exactly the 32 bytes a Fernet key needs: 16 for signing and 16 for encryption.
// Encoding them gives the text split_key accepts. A different machine id or user id gives an
// unrelated key.
std::string derive_key(std::string_view user_id) {
  std::string seed = machine_id() + ":" + std::string(user_id) + ":" + std::string(SALT);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  return fernet::base64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Each call draws a fresh IV and time, so the same secret encrypts to different tokens.
std::string encrypt(std::string_view plain, std::string_view user_id) {
  return fernet::encrypt(derive_key(user_id), plain);
}

std::string decrypt(std::string_view token, std::string_view user_id) {
  // The empty token is rejected before any key is derived.
  if (token.empty()) throw SecretError("cipher is empty");
  try {
    return fernet::decrypt(derive_key(user_id), token);
  } catch (const fernet::FernetError&) {
    throw SecretError("解密失败: cipher 不是本机 (machine_id) + 本 user (user_id=" + std::string(user_id) +
                      ") 加密的, 或文件被篡改. 请删掉 integrations.json 重新配置.");
  }
}

}  // namespace secret_store
}  // namespace marlo::integrations
