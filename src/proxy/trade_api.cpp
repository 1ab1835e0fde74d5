/*
 * Serves the `trade` route group. Most /api/trade, /api/cloud and /api/llm requests are forwarded
 * as they are. The indicators, stock-data and available-stocks routes go through injected_forward
 * instead: it appends the current user's position codes and stock watchlist codes to the query
 * before forwarding, and for the first two it overlays quotes on a 200 JSON answer. Position codes
 * come from a per-mode registry of reader functions held in g_readers under g_readers_mu.
 * set_position_codes_reader fills that registry, and read_position_codes picks a reader by the
 * mode that current_trade_mode derives from the request token.
 */
#include "proxy/trade_api.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/auth_local.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "net/cloud_client.hpp"
#include "proxy/forward.hpp"
#include "proxy/watchlist.hpp"

namespace marlo::proxy {
namespace {

constexpr std::string_view LOGGER = "trade_api";

std::mutex g_readers_mu;
// Keyed by trade mode; a mode with no entry has unknown position codes.
std::map<std::string, PositionCodesReader, std::less<>> g_readers;

// Comma-joined without spaces, e.g. {"AAPL","MSFT"} gives "AAPL,MSFT"; an empty vector gives "".
std::string join(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// An empty list adds no parameter at all rather than an empty one; the joined list is
// percent-encoded as one value.
void append_param(std::string& query, std::string_view name, const std::vector<std::string>& codes) {
  if (codes.empty()) return;
  if (!query.empty()) query += '&';
  query += name;
  query += '=';
  query += net::percent_encode(join(codes));
}

// Forwards a market-data query with the user's position and watchlist codes
// appended, so that the cloud (which holds neither) can rank them in.
// `overlay`: 0 none, 1 indicators, 2 stock data.
http::Response injected_forward(const http::Request& req, int overlay) {
  std::string query = req.query_string;
  // nullopt (codes unknown) leaves position_codes out of the query.
  if (auto positions = read_position_codes()) append_param(query, "position_codes", *positions);

  std::optional<Json> watchlist;
  bool sync_failed = false;
  // A sync exception only drops watchlist_codes and the request still goes out; an unreadable
  // cache (nullopt) stops it with 500, so the cloud never ranks against a falsely empty watchlist.
  try {
    watchlist = sync_cache();
  } catch (const std::exception& e) {
    log::warn(LOGGER, "同步自选失败, 不注入 watchlist_codes: {}", e.what());
    sync_failed = true;
  }
  if (!sync_failed) {
    if (!watchlist) return http::err("自选股读取失败, 文件损坏, 拒绝注入空 watchlist_codes", 500);
    append_param(query, "watchlist_codes", active_codes(*watchlist));
  }

  ForwardRequest fr;
  fr.method = "GET";
  fr.url = net::backend_url() + forward_path(req);
  if (!query.empty()) fr.url += "?" + query;
  fr.headers = trade_forward_headers(req.headers);
  fr.timeout = forward_timeouts().trade;
  ForwardOutcome outcome = send_trade(fr);
  // send_trade yields either the backend's answer or a ready error response, which is returned
  // unchanged.
  auto* resp = std::get_if<net::HttpResponse>(&outcome);
  if (!resp) return std::get<http::Response>(std::move(outcome));
  // No overlay, a non-200 status, an unparsable body or a body where overlay_quotes finds no data
  // list all pass the cloud's answer back untouched.
  if (overlay == 0 || resp->status != 200) return pass_back(*resp);
  auto body = try_parse_json(resp->body);
  if (!body || !overlay_quotes(*body, overlay == 2)) return pass_back(*resp);
  // The overlaid body is re-serialized and sent with a fresh JSON content type.
  http::Response out;
  out.status = 200;
  out.content_type = "application/json; charset=utf-8";
  out.body = dump_json(*body);
  return out;
}

http::Response forward_trade(const http::Request& req) { return forward_request(req, forward_timeouts().trade); }
http::Response forward_cloud(const http::Request& req) {
  return forward_request(req, cloud_forward_timeout(req.param("path")));
}

}  // namespace

void set_position_codes_reader(std::string_view mode, PositionCodesReader reader) {
  std::lock_guard<std::mutex> g(g_readers_mu);
  // An empty reader removes the mode, so that mode answers unknown again.
  if (reader) g_readers[std::string(mode)] = std::move(reader);
  else g_readers.erase(std::string(mode));
}

std::string current_trade_mode() {
  if (!request_context::current()) return std::string(auth_local::DEFAULT_MODE);
  const std::string token = auth_local::extract_request_token();
  if (token.empty()) return std::string(auth_local::DEFAULT_MODE);
  // A token whose mode claim cannot be decoded throws instead of falling back to the default mode.
  if (auto mode = auth_local::mode_from_token(token)) return *mode;
  throw std::runtime_error("解不出 trade mode (JWT 没有 live/sim)");
}

std::optional<std::vector<std::string>> read_position_codes() {
  const std::string mode = current_trade_mode();
  PositionCodesReader reader;
  {
    std::lock_guard<std::mutex> g(g_readers_mu);
    // The reader is copied under the lock and called outside it, so a slow reader blocks neither
    // set_position_codes_reader nor other lookups.
    if (auto it = g_readers.find(mode); it != g_readers.end()) reader = it->second;
  }
  if (!reader) return std::nullopt;
  std::optional<std::vector<std::string>> codes;
  try {
    codes = reader();
  } catch (const std::exception& e) {
    // Reader exceptions are logged and treated as unknown codes.
    log::warn(LOGGER, "读 {} 持仓代码失败: {}", mode, e.what());
    return std::nullopt;
  }
  if (codes) {
    // Sort then unique, e.g. {"MSFT","AAPL","MSFT"} becomes {"AAPL","MSFT"}.
    std::sort(codes->begin(), codes->end());
    codes->erase(std::unique(codes->begin(), codes->end()), codes->end());
  }
  return codes;
}

void register_trade_routes(http::Router& router) {
  router.group("trade");
  router.get("/api/trade/realtime-quote", realtime_quote);
  router.get("/api/trade/realtime-quotes", realtime_quotes);
  router.get("/api/trade/indicators", [](const http::Request& req) { return injected_forward(req, 1); });
  router.get("/api/trade/stock-data", [](const http::Request& req) { return injected_forward(req, 2); });
  router.get("/api/trade/available-stocks", [](const http::Request& req) { return injected_forward(req, 0); });
  // These three paths answer fixed errors that point elsewhere instead of being forwarded.
  router.get("/api/trade/news", [](const http::Request&) {
    return http::err("个股新闻走 /api/trade/kestrel/sentiment, 要闻走 /api/trade/kestrel/news-highlights.", 404);
  });
  router.get("/api/trade/anomaly-distance",
             [](const http::Request&) { return http::err("本仓库没有 A 股异动阈值.", 503); });
  router.get("/api/local/intraday", [](const http::Request&) { return http::err("本仓库没有分时. 请看日 K.", 503); });

  // Catch-all forwards for the four methods; /api/llm uses the same trade timeout as /api/trade.
  const std::vector<std::string> all{"GET", "POST", "PUT", "DELETE"};
  router.add(all, "/api/trade/<path:path>", forward_trade);
  router.add(all, "/api/cloud/<path:path>", forward_cloud);
  router.add(all, "/api/llm/<path:path>", forward_trade);
}

}  // namespace marlo::proxy
