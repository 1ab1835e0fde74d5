/*
 * Answers trading-day and market-session queries for the HK, US, TW and KR markets from one
 * immutable calendar snapshot, replaced as a whole. Queries call current_calendar, which returns
 * the published snapshot when it is fresh. Otherwise one thread at a time loads the cache file
 * into an empty map, or fetches every exchange through the configured fetcher. A fetch publishes
 * the new snapshot, writes the cache file and records the attempt time that throttles the next
 * one. resolve maps a market or code to a Market row and an exchange id, and verdict checks that
 * exchange's open days for one day number.
 */
#include "market/trading_calendar.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "market/stock_codes.hpp"
#include "net/cloud_client.hpp"

namespace marlo::market {
namespace {
using namespace std::chrono;

constexpr std::string_view LOGGER = "calendar";

// 43200 s is 12 hours before a snapshot counts as stale; 600 s is 10 minutes between network
// attempts, whether or not they succeed.
constexpr std::int64_t REFRESH_INTERVAL_SECONDS = 43200;
constexpr std::int64_t RETRY_INTERVAL_SECONDS = 600;
constexpr auto HTTP_TIMEOUT = seconds(20);
// The requested range is relative to today's Beijing day number: with today at 20000 the fetch
// asks for day 19820 through day 20090.
constexpr int WINDOW_DAYS_BEFORE = 180;
constexpr int WINDOW_DAYS_AFTER = 90;
// A fetch yields blocks only for these three ids, so TWSE, TPEX and KRX have a block only while a
// snapshot loaded from the cache file carries one.
constexpr std::array<std::string_view, 3> FETCH_EXCHANGES{"NYSE", "NASDAQ", "SEHK"};
constexpr std::string_view CACHE_FILE_NAME = "trade_calendar.json";
constexpr std::string_view RESOLUTION_MESSAGE = "market_session / is_trading_day 必须带 market 或可识别的 code";

// No attempt yet; attempt_throttled treats this value as never throttled.
constexpr std::int64_t NEVER = INT64_MIN;

// ---- calendar snapshot ------------------------------------------------------

struct Block {
  std::vector<std::int32_t> open_days;  // days since the epoch, ascending, unique
  std::optional<std::string> from, to;  // as the source gave them
  // A missing bound leaves that side open. A bound that is present but no date inverts that side
  // (from becomes INT32_MAX, to becomes INT32_MIN), so every day falls outside the range.
  std::int32_t from_day = INT32_MIN;    // bounds of the covered range
  std::int32_t to_day = INT32_MAX;
};

// Never changed after publish; fetched_at is in epoch seconds, and 0 when the cache file lacked
// it, which makes the snapshot stale at once.
struct Snapshot {
  std::vector<std::pair<std::string, Block>> by_exchange;
  std::int64_t fetched_at = 0;

  bool empty() const { return by_exchange.empty(); }
  // A linear scan, since a snapshot holds only a handful of exchanges; the first entry with a
  // matching id wins.
  const Block* find(std::string_view exchange) const {
    for (const auto& [id, block] : by_exchange)
      if (id == exchange) return &block;
    return nullptr;
  }
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// Starts with an empty snapshot, so readers never see a null pointer.
std::atomic<SnapshotPtr>& snapshot_slot() {
  static std::atomic<SnapshotPtr> slot{std::make_shared<const Snapshot>()};
  return slot;
}

// Bumped after every publish. Readers keep a per-thread copy of the snapshot
// and reload it only when the generation moved, so the hot path reads shared
// memory without writing to it (no reference-count traffic between cores).
std::atomic<std::uint64_t> g_generation{0};

// The slot is stored before the generation moves, so a reader that sees the new generation loads
// at least this snapshot.
void publish(SnapshotPtr snap) {
  snapshot_slot().store(std::move(snap), std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// seen starts at UINT64_MAX, so each thread's first call loads the slot. The returned reference is
// to this thread's copy and is rebound by its next call that sees a new generation.
const SnapshotPtr& published() {
  thread_local std::uint64_t seen = UINT64_MAX;
  thread_local SnapshotPtr local;
  const std::uint64_t gen = g_generation.load(std::memory_order_acquire);
  if (gen != seen) {
    local = snapshot_slot().load(std::memory_order_acquire);
    seen = gen;
  }
  return local;
}

// Epoch seconds of the last network attempt, read without the lock by the throttle check.
std::atomic<std::int64_t> g_last_attempt{NEVER};
std::mutex g_refresh_mu;  // serialises cache loading and fetches

std::mutex g_fetcher_mu;
// Read only under g_fetcher_mu and copied out before use, so a fetch never runs while that mutex
// is held.
CalendarFetcher g_fetcher;  // empty: the cloud

// Days since 1970-01-01 as a 32-bit count, the key used in Block::open_days and the bounds.
std::int32_t day_number(year_month_day d) { return static_cast<std::int32_t>(sys_days(d).time_since_epoch().count()); }
year_month_day from_day_number(std::int32_t n) { return year_month_day{sys_days(days(n))}; }
std::string day_text(std::int32_t n) { return timeutil::date_str(from_day_number(n)); }

std::int64_t epoch_seconds_of(timeutil::TimePoint t) { return floor<seconds>(t.time_since_epoch()).count(); }

// "YYYY-MM-DD" exactly.
std::optional<std::int32_t> parse_iso_day(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // Rejects any other length or separator. The ok() check below also drops a digit-valid but
  // impossible date, such as month 13 or day 31 of a 30-day month.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const int spans[3][2] = {{0, 4}, {5, 7}, {8, 10}};
  for (int i = 0; i < 3; ++i)
    for (int k = spans[i][0]; k < spans[i][1]; ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (s[k] - '0');
    }
  year_month_day ymd{year(parts[0]), month(static_cast<unsigned>(parts[1])), day(static_cast<unsigned>(parts[2]))};
  if (!ymd.ok()) return std::nullopt;
  return day_number(ymd);
}

// A block from {open_days, from, to}; nullopt when it holds no open day.
// Throws for a shape that is no calendar.
std::optional<Block> parse_block(const Json& data) {
  if (!data.is_object()) throw std::runtime_error("calendar data is not an object");
  Block b;
  auto days_it = data.find("open_days");
  if (days_it == data.end() || days_it->is_null()) return std::nullopt;
  if (!days_it->is_array()) throw std::runtime_error("open_days is not an array");
  // Entries that are no valid ISO day are skipped silently; the block fails only when none remain.
  for (const auto& d : *days_it)
    if (auto n = parse_iso_day(d)) b.open_days.push_back(*n);
  if (b.open_days.empty()) return std::nullopt;
  // Sorted and deduplicated so that verdict and next_trading_day can binary-search.
  std::sort(b.open_days.begin(), b.open_days.end());
  b.open_days.erase(std::unique(b.open_days.begin(), b.open_days.end()), b.open_days.end());
  // A bound that is no date covers nothing.
  if (auto it = data.find("from"); it != data.end() && !it->is_null()) {
    // A non-string bound keeps its JSON text, so it round-trips through the cache file and still
    // covers nothing after reload.
    b.from = it->is_string() ? it->get<std::string>() : dump_json(*it);
    b.from_day = parse_iso_day(*it).value_or(INT32_MAX);
  }
  if (auto it = data.find("to"); it != data.end() && !it->is_null()) {
    b.to = it->is_string() ? it->get<std::string>() : dump_json(*it);
    b.to_day = parse_iso_day(*it).value_or(INT32_MIN);
  }
  return b;
}

// The inverse of parse_block: days back to ISO text and the bounds as the source gave them, with
// null for an absent bound.
Json block_json(const Block& b) {
  Json days = Json::array();
  for (auto n : b.open_days) days.push_back(day_text(n));
  Json j = Json::object();
  j["open_days"] = std::move(days);
  j["from"] = b.from ? Json(*b.from) : Json(nullptr);
  j["to"] = b.to ? Json(*b.to) : Json(nullptr);
  return j;
}

std::filesystem::path cache_path() { return paths::root_shared() / CACHE_FILE_NAME; }

// The cache file, or nullptr when it is missing, unreadable or holds no
// calendar. Never writes: a damaged file stays as it is for the user to see.
SnapshotPtr load_cache_file() {
  try {
    auto doc = read_json_file(cache_path());
    if (!doc) return nullptr;
    if (!doc->is_object()) throw std::runtime_error("root is not an object");
    auto snap = std::make_shared<Snapshot>();
    auto by = doc->find("by_exchange");
    if (by != doc->end() && !by->is_null()) {
      if (!by->is_object()) throw std::runtime_error("by_exchange is not an object");
      for (const auto& [exchange, blk] : by->items()) {
        if (!blk.is_object()) continue;
        auto days_it = blk.find("open_days");
        // Blocks without a non-empty open_days array are skipped here, before parse_block could
        // throw, so one bad exchange does not discard the whole file.
        if (days_it == blk.end() || !days_it->is_array() || days_it->empty()) continue;
        if (auto b = parse_block(blk)) snap->by_exchange.emplace_back(exchange, std::move(*b));
      }
    }
    if (snap->empty()) return nullptr;
    auto fa = doc->find("fetched_at");
    // The number is read as a double and truncated; a missing or non-numeric value leaves 0, so
    // the loaded data is stale.
    if (fa != doc->end() && fa->is_number()) snap->fetched_at = static_cast<std::int64_t>(fa->get<double>());
    return snap;
  } catch (const std::exception& e) {
    log::warn(LOGGER, "读本地缓存失败: {}", e.what());
    return nullptr;
  }
}

// Failures are only logged: the snapshot is already published, and the next successful fetch
// rewrites the file.
void write_cache_file(const Snapshot& snap) {
  try {
    Json by = Json::object();
    for (const auto& [exchange, block] : snap.by_exchange) by[exchange] = block_json(block);
    Json doc = Json::object();
    doc["by_exchange"] = std::move(by);
    doc["fetched_at"] = snap.fetched_at;
    write_json_file(cache_path(), doc);
  } catch (const std::exception& e) {
    log::warn(LOGGER, "写本地缓存失败: {}", e.what());
  }
}

CalendarFetch cloud_fetch(const std::string& exchange, const std::string& from, const std::string& to) {
  net::CloudCall call;  // no login token: the calendar is public
  call.timeout = HTTP_TIMEOUT;
  const net::CloudResult r =
      net::CloudClient().get("/api/trade/calendar", {{"exchange", exchange}, {"from", from}, {"to", to}}, call);
  // A non-200 HTTP status is handed back with empty data; fetch_locked logs it and skips that
  // exchange.
  if (r.http_status != 0 && r.http_status != 200) return {r.http_status, Json()};
  if (r.ok()) return {200, r.data};
  // A 200 whose envelope code is not 0: read its data all the same.
  if (r.http_status == 200 && r.body.is_object()) return {200, r.body.value("data", Json())};
  throw std::runtime_error(r.message.empty() ? "no answer" : r.message);
}

// Fetches every exchange and publishes the result. Caller holds g_refresh_mu.
bool fetch_locked() {
  CalendarFetcher fetcher;
  {
    std::lock_guard<std::mutex> g(g_fetcher_mu);
    // Copied under the mutex so that a concurrent set_calendar_fetcher cannot change the source in
    // the middle of this loop.
    fetcher = g_fetcher;
  }
  if (!fetcher) fetcher = cloud_fetch;

  const std::int32_t today = day_number(timeutil::beijing_today());
  const std::string from = day_text(today - WINDOW_DAYS_BEFORE);
  const std::string to = day_text(today + WINDOW_DAYS_AFTER);

  // Built fresh rather than merged: an exchange that fails this time is missing from the published
  // snapshot, even if the previous one had it.
  auto fresh = std::make_shared<Snapshot>();
  for (std::string_view ex : FETCH_EXCHANGES) {
    const std::string exchange(ex);
    try {
      CalendarFetch answer = fetcher(exchange, from, to);
      if (answer.status != 200) {
        log::warn(LOGGER, "{} HTTP {}", exchange, answer.status);
        continue;
      }
      if (auto b = parse_block(answer.data)) fresh->by_exchange.emplace_back(exchange, std::move(*b));
    } catch (const std::exception& e) {
      log::warn(LOGGER, "{} 拉取失败: {}", exchange, e.what());
    }
  }
  // With nothing fetched the old snapshot stays published and the cache file is left untouched.
  if (fresh->empty()) {
    log::warn(LOGGER, "纽交所/纳斯达克/港交所都没拉到交易日");
    return false;
  }
  fresh->fetched_at = epoch_seconds_of(timeutil::now());
  // Published before the file is written, so queries see the new data even if the write fails.
  publish(fresh);
  write_cache_file(*fresh);
  std::string summary;
  for (const auto& [exchange, block] : fresh->by_exchange) {
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{}={}", exchange, block.open_days.size());
  }
  log::info(LOGGER, "已更新交易日历: {}", summary);
  return true;
}

// An empty snapshot is never fresh. With fetched_at 0, now_s minus 0 far exceeds 43200, so cache
// data without a timestamp is refreshed on the next allowed attempt.
bool is_fresh(const Snapshot& s, std::int64_t now_s) {
  return !s.empty() && now_s - s.fetched_at < REFRESH_INTERVAL_SECONDS;
}
bool attempt_throttled(std::int64_t now_s) {
  const std::int64_t last = g_last_attempt.load(std::memory_order_acquire);
  return last != NEVER && now_s - last < RETRY_INTERVAL_SECONDS;
}

// The cache file as last found unusable (damaged, or without a calendar), so
// that an empty map reads it again only once it changed instead of on every
// query. Guarded by g_refresh_mu.
struct FileStamp {
  // Modification time plus size; either changing makes the file worth reading again.
  std::filesystem::file_time_type mtime;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> g_unusable_cache;

// Publishes the cache file's calendar into an empty map. Caller holds g_refresh_mu.
void load_cache_locked() {
  std::optional<FileStamp> stamp;
  try {
    std::error_code ec;
    const std::filesystem::path path = cache_path();
    const auto mtime = std::filesystem::last_write_time(path, ec);
    // No file means nothing to load and nothing to remember.
    if (ec == std::errc::no_such_file_or_directory) return;  // no cache file
    const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
    // When the size lookup fails the stamp stays empty, so the file is re-read on every empty-map
    // query instead of being memoised.
    if (!ec) stamp = FileStamp{mtime, size};  // else the read below reports why
  } catch (const std::exception& e) {
    log::warn(LOGGER, "读本地缓存失败: {}", e.what());
    return;
  }
  // Same file that failed last time: it is not parsed again.
  if (stamp && g_unusable_cache == stamp) return;
  if (SnapshotPtr loaded = load_cache_file()) {
    publish(std::move(loaded));
    g_unusable_cache.reset();
  } else {
    // An empty stamp here clears the memo as well.
    g_unusable_cache = stamp;
  }
}

// The calendar to answer from, refreshed first when it is due.
// The reference stays valid until this thread's next query.
const Snapshot& current_calendar(std::int64_t now_s) {
  // Lock-free fast path: only the thread-local copy and two atomics are read.
  const Snapshot& snap = *published();
  if (is_fresh(snap, now_s)) return snap;
  // An empty map looks at the cache file before anything else. Network
  // retries are throttled with or without data, so a dead backend costs one
  // attempt per retry interval instead of one per query.
  if (!snap.empty() && attempt_throttled(now_s)) return snap;
  std::unique_lock<std::mutex> lock(g_refresh_mu, std::try_to_lock);
  // try_to_lock keeps queries from blocking behind a network fetch; they answer from their older
  // snapshot, which may be empty.
  if (!lock.owns_lock()) return snap;  // another thread is refreshing: do not wait for it
  // Another thread may have refreshed while this one waited for the lock, so this re-check avoids
  // a second fetch.
  if (is_fresh(*published(), now_s)) return *published();
  if (published()->empty()) {
    load_cache_locked();
    if (is_fresh(*published(), now_s)) return *published();
  }
  // Checked again under the lock, since another thread may have made an attempt in the meantime.
  if (attempt_throttled(now_s)) return *published();
  // Recorded before fetching, so a failed fetch still throttles the retries for the next 600
  // seconds.
  g_last_attempt.store(now_s, std::memory_order_release);
  fetch_locked();
  return *published();
}

// confirmed means the day lies inside a known block's range; open is meaningful only when
// confirmed.
struct Verdict {
  bool open = false;
  bool confirmed = false;
};

Verdict verdict(const Snapshot& snap, std::string_view exchange, std::int32_t day) {
  const Block* b = snap.find(exchange);
  // No block, or a day outside its bounds, yields {false, false}: unknown, not closed.
  if (!b || day < b->from_day || day > b->to_day) return {};
  return {std::binary_search(b->open_days.begin(), b->open_days.end(), day), true};
}

// ---- markets and sessions ---------------------------------------------------

struct Window {
  int from, to;  // hour*100+minute, half-open
  std::string_view code;
  std::string label;  // full session label
};

// One row per market; zone converts instants to the exchange's local wall time, and the labels are
// pre-formatted so MarketSession views can point at them.
struct Market {
  std::string_view id;
  std::string_view exchange;
  const date::time_zone* zone;
  std::string_view label;
  std::string unknown_label, holiday_label, pre_open_label, closed_label;
  std::vector<Window> windows;
};

struct WindowSpec {
  int from, to;
  std::string_view code, label;
};

// Window labels get the market label as a prefix; the four fixed labels are built from it as well.
Market make_market(std::string_view id, std::string_view exchange, const char* zone, std::string_view label,
                   std::initializer_list<WindowSpec> windows) {
  Market m{id, exchange, date::locate_zone(zone), label, {}, {}, {}, {}, {}};
  m.unknown_label = fmt::format("{} 交易日历未就绪, 不能判断时段", label);
  m.holiday_label = fmt::format("{} 非交易日 (休市)", label);
  m.pre_open_label = fmt::format("{} 开盘前 (未开盘)", label);
  m.closed_label = fmt::format("{} 已收盘", label);
  for (const auto& w : windows) m.windows.push_back({w.from, w.to, w.code, fmt::format("{} {}", label, w.label)});
  return m;
}

// A function-local static, so the strings that MarketSession views point into live until the
// process exits.
const std::array<Market, 4>& markets() {
  static const std::array<Market, 4> table{
      make_market("HK", "SEHK", "Asia/Hong_Kong", "港股",
                  {{930, 1200, "open", "盘中 (上午, 未收盘)"},
                   {1200, 1300, "lunch", "午间休市 (未收盘, 13:00 复牌)"},
                   {1300, 1600, "open", "盘中 (下午, 未收盘)"}}),
      make_market("US", "NYSE", "America/New_York", "美股", {{930, 1600, "open", "盘中 (未收盘)"}}),
      make_market("TW", "TWSE", "Asia/Taipei", "台股", {{900, 1330, "open", "盘中 (未收盘)"}}),
      make_market("KR", "KRX", "Asia/Seoul", "韩股", {{900, 1530, "open", "盘中 (未收盘)"}}),
  };
  return table;
}

// Only s is upper-cased, so suffix must already be upper-case ASCII.
bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  // Space plus tab, line feed, vertical tab, form feed and carriage return.
  auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

struct Resolved {
  const Market* market;
  std::string_view exchange;
};

Resolved resolve(std::string_view market, std::string_view code) {
  char buf[8];
  std::string_view m = trim_ascii(market);
  std::string derived;
  // market wins over code. A derived id such as "CC" or "" matches no table row and ends in the
  // throw below.
  if (m.empty() && !trim_ascii(code).empty()) {
    derived = market_from_code(code);
    m = derived;
  }
  // buf holds 8 characters: a longer market id cannot match any table id and is rejected before
  // copying.
  if (m.size() > sizeof buf) throw MarketResolutionError(std::string(RESOLUTION_MESSAGE));
  for (std::size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view id(buf, m.size());
  // "TWO" is accepted as Taiwan; the over-the-counter exchange is chosen from the code below.
  if (id == "TWO") id = "TW";
  for (const Market& mk : markets()) {
    if (mk.id != id) continue;
    // A code ending ".two" in any case switches the Taiwan lookup to TPEX. The same check runs for
    // every market, because only the code suffix decides it.
    const bool otc = ascii_iends_with(trim_ascii(code), ".TWO");
    return {&mk, otc ? std::string_view("TPEX") : mk.exchange};
  }
  throw MarketResolutionError(std::string(RESOLUTION_MESSAGE));
}

}  // namespace

Json MarketSession::to_json() const {
  Json j = Json::object();
  j["code"] = std::string(code);
  j["label"] = std::string(label);
  j["assumed"] = assumed;
  j["market"] = std::string(market);
  return j;
}

bool confirmed_trading_day(std::optional<year_month_day> d, std::string_view market, std::string_view code) {
  const Resolved r = resolve(market, code);
  const timeutil::TimePoint now = timeutil::now();
  // A missing date means today's Beijing date, not the exchange's local date as market_session
  // uses.
  const year_month_day date = d.value_or(timeutil::beijing_date(now));
  const Verdict v = verdict(current_calendar(epoch_seconds_of(now)), r.exchange, day_number(date));
  return v.open && v.confirmed;
}

bool is_trading_day(std::optional<year_month_day> d, std::string_view market, std::string_view code) {
  return confirmed_trading_day(d, market, code);
}

year_month_day next_trading_day(std::optional<year_month_day> d, std::string_view market, std::string_view code) {
  const Resolved r = resolve(market, code);
  const timeutil::TimePoint now = timeutil::now();
  const year_month_day date = d.value_or(timeutil::beijing_date(now));
  const Block* b = current_calendar(epoch_seconds_of(now)).find(r.exchange);
  if (!b || b->open_days.empty())
    throw CalendarError(fmt::format("交易日历未加载 ({}), 不能推下一日", r.exchange));
  // upper_bound finds the first open day strictly after the date, so an open day itself is skipped
  // over.
  auto it = std::upper_bound(b->open_days.begin(), b->open_days.end(), day_number(date));
  if (it == b->open_days.end())
    throw CalendarError(fmt::format("交易日历未覆盖 {} 之后 ({} {}~{})", timeutil::date_str(date), r.exchange,
                                    b->from.value_or("None"), b->to.value_or("None")));
  return from_day_number(*it);
}

MarketSession market_session(std::optional<timeutil::TimePoint> now, std::string_view market, std::string_view code) {
  const Resolved r = resolve(market, code);
  const Market& m = *r.market;
  const timeutil::TimePoint current = timeutil::now();
  const timeutil::TimePoint at = now.value_or(current);

  // Wall time in the market's own zone. A local time of 10:45 gives since_midnight 645, and t
  // below becomes 10*100+45 = 1045.
  const auto local = m.zone->to_local(date::sys_time<microseconds>(at.time_since_epoch()));
  const auto local_day = date::floor<date::days>(local);
  const auto since_midnight = duration_cast<minutes>(local - local_day).count();
  const int t = static_cast<int>((since_midnight / 60) * 100 + since_midnight % 60);

  // The calendar's freshness is judged at the real current time, while the day looked up is the
  // local day of `at`.
  const Verdict v = verdict(current_calendar(epoch_seconds_of(current)), r.exchange, static_cast<std::int32_t>(local_day.time_since_epoch().count()));
  // Without a calendar verdict the answer is "unknown" with assumed set; no weekday guess is made.
  if (!v.confirmed) return {"unknown", m.unknown_label, true, m.id};
  if (!v.open) return {"holiday", m.holiday_label, false, m.id};
  // The first window's start marks the opening and the last window's end marks the close. For HK
  // at 1200 <= t < 1300 the lunch window matches below.
  if (t < m.windows.front().from) return {"pre_open", m.pre_open_label, false, m.id};
  if (t >= m.windows.back().to) return {"closed", m.closed_label, false, m.id};
  for (const Window& w : m.windows)
    if (w.from <= t && t < w.to) return {w.code, w.label, false, m.id};
  // Reached only when t falls in a gap between windows.
  return {"closed", m.closed_label, false, m.id};
}

std::string format_all_sessions(std::optional<timeutil::TimePoint> now) {
  // Only the US market is listed; its label is used only when market_session throws.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> ANCHOR_MARKETS{{{"US", "美股"}}};
  std::string out;
  for (const auto& [id, label] : ANCHOR_MARKETS) {
    if (!out.empty()) out += " / ";
    try {
      out += market_session(now, id).label;
    } catch (const std::exception&) {
      out += fmt::format("{} 时段未知", label);
    }
  }
  return out;
}

bool refresh_now() {
  // Unlike queries this waits for the lock, and the recorded attempt time throttles query-driven
  // fetches for the next 600 seconds.
  std::lock_guard<std::mutex> lock(g_refresh_mu);
  g_last_attempt.store(epoch_seconds_of(timeutil::now()), std::memory_order_release);
  return fetch_locked();
}

// An empty function makes fetch_locked fall back to cloud_fetch.
void set_calendar_fetcher(CalendarFetcher fetcher) {
  std::lock_guard<std::mutex> g(g_fetcher_mu);
  g_fetcher = std::move(fetcher);
}

void reset_calendar_for_tests() {
  std::lock_guard<std::mutex> lock(g_refresh_mu);
  // Resets the throttle and the unusable-cache memo too, so the next query reads the cache file
  // and fetches again.
  publish(std::make_shared<const Snapshot>());
  g_last_attempt.store(NEVER, std::memory_order_release);
  g_unusable_cache.reset();
}

}  // namespace marlo::market
