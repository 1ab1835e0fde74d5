#include "devcloud.hpp"
#include "devcloud_routes.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/auth_local.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "market/stock_codes.hpp"

namespace marlo::devcloud {
namespace {

using namespace std::chrono;

// ---- bundled names ------------------------------------------------------------

const std::vector<std::pair<const char*, const char*>>& stock_names() {
  // Bundled codes and display names. The list is both the name lookup and the full set served when
  // a request names no codes.
  static const std::vector<std::pair<const char*, const char*>> names{
      {"00700.HK", "腾讯控股"},   {"09988.HK", "阿里巴巴-W"}, {"03690.HK", "美团-W"},     {"01810.HK", "小米集团-W"},
      {"00005.HK", "汇丰控股"},   {"00941.HK", "中国移动"},   {"01299.HK", "友邦保险"},   {"00388.HK", "香港交易所"},
      {"02318.HK", "中国平安"},   {"09618.HK", "京东集团-SW"}, {"01024.HK", "快手-W"},     {"00981.HK", "中芯国际"},
      {"AAPL.US", "苹果"},        {"MSFT.US", "微软"},        {"NVDA.US", "英伟达"},      {"AMZN.US", "亚马逊"},
      {"GOOGL.US", "谷歌-A"},     {"META.US", "Meta Platforms"}, {"TSLA.US", "特斯拉"},   {"BRK.B.US", "伯克希尔-B"},
      {"AVGO.US", "博通"},        {"AMD.US", "超威半导体"},   {"NFLX.US", "奈飞"},        {"TSM.US", "台积电 ADR"},
      {"BABA.US", "阿里巴巴"},    {"PDD.US", "拼多多"},       {"2330.TW", "台积电"},      {"2317.TW", "鸿海"},
      {"2454.TW", "联发科"},      {"2308.TW", "台达电"},      {"2412.TW", "中华电"},      {"005930.KO", "三星电子"},
      {"000660.KO", "SK海力士"},  {"035420.KO", "NAVER"},     {"005380.KO", "现代汽车"},  {"035720.KO", "Kakao"},
  };
  // A function-local static, built once on first use.
  return names;
}

// Linear search. An unknown code gives an empty name, which callers either replace or pass
// through.
std::string name_of(const std::string& code) {
  for (const auto& [c, n] : stock_names())
    if (code == c) return n;
  return "";
}

// ---- synthetic prices -----------------------------------------------------------

std::uint64_t fnv1a(std::string_view s) {
  // FNV-1a hashing: each byte is xored in and the hash is then multiplied, so a given code always
  // hashes to the same value.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// A uniform number in [0, 1) fixed by (code, day, salt).
double noise(const std::string& code, long day, int salt) {
  // Combines the code hash, the day and the salt, then applies three xor-shift-multiply rounds so
  // that neighbouring days or salts give unrelated values. The salt separates independent draws
  // for one code and day: 0 feeds the close, and 1 to 4 feed the open, high, low and volume.
  std::uint64_t z = fnv1a(code) ^ (static_cast<std::uint64_t>(day) * 0x9E3779B97F4A7C15ULL) ^ (salt * 0xBF58476D1CE4E5B9ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The top 53 bits divided by 2^53 give a value in [0, 1).
  return static_cast<double>(z >> 11) / 9007199254740992.0;
}

// round_to(12.34567, 2) computes 1234.567, rounds it to 1235 and divides by 100, giving 12.35.
double round_to(double x, int digits) {
  const double f = std::pow(10.0, digits);
  return std::round(x * f) / f;
}

struct Bar {
  long day;
  double open, high, low, close, volume;
};

Bar bar_of(const std::string& code, long day) {
  // The close comes from simulated_close, so bars agree with the quotes and indicators built from
  // the same function. The open is drawn around the previous calendar day's close, even when that
  // day was closed.
  Bar b{day, 0, 0, 0, simulated_close(code, day), 0};
  const double prev = simulated_close(code, day - 1);
  // The open is within ±0.5% of the previous close.
  b.open = round_to(prev * (1 + 0.01 * (noise(code, day, 1) - 0.5)), 4);
  // The high lies 0 to 1% above the larger of open and close, and the low lies 0 to 1% below the
  // smaller, so low ≤ open, close ≤ high.
  b.high = round_to(std::max(b.open, b.close) * (1 + 0.01 * noise(code, day, 2)), 4);
  b.low = round_to(std::min(b.open, b.close) * (1 - 0.01 * noise(code, day, 3)), 4);
  // Volume is a whole number from 100,000 up to 1,000,000.
  b.volume = std::round(100000 + 900000 * noise(code, day, 4));
  return b;
}

std::string day_text(long day) { return timeutil::date_str(year_month_day{sys_days(days(day))}); }

// Accepts only the YYYY-MM-DD shape: length 10 with dashes at positions 4 and 7. It also needs a
// real date, so 2024-02-30 fails ymd.ok(). Fields stoi cannot parse, such as letters, also give
// nullopt.
std::optional<long> parse_day(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  try {
    year_month_day ymd{year(std::stoi(s.substr(0, 4))), month(static_cast<unsigned>(std::stoi(s.substr(5, 2)))),
                       day(static_cast<unsigned>(std::stoi(s.substr(8, 2))))};
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd).time_since_epoch().count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Today's date in Beijing as a day count; every recent_days walk starts here.
long today() { return sys_days(timeutil::beijing_today()).time_since_epoch().count(); }

// ---- envelope ---------------------------------------------------------------------

using detail::answer;
using detail::ok;
using detail::refuse;

// A parameter that is absent gives the fallback, but one present with an empty value gives the
// empty string.
std::string param(const httplib::Request& req, const char* name, const std::string& fallback = "") {
  return req.has_param(name) ? req.get_param_value(name) : fallback;
}

std::vector<std::string> split_codes(const std::string& csv) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= bound lets the text after the last comma, or a whole text without commas, be read.
  // "a,,b" yields "a", "" and "b", and codes that normalise to empty are dropped. Duplicates are
  // compared after normalising and keep their first position.
  while (start <= csv.size()) {
    std::size_t comma = csv.find(',', start);
    if (comma == std::string::npos) comma = csv.size();
    std::string code = market::normalize_stock_code(csv.substr(start, comma - start));
    if (!code.empty() && std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
    start = comma + 1;
  }
  return out;
}

int clamp_limit(const std::string& text, int fallback) {
  try {
    // An empty text gives the fallback, "5000" gives 1000, "0" gives 1, and "abc" makes stoi
    // throw, which also gives the fallback.
    return std::clamp(text.empty() ? fallback : std::stoi(text), 1, 1000);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Changes ASCII letters only; bytes of multibyte UTF-8 characters pass unchanged.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

namespace detail {

// Every reply has the same envelope: code, msg and data in one JSON object, with the HTTP status
// set separately.
void answer(httplib::Response& res, int code, const std::string& msg, const Json& data, int status) {
  res.status = status;
  res.set_content(dump_json(Json{{"code", code}, {"msg", msg}, {"data", data}}), "application/json");
}

std::string user_of(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // Only a header starting with "Bearer " counts. The token after it goes to auth_local, and no id
  // becomes an empty string, which every route treats as not logged in.
  if (h.rfind("Bearer ", 0) != 0) return "";
  return auth_local::user_id_from_token(h.substr(7)).value_or("");
}

std::string current_user_of(const httplib::Request& req) {
  std::string user = user_of(req);
  if (user.empty()) return user;
  // substr(7) is reached only after user_of found the Bearer prefix. A token whose exp is a number
  // at or before now is refused; a token without a numeric exp passes.
  const Json claims = auth_local::decode_jwt_payload_unverified(req.get_header_value("Authorization").substr(7));
  if (claims.contains("exp") && claims["exp"].is_number()) {
    const double now = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
    if (claims["exp"].get<double>() <= now) return "";
  }
  return user;
}


std::string folder_or_default(const std::string& option, const char* fallback) {
  if (!option.empty()) return option;
  // An empty option falls back to the named folder under the source tree.
  return (std::filesystem::path(MARLO_SOURCE_DIR) / fallback).string();
}

}  // namespace detail

std::string redact_url(const std::string& url) {
  std::string out = url;
  const std::size_t scheme = out.find("://");
  const std::size_t host_at = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t path_at = out.find_first_of("/?#", host_at);
  // The search backwards stops at the first '/', '?' or '#' after the host, so an '@' in the path
  // or query is not taken for credentials.
  const std::size_t at = out.rfind('@', path_at == std::string::npos ? std::string::npos : path_at);
  if (at != std::string::npos && at >= host_at) out.replace(host_at, at - host_at, "***");
  const std::size_t query = out.find_first_of("?#", host_at);
  if (query != std::string::npos) out = out.substr(0, query) + "?***";
  return out;
}

double simulated_close(const std::string& code, long day) {
  const std::uint64_t h = fnv1a(code);
  // The base price runs from 5.00 to 499.99 by code. The phase, from 0 to 6.27, shifts each code's
  // wave.
  const double base = 5.0 + static_cast<double>(h % 49500) / 100.0;
  const double phase = static_cast<double>((h >> 20) % 628) / 100.0;
  // ±20% around the base, with a period of 2π·37, about 232 days.
  const double wave = 1.0 + 0.2 * std::sin(static_cast<double>(day) / 37.0 + phase);
  // Daily noise adds ±2%, and the result is rounded to 4 decimals.
  return round_to(base * wave * (1.0 + 0.04 * (noise(code, day, 0) - 0.5)), 4);
}

// State shared by every handler. routes() registers lambdas that capture this, so an Impl must
// outlive its server.
struct DevCloud::Impl {
  Options options;
  httplib::Server svr;
  // Guards watchlists and sessions; the market routes read only options and need no lock.
  std::mutex mu;
  std::map<std::string, Json> watchlists;  // user id -> list of entries
  std::map<std::string, std::map<std::string, Json>> sessions;  // user -> key -> session

  bool open_on(long day, bool crypto) const {
    // Crypto trades every day. Other codes trade Monday to Friday unless the date text is in
    // options.holidays, and the same holidays apply to every exchange.
    if (crypto) return true;
    weekday wd{sys_days(days(day))};
    return wd != Saturday && wd != Sunday && !options.holidays.count(day_text(day));
  }

  // The `count` most recent trading days up to today, oldest first.
  std::vector<long> recent_days(int count, bool crypto) const {
    // Walks back one calendar day at a time from today, keeping open days until count are found.
    // Asked on a Monday for 2 days, it returns Friday, then Monday.
    std::vector<long> out;
    for (long d = today(); static_cast<int>(out.size()) < count; --d)
      if (open_on(d, crypto)) out.push_back(d);
    std::reverse(out.begin(), out.end());
    return out;
  }

  Json quote(const std::string& code) const {
    const bool crypto = market::is_crypto_code(code);
    // d[1] is the latest trading day and d[0] the one before it, so a Monday quote measures its
    // change against Friday's close.
    auto d = recent_days(2, crypto);
    const double last = simulated_close(code, d[1]), prev = simulated_close(code, d[0]);
    return Json{{"stock_code", code},
                {"stock_name", name_of(code)},
                {"last", last},
                {"prev_close", prev},
                {"change_pct", round_to((last - prev) / prev * 100, 2)},
                {"trade_date", day_text(d[1])},
                {"simulated", true}};
  }

  Json klines(const std::string& code, const std::string& period, int limit) const {
    const bool crypto = market::is_crypto_code(code);
    // The key of the period a day falls in.
    auto key = [&](long day) -> long {
      year_month_day ymd{sys_days(days(day))};
      int y = static_cast<int>(ymd.year());
      unsigned m = static_cast<unsigned>(ymd.month());
      // Day 0 (1970-01-01) was a Thursday. Adding 3 makes each week key change on a Monday: day 4,
      // Monday 1970-01-05, gives 7/7 = 1.
      if (period == "W") return (day + 3) / 7;  // weeks starting Monday
      if (period == "M") return y * 12L + m;
      if (period == "Q") return y * 4L + (m - 1) / 3;
      if (period == "Y") return y;
      return day;
    };
    // Roughly how many trading days fall in each period. The count is used only to decide how many
    // days to fetch.
    const int per = period == "W" ? 5 : period == "M" ? 22 : period == "Q" ? 64 : period == "Y" ? 252 : 1;
    std::vector<Bar> bars;
    long current = LONG_MIN;
    // Fetches one extra period's worth of days, so after the oldest, likely partial, period is
    // trimmed, about limit periods remain. For W with limit 10, that is 55 days.
    for (long day : recent_days(limit * per + per, crypto)) {
      Bar b = bar_of(code, day);
      // The first day of a new period starts a bar and keeps that day's open.
      if (key(day) != current) {
        bars.push_back(b);
        current = key(day);
        continue;
      }
      Bar& agg = bars.back();
      // Later days in the period move the bar's date to that day, widen its high and low, take its
      // close and add its volume.
      agg.day = day;
      agg.high = std::max(agg.high, b.high);
      agg.low = std::min(agg.low, b.low);
      agg.close = b.close;
      agg.volume += b.volume;
    }
    // Keeps only the newest limit bars.
    if (static_cast<int>(bars.size()) > limit) bars.erase(bars.begin(), bars.end() - limit);
    Json rows = Json::array();
    // amount is the bar's total volume times its final close, rounded to 2 decimals.
    for (const Bar& b : bars)
      rows.push_back(Json{{"trade_date", day_text(b.day)},
                          {"open", b.open},
                          {"high", b.high},
                          {"low", b.low},
                          {"close", b.close},
                          {"volume", b.volume},
                          {"amount", round_to(b.volume * b.close, 2)}});
    return rows;
  }

  static std::string user_of(const httplib::Request& req) { return detail::user_of(req); }

  // A whole session as the desktop sends it, with every field the desktop
  // reads back present (times default to now, texts to empty).
  static Json stored_session(const std::string& key, const Json& in) {
    const std::string now = timeutil::now_iso();
    // Input that is not an object starts from an empty object, and the path key overrides any key
    // in the body.
    Json s = in.is_object() ? in : Json::object();
    s["key"] = key;
    for (const char* f : {"title", "title_source", "project_key", "asset"})
      if (!s.contains(f) || !s[f].is_string()) s[f] = "";
    // Missing or empty times become now; a time already present is kept.
    for (const char* f : {"created_at", "updated_at"})
      if (json_string(s, f).empty()) s[f] = now;
    if (!s.contains("messages") || !s["messages"].is_array()) s["messages"] = Json::array();
    return s;
  }

  // The user's session, created empty when missing. Caller holds `mu`.
  Json& session_of(const std::string& user, const std::string& key, const std::string& now) {
    // operator[] creates a null entry for a new user or key. That null is replaced by a complete
    // empty session stamped with the request's own now, so created_at matches the updated_at the
    // caller sets afterwards.
    Json& s = sessions[user][key];
    if (!s.is_object()) {
      s = stored_session(key, Json::object());
      s["created_at"] = now;
    }
    return s;
  }

  static Json session_summary(const Json& s) {
    const std::string key = json_string(s, "key");
    const std::string title = json_string(s, "title");
    // An untitled session is listed under its key. message_count is 0 when messages is missing or
    // not a list.
    return Json{{"key", key},
                {"title", title.empty() ? key : title},
                {"created_at", json_string(s, "created_at")},
                {"updated_at", json_string(s, "updated_at")},
                {"message_count", s.contains("messages") && s["messages"].is_array() ? s["messages"].size() : 0},
                {"project_key", json_string(s, "project_key")},
                {"asset", json_string(s, "asset")}};
  }

  // The placeholder title of a session: its first user message, stripped,
  // newlines as spaces, 30 characters and "..." when longer.
  static std::string session_title_of(const std::string& text) {
    std::string flat = utf8::trim(text);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    const std::string cut = utf8::cut(flat, 30);
    // Compares byte lengths: if cutting to 30 characters dropped anything, "..." is added, so a
    // 40-character question becomes its first 30 characters followed by "...".
    return cut.size() < flat.size() ? cut + "..." : cut;
  }

  // Filled in by routes() from what the add_* calls return; DevCloud's getters read them.
  std::size_t skill_count = 0, strategy_count = 0;

  void routes();
};

void DevCloud::Impl::routes() {
  svr.set_tcp_nodelay(true);

  svr.Get("/health", [](const httplib::Request&, httplib::Response& res) { ok(res, "devcloud"); });

  svr.Get("/api/trade/calendar", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string exchange = param(req, "exchange");
    auto from = parse_day(param(req, "from")), to = parse_day(param(req, "to"));
    // Both dates are required and must be in order, at most 3660 days apart (a little over ten
    // years). The exchange is only echoed back in upper case.
    if (exchange.empty() || !from || !to || *to < *from || *to - *from > 3660)
      return refuse(res, 400, "exchange/from/to 必填, 日期 YYYY-MM-DD");
    Json days_open = Json::array();
    for (long d = *from; d <= *to; ++d)
      if (open_on(d, false)) days_open.push_back(day_text(d));
    ok(res, Json{{"exchange", upper(exchange)}, {"open_days", days_open}, {"from", day_text(*from)},
                 {"to", day_text(*to)}});
  });

  svr.Get("/api/trade/kestrel/kline", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string code = market::normalize_stock_code(param(req, "stock_code"));
    // Upper-casing lets "w" pass as W, and an absent period means daily bars.
    const std::string period = upper(param(req, "period", "D"));
    if (code.empty()) return refuse(res, 400, "stock_code 必填");
    if (period != "D" && period != "W" && period != "M" && period != "Q" && period != "Y")
      return refuse(res, 400, "period 只有 D/W/M/Q/Y");
    // Without a limit, 120 bars are returned; any limit is clamped to 1..1000.
    ok(res, klines(code, period, clamp_limit(param(req, "limit"), 120)), 200);
  });

  svr.Get("/api/trade/crypto/kline", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string symbol = market::to_crypto_symbol(param(req, "symbol"));
    if (symbol.empty()) return refuse(res, 400, "symbol 必填");
    ok(res, klines(symbol, "D", clamp_limit(param(req, "limit"), 120)), 200);
  });

  svr.Get("/api/trade/crypto/quotes", [this](const httplib::Request& req, httplib::Response& res) {
    Json quotes = Json::object();
    // Each code is normalised as a stock code by split_codes, then converted to a crypto symbol,
    // and the result is keyed by that symbol.
    for (const auto& s : split_codes(param(req, "symbols"))) {
      std::string sym = market::to_crypto_symbol(s);
      quotes[sym] = quote(sym);
    }
    ok(res, Json{{"quotes", quotes}}, 200);
  });

  // Captured by value in the quotes route below, so the lambda's own lifetime does not matter once
  // routes() returns.
  auto quotes_for = [this](const std::vector<std::string>& codes) {
    Json out = Json::object();
    for (const auto& c : codes) out[c] = quote(c);
    return out;
  };
  svr.Get("/api/trade/kestrel/quote", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string code = market::normalize_stock_code(param(req, "stock_code"));
    if (code.empty()) return refuse(res, 400, "stock_code 必填");
    ok(res, quote(code));
  });
  svr.Get("/api/trade/kestrel/quotes", [quotes_for](const httplib::Request& req, httplib::Response& res) {
    ok(res, quotes_for(split_codes(param(req, "codes"))));
  });

  // Market-data lists over the asked, held and watched codes (the proxy
  // injects the last two).
  auto listed_codes = [](const httplib::Request& req) {
    std::vector<std::string> codes;
    // Parameters are read in this order and a code is kept only at its first appearance, so asked
    // codes come before held and watched ones.
    for (const char* p : {"codes", "stock_code", "position_codes", "watchlist_codes"})
      for (const auto& c : split_codes(param(req, p)))
        if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
    return codes;
  };
  svr.Get("/api/trade/indicators", [this, listed_codes](const httplib::Request& req, httplib::Response& res) {
    Json items = Json::array();
    for (const auto& code : listed_codes(req)) {
      // Twenty trading days, oldest first. ma20 averages all of them, and ma5 averages entries 15
      // to 19, the newest five.
      auto ds = recent_days(20, market::is_crypto_code(code));
      double ma5 = 0, ma20 = 0;
      for (std::size_t i = 0; i < ds.size(); ++i) {
        double c = simulated_close(code, ds[i]);
        ma20 += c / 20;
        if (i >= 15) ma5 += c / 5;
      }
      Json q = quote(code);
      // change_pct here is a fraction: a quote's 1.5 becomes 0.015.
      items.push_back(Json{{"stock_code", code},
                           {"stock_name", q["stock_name"]},
                           {"price", q["last"]},
                           {"change_pct", round_to(q["change_pct"].get<double>() / 100, 6)},
                           {"ma5", round_to(ma5, 4)},
                           {"ma20", round_to(ma20, 4)},
                           {"simulated", true}});
    }
    ok(res, items);
  });
  auto stock_data = [this, listed_codes](const httplib::Request& req, httplib::Response& res) {
    Json items = Json::array();
    auto codes = listed_codes(req);
    // With no codes asked, every bundled code is listed.
    if (codes.empty())
      for (const auto& [c, n] : stock_names()) codes.push_back(c);
    for (const auto& code : codes) {
      Json q = quote(code);
      items.push_back(Json{{"stock_code", code},
                           {"stock_name", q["stock_name"]},
                           {"latest_price", q["last"]},
                           {"prev_close", q["prev_close"]},
                           {"pending", false},
                           {"simulated", true}});
    }
    ok(res, items);
  };
  // Both paths share one handler and give the same list.
  svr.Get("/api/trade/stock-data", stock_data);
  svr.Get("/api/trade/available-stocks", stock_data);

  svr.Get("/api/trade/stocks/names", [](const httplib::Request& req, httplib::Response& res) {
    Json out = Json::object();
    const auto codes = split_codes(param(req, "codes"));
    // Only bundled codes have names, so asked codes not in the list are absent from the reply.
    for (const auto& [c, n] : stock_names())
      if (codes.empty() || std::find(codes.begin(), codes.end(), c) != codes.end())
        out[c] = Json{{"name", n}, {"is_st", false}};
    ok(res, out);
  });
  svr.Get("/api/trade/stocks/search", [](const httplib::Request& req, httplib::Response& res) {
    const std::string q = upper(param(req, "q"));
    Json out = Json::array();
    // The query and the names are upper-cased in ASCII only, so Chinese names match only as exact
    // substrings. An empty query returns an empty list.
    if (!q.empty())
      for (const auto& [c, n] : stock_names())
        if (std::string(c).find(q) != std::string::npos || upper(n).find(q) != std::string::npos)
          out.push_back(Json{{"stock_code", c}, {"stock_name", n}});
    ok(res, out);
  });

  // ---- login: unsigned tokens for local use only ----
  svr.Post("/api/auth/login", [](const httplib::Request& req, httplib::Response& res) {
    // An unparsable body, or a body that is not an object, is read as an empty object, so login
    // always succeeds.
    Json body = try_parse_json(req.body).value_or(Json::object());
    if (!body.is_object()) body = Json::object();
    // The name is taken from username, else phone, else email, else "dev".
    std::string name = json_string(body, "username", json_string(body, "phone", json_string(body, "email", "dev")));
    std::string id = "dev-";
    // Keeps lowercase letters, digits, '-' and '_', lowercases ASCII capitals and drops the rest,
    // so "Ann Lee!" becomes "dev-annlee".
    for (char c : name)
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') id += c;
      else if (c >= 'A' && c <= 'Z') id += static_cast<char>(c - 'A' + 'a');
    // A name with no usable characters gives "dev-user".
    if (id == "dev-") id += "user";
    std::string mode = json_string(body, "mode", "live");
    if (!auth_local::is_valid_mode(mode)) mode = "live";
    auto b64 = [](const std::string& in) { return base64url_encode(in, false); };
    const long long now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // The token expires 30 days after issue, 2,592,000 seconds.
    Json claims{{"sub", id}, {"name", name}, {"mode", mode}, {"iat", now}, {"exp", now + 30 * 24 * 3600}};
    // Three dot-separated parts: a header declaring no algorithm, the claims, and a fixed text in
    // place of a signature.
    std::string token = b64(R"({"alg":"none","typ":"JWT"})") + "." + b64(dump_json(claims)) + ".devcloud-unsigned";
    ok(res, Json{{"token", token}, {"user", Json{{"id", id}, {"name", name}}}, {"mode", mode}});
  });
  svr.Get("/api/auth/me", [](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    // substr(7) is reached only when user_of found the Bearer prefix. A token without a mode reads
    // as live.
    std::string h = req.get_header_value("Authorization").substr(7);
    ok(res, Json{{"id", user}, {"mode", auth_local::mode_from_token(h).value_or("live")}});
  });

  // ---- the stock watchlist, per user ----
  svr.Get("/api/trade/watchlist", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    std::lock_guard<std::mutex> g(mu);
    // The first read for a user creates an empty list for them.
    Json& list = watchlists[user];
    if (!list.is_array()) list = Json::array();
    ok(res, list);
  });
  svr.Post("/api/trade/watchlist", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    Json body = try_parse_json(req.body).value_or(Json::object());
    if (!body.is_object()) return refuse(res, 400, "请求体必须是 JSON 对象");
    std::lock_guard<std::mutex> g(mu);
    Json& list = watchlists[user];
    if (!list.is_array()) list = Json::array();
    if (body.contains("items")) {  // a desktop seeding an empty cloud list from its cache
      if (!body["items"].is_array()) return refuse(res, 400, "items 必须是列表");
      // Replaces the whole list. Entries are kept as sent, dropping only non-objects and those
      // without a stock_code.
      list = Json::array();
      for (const auto& e : body["items"])
        if (e.is_object() && !json_string(e, "stock_code").empty()) list.push_back(e);
      return ok(res, Json{{"count", list.size()}});
    }
    const std::string code = market::normalize_stock_code(json_string(body, "stock_code"));
    if (code.empty()) return refuse(res, 400, "stock_code 不能为空");
    std::string name = json_string(body, "stock_name");
    // The name comes from the body if given, else the bundled name, else the code itself.
    if (name.empty()) name = name_of(code);
    if (name.empty()) name = code;
    // A code already in the list, compared case-insensitively, is reactivated and renamed in place
    // instead of being added twice.
    for (auto& e : list)
      if (upper(json_string(e, "stock_code")) == upper(code)) {
        e["is_active"] = true;
        e["stock_name"] = name;
        return ok(res, e);
      }
    Json entry{{"stock_code", code}, {"stock_name", name}, {"sector", nullptr}, {"is_active", true},
               {"created_at", timeutil::now_iso()}};
    list.push_back(entry);
    ok(res, entry);
  });
  svr.Put(R"(/api/trade/watchlist/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    const std::string code = upper(market::normalize_stock_code(req.matches[1].str()));
    Json body = try_parse_json(req.body).value_or(Json::object());
    // A body without is_active, an unparsable body, or a body that is not an object all set the
    // entry active.
    const bool active = !body.is_object() || body.value("is_active", true);
    std::lock_guard<std::mutex> g(mu);
    for (auto& e : watchlists[user])
      if (upper(json_string(e, "stock_code")) == code) {
        e["is_active"] = active;
        return ok(res, e);
      }
    // Only codes already in the list can be changed; anything else gets 404.
    refuse(res, 404, "自选里没有 " + code);
  });
  svr.Delete(R"(/api/trade/watchlist/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    const std::string code = upper(market::normalize_stock_code(req.matches[1].str()));
    std::lock_guard<std::mutex> g(mu);
    Json& list = watchlists[user];
    Json kept = Json::array();
    if (list.is_array())
      for (auto& e : list)
        if (upper(json_string(e, "stock_code")) != code) kept.push_back(e);
    // Always succeeds: removing a code that is not in the list is not an error, and the list
    // becomes an array either way.
    list = kept;
    ok(res, nullptr);
  });


  // ---- chat sessions mirrored from the desktop, per user ----
  // Kept the way the desktop's session store keeps them: every change sets
  // updated_at; an append adds its messages, writes a known asset once and
  // titles an untitled session from its first user message; a rename
  // titles it; a seed takes sessions that are new here or newer than ours.
  svr.Get("/api/agent/sessions", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    const std::string project = param(req, "project_key");
    std::lock_guard<std::mutex> g(mu);
    std::vector<Json> list;
    // Sessions are filtered by project_key when one is given.
    for (const auto& [key, s] : sessions[user])
      if (project.empty() || json_string(s, "project_key") == project) list.push_back(session_summary(s));
    // updated_at is compared as text, newest first. The sort is stable, so equal times keep the
    // map's key order.
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
      return json_string(a, "updated_at") > json_string(b, "updated_at");
    });
    ok(res, Json(list));
  });
  svr.Post("/api/agent/sessions/seed", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    Json body = try_parse_json(req.body).value_or(Json::object());
    Json list = body.is_object() ? body.value("sessions", Json::array()) : Json::array();
    if (!list.is_array()) return refuse(res, 400, "sessions 必须是列表");
    std::lock_guard<std::mutex> g(mu);
    size_t seeded = 0;
    for (const Json& s : list) {
      if (!s.is_object()) continue;
      const std::string key = json_string(s, "key");
      if (key.empty()) continue;
      auto& mine = sessions[user];
      auto it = mine.find(key);
      // A session is taken only when it is new here or its updated_at text sorts after ours; an
      // equal time keeps ours.
      if (it != mine.end() && json_string(s, "updated_at") <= json_string(it->second, "updated_at")) continue;
      mine[key] = stored_session(key, s);
      ++seeded;
    }
    ok(res, Json{{"seeded", seeded}});
  });
  // (.+) matches across slashes, so a key may itself contain '/'.
  svr.Post(R"(/api/agent/sessions/(.+)/messages)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    Json body = try_parse_json(req.body).value_or(Json::object());
    if (!body.is_object() || !body.value("messages", Json()).is_array()) return refuse(res, 400, "messages 必须是列表");
    const std::string key = req.matches[1];
    const std::string now = timeutil::now_iso();
    std::lock_guard<std::mutex> g(mu);
    // Appending to an unknown key creates the session.
    Json& s = session_of(user, key, now);
    std::string first_user;
    for (const Json& m : body["messages"]) {
      if (!m.is_object()) continue;
      s["messages"].push_back(m);
      // Only the first user message of this batch can title the session.
      if (first_user.empty() && json_string(m, "role") == "user") first_user = json_string(m, "content");
    }
    const std::string asset = utf8::trim(json_string(body, "asset"));
    // The asset is written once, and only one of the three known values is accepted.
    if (json_string(s, "asset").empty() && (asset == "stock" || asset == "options" || asset == "crypto"))
      s["asset"] = asset;
    // An automatic title is set only while the session has none, so a user's rename is never
    // overwritten.
    if (json_string(s, "title").empty() && !first_user.empty()) {
      s["title"] = session_title_of(first_user);
      s["title_source"] = "auto_truncated";
    }
    s["updated_at"] = now;
    ok(res, nullptr);
  });
  // httplib tries handlers in the order they were registered. Because this route comes before the
  // general PUT below, "k/title" renames session k instead of storing a session whose key is
  // "k/title".
  svr.Put(R"(/api/agent/sessions/(.+)/title)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    Json body = try_parse_json(req.body).value_or(Json::object());
    if (!body.is_object()) return refuse(res, 400, "请求体必须是 JSON 对象");
    // A missing title is allowed and clears the title; a title that is not a string is refused.
    if (body.contains("title") && !body["title"].is_string()) return refuse(res, 400, "title must be string");
    const std::string now = timeutil::now_iso();
    std::lock_guard<std::mutex> g(mu);
    Json& s = session_of(user, req.matches[1], now);
    // An empty title lets the next append set an automatic one again.
    s["title"] = utf8::trim(json_string(body, "title"));
    s["title_source"] = json_string(body, "source", "user");
    s["updated_at"] = now;
    ok(res, nullptr);
  });
  svr.Get(R"(/api/agent/sessions/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    std::lock_guard<std::mutex> g(mu);
    auto& mine = sessions[user];
    auto it = mine.find(req.matches[1]);
    // The envelope code is 404; no status argument is passed.
    if (it == mine.end()) return answer(res, 404, "session not found", nullptr);
    ok(res, it->second);
  });
  svr.Put(R"(/api/agent/sessions/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    Json body = try_parse_json(req.body).value_or(Json::object());
    if (!body.is_object()) return refuse(res, 400, "请求体必须是 JSON 对象");
    const std::string key = req.matches[1];
    std::lock_guard<std::mutex> g(mu);
    // Replaces the whole session, filling missing fields as stored_session does.
    sessions[user][key] = stored_session(key, body);
    ok(res, nullptr);
  });
  svr.Delete(R"(/api/agent/sessions/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string user = user_of(req);
    if (user.empty()) return refuse(res, 401, "未登录");
    std::lock_guard<std::mutex> g(mu);
    // Deleting an unknown key succeeds, with deleted set to false.
    bool existed = sessions[user].erase(req.matches[1]) > 0;
    ok(res, Json{{"deleted", existed}});
  });

  // ---- the model gateway, the assistant's skills, the strategy store ----
  detail::add_llm_routes(svr, options);
  // Each add_* call registers its routes on the server and returns a count for the getters.
  skill_count = detail::add_skills_routes(svr, options);
  strategy_count = detail::add_strategy_routes(svr, options);

  auto missing = [](const httplib::Request& req, httplib::Response& res) {
    answer(res, 404, "dev cloud 没有这个接口: " + req.path, nullptr, 404);
  };
  // Registered last, so these only catch paths that no earlier route matched; both the envelope
  // code and the HTTP status are 404.
  svr.Get(".*", missing);
  svr.Post(".*", missing);
  svr.Put(".*", missing);
  svr.Delete(".*", missing);
}

DevCloud::DevCloud(Options options) : impl_(std::make_unique<Impl>()) {
  // The options are stored before routes() runs, because open_on and the add_* calls read them.
  impl_->options = std::move(options);
  impl_->routes();
}

DevCloud::~DevCloud() { stop(); }

int DevCloud::bind() {
  const Options& o = impl_->options;
  // Port 0 lets httplib pick a free port and returns it. A fixed port returns itself or -1 on
  // failure, and -1 becomes an exception naming the address.
  int port = o.port == 0 ? impl_->svr.bind_to_any_port(o.host) : (impl_->svr.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port < 0) throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port));
  return port;
}

// Blocks the calling thread until stop() is called; bind() must have succeeded first.
void DevCloud::serve() { impl_->svr.listen_after_bind(); }

std::size_t DevCloud::skill_count() const { return impl_->skill_count; }
std::size_t DevCloud::strategy_count() const { return impl_->strategy_count; }

void DevCloud::stop() {
  // Stops only a running server, so calling stop() again, or destroying a DevCloud that never
  // served, does nothing.
  if (impl_->svr.is_running()) impl_->svr.stop();
}

}  // namespace marlo::devcloud
