/*
 * Tests the per-user integration settings kept under the temporary data root. The feishu file
 * holds encrypted credentials, bound open ids, capability switches and an enabled flag. The wecom
 * file holds an encrypted webhook. An append-only audit log records incoming messages. The fixture
 * pins the machine id used by secret_store, so anything encrypted during a test can be decrypted
 * again. Across the tests, files must be owner-only, a damaged file must never be overwritten, and
 * the audit reader must stay bounded on a large log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "integrations/allowlist.hpp"
#include "integrations/audit.hpp"
#include "integrations/integration_config.hpp"
#include "integrations/secret_store.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {

namespace fs = std::filesystem;
namespace in = integrations;

// Returns only the permission bits. If stat fails, st stays zeroed and the result is 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class IntegrationConfigTest : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
  // Pins the machine id to a fixed string and puts back std::nullopt when the test ends.
  testing::ScopedHook machine_{in::secret_store::set_machine_id_for_tests, std::string("test-machine"), std::nullopt};
};

TEST_F(IntegrationConfigTest, CredentialsAreEncryptedOwnerOnlyAndKeepBindingsAndSwitches) {
  EXPECT_FALSE(in::get_feishu_credentials("u1"));
  in::add_bound_open_id("u1", "ou_1", "Alice");
  in::set_capability("u1", "plan_write", true);
  // The padded id and secret are stored trimmed, as the read-back below shows.
  in::set_feishu_credentials("u1", " cli_app ", " s3cret ");

  const fs::path file = in::feishu_config_path("u1");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  const std::string text = testing::read_text(file);
  // The secret must not appear in the file as plain text.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  auto creds = in::get_feishu_credentials("u1");
  ASSERT_TRUE(creds);
  EXPECT_EQ(*creds, std::make_pair(std::string("cli_app"), std::string("s3cret")));
  EXPECT_TRUE(in::is_bound("u1", "ou_1"));
  EXPECT_TRUE(in::get_capability("u1", "plan_write"));
  EXPECT_GT(in::load_feishu_config("u1")["updated_at"].get<long long>(), 0);

  // A secret that is blank after trimming is refused.
  EXPECT_THROW(in::set_feishu_credentials("u1", "id", "  "), std::invalid_argument);
  in::secret_store::set_machine_id_for_tests("another-machine");
  // With a different machine id, the stored secret can no longer be decrypted and reading it
  // throws SecretError.
  EXPECT_THROW(in::get_feishu_credentials("u1"), in::secret_store::SecretError);
  in::secret_store::set_machine_id_for_tests("test-machine");

  // Clearing the credentials also drops the bindings and resets plan_write to its default of
  // false.
  EXPECT_TRUE(in::clear_feishu_credentials("u1"));
  EXPECT_FALSE(in::is_bound("u1", "ou_1"));
  EXPECT_FALSE(in::get_capability("u1", "plan_write"));
}

TEST_F(IntegrationConfigTest, CapabilitiesDefaultsUnknownNamesAndTheObsoleteSwitch) {
  struct Case {
    const char* name;
    bool value;
  } defaults[] = {{"chat_read", true},   {"plan_read", true}, {"alert_push", true},
                  {"plan_write", false}, {"live_trade", false}, {"qmt_trade", false}, {"anything", false}};
  for (const auto& c : defaults) EXPECT_EQ(in::get_capability("u1", c.name), c.value) << c.name;
  try {
    // The obsolete switch cannot be set. The error lists the allowed names in sorted order.
    in::set_capability("u1", "qmt_trade", true);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "未知 capability: qmt_trade (可选: ['alert_push', 'chat_read', 'live_trade', 'plan_read', 'plan_write'])");
  }
  in::set_capability("u1", "live_trade", true);
  EXPECT_TRUE(in::get_capability("u1", "live_trade"));

  // A hand-written file that still holds qmt_trade: loading drops it, keeps chat_read=false, and
  // fills in every field that is missing.
  testing::write_text(in::feishu_config_path("u1"),
                      R"({"app_id": "x", "capabilities": {"qmt_trade": true, "chat_read": false}})");
  Json cfg = in::load_feishu_config("u1");
  EXPECT_FALSE(cfg["capabilities"].contains("qmt_trade"));
  EXPECT_EQ(cfg["capabilities"]["chat_read"], false);
  EXPECT_EQ(cfg["capabilities"]["alert_push"], true);
  EXPECT_EQ(cfg["bound_open_ids"], Json::array());
  EXPECT_EQ(cfg["enabled"], false);
  // Any save rewrites the whole file, and the obsolete key is gone afterwards.
  in::set_enabled("u1", true);
  EXPECT_EQ(testing::read_text(in::feishu_config_path("u1")).find("qmt_trade"), std::string::npos);
  EXPECT_TRUE(in::load_feishu_config("u1")["enabled"]);
}

TEST_F(IntegrationConfigTest, BindingsRenewInsteadOfDuplicating) {
  in::add_bound_open_id("u1", "ou_1", "Alice");
  // Adding an id again renews its entry instead of adding a second one, and an empty display name
  // keeps the name already stored.
  in::add_bound_open_id("u1", "ou_1", "");
  in::add_bound_open_id("u1", "ou_2");
  Json list = in::load_feishu_config("u1")["bound_open_ids"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["display_name"], "Alice") << "an empty name never replaces a known one";
  in::add_bound_open_id("u1", "ou_1", "Alice W");
  EXPECT_EQ(in::load_feishu_config("u1")["bound_open_ids"][0]["display_name"], "Alice W");
  // An id that is blank after trimming is refused, and an empty id is never reported as bound.
  EXPECT_THROW(in::add_bound_open_id("u1", "  ", "x"), std::invalid_argument);
  EXPECT_FALSE(in::is_bound("u1", ""));
  EXPECT_TRUE(in::remove_bound_open_id("u1", "ou_2"));
  // remove_bound_open_id returns whether an entry was removed, so a second removal gives false.
  EXPECT_FALSE(in::remove_bound_open_id("u1", "ou_2"));
  EXPECT_FALSE(in::is_bound("u1", "ou_2"));
}

TEST_F(IntegrationConfigTest, ADamagedFileReadsAsDefaultsButIsNeverSavedOver) {
  const fs::path file = in::feishu_config_path("u1");
  // Truncated JSON with its closing brackets missing.
  const std::string damaged = R"({"app_id": "cli_x", "app_secret_enc": "gAAA", "bound_open_ids": [{"open_id": "ou_1")";
  testing::write_text(file, damaged);
  // A file that does not parse reads as defaults, so app_id is empty and nothing is bound.
  EXPECT_EQ(in::load_feishu_config("u1")["app_id"], "");
  EXPECT_FALSE(in::is_bound("u1", "ou_1"));
  // Every kind of write refuses to save over the damaged file, and its bytes stay exactly as they
  // were.
  EXPECT_THROW(in::add_bound_open_id("u1", "ou_2"), in::ConfigError);
  EXPECT_THROW(in::set_capability("u1", "plan_write", true), in::ConfigError);
  EXPECT_THROW(in::set_enabled("u1", true), in::ConfigError);
  EXPECT_THROW(in::set_feishu_credentials("u1", "a", "b"), in::ConfigError);
  EXPECT_THROW(in::save_feishu_config("u1", in::load_feishu_config("u1")), in::ConfigError);
  EXPECT_EQ(testing::read_text(file), damaged);
  // Clearing is the way out: it succeeds on the damaged file, and ordinary writes work again
  // afterwards.
  EXPECT_TRUE(in::clear_feishu_credentials("u1"));
  EXPECT_NO_THROW(in::set_enabled("u1", true));

  testing::write_text(in::wecom_config_path("u1"), "not json");
  // The wecom file follows the same rule: it reads as defaults, and even setting an empty webhook
  // refuses to save over it.
  EXPECT_EQ(in::load_wecom_config("u1")["alert_push_enabled"], true);
  EXPECT_THROW(in::set_wecom_webhook("u1", ""), in::ConfigError);
}

TEST_F(IntegrationConfigTest, WecomWebhookMustBeTheRobotAddress) {
  const std::string good = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=abc-123";
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {good, true},
      {"https://QYAPI.weixin.qq.com/cgi-bin/webhook/send?key=1", true},
      {"http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=1", false},
      {"https://qyapi.weixin.qq.com:8443/cgi-bin/webhook/send?key=1", false},
      {"https://user@qyapi.weixin.qq.com/cgi-bin/webhook/send?key=1", false},
      {"https://qyapi.weixin.qq.com@evil.example/cgi-bin/webhook/send?key=1", false},
      {"https://qyapi.weixin.qq.com.evil.example/cgi-bin/webhook/send?key=1", false},
      {"https://evil.example/cgi-bin/webhook/send?u=https://qyapi.weixin.qq.com", false},
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/sendx?key=1", false},
      {"https://qyapi.weixin.qq.com/cgi-bin/other?key=1", false},
      {"https://qyapi.weixin.qq.com\\@evil.example/cgi-bin/webhook/send", false},
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in::is_valid_wecom_webhook(c.url), c.valid) << c.url;

  try {
    in::set_wecom_webhook("u1", "http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=1");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "企微 webhook URL 格式错误, 应该是 https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=...");
  }
  // A refused address does not create the file.
  EXPECT_FALSE(fs::exists(in::wecom_config_path("u1")));
  // The address is stored trimmed and encrypted, and the file is owner-only.
  in::set_wecom_webhook("u1", "  " + good + " ");
  EXPECT_EQ(testing::read_text(in::wecom_config_path("u1")).find("qyapi"), std::string::npos) << "stored encrypted";
  EXPECT_EQ(mode_of(in::wecom_config_path("u1")), 0600u);
  EXPECT_EQ(in::load_wecom_config("u1")["webhook_url"], good);
  // save_wecom_config checks the address too, so it cannot be used to get around
  // set_wecom_webhook.
  EXPECT_THROW(in::save_wecom_config("u1", Json{{"webhook_url", "https://evil.example/x"}}), std::invalid_argument);
  // An empty address clears the stored webhook.
  in::set_wecom_webhook("u1", "");
  EXPECT_EQ(in::load_wecom_config("u1")["webhook_url"], "");
  // An address stored in clear by hand is still read as the address.
  testing::write_text(in::wecom_config_path("u1"), dump_json(Json{{"webhook_url", good}}));
  EXPECT_EQ(in::load_wecom_config("u1")["webhook_url"], good);
  EXPECT_TRUE(in::clear_wecom_webhook("u1"));
}

TEST_F(IntegrationConfigTest, AuditLogMasksCodesAndReadsOnlyTheTailOfAHugeFile) {
  // The digits after /bind are masked with one asterisk each, so six digits become six asterisks.
  in::audit::log("u1", "feishu", "ou_1", "A", "/bind 123456", "pairing_fail", {}, "code mismatch (attempt=1)");
  in::audit::log("u1", "feishu", "ou_1", "A", std::string(600, 'x'), "accepted", {"marlo_api"}, "");
  Json recent = in::audit::read_recent("u1", 10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["outcome"], "accepted") << "newest first";
  // Stored text is cut to 500 characters: 600 in, 500 out.
  EXPECT_EQ(recent[0]["text"].get<std::string>().size(), 500u);
  EXPECT_EQ(recent[0]["tools"], Json::array({"marlo_api"}));
  EXPECT_EQ(recent[1]["text"], "/bind ******");
  const fs::path file = in::integrations_dir("u1") / "audit.log";
  EXPECT_EQ(mode_of(file), 0600u);
  // A limit of 0 is raised to 1.
  EXPECT_EQ(in::audit::read_recent("u1", 0).size(), 1u) << "limit is at least 1";

  // 6 MiB: old records first, then recent ones, with one undecodable line and
  // bytes that are not UTF-8 in between.
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string old_line = dump_json(Json{{"ts", 1}, {"note", "old"}, {"pad", std::string(200, 'o')}}) + "\n";
    while (out.tellp() < 5 * 1024 * 1024 + 512 * 1024) out << old_line;
    out << "{broken\n" << "\xff\xfe" << dump_json(Json{{"ts", 2}, {"note", "new"}}) << "\n";
    const std::string new_line = dump_json(Json{{"ts", 3}, {"note", "new"}, {"pad", std::string(200, 'n')}}) + "\n";
    for (int i = 0; i < 1000; ++i) out << new_line;
  }
  Json tail = in::audit::read_recent("u1", 100000);
  ASSERT_FALSE(tail.empty());
  // Fewer than 1 MiB / 200 ≈ 5242 records come back, so the reader takes only about the last
  // megabyte of the file.
  EXPECT_LT(tail.size(), 1024u * 1024 / 200);
  for (const Json& r : tail) ASSERT_TRUE(r.is_object());
  // Newest first, so the first record comes from the last block written.
  EXPECT_EQ(tail[0]["ts"], 3);
  std::size_t fixed_line = 0;
  for (const Json& r : tail) fixed_line += r["ts"] == 2 ? 1 : 0;
  EXPECT_EQ(fixed_line, 1u) << "invalid bytes are dropped, not the record";
  // A user with no log gets an empty result, not an error.
  EXPECT_TRUE(in::audit::read_recent("nobody", 5).empty());
}

}  // namespace
}  // namespace marlo
