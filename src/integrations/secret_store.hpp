#pragma once
// The local secret store: short secrets (Feishu app secret, WeCom webhook
// address, exchange keys) kept as Fernet tokens under a key derived from this
// machine's id and the user id. A data folder copied to another machine, or
// read for another user, no longer decrypts. It does not protect against code
// running as the same user on the same machine.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marlo::integrations {

// Fernet tokens (version 0x80, AES-128-CBC with PKCS#7, HMAC-SHA256 over
// version, time, IV and ciphertext; URL-safe Base64 with padding).
namespace fernet {

struct FernetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `key`: the URL-safe Base64 text of 32 bytes (signing key, then encryption key).
std::string encrypt(std::string_view key, std::string_view plain, std::int64_t now,
                    const std::array<unsigned char, 16>& iv);
// With the current time and a random IV.
std::string encrypt(std::string_view key, std::string_view plain);
// Checks the HMAC (in constant time) before decrypting; no time-to-live.
std::string decrypt(std::string_view key, std::string_view token);

std::string base64url_encode(std::string_view bytes);
// Accepts missing padding; throws FernetError on anything else that is not
// URL-safe Base64.
std::string base64url_decode(std::string_view text);

}  // namespace fernet

namespace secret_store {

struct SecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view SALT = "pelto-bridgesecure-v3";

// Windows MachineGuid, macOS IOPlatformUUID, Linux /etc/machine-id or
// /var/lib/dbus/machine-id; else the network hardware address as 12 hex digits.
std::string machine_id();
// Replaces the machine id (tests); nullopt restores the real one.
void set_machine_id_for_tests(std::optional<std::string> id);

// URL-safe Base64 of SHA-256("<machine id>:<user id>:<salt>").
std::string derive_key(std::string_view user_id);

std::string encrypt(std::string_view plain, std::string_view user_id);
// Throws SecretError "cipher is empty" or the decryption failure message.
std::string decrypt(std::string_view token, std::string_view user_id);

}  // namespace secret_store
}  // namespace marlo::integrations
