#include "app/release.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/pyfmt.hpp"
#include "core/timeutil.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "net/cloud_client.hpp"
#include "net/http_client.hpp"

namespace marlo::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::array<long long, 3> version_triple(std::string_view version) {
  std::string text = utf8::trim(version);
  text = text.substr(0, text.find('-'));
  text = text.substr(0, text.find('+'));
  std::array<long long, 3> out{0, 0, 0};
  if (text.empty()) return out;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.', start);
    std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos)
      return {0, 0, 0};
    out[static_cast<size_t>(i)] = std::stoll(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
  return version_triple(latest) > version_triple(current);
}

namespace {

constexpr size_t CHUNK_SIZE = 262144;
constexpr const char* DOWNLOAD_BUSY_MSG = "已有一个升级包正在下载, 请等它结束后再试";
constexpr auto STALE_PART_AGE = std::chrono::hours(1);

// One download at a time: two would share the staging folder, each deleting
// and renaming the other's files, and new.zip could end up holding another
// archive than the one new.meta.json describes.
std::mutex g_download_mu;
std::atomic<unsigned> g_part_counter{0};

// A temporary name of this download alone (another process on the same data
// root has its own pid).
fs::path unique_part_path(const fs::path& staging) {
  return staging / fmt::format("new.zip.{}-{}.part", ::getpid(), ++g_part_counter);
}

// Partial downloads that nobody has written for an hour were left by a run
// that ended half way.
void remove_stale_parts(const fs::path& staging) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("new.zip", 0) != 0 || name.size() < 12 || name.substr(name.size() - 5) != ".part") continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (!time_ec && now - written > STALE_PART_AGE) fs::remove(it->path(), time_ec);
  }
}

std::string system_name() {
  struct utsname u;
  if (::uname(&u) == 0) return u.sysname;
  return "unknown";
}

long long json_int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// GET <backend>/api/release/latest with one query parameter.
net::HttpResponse fetch_latest(const std::string& key, const std::string& value, std::chrono::milliseconds timeout) {
  net::HttpRequest req;
  req.url = net::with_query(net::backend_url() + "/api/release/latest", {{key, value}});
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  req.total_timeout = timeout * 2;
  req.accept_gzip = true;
  return net::perform(req);
}

Json release_check() {
  std::string current = version::current();
  Json out = {{"current_version", current}, {"latest_version", current}, {"has_update", false},
              {"download_url", ""},         {"sha256", ""},              {"size_bytes", 0},
              {"release_notes", ""}};
  if (!version::is_packaged()) return out;
  try {
    std::string platform = version::platform_value();
    if (platform.empty()) return out;
    auto resp = fetch_latest("platform", platform, 3s);
    if (resp.status != 200) return out;
    auto body = try_parse_json(resp.body);
    if (!body || !body->is_object()) return out;
    Json data = body->value("data", Json::object());
    if (!data.is_object()) return out;
    std::string latest = json_string(data, "latest_version", current);
    if (latest.empty()) latest = current;
    out["latest_version"] = latest;
    out["download_url"] = json_string(data, "download_url");
    out["sha256"] = json_string(data, "sha256");
    out["size_bytes"] = json_int(data, "size_bytes");
    out["release_notes"] = json_string(data, "release_notes");
    out["has_update"] = is_newer_version(latest, current);
  } catch (const std::exception& e) {
    log::info("release", "check 失败, 按无更新处理: {}", e.what());
  }
  return out;
}

// The events of one download on the client's stream.
struct DownloadEvents {
  http::StreamSink& sink;
  // False when the client has gone.
  bool send(std::string_view name, const Json& data) { return sink.write(http::sse_event(name, data)); }
  void fail(const std::string& msg) { send("error", Json{{"msg", msg}}); }
};

// A refusal that ends the download with one "error" event carrying its text.
struct DownloadRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The archive the cloud offers for this system.
struct Offer {
  std::string url, expected, version;  // expected: the SHA-256, lower-case hex
  long long total = 0;
};

// Reads the manifest of the newest release for `platform`; refuses one that
// names no archive or digest, or an archive of another platform.
Offer read_offer(const std::string& platform) {
  auto manifest = fetch_latest("platform", platform, 5s);
  if (manifest.status != 200) throw DownloadRefused("无法获取 release manifest");
  auto body = try_parse_json(manifest.body);
  Json data = (body && body->is_object()) ? body->value("data", Json::object()) : Json::object();
  if (!data.is_object()) data = Json::object();
  std::string url = json_string(data, "download_url");
  std::string expected = lower(json_string(data, "sha256"));
  long long total = json_int(data, "size_bytes");
  std::string version = json_string(data, "latest_version");
  if (url.empty() || expected.empty()) throw DownloadRefused("manifest 缺 download_url 或 sha256, 服务端尚未发版");
  if (lower(url).find(platform) == std::string::npos) {
    throw DownloadRefused("云端给的不是本机平台 (" + platform + ") 的安装包, 拒绝升级. 请从官网下载对应系统的版本");
  }
  return Offer{url, expected, version, total};
}

// Removes the archive and record of an earlier download, and partial
// downloads left by runs that ended half way.
void clear_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove(staging / "new.zip", ec);
  fs::remove(staging / "new.meta.json", ec);
  remove_stale_parts(staging);
}

// Refuses early when the storage answers that the archive does not exist;
// any other trouble is left for the download itself to report.
void probe_archive(const Offer& offer) {
  try {
    net::HttpRequest head;
    head.method = "HEAD";
    head.url = offer.url;
    head.follow_redirects = true;
    head.connect_timeout = 8s;
    head.read_timeout = 8s;
    head.total_timeout = 8s;
    auto probe = net::perform(head);
    if (probe.status == 404) {
      throw DownloadRefused("云存储上找不到 v" + (offer.version.empty() ? std::string("最新版") : offer.version) +
                            " 的发布包 (可能尚未上传或已下线), 请稍后重试或联系助教");
    }
  } catch (const net::HttpError&) {
    // the download itself will tell
  }
}

std::string http_error_text(int status, const std::string& url) {
  return "HTTPError: " + std::to_string(status) + " Error for url: " + url;
}

// The archive as fetched into the part file.
struct Fetched {
  long long downloaded = 0;
  std::string digest;        // SHA-256 of the bytes received, hex
  bool client_gone = false;  // the client stopped listening: end without a word
};

// Streams the archive into `part`, hashing as it goes and sending progress
// at most twice a second. Refuses an error status; throws when the bytes
// could not all be written or the transfer failed.
Fetched fetch_archive(const Offer& offer, const fs::path& part, DownloadEvents& events) {
  UniqueFile out(std::fopen(part.c_str(), "wb"));
  if (!out) throw std::runtime_error("无法写入 " + part.string());
  Sha256 digest;
  Fetched got;
  auto last_progress = std::chrono::steady_clock::now() - 1s;
  std::string pending;
  auto flush_pending = [&] {
    if (pending.empty()) return true;
    if (std::fwrite(pending.data(), 1, pending.size(), out.get()) != pending.size()) return false;
    pending.clear();
    return true;
  };
  net::HttpRequest get;
  get.url = offer.url;
  get.follow_redirects = true;
  get.connect_timeout = 30s;
  get.read_timeout = 30s;  // inactivity, not a cap on the whole download
  int status = 0;
  get.on_headers = [&](int s, const Headers&) { status = s; };
  get.on_data = [&](std::string_view bytes) {
    if (status >= 400) return false;
    digest.update(bytes);
    got.downloaded += static_cast<long long>(bytes.size());
    pending.append(bytes);
    if (pending.size() >= CHUNK_SIZE && !flush_pending()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - last_progress >= 500ms) {
      last_progress = now;
      const long long total = offer.total, downloaded = got.downloaded;
      double pct = total > 0 ? py::round(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total), 1) : 0.0;
      if (!events.send("progress", Json{{"downloaded", downloaded}, {"total", total}, {"percent", pct}})) {
        got.client_gone = true;
        return false;
      }
    }
    return true;
  };
  try {
    auto resp = net::perform(get);
    status = resp.status;
  } catch (const net::HttpError&) {
    if (got.client_gone) return got;
    if (status >= 400) throw DownloadRefused(http_error_text(status, offer.url));
    throw;
  }
  if (got.client_gone) return got;
  if (status >= 400) throw DownloadRefused(http_error_text(status, offer.url));
  bool write_ok = flush_pending();
  write_ok = close_file(out) == 0 && write_ok;  // flushes: the archive must be known written
  if (!write_ok) throw std::runtime_error("写入 new.zip 失败");
  got.digest = digest.hex();
  return got;
}

// Moves a verified archive into place as new.zip and records what it is in
// new.meta.json, which the apply step reads.
void stage_archive(const fs::path& staging, const fs::path& part, const Offer& offer, const Fetched& got) {
  fs::rename(part, staging / "new.zip");
  Json meta_doc = {{"version", offer.version},
                   {"sha256", got.digest},
                   {"size_bytes", got.downloaded},
                   {"downloaded_at", timeutil::epoch_seconds(timeutil::now())}};
  write_json_file(staging / "new.meta.json", meta_doc);
}

// The download, written as events to the sink: "start", "progress" while
// bytes arrive, then "ready" or one "error". Returns when it ends; a partial
// download never outlives it.
void release_download(http::StreamSink& sink) {
  DownloadEvents events{sink};
  std::unique_lock<std::mutex> only_one(g_download_mu, std::try_to_lock);
  if (!only_one.owns_lock()) return events.fail(DOWNLOAD_BUSY_MSG);

  const fs::path staging = paths::update_staging_root();
  const fs::path part = unique_part_path(staging);
  std::error_code ec;
  try {
    std::string platform = version::platform_value();
    if (platform.empty()) throw std::runtime_error("不支持的系统: " + system_name());
    const Offer offer = read_offer(platform);
    clear_staging(staging);
    probe_archive(offer);
    if (!events.send("start", Json{{"version", offer.version}, {"total", offer.total}, {"url", offer.url}})) return;

    const Fetched got = fetch_archive(offer, part, events);
    if (got.client_gone) {
      fs::remove(part, ec);
      return;
    }
    if (got.digest != offer.expected) {
      fs::remove(part, ec);
      events.send("error", Json{{"msg", "SHA256 校验失败"}, {"expected", offer.expected}, {"actual", got.digest}});
      return;
    }
    stage_archive(staging, part, offer, got);
    events.send("ready", Json{{"version", offer.version},
                              {"size_bytes", got.downloaded},
                              {"zip_path", (staging / "new.zip").string()}});
  } catch (const DownloadRefused& e) {
    fs::remove(part, ec);
    events.fail(e.what());
  } catch (const net::HttpError& e) {
    fs::remove(part, ec);
    events.fail(std::string(net::error_kind_name(e.kind)) + ": " + e.what());
  } catch (const std::exception& e) {
    fs::remove(part, ec);
    events.fail(std::string("RuntimeError: ") + e.what());
  }
}

http::Response release_apply(const std::shared_ptr<AppContext>& ctx) {
  fs::path staging = paths::update_staging_root();
  fs::path zip = staging / "new.zip";
  fs::path meta_path = staging / "new.meta.json";
  std::error_code ec;
  if (!fs::exists(zip, ec) || !fs::exists(meta_path, ec)) return http::err("zip 未就绪, 先调 /release/download", 400);
  Json meta;
  try {
    auto parsed = read_json_file(meta_path);
    if (!parsed || !parsed->is_object()) throw JsonParseError("not a JSON object");
    meta = *parsed;
  } catch (const std::exception& e) {
    return http::err(std::string("meta.json 损坏: ") + e.what(), 400);
  }
  if (!version::is_packaged()) return http::err("开发环境不支持应用内升级", 400);

  fs::path exe = fs::weakly_canonical(version::executable_path(), ec);
  if (ec) exe = version::executable_path();
  fs::path install = exe.parent_path();
#ifdef _WIN32
  const char* updater_name = "MarloTradeUpdater.exe";
#else
  const char* updater_name = "MarloTradeUpdater";
#endif
  fs::path updater = install / updater_name;
  if (!fs::is_regular_file(updater, ec)) {
    return http::err("找不到升级器 (" + updater.string() + "), 请确认本版客户端已打包升级器", 500);
  }
  fs::path staged = staging / updater_name;
  try {
    fs::copy_file(updater, staged, fs::copy_options::overwrite_existing);
    fs::last_write_time(staged, fs::last_write_time(updater));
    fs::permissions(staged, fs::perms(0755), fs::perm_options::replace);
  } catch (const std::exception& e) {
    return http::err(std::string("拷贝 updater 失败: ") + e.what(), 500);
  }
  int port = ctx->port.load();
  try {
    process::spawn_detached({staged.string(), "--zip", zip.string(), "--target", install.string(), "--port",
                             std::to_string(port), "--main-exe-name", exe.filename().string()},
                            staging);
  } catch (const std::exception& e) {
    return http::err(std::string("启 updater 失败: ") + e.what(), 500);
  }
  log::info("release", "updater 已启动, 0.8s 后退出 (port {})", port);
  std::string version = json_string(meta, "version");
  auto exit_fn = ctx->exit_process;
  std::thread([exit_fn] {
    std::this_thread::sleep_for(800ms);
    if (exit_fn) exit_fn(0);
    else std::_Exit(0);
  }).detach();
  return http::ok(Json{{"updater_pid_started", true}, {"version", version}});
}

}  // namespace

void register_release_routes(http::Router& router, std::shared_ptr<AppContext> ctx) {
  router.get("/api/local/release/check", [](const http::Request&) { return http::ok(release_check()); });

  router.get("/api/local/release/latest", [](const http::Request& req) {
    std::string flavor = req.query_or("flavor", "trade");
    try {
      auto resp = fetch_latest("flavor", flavor, 4s);
      if (resp.status != 200) return http::err("云端返回 " + std::to_string(resp.status), 502);
      auto body = try_parse_json(resp.body);
      if (!body || !body->is_object()) throw std::runtime_error("云端返回的不是 JSON 对象");
      Json data = body->value("data", Json::object());
      if (data.is_null()) data = Json::object();
      return http::ok(data);
    } catch (const std::exception& e) {
      return http::err(std::string("拉取云端版本信息失败: ") + e.what(), 502);
    }
  });

  router.get("/api/local/release/download", [](const http::Request&) {
    return http::stream_response([](http::StreamSink& sink) { release_download(sink); });
  });

  router.post("/api/local/release/apply", [ctx](const http::Request&) { return release_apply(ctx); });
}

}  // namespace marlo::app
