/*
 * Reads the IB status JSON file and today's fills file, each through its own cache that reuses the
 * parsed document until the file's device, inode, size or modification time changes, and returns
 * one normalized status object. load_status marks the snapshot disconnected once its update_time
 * is older than IBKR_STALE_AFTER. It merges logged fills for the current New York date into trades
 * and rebuilds orders from them, then sets unused and ever_connected. It also zeroes a quote's
 * lastClose when it looks copied from the last price. The strict entry point throws
 * IbkrStatusUnreadable where the other returns a fallback object.
 */
#include "accounts/ibkr_status.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <date/tz.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/pyfmt.hpp"

namespace marlo::accounts {
namespace {

constexpr std::string_view LOGGER = "IBKR";
constexpr const char* MSG_NOT_STARTED = "IB 同步未启动";
constexpr const char* MSG_UNREADABLE = "IB 状态文件读失败";
constexpr const char* MSG_SYNC_STOPPED = "IB 同步已停止 (展示快照)";
constexpr const char* MSG_NOT_CONFIGURED = "未配置 IB Gateway";

// True when the message contains either of two fixed phrases; load_status replaces such a message
// with MSG_NOT_CONFIGURED for a status that never reached the gateway.
bool mentions_no_gateway(const std::string& message) {
  return message.find("没有 IB Gateway") != std::string::npos ||
         message.find("IB Gateway 未打开") != std::string::npos;
}

// ---- files cached by identity ---------------------------------------------

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long long mtime_ns = -1;
  bool operator==(const FileId&) const = default;
};

// The parsed document of one file, or why there is none.
struct Parsed {
  // Defaults to missing, so a bare `return {}` means "no file".
  enum class State { missing, unreadable, ok } state = State::missing;
  std::shared_ptr<const Json> doc;
  std::string error;
};

// Holds one entry, the last path read; each of the two caches below is only ever asked for one
// path, so the entry keeps hitting.
class CachedJsonFile {
 public:
  Parsed read(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing file or a missing parent folder counts as missing; any other stat failure is
      // unreadable, with the system error text.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return {Parsed::State::unreadable, nullptr, std::strerror(errno)};
    }
    // Modification time in nanoseconds: tv_sec 10 and tv_nsec 5 give 10000000005.
    FileId id{st.st_dev, st.st_ino, st.st_size,
              static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    {
      std::lock_guard<std::mutex> g(mu_);
      // A hit returns the shared parsed document without reading the file again.
      if (has_ && path_ == path && id_ == id) return parsed_;
    }
    Parsed p;
    // Parsing happens outside the lock, so other readers are not blocked; two threads seeing the
    // same change may both parse it, and the last to finish stores its result.
    try {
      auto doc = read_json_file(path);
      // An empty result from read_json_file is reported as missing and not cached, so the next
      // call reads the file again.
      if (!doc) return {};
      p.state = Parsed::State::ok;
      p.doc = std::make_shared<const Json>(std::move(*doc));
    } catch (const std::exception& e) {
      p.state = Parsed::State::unreadable;
      p.error = e.what();
    }
    std::lock_guard<std::mutex> g(mu_);
    has_ = true;
    path_ = path;
    id_ = id;
    parsed_ = p;
    return p;
  }

 private:
  std::mutex mu_;
  bool has_ = false;
  std::filesystem::path path_;
  FileId id_;
  Parsed parsed_;
};

CachedJsonFile& status_file_cache() {
  // Allocated once and never deleted, so the cache stays usable even during static destruction.
  static CachedJsonFile* c = new CachedJsonFile();
  return *c;
}
CachedJsonFile& fills_file_cache() {
  static CachedJsonFile* c = new CachedJsonFile();
  return *c;
}

// ---- ISO date-times ----------------------------------------------------------

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Reads exactly n decimal digits starting at pos into out; "0930" read as four digits gives 930,
  // while too few characters or any non-digit gives false.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<timeutil::TimePoint> parse_zoned_iso(std::string_view s) {
  using namespace std::chrono;
  // Accepts date, 'T' or a space, hours and minutes, optional seconds with an optional fraction,
  // and then a required Z or a numeric offset; any other shape returns nullopt.
  int y, mo, d, h, mi, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi))
    return std::nullopt;
  std::size_t pos = 16;
  long long micros = 0;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      std::size_t start = ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      std::size_t n = pos - start;
      if (n == 0) return std::nullopt;
      long long scale = 100000;
      // Up to six fraction digits become microseconds and the rest are ignored: ".25" gives 2 ×
      // 100000 + 5 × 10000 = 250000.
      for (std::size_t i = 0; i < n && i < 6; ++i, scale /= 10) micros += (s[start + i] - '0') * scale;
    }
  }
  if (pos >= s.size()) return std::nullopt;  // no zone: not judged
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    // A Z must be the last character of the string.
    if (pos + 1 != s.size()) return std::nullopt;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    std::size_t p = pos + 1;
    if (!digits(s, p, 2, oh)) return std::nullopt;
    p += 2;
    if (p < s.size() && s[p] == ':') ++p;
    if (!digits(s, p, 2, om)) return std::nullopt;
    p += 2;
    if (p != s.size() || oh > 23 || om > 59) return std::nullopt;
    // "+05:30" gives 330 minutes and "-04:00" gives -240.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ymd.ok() rejects impossible dates such as a 30th of February, and a seconds value of 60 is
  // rejected.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 10:00 at -04:00 becomes 14:00 UTC.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros) - minutes(offset_min);
  return timeutil::TimePoint(duration_cast<microseconds>(tp.time_since_epoch()));
}

std::filesystem::path ibkr_today_fills_path() { return paths::account_data_root("ibkr") / "ibkr_today_fills.json"; }

std::string new_york_date(timeutil::TimePoint t) {
  const date::time_zone* ny = date::locate_zone("America/New_York");  // throws without a tz database
  auto local = ny->to_local(t);
  // The local New York time is floored to its day before being formatted, so the date follows New
  // York midnight, not UTC midnight.
  auto day = std::chrono::floor<std::chrono::days>(local);
  return timeutil::date_str(std::chrono::year_month_day{std::chrono::sys_days(day.time_since_epoch())});
}

// Returns the trades array only when the file is an object whose ny_date equals today's New York
// date; any other case gives an empty array, and only an unreadable file is logged.
Json read_today_fills() {
  Parsed p = fills_file_cache().read(ibkr_today_fills_path());
  if (p.state != Parsed::State::ok) {
    if (p.state == Parsed::State::unreadable) log::warn(LOGGER, "读今日成交记录失败: {}", p.error);
    return Json::array();
  }
  const Json& doc = *p.doc;
  if (!doc.is_object()) return Json::array();
  try {
    if (json_py_text(doc, "ny_date") != new_york_date(timeutil::now())) return Json::array();
  } catch (const std::exception& e) {
    log::warn(LOGGER, "取纽约日期失败, 不读今日成交记录: {}", e.what());
    return Json::array();
  }
  auto it = doc.find("trades");
  if (it == doc.end() || !it->is_array()) return Json::array();
  return *it;
}

// Gives 0 when close is not positive, NaN included, or when it equals last within 1e-6 while open,
// high and low are all non-positive; close 100, last 100, open 0 gives 0, but with open 99 it
// gives 100.
double trustworthy_close(double close, double last, double open, double high, double low) {
  if (!(close > 0)) return 0.0;
  if (last > 0 && std::fabs(close - last) <= 1e-6 && !(open > 0) && !(high > 0) && !(low > 0)) return 0.0;
  return close;
}

// Reached if ever_connected or connected is truthy, positions is a non-empty array, asset has a
// non-zero total_asset, or stale is truthy with a non-empty asset object.
bool ibkr_ever_reached(const Json& st) {
  if (!st.is_object()) return false;
  if (json_truthy(st, "ever_connected") || json_truthy(st, "connected")) return true;
  if (auto it = st.find("positions"); it != st.end() && it->is_array() && !it->empty()) return true;
  auto asset = st.find("asset");
  bool has_asset = asset != st.end() && asset->is_object() && !asset->empty();
  if (has_asset && json_loose_number(*asset, "total_asset") != 0.0) return true;
  return json_truthy(st, "stale") && has_asset;
}

// Uses traded_id when present; otherwise it joins order_id, stock_code, side, traded_price and
// order_time with colons, and py::str renders absent fields from a null value.
std::string trade_key(const Json& t) {
  std::string id = json_py_text(t, "traded_id");
  if (!id.empty()) return id;
  auto part = [&](std::string_view key) {
    auto it = t.find(key);
    return py::str(it == t.end() ? Json() : *it);
  };
  return part("order_id") + ":" + part("stock_code") + ":" + part("side") + ":" + part("traded_price") + ":" +
         part("order_time");
}

// Entries in later replace earlier ones with the same key in place, keeping the first position:
// earlier [A, B] and later [B', C] give [A, B', C]; entries that are not objects are dropped.
Json merge_trades(const Json& earlier, const Json& later) {
  Json out = Json::array();
  std::map<std::string, std::size_t> index;
  for (const Json* list : {&earlier, &later}) {
    if (!list->is_array()) continue;
    for (const auto& t : *list) {
      if (!t.is_object()) continue;
      std::string key = trade_key(t);
      auto [it, fresh] = index.emplace(key, out.size());
      if (fresh) out.push_back(t);
      else out[it->second] = t;
    }
  }
  return out;
}

// Groups trades by order_id and side, joined by a unit separator, in order of first appearance;
// fields come from the first trade, volumes are summed, price is volume-weighted and time is the
// latest order_time.
Json build_orders(const Json& trades) {
  struct Group {
    Json first;
    double volume = 0, notional = 0, time = 0;
  };
  std::vector<std::pair<std::string, Group>> groups;
  std::map<std::string, std::size_t> index;
  if (trades.is_array()) {
    for (const auto& t : trades) {
      if (!t.is_object()) continue;
      std::string oid = json_py_text(t, "order_id");
      std::string side = json_py_text(t, "side");
      std::string key = oid + '\x1f' + side;
      auto [it, fresh] = index.emplace(key, groups.size());
      if (fresh) groups.push_back({key, Group{t}});
      Group& g = groups[it->second].second;
      double vol = json_loose_number(t, "traded_volume");
      g.volume += vol;
      // 100 shares at 10 and 300 at 12 give notional 4600 and volume 400, so traded_price is 11.5.
      g.notional += vol * json_loose_number(t, "traded_price");
      g.time = fresh ? json_loose_number(t, "order_time") : std::max(g.time, json_loose_number(t, "order_time"));
    }
  }
  Json orders = Json::array();
  for (const auto& [key, g] : groups) {
    const Json& f = g.first;
    Json o = Json::object();
    o["order_id"] = json_py_text(f, "order_id");
    o["stock_code"] = json_py_text(f, "stock_code");
    o["side"] = json_py_text(f, "side");
    o["price"] = json_loose_number(f, "traded_price");
    o["order_volume"] = g.volume;
    o["traded_volume"] = g.volume;
    o["traded_price"] = g.volume != 0 ? g.notional / g.volume : 0.0;
    // Every built order gets the same fixed order_status code and label.
    o["order_status"] = 55;
    o["status_label"] = "已成";
    o["order_time"] = g.time;
    // sec_type defaults to "STK" when the first trade of the group has none.
    o["sec_type"] = f.contains("sec_type") ? json_py_text(f, "sec_type") : std::string("STK");
    orders.push_back(std::move(o));
  }
  return orders;
}

namespace {

Json load_status(bool strict) {
  Parsed p = status_file_cache().read(paths::ibkr_status_path());
  // No status file yields a fixed not-started object and skips staleness, fill merging and quote
  // checks.
  if (p.state == Parsed::State::missing)
    return Json{{"connected", false}, {"unused", true}, {"ever_connected", false}, {"message", MSG_NOT_STARTED}};
  // An unreadable file, or one whose JSON is not an object, is logged only when unreadable; the
  // strict variant throws, and the other returns a short disconnected object.
  if (p.state == Parsed::State::unreadable || !p.doc->is_object()) {
    const std::string why = p.state == Parsed::State::unreadable ? p.error : std::string("不是 JSON 对象");
    if (p.state == Parsed::State::unreadable) log::warn(LOGGER, "读状态文件失败: {}", p.error);
    if (strict) throw IbkrStatusUnreadable(std::string(MSG_UNREADABLE) + ": " + why);
    return Json{{"connected", false}, {"message", MSG_UNREADABLE}};
  }
  Json st = *p.doc;

  // A worker that stopped writing leaves a "connected" file behind.
  if (auto t = parse_zoned_iso(json_py_text(st, "update_time"))) {
    // Staleness is judged only when update_time parses with a zone; a missing, zoneless or
    // malformed time leaves the status untouched.
    if (timeutil::now() - *t > IBKR_STALE_AFTER) {
      const bool ever = ibkr_ever_reached(st);
      st["connected"] = false;
      if (ever) {
        st["stale"] = true;
        // snapshot_time is filled from update_time only when the file had none.
        if (json_py_text(st, "snapshot_time").empty()) st["snapshot_time"] = st["update_time"];
        st["message"] = MSG_SYNC_STOPPED;
      } else {
        // A file that never reached the gateway is not called stale, only disconnected.
        st["stale"] = false;
      }
    }
  }

  // A reconnected gateway often reports no fills: today's log keeps them.
  Json logged = read_today_fills();
  // Logged fills go first, so a status trade with the same key replaces the logged copy.
  if (!logged.empty()) {
    auto it = st.find("trades");
    Json merged = merge_trades(logged, it != st.end() ? *it : Json::array());
    // When there are logged fills, orders are rebuilt from the merged trades and replace any
    // orders in the file.
    st["orders"] = build_orders(merged);
    st["trades"] = std::move(merged);
  }

  // Decided after the staleness step, so a stale snapshot that once had data still counts as ever
  // connected.
  if (json_truthy(st, "connected") || ibkr_ever_reached(st)) {
    st["unused"] = false;
    st["ever_connected"] = true;
  } else {
    st["unused"] = true;
    st["ever_connected"] = false;
    st["stale"] = false;
    std::string message = json_py_text(st, "message");
    // An empty message, or one with a no-gateway phrase, becomes MSG_NOT_CONFIGURED; any other
    // message is kept.
    if (message.empty() || mentions_no_gateway(message)) st["message"] = MSG_NOT_CONFIGURED;
  }

  if (auto q = st.find("quotes"); q != st.end() && q->is_object()) {
    for (auto& [code, quote] : q->items()) {
      if (!quote.is_object()) continue;
      // Every object quote gets lastClose rewritten as a number; a missing lastClose reads as 0
      // and stays 0.
      quote["lastClose"] = trustworthy_close(json_loose_number(quote, "lastClose"), json_loose_number(quote, "lastPrice"), json_loose_number(quote, "open"),
                                             json_loose_number(quote, "high"), json_loose_number(quote, "low"));
    }
  }
  return st;
}

}  // namespace

// Non-throwing variant: unreadable files become a disconnected status object.
Json load_ibkr_status() { return load_status(false); }
// Strict variant: unreadable or non-object status files throw IbkrStatusUnreadable.
Json load_ibkr_status_strict() { return load_status(true); }

}  // namespace marlo::accounts
