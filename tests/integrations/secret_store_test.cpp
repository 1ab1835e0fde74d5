/*
 * Checks the token codec against the format's published vector, then its round trips and its
 * refusal of damaged tokens. It then checks the secret store, which derives a key from the machine
 * id and the user id and encrypts with it. The machine id is overridden through a test hook, so
 * keys can be pinned and switched mid-test.
 */
#include <gtest/gtest.h>

#include "integrations/secret_store.hpp"
#include "support/scoped.hpp"

namespace marlo {
namespace {

namespace fernet = integrations::fernet;
namespace secrets = integrations::secret_store;

// The token-generation vector published with the Fernet token format.
constexpr const char* SPEC_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* SPEC_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::int64_t SPEC_TIME = 499162800;  // 1985-10-26T01:20:00-07:00

// Bytes 0 through 15 are the IV of the published vector, and passing them with SPEC_TIME makes
// encrypt deterministic.
std::array<unsigned char, 16> spec_iv() {
  std::array<unsigned char, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  return iv;
}

TEST(Fernet, MatchesThePublishedVectorBothWays) {
  EXPECT_EQ(fernet::encrypt(SPEC_KEY, "hello", SPEC_TIME, spec_iv()), SPEC_TOKEN);
  EXPECT_EQ(fernet::decrypt(SPEC_KEY, SPEC_TOKEN), "hello");
}

TEST(Fernet, RoundTripsAnyTextWithAFreshIv) {
  // A 32-byte key made of 0x07 bytes, encoded the way keys are passed in.
  const std::string key = fernet::base64url_encode(std::string(32, '\x07'));
  // The plaintexts are empty, one byte, one byte short of a 16-byte block, exactly one block,
  // multibyte UTF-8, and embedded NULs. The NULs must survive because the length is not taken from
  // a terminator.
  for (std::string plain : {std::string(), std::string("s"), std::string(15, 'a'), std::string(16, 'b'),
                            std::string("飞书 app secret ✓"), std::string(1000, '\0')}) {
    std::string a = fernet::encrypt(key, plain), b = fernet::encrypt(key, plain);
    // Equal plaintexts under one key still give different tokens.
    EXPECT_NE(a, b) << "a fresh IV per token";
    EXPECT_EQ(fernet::decrypt(key, a), plain);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
  }
}

TEST(Fernet, RefusesEveryTamperedOrMalformedToken) {
  // The decoded token holds the version byte at 0, the timestamp at 1-8, the IV at 9-24, the
  // ciphertext from 25, then a 32-byte HMAC. Each flip below hits one of these fields.
  const std::string raw = fernet::base64url_decode(SPEC_TOKEN);
  auto flip = [&](std::size_t at) {
    std::string t = raw;
    t[at] = static_cast<char>(t[at] ^ 0x01);
    return fernet::base64url_encode(t);
  };
  // The block case keeps the 25-byte header and the 32-byte MAC around 5 ciphertext bytes, which
  // is not a multiple of 16. The alphabet case puts '/' where the URL-safe alphabet has '_'.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"version byte", flip(0)},
      {"timestamp", flip(5)},
      {"iv", flip(12)},
      {"ciphertext", flip(30)},
      {"hmac", flip(raw.size() - 1)},
      {"truncated mac", fernet::base64url_encode(raw.substr(0, raw.size() - 1))},
      {"ciphertext not whole blocks", fernet::base64url_encode(raw.substr(0, 25 + 5) + raw.substr(raw.size() - 32))},
      {"header only", fernet::base64url_encode(raw.substr(0, 25))},
      {"not base64", "gAAAAA!!"},
      {"standard base64 alphabet", std::string(SPEC_TOKEN).replace(std::string(SPEC_TOKEN).find('_'), 1, "/")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding, length and authentication failures all surface as the one FernetError type.
    EXPECT_THROW(fernet::decrypt(SPEC_KEY, c.token), fernet::FernetError);
  }
  const std::string other_key = fernet::base64url_encode(std::string(32, 'k'));
  // A different 32-byte key fails authentication. The next line shows that a bad key string throws
  // the same type.
  EXPECT_THROW(fernet::decrypt(other_key, SPEC_TOKEN), fernet::FernetError);
  EXPECT_THROW(fernet::decrypt("c2hvcnQ=", SPEC_TOKEN), fernet::FernetError);
}

class SecretStoreTest : public ::testing::Test {
 protected:
  // Tests choose the machine id; the real one comes back at the end.
  testing::ScopedHook machine_{secrets::set_machine_id_for_tests, std::nullopt, std::nullopt};
};

TEST_F(SecretStoreTest, KeyIsBoundToMachineAndUser) {
  secrets::set_machine_id_for_tests("machine-a");
  // SHA-256 of "machine-a:u1:pelto-bridgesecure-v3", URL-safe Base64.
  const std::string token = secrets::encrypt("app-secret", "u1");
  EXPECT_EQ(secrets::decrypt(token, "u1"), "app-secret");
  EXPECT_EQ(secrets::derive_key("u1"), "P3IPuanI-mLs8GIqoZ8DQhK05EwUTePB0FRM613qK4T=");
  EXPECT_NE(secrets::derive_key("u1"), secrets::derive_key("u2"));

  const std::string wrong_user =
      "解密失败: cipher 不是本机 (machine_id) + 本 user (user_id=u2) 加密的, 或文件被篡改. 请删掉 integrations.json "
      "重新配置.";
  // EXPECT_THROW cannot inspect what(), so the exact message is checked by catching the exception.
  try {
    secrets::decrypt(token, "u2");
    ADD_FAILURE() << "another user decrypted";
  } catch (const secrets::SecretError& e) {
    // The message names the user id the caller passed, not the one that encrypted.
    EXPECT_EQ(e.what(), wrong_user);
  }
  // Changing the machine id changes the derived key, so the same user's token no longer opens.
  secrets::set_machine_id_for_tests("machine-b");
  EXPECT_THROW(secrets::decrypt(token, "u1"), secrets::SecretError) << "another machine";
  try {
    // An empty cipher is rejected by name before any decoding.
    secrets::decrypt("", "u1");
    ADD_FAILURE();
  } catch (const secrets::SecretError& e) {
    EXPECT_STREQ(e.what(), "cipher is empty");
  }
}

TEST_F(SecretStoreTest, RealMachineIdIsStableAndNotEmpty) {
  // With no override in place the real id is read. It must be non-empty and the same on every
  // call, or stored secrets could not be opened again.
  const std::string a = secrets::machine_id();
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, secrets::machine_id());
}

}  // namespace
}  // namespace marlo
