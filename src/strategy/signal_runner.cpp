/*
 * Evaluates one strategy route for one stock. evaluate loads the strategy named by the route,
 * merges its default params with the route's custom ones, builds a Context for the code and runs
 * the strategy through call_evaluate, which reaches market and account data only through
 * Context::call. Every load or run failure becomes a hold signal carrying a reason text instead of
 * an exception. Context reads K-lines and crypto quotes from the cloud with the caller's or the
 * daemon's token, IB quotes and positions from a status snapshot whose reader
 * set_ibkr_status_reader can replace, and sim positions from sim_state. A process-wide cache keeps
 * indicator and crypto-quote results for a fixed time; clear_caches empties it.
 */
#include "strategy/signal_runner.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "accounts/ibkr_status.hpp"
#include "core/auth_local.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "market/stock_codes.hpp"
#include "net/cloud_client.hpp"
#include "strategy/strategy_loader.hpp"
#include "trading/sim_state.hpp"

namespace marlo::strategy::signal_runner {

namespace {

constexpr const char* LOG = "signal";
constexpr std::chrono::seconds CLOUD_TIMEOUT{8};

std::mutex reader_mutex;
// Empty until set_ibkr_status_reader installs one; ibkr_status then falls back to
// accounts::load_ibkr_status.
std::function<Json()> ibkr_reader;

Json ibkr_status() {
  std::function<Json()> reader;
  {
    std::lock_guard lock(reader_mutex);
    // Copied under the lock and called outside it, so a slow reader never holds the mutex.
    reader = ibkr_reader;
  }
  return reader ? reader() : accounts::load_ibkr_status();
}

bool connected(const Json& st) {
  auto it = st.find("connected");
  // Only a JSON boolean true counts; "true" or 1 read as not connected.
  return it != st.end() && it->is_boolean() && it->get<bool>();
}

std::string upper(std::string s) {
  // Converted through unsigned char so bytes above 0x7f are valid input to std::toupper.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Json opt(std::optional<double> v) { return v ? Json(*v) : Json(); }

// An integer argument ("must be an integer"): JSON integers only.
std::optional<long> int_arg(const Json& v) {
  // Only JSON integers pass: 20 works, while 20.0 or "20" give nullopt and so a null indicator.
  if (v.is_number_integer()) return v.get<long>();
  return std::nullopt;
}

// ---- 60 s indicator cache and quote cache ---------------------------------

struct Cached {
  std::optional<double> value;
  timeutil::TimePoint at;
};
std::mutex cache_mutex;
// Keys look like (code, "ma", 20), (code, "atr", 14) or (crypto symbol, "quote", 0).
std::map<std::tuple<std::string, std::string, long>, Cached> cache;

std::optional<Cached> cache_get(const std::tuple<std::string, std::string, long>& key, int ttl_seconds) {
  std::lock_guard lock(cache_mutex);
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  // An entry at or past its TTL is a miss but stays in the map until it is overwritten or
  // clear_caches runs; a stored nullopt is a hit.
  if (timeutil::now() - it->second.at >= std::chrono::seconds(ttl_seconds)) return std::nullopt;
  return it->second;
}

void cache_put(std::tuple<std::string, std::string, long> key, std::optional<double> value) {
  std::lock_guard lock(cache_mutex);
  // nullopt is stored too, so a failed lookup is not retried until its TTL has passed.
  cache[std::move(key)] = Cached{value, timeutil::now()};
}

const std::map<std::string, std::string>& period_map() {
  // Only these five periods reach the stock K-line API; any other makes get_kline return null for
  // non-crypto codes.
  static const std::map<std::string, std::string> m{{"1d", "D"}, {"1w", "W"}, {"1mon", "M"}, {"1q", "Q"}, {"1y", "Y"}};
  return m;
}

// A cell of a price column: missing or empty counts 0, a number as is,
// numeric text parsed, anything else NaN.
double cell(const Json& row, const std::string& col) {
  // Examples: null or missing gives 0, true gives 1, " 3.5 " gives 3.5 after trimming, "" gives 0,
  // and "12abc" gives NaN because stod leaves characters unused.
  auto it = row.find(col);
  if (it == row.end() || it->is_null()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    std::string s = utf8::trim(it->get<std::string>());
    if (s.empty()) return 0;
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nan("");
}

}  // namespace

Json hold(const std::string& reason) { return Json{{"side", "hold"}, {"price", nullptr}, {"reason", reason}}; }

void set_ibkr_status_reader(std::function<Json()> reader) {
  std::lock_guard lock(reader_mutex);
  ibkr_reader = std::move(reader);
}

void clear_caches() {
  std::lock_guard lock(cache_mutex);
  cache.clear();
}

// ---- Context ---------------------------------------------------------------------

Context::Context(std::string stock_code, std::optional<ContextRoute> route, Identity who)
    : code_(std::move(stock_code)), route_(std::move(route)), who_(std::move(who)) {}

std::string Context::token() const {
  // The caller's token comes first, then the daemon token; if that throws, the empty token makes
  // get_kline skip the cloud.
  if (!who_.token.empty()) return who_.token;
  try {
    return auth_local::daemon_token();
  } catch (const std::exception&) {
    return "";
  }
}

// A code counts as crypto by the market rule or by a ".CRYPTO" suffix in any letter case.
bool Context::is_crypto() const { return market::is_crypto_code(code_) || ends_with(upper(code_), ".CRYPTO"); }

Json Context::get_kline(const std::string& period, int count, const std::string& adjust) const {
  const std::string tok = token();
  if (tok.empty()) {
    log::debug(LOG, "没有登录 token, 不拉 K 线 {}", code_);
    return nullptr;
  }
  net::CloudCall call;
  call.token = tok;
  call.timeout = CLOUD_TIMEOUT;
  net::CloudResult r;
  // Crypto K-lines ignore period and adjust: only the symbol and the bar count are sent.
  if (is_crypto()) {
    r = net::CloudClient().get("/api/trade/crypto/kline",
                               {{"symbol", market::to_crypto_symbol(code_)}, {"limit", std::to_string(count)}}, call);
  } else {
    auto it = period_map().find(period);
    if (it == period_map().end()) {
      log::warn(LOG, "period={} 不在 kestrel API 支持列表 (kestrel 只有 D/W/M/Q/Y), 走 hold", period);
      return nullptr;
    }
    r = net::CloudClient().get(
        "/api/trade/kestrel/kline",
        {{"stock_code", code_}, {"period", it->second}, {"limit", std::to_string(count)}, {"dividend", adjust}}, call);
  }
  // Status 0 (no answer) or HTTP 400 and above give null; the body's code must also be the number
  // 200.
  if (r.http_status == 0 || r.http_status >= 400) {
    log::warn(LOG, "kestrel kline {} 异常: {}", code_, r.message);
    return nullptr;
  }
  const Json& body = r.body;
  if (!body.is_object() || !body.contains("code") || !body["code"].is_number() || body["code"].get<double>() != 200)
    return nullptr;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array() || data->empty()) return nullptr;
  const Json& first = (*data)[0];
  // The first row decides everything: it must carry trade_date, and only the price columns present
  // in it are built. Rows that are not objects put NaN in every column.
  if (!first.is_object() || !first.contains("trade_date")) return nullptr;
  Json out = Json::object();
  for (const char* col : {"open", "high", "low", "close", "volume", "amount"}) {
    if (!first.contains(col)) continue;
    Json arr = Json::array();
    for (const auto& row : *data) arr.push_back(row.is_object() ? cell(row, col) : std::nan(""));
    out[col] = std::move(arr);
  }
  Json dates = Json::array();
  for (const auto& row : *data) {
    const Json* d = row.is_object() && row.contains("trade_date") ? &row["trade_date"] : nullptr;
    // A missing or null date becomes "", and a non-string one goes through py::str.
    dates.push_back(!d || d->is_null() ? std::string() : d->is_string() ? d->get<std::string>() : py::str(*d));
  }
  out["trade_date"] = std::move(dates);
  // The result is column-oriented, e.g. {"close":[...],"trade_date":[...]}, with every array as
  // long as the cloud's data list.
  return out;
}

std::optional<double> Context::get_latest_price() const {
  if (is_crypto()) {
    const std::string sym = market::to_crypto_symbol(code_);
    // Crypto quotes are cached per symbol with period 0, for QUOTE_CACHE_SECONDS.
    auto key = std::make_tuple(sym, std::string("quote"), 0L);
    if (auto hit = cache_get(key, QUOTE_CACHE_SECONDS)) return hit->value;
    std::optional<double> price;
    net::CloudCall call;
    call.token = token();
    call.timeout = CLOUD_TIMEOUT;
    auto r = net::CloudClient().get("/api/trade/crypto/quotes", {{"symbols", sym}}, call);
    const Json& body = r.body;
    if (body.is_object() && body.value("code", Json()).is_number() && body["code"].get<double>() == 200) {
      const Json& data = body["data"];
      if (data.is_object() && data.contains("quotes") && data["quotes"].is_object() && data["quotes"].contains(sym)) {
        const Json& q = data["quotes"][sym];
        if (q.is_object() && q.contains("last")) {
          auto last = json_number(q["last"]);
          // Only a positive last price counts; any other outcome is cached as nullopt.
          if (last && *last > 0) price = last;
        }
      }
    } else {
      // Only a body code other than 200 is logged; a 200 answer without this symbol yields nullopt
      // silently.
      log::warn(LOG, "crypto quotes {}: {}", sym, r.message.empty() ? "code != 200" : r.message);
    }
    cache_put(key, price);
    return price;
  }
  try {
    Json st = ibkr_status();
    // A disconnected snapshot gives nullopt, never a stale price.
    if (!connected(st)) return std::nullopt;
    auto quotes = st.find("quotes");
    if (quotes == st.end() || !quotes->is_object()) return std::nullopt;
    const std::string code = upper(utf8::trim(code_));
    // Keys are tried in order: the trimmed upper-cased code, its crypto symbol when that differs,
    // then base plus ".CRYPTO" when the symbol is crypto; the first positive lastPrice wins.
    std::vector<std::string> keys{code};
    const std::string canon = market::to_crypto_symbol(code);
    if (canon != code) keys.push_back(canon);
    if (market::is_crypto_code(canon)) keys.push_back(market::crypto_base(canon) + ".CRYPTO");
    for (const auto& k : keys) {
      auto q = quotes->find(k);
      if (q == quotes->end() || !q->is_object() || !q->contains("lastPrice")) continue;
      auto p = json_number((*q)["lastPrice"]);
      if (p && *p > 0) return p;
    }
  } catch (const std::exception& e) {
    log::warn(LOG, "IB 行情读取失败 {}: {}", code_, e.what());
  }
  return std::nullopt;
}

namespace {

// The matching IB position, or null; nullopt when the snapshot is not connected.
std::optional<Json> ib_position(const std::string& code, bool crypto, const Json& st) {
  if (!connected(st)) return std::nullopt;
  auto positions = st.find("positions");
  // Connected but without a positions list means not held (null), which differs from the nullopt
  // of a disconnected snapshot.
  if (positions == st.end() || !positions->is_array()) return Json();
  for (const auto& p : *positions) {
    if (!p.is_object()) continue;
    std::string c = upper(json_string(p, "stock_code"));
    // For crypto both sides are compared as crypto symbols.
    if (crypto) c = market::to_crypto_symbol(c);
    if (c == code) return p;
  }
  return Json();
}

}  // namespace

std::optional<double> Context::get_position_qty() const {
  try {
    // Sim routes read sim_state under the route's strategy_key: no key means unknown, and no
    // position means 0.
    if (route_ && route_->target_kind == "sim") {
      if (route_->strategy_key.empty()) return std::nullopt;
      auto pos = trading::sim_state::get_position(who_, route_->strategy_key, code_);
      if (!pos) return 0.0;
      return json_number((*pos)["volume"]).value_or(0.0);
    }
    Json st = ibkr_status();
    const bool crypto = is_crypto();
    auto pos = ib_position(crypto ? market::to_crypto_symbol(code_) : code_, crypto, st);
    // With IB disconnected, crypto reports 0 while a stock reports unknown.
    if (!pos) return crypto ? std::optional<double>(0.0) : std::nullopt;
    // Connected and not held gives 0.
    if (pos->is_null()) return 0.0;
    return json_number(pos->value("volume", Json())).value_or(0.0);
  } catch (const std::exception& e) {
    log::warn(LOG, "读持仓失败 {}: {}", code_, e.what());
    return std::nullopt;
  }
}

std::optional<double> Context::get_position_cost() const {
  try {
    if (route_ && route_->target_kind == "sim") {
      if (route_->strategy_key.empty()) return std::nullopt;
      auto pos = trading::sim_state::get_position(who_, route_->strategy_key, code_);
      // Unlike the quantity, a missing sim position has no cost: nullopt, not 0.
      if (!pos) return std::nullopt;
      return json_number((*pos)["avg_cost"]);
    }
    Json st = ibkr_status();
    const bool crypto = is_crypto();
    auto pos = ib_position(crypto ? market::to_crypto_symbol(code_) : code_, crypto, st);
    if (!pos || pos->is_null()) return std::nullopt;
    return json_number(pos->value("cost_price", Json()));
  } catch (const std::exception& e) {
    log::warn(LOG, "读持仓成本失败 {}: {}", code_, e.what());
    return std::nullopt;
  }
}

std::optional<double> Context::get_max_price_since_entry() const {
  // Read only from the route's state; no ContextRoute or no state object gives nullopt.
  if (!route_ || !route_->state.is_object()) return std::nullopt;
  auto it = route_->state.find("max_price_since_entry");
  return it == route_->state.end() ? std::nullopt : json_number(*it);
}

std::optional<long> Context::get_held_days() const {
  if (!route_ || !route_->state.is_object()) return std::nullopt;
  const std::string text = json_string(route_->state, "entry_date");
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // The text must be exactly 10 characters in YYYY-MM-DD form; sscanf returns 3 only when nothing
  // is left for %c to take.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  std::chrono::year_month_day entry{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // ok() rejects impossible dates such as month 13 or day 31 in a 30-day month.
  if (!entry.ok()) return std::nullopt;
  auto today = timeutil::beijing_today();
  // Whole days from the entry to today in Beijing time; an entry in the future gives a negative
  // count.
  return (std::chrono::sys_days(today) - std::chrono::sys_days(entry)).count();
}

std::optional<double> Context::get_ma(const Json& period_in) const {
  auto period = int_arg(period_in);
  // Periods 5 to 250. Example: get_ma(20) fetches max(25, 60) = 60 back-adjusted daily bars and
  // averages the last 20 closes.
  if (!period || *period < 5 || *period > 250) return std::nullopt;
  auto key = std::make_tuple(code_, std::string("ma"), *period);
  if (auto hit = cache_get(key, INDICATOR_CACHE_SECONDS)) return hit->value;
  Json k = get_kline("1d", static_cast<int>(std::max<long>(*period + 5, 60)), "back");
  if (!k.is_object() || !k.contains("close")) return std::nullopt;
  const Json& close = k["close"];
  if (static_cast<long>(close.size()) < *period) return std::nullopt;
  double sum = 0;
  for (size_t i = close.size() - static_cast<size_t>(*period); i < close.size(); ++i) sum += close[i].get<double>();
  double ma = sum / static_cast<double>(*period);
  cache_put(key, ma);
  return ma;
}

std::optional<double> Context::get_atr(const Json& period_in) const {
  auto period = int_arg(period_in);
  // Periods 5 to 60, on raw (unadjusted) bars, fetching max(period + 10, 60).
  if (!period || *period < 5 || *period > 60) return std::nullopt;
  auto key = std::make_tuple(code_, std::string("atr"), *period);
  if (auto hit = cache_get(key, INDICATOR_CACHE_SECONDS)) return hit->value;
  Json k = get_kline("1d", static_cast<int>(std::max<long>(*period + 10, 60)), "raw");
  if (!k.is_object() || !k.contains("high") || !k.contains("low") || !k.contains("close")) return std::nullopt;
  const Json &high = k["high"], &low = k["low"], &close = k["close"];
  const size_t n = close.size();
  if (high.size() != n || low.size() != n || static_cast<long>(n) < *period + 1) return std::nullopt;
  std::vector<double> trs;
  for (size_t i = 1; i < n; ++i) {
    const double h = high[i].get<double>(), l = low[i].get<double>(), pc = close[i - 1].get<double>();
    // A bar is skipped when its high, its low or the previous close is not positive (NaN fails
    // too). Example: period 14 over 60 bars gives up to 59 true ranges, and the last 14 are
    // averaged.
    if (!(h > 0) || !(l > 0) || !(pc > 0)) continue;
    trs.push_back(std::max({h - l, std::abs(h - pc), std::abs(l - pc)}));
  }
  if (static_cast<long>(trs.size()) < *period) return std::nullopt;
  double sum = 0;
  for (size_t i = trs.size() - static_cast<size_t>(*period); i < trs.size(); ++i) sum += trs[i];
  double atr = sum / static_cast<double>(*period);
  cache_put(key, atr);
  return atr;
}

Json Context::call(const std::string& method, const Json& args) const {
  // Arguments are positional; a non-array counts as none, and a missing position reads as null.
  const Json a = args.is_array() ? args : Json::array();
  auto arg = [&](size_t i) -> Json { return i < a.size() ? a[i] : Json(); };
  if (method == "get_kline") {
    std::string period = arg(0).is_string() ? arg(0).get<std::string>() : "1d";
    // The period defaults to "1d" and the count to 80, clamped to 1..5000; strategies always
    // receive back-adjusted bars.
    int count = arg(1).is_number_integer() ? static_cast<int>(std::clamp<long>(arg(1).get<long>(), 1, 5000)) : 80;
    return get_kline(period, count, "back");
  }
  if (method == "get_latest_price") return opt(get_latest_price());
  if (method == "get_position_qty") return opt(get_position_qty());
  if (method == "get_position_cost") return opt(get_position_cost());
  if (method == "get_max_price_since_entry") return opt(get_max_price_since_entry());
  if (method == "get_held_days") {
    auto d = get_held_days();
    return d ? Json(*d) : Json();
  }
  if (method == "get_ma") return opt(get_ma(arg(0)));
  // With no arguments get_atr uses 20; an explicit non-integer argument yields null. Unknown
  // methods return null.
  if (method == "get_atr") return opt(get_atr(a.empty() ? Json(20) : arg(0)));
  return nullptr;
}

// ---- evaluate -------------------------------------------------------------------

Json evaluate(const Json& route, const Identity& who) {
  if (!route.is_object()) return hold("route 非 dict");
  // The code is trimmed and upper-cased before anything else, so Context and every cache key use
  // that form.
  const std::string code = upper(utf8::trim(json_string(route, "stock_code")));
  if (code.empty()) return hold("stock_code 为空");
  const std::string key = utf8::trim(json_string(route, "strategy_key"));
  if (key.empty()) return hold("strategy_key 为空");
  std::optional<std::string> version;
  // An empty version or digest reaches load_strategy as unspecified.
  if (auto v = utf8::trim(json_string(route, "strategy_version")); !v.empty()) version = v;
  std::optional<std::string> digest;
  if (auto d = utf8::trim(json_string(route, "strategy_digest")); !d.empty()) digest = d;

  StrategyHandle fn;
  Json meta;
  try {
    // A missing strategy gives a short reason; other load errors are logged, and the reason
    // carries the error type and text.
    std::tie(fn, meta) = load_strategy(key, version, digest);
  } catch (const StrategyNotFoundError&) {
    return hold("策略不存在: " + key);
  } catch (const StrategyError& e) {
    log::error(LOG, "策略加载失败 {}: {}", key, e.what());
    return hold("策略加载失败: " + e.type_name() + ": " + e.what());
  } catch (const std::exception& e) {
    log::error(LOG, "策略加载失败 {}: {}", key, e.what());
    return hold(std::string("策略加载失败: RuntimeError: ") + e.what());
  }

  // Custom params override defaults one top-level key at a time, e.g. defaults {"a":1,"b":2} with
  // custom {"b":5} give {"a":1,"b":5}.
  Json params = meta.contains("default_params") && meta["default_params"].is_object() ? meta["default_params"]
                                                                                       : Json::object();
  if (route.contains("custom_params") && route["custom_params"].is_object()) {
    for (const auto& [k, v] : route["custom_params"].items()) params[k] = v;
  }
  // _triggered_stages is always set and overwrites any param of that name; a non-array value
  // becomes [].
  params["_triggered_stages"] = route.contains("triggered_stages") && route["triggered_stages"].is_array()
                                    ? route["triggered_stages"]
                                    : Json::array();

  std::optional<ContextRoute> ctx_route;
  const std::string kind = json_string(route, "_target_kind");
  const bool has_state = route.contains("state") && json_is_nonempty_object(route["state"]);
  // A ContextRoute exists only with a _target_kind or a non-empty state; without one, positions
  // come from IB and the state-based getters answer null.
  if (!kind.empty() || has_state) {
    ctx_route = ContextRoute{kind, key, has_state ? route["state"] : Json::object()};
  }
  Context ctx(code, ctx_route, who);
  try {
    // ctx is captured by reference and lives only for this call.
    return call_evaluate(fn, code, params, [&ctx](const std::string& m, const Json& a) { return ctx.call(m, a); });
  } catch (const StrategyTimeoutError& e) {
    log::warn(LOG, "{} {} 超时: {}", code, key, e.what());
    return hold(std::string("策略超时 (疑似死循环): ") + e.what());
  } catch (const StrategyScriptError& e) {
    // Script errors are the only ones logged with the script's traceback.
    log::error(LOG, "{} {} 评估异常: {}\n{}", code, key, e.what(), e.traceback);
    return hold("评估异常: " + e.type_name() + ": " + e.what());
  } catch (const StrategyError& e) {
    log::error(LOG, "{} {} 评估异常: {}", code, key, e.what());
    return hold("评估异常: " + e.type_name() + ": " + e.what());
  } catch (const std::exception& e) {
    log::error(LOG, "{} {} 评估异常: {}", code, key, e.what());
    return hold(std::string("评估异常: RuntimeError: ") + e.what());
  }
}

Json evaluate(const Json& route) {
  Identity who;
  try {
    who = auth_local::current_identity();
  } catch (const std::exception&) {
    // No login: account reads answer none and cloud reads are skipped.
  }
  return evaluate(route, who);
}

// Both are thin pass-throughs to the strategy module's functions of the same names.
std::string strategy_timeframe(const std::string& strategy_key) { return strategy::strategy_timeframe(strategy_key); }
Json list_intraday_strategies() { return strategy::list_intraday_strategies(); }

}  // namespace marlo::strategy::signal_runner
