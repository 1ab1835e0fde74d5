// Last prices from the IB snapshot: single and batch quotes, and the overlay
// of IB prices on the cloud's daily indicator and stock-data answers.
#include <cmath>
#include <cstdlib>

#include "accounts/ibkr_status.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "core/utf8.hpp"
#include "market/stock_codes.hpp"
#include "market/trading_calendar.hpp"
#include "proxy/trade_api.hpp"

namespace marlo::proxy {
namespace {

constexpr std::string_view LOGGER = "trade_api";

// Zero means "no value" in the snapshot, so it becomes JSON null.
Json or_null(double v) { return v != 0.0 ? Json(v) : Json(nullptr); }

// Upper-cases ASCII letters only; every other byte, UTF-8 included, is left as it is.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Looks up status["quotes"][CODE] with the code upper-cased. It returns null when either level is
// missing or is not an object.
const Json* quote_for(const Json& status, std::string_view code) {
  auto q = status.find("quotes");
  if (q == status.end() || !q->is_object()) return nullptr;
  auto it = q->find(upper(std::string(code)));
  if (it == q->end() || !it->is_object()) return nullptr;
  return &*it;
}

// Only a boolean true counts as connected; a missing or non-boolean field means not connected.
bool is_connected(const Json& status) {
  auto it = status.find("connected");
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Returns "realtime" only when fresh is set, the code is not blank, and the session for that code
// is confirmed as "open" or "lunch". Any exception from the calendar also falls back to
// "prev_close".
std::string resolve_price_source(std::string_view code, bool fresh) {
  if (!fresh || utf8::trim(code).empty()) return "prev_close";
  try {
    // The session's own day is the market's local date; `assumed` says the
    // calendar could not confirm it as a trading day or a holiday.
    const market::MarketSession s = market::market_session(std::nullopt, {}, code);
    if (s.assumed) return "prev_close";
    if (s.code == "open" || s.code == "lunch") return "realtime";
  } catch (const std::exception&) {
  }
  return "prev_close";
}

http::Response realtime_quote(const http::Request& req) {
  const std::string code = market::normalize_stock_code(req.query_or("stock_code"));
  if (code.empty()) return http::err("stock_code 不能为空", 400);
  Json status;
  try {
    status = accounts::load_ibkr_status_strict();
  } catch (const std::exception& e) {
    log::warn(LOGGER, "读 IBKR 实时行情失败 {}: {}", code, e.what());
    return http::err("实时行情读取失败, 不能按未订阅理解", 500);
  }
  const Json* q = quote_for(status, code);
  if (!q) return http::ok(nullptr, "暂无该股实时行情 (IBKR 未订阅到报价). 请看日 K 收盘价.");

  const double last = json_loose_number(*q, "lastPrice");
  const double prev = json_loose_number(*q, "lastClose");
  // change stays 0 unless both prices are non-zero, and change_pct is 0 when prev is 0. For
  // example, last 10.5 and prev 10 give a change of 0.5 and a change_pct of 5.
  const double change = (last != 0.0 && prev != 0.0) ? last - prev : 0.0;
  const double change_pct = prev != 0.0 ? change / prev * 100.0 : 0.0;
  const std::string source = resolve_price_source(code, is_connected(status));
  const std::string word = source == "realtime" ? "现价" : "收盘";
  // format_g(last, 6) keeps six significant digits. A negative change_pct already carries its '-',
  // so only non-negative changes get a '+'.
  std::string summary = last != 0.0 ? code + " " + word + py::format_g(last, 6) + " " + (change >= 0 ? "+" : "") +
                                          py::format_f(change_pct, 2) + "%"
                                    : code + " 无报价";

  Json data = Json::object();
  data["stock_code"] = code;
  data["current_price"] = or_null(last);
  data["price_source"] = source;
  data["open"] = or_null(json_loose_number(*q, "open"));
  data["high"] = or_null(json_loose_number(*q, "high"));
  data["low"] = or_null(json_loose_number(*q, "low"));
  data["prev_close"] = or_null(prev);
  data["volume"] = or_null(json_loose_number(*q, "volume"));
  data["amount"] = or_null(json_loose_number(*q, "amount"));
  // Without a last price, change and change_pct are reported as null, even though both were
  // computed as 0.
  data["change"] = last != 0.0 ? Json(py::round(change, 2)) : Json(nullptr);
  data["change_pct"] = last != 0.0 ? Json(py::round(change_pct, 2)) : Json(nullptr);
  return http::ok(std::move(data), "ok", Json{{"summary", summary}});
}

http::Response realtime_quotes(const http::Request& req) {
  const std::string raw = req.query_or("codes");
  if (raw.empty()) return http::err("codes 不能为空 (CSV 格式)", 400);
  std::vector<std::string> codes;
  std::size_t start = 0;
  // Splits on commas and drops empty pieces as well as codes that normalise to empty, so
  // "AAPL,,msft," yields at most two codes.
  while (start <= raw.size()) {
    std::size_t comma = raw.find(',', start);
    if (comma == std::string::npos) comma = raw.size();
    std::string item = utf8::trim(std::string_view(raw).substr(start, comma - start));
    if (!item.empty()) {
      std::string code = market::normalize_stock_code(item);
      if (!code.empty()) codes.push_back(std::move(code));
    }
    start = comma + 1;
  }
  if (codes.empty()) return http::err("codes 解析为空", 400);

  // One read serves the quotes and the snapshot time, so both describe the
  // same write of the status file.
  Json status;
  try {
    status = accounts::load_ibkr_status_strict();
  } catch (const std::exception& e) {
    log::warn(LOGGER, "读 IBKR 状态失败: {}", e.what());
    return http::err("实时行情状态读取失败, 不能按已核对理解", 500);
  }
  Json data = Json::object();
  for (const auto& code : codes) {
    const Json* q = quote_for(status, code);
    const double last = q ? json_loose_number(*q, "lastPrice") : 0.0;
    // Unknown codes and zero last prices map to null, so every requested code still appears as a
    // key.
    if (!q || last == 0.0) {
      data[code] = nullptr;
      continue;
    }
    const double prev = json_loose_number(*q, "lastClose");
    Json rec = Json::object();
    rec["price"] = py::round(last, 4);
    rec["prev_close"] = prev != 0.0 ? Json(py::round(prev, 4)) : Json(nullptr);
    // Without a previous close, change_pct here is 0.0 rather than null.
    rec["change_pct"] = prev != 0.0 ? py::round((last - prev) / prev * 100.0, 2) : 0.0;
    data[code] = std::move(rec);
  }
  auto ut = status.find("update_time");
  Json extra = Json::object();
  extra["snapshot_update_time"] = ut != status.end() ? *ut : Json(nullptr);
  // snapshot_stale is true whenever the status does not report connected as a boolean true,
  // including when the field is missing.
  extra["snapshot_stale"] = !is_connected(status);
  return http::ok(std::move(data), "ok", extra);
}

// Only bodies shaped as {"data": [non-empty array]} are changed, and the return value says whether
// the overlay ran. A failed status read is logged and treated as an empty status, so each item
// that qualifies is just marked "prev_close".
bool overlay_quotes(Json& body, bool stock_data) {
  if (!body.is_object()) return false;
  auto d = body.find("data");
  if (d == body.end() || !d->is_array() || d->empty()) return false;
  Json status;
  try {
    status = accounts::load_ibkr_status();
  } catch (const std::exception& e) {
    log::warn(LOGGER, "读 IBKR 状态失败, 不叠加现价: {}", e.what());
    status = Json::object();
  }
  const bool fresh = is_connected(status);
  for (auto& item : *d) {
    if (!item.is_object()) continue;
    auto sc = item.find("stock_code");
    if (sc == item.end() || !sc->is_string()) continue;
    const std::string code = upper(utf8::trim(sc->get<std::string>()));
    if (code.empty()) continue;
    if (stock_data) {
      auto pending = item.find("pending");
      // Pending stock-data entries keep the cloud's values and get no price_source.
      if (pending != item.end() && pending->is_boolean() && pending->get<bool>()) continue;
    }
    const Json* q = quote_for(status, code);
    const double last = q ? json_loose_number(*q, "lastPrice") : 0.0;
    // A missing, zero or negative price leaves the cloud's price in place and only marks the entry
    // "prev_close".
    if (last <= 0) {
      item["price_source"] = "prev_close";
      continue;
    }
    // Stock-data answers get latest_price; indicator answers get price and, below, change_pct.
    item[stock_data ? "latest_price" : "price"] = py::round(last, 4);
    item["price_source"] = resolve_price_source(code, fresh);
    if (!stock_data) {
      const double close = json_loose_number(*q, "lastClose");
      // Here change_pct is a fraction, not a percent: last 11 and close 10 give 0.1, rounded to
      // six places.
      if (close > 0) item["change_pct"] = py::round((last - close) / close, 6);
    }
  }
  return true;
}

}  // namespace marlo::proxy
