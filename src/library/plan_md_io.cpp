/*
 * Parses a stock's trading-plan Markdown into JSON, renders the option-rent section back into it,
 * and reads, writes and lists plan files in a user's project folders. parse_plan_md takes name and
 * code from the H1 and intent, horizon and status from a meta comment. It then buckets lines under
 * H2 titles mapped by anchor_key and hands each bucket to its parser: exit and add scenarios, the
 * action and position summary, and the thesis; the option section is read from the whole text. All
 * regexes are compiled once in a lazily built Patterns object. File functions resolve paths
 * through projects::stock_dir, hold a PathLock around each read or write, and turn exceptions into
 * a logged warning and nullopt.
 */
#include "library/plan_md_io.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/pyfmt.hpp"
#include "core/timeutil.hpp"
#include "library/projects.hpp"
#include "library/text_util.hpp"
#include "market/stock_codes.hpp"

namespace marlo::library::plan_md_io {
namespace fs = std::filesystem;
using text::Match;

namespace {

constexpr const char* LOG = "plan_md_io";

// Built once, on first use, by P(). The trigger and action fields are listed in the order the
// parsers try them.
struct Patterns {
  // Group 1 is the stock name and group 2 the parenthesised code, followed by a separator dot,
  // bullet or hyphen and the fixed plan title.
  std::unique_ptr<re2::RE2> h1 = text::compile(R"(^#\s+(.+?)\s*\(([^)]+)\)\s*[\u00b7\u2022\u30fb-]\s*交易计划\s*$)");
  std::unique_ptr<re2::RE2> meta = text::compile(R"(<!--\s*meta:\s*([^>]+?)\s*-->)");
  std::unique_ptr<re2::RE2> h2 = text::compile(R"(^##\s+(.+?)\s*$)");
  std::unique_ptr<re2::RE2> h3 = text::compile(R"(^###\s+(.+?)\s*$)");
  std::unique_ptr<re2::RE2> h4 = text::compile(R"(^####\s+(.+?)\s*$)");
  std::unique_ptr<re2::RE2> stance =
      text::compile(R"(^\s*\*\*([^*]+)\*\*\s*(?:[\u2014\u2013-]\s*(.+))?\s*$)");
  std::unique_ptr<re2::RE2> reason = text::compile(R"(^\s*理由[:：]\s*(.+)\s*$)");
  // Exactly one named alternative matches: a percent range, an upper bound with <=, a lower bound
  // with >=, or a single percent. parse_position_lines tells them apart by which group is set.
  std::unique_ptr<re2::RE2> target = text::compile(
      R"(^\s*-\s*目标区间[:：]\s*(?:(?P<both1>[\d.]+)\s*%\s*[~\-\u2014]\s*(?P<both2>[\d.]+)\s*%|<=\s*(?P<le>[\d.]+)\s*%|>=\s*(?P<ge>[\d.]+)\s*%|(?P<single>[\d.]+)\s*%)\s*$)");
  std::unique_ptr<re2::RE2> source = text::compile(R"(^\s*-\s*来源[:：]\s*(.+?)\s*$)");
  std::unique_ptr<re2::RE2> disabled = text::compile(R"(^\s*-\s*\*\(\s*已禁用\s*\)\*\s*$)");
  std::unique_ptr<re2::RE2> fired = text::compile(R"(^\s*-\s*\*已触发于\s+(.+?)\s*\*\s*$)");
  // Triggers, in the order they are tried.
  std::unique_ptr<re2::RE2> t_above = text::compile(
      R"((?:(?:价格|收盘价)\s*(?:>=|>|≥|大于(?:等于)?|高于)|突破)\s*(MA\d+|cost|成本|[\d.]+)\s*元?)", true);
  std::unique_ptr<re2::RE2> t_below = text::compile(
      R"((?:(?:价格|收盘价)\s*(?:<=|<|≤|小于(?:等于)?|低于)|跌破)\s*(MA\d+|cost|成本|[\d.]+)\s*元?)", true);
  std::unique_ptr<re2::RE2> t_profit = text::compile(R"(浮盈\s*(?:>=|\u2265|大于(?:等于)?|高于)\s*([\d.]+)\s*%)");
  std::unique_ptr<re2::RE2> t_loss = text::compile(R"(浮亏\s*(?:>=|\u2265|大于(?:等于)?|高于)\s*([\d.]+)\s*%)");
  std::unique_ptr<re2::RE2> t_atr = text::compile(R"(ATR\s*(?:跟踪)?止损\s*\(?\s*k\s*=\s*([\d.]+)\s*\)?)", true);
  std::unique_ptr<re2::RE2> t_time = text::compile(R"(时间到达\s*([\d:]+))");
  std::unique_ptr<re2::RE2> t_news = text::compile(R"(命中利空关键词)");
  std::unique_ptr<re2::RE2> t_manual = text::compile(R"(人工监控|仅手动触发|手动触发)");
  // Actions, in the order they are tried.
  std::unique_ptr<re2::RE2> a_buy_limit = text::compile(
      R"(限价买入\s*(?:(?P<qty>[\d.]+)\s*股|(?P<pct>[\d.]+)\s*%)?\s*(?:@\s*(?P<price>[\d.]+)\s*元?)?)");
  std::unique_ptr<re2::RE2> a_buy_market = text::compile(R"(市价买入\s*(?:(?P<qty>[\d.]+)\s*股|(?P<pct>[\d.]+)\s*%)?)");
  std::unique_ptr<re2::RE2> a_sell_limit = text::compile(
      R"(限价卖出\s*(?:(?P<qty>[\d.]+)\s*股|(?P<pct>[\d.]+)\s*%)?\s*(?:@\s*(?P<price>[\d.]+)\s*元?)?)");
  std::unique_ptr<re2::RE2> a_sell_market = text::compile(R"(市价卖出\s*(?:(?P<qty>[\d.]+)\s*股|(?P<pct>[\d.]+)\s*%)?)");
  std::unique_ptr<re2::RE2> a_notify = text::compile(R"(只提醒|人工监控.*notify|notify)", true);
  std::unique_ptr<re2::RE2> a_pause = text::compile(R"(暂停(?:整个)?计划)");
  std::unique_ptr<re2::RE2> opt_kv = text::compile(R"(^-\s*([^：:]+)[：:]\s*(.+)$)");
  std::unique_ptr<re2::RE2> date10 = text::compile(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)");
};

// A function-local static, so the patterns are compiled once and C++ guarantees that
// initialisation runs only once even across threads.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// Returns the stripped title of a line that starts with exactly two '#'. For example "### x" is
// rejected at its third character before any regex runs.
std::optional<std::string> h2_title(std::string_view line) {
  // Cheap tests first: most lines are not headings.
  if (line.size() < 3 || line[0] != '#' || line[1] != '#' || line[2] == '#') return std::nullopt;
  auto m = text::search(*P().h2, line);
  if (!m) return std::nullopt;
  return text::strip(m->groups[1]);
}

// Maps an H2 title to a section key through REQUIRED_ANCHORS, plus the extra summary title.
// Unknown titles give nullopt, and parse_plan_md then drops their lines.
std::optional<std::string_view> anchor_key(std::string_view title) {
  for (const auto& a : REQUIRED_ANCHORS)
    if (a.text == title) return a.key;
  if (title == "摘要") return std::string_view("summary");
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// ---- action section -------------------------------------------------------

std::optional<std::string> stance_of(const std::string& label) {
  // Chinese labels map to the five stance keys, and the English keys are accepted in any ASCII
  // case. Anything else gives nullopt, which parse_action turns into watch.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"继续持有", "hold"}, {"加仓", "add"}, {"减仓", "reduce"}, {"清仓", "exit"}, {"继续观察", "watch"}};
  if (auto it = table.find(label); it != table.end()) return it->second;
  std::string l = text::lower_ascii(label);
  if (l == "hold" || l == "add" || l == "reduce" || l == "exit" || l == "watch") return l;
  return std::nullopt;
}

// Takes the first bold line as the stance, with an optional headline after a dash, a 理由 line as
// the reason, and the first plain line after the stance as the headline. Lines starting with "*("
// are skipped. Example: "**加仓** — 回调买入" gives stance add with headline 回调买入.
Json parse_action(const std::vector<std::string_view>& lines) {
  std::optional<std::string> stance;
  std::string headline, reason;
  bool any = false;
  for (auto raw : lines) {
    std::string_view line = text::rstrip(raw);
    std::string stripped = text::strip(line);
    if (stripped.empty() || text::starts_with(stripped, "*(")) continue;
    if (!stance && line.find("**") != std::string_view::npos) {
      if (auto m = text::search(*P().stance, line)) {
        any = true;
        stance = stance_of(text::strip(m->groups[1]));
        if (m->has(2)) {
          std::string h = text::strip(m->groups[2]);
          if (!h.empty()) headline = h;
        }
        continue;
      }
    }
    if (line.find("理由") != std::string_view::npos)
      if (auto m = text::search(*P().reason, line)) {
      reason = text::strip(m->groups[1]);
      any = true;
      continue;
      }
    // Plain lines fill the headline only after a stance line, so text before the bold line is
    // ignored.
    if (stance && headline.empty()) {
      headline = stripped;
      any = true;
    }
  }
  // A bold line with an unknown label sets any but no stance; with no headline or reason either,
  // the result is still null. Otherwise a missing stance becomes watch.
  if (!any || (!stance && headline.empty() && reason.empty())) return nullptr;
  return Json{{"stance", stance.value_or("watch")}, {"headline", headline}, {"reason", reason}};
}

// ---- position section -----------------------------------------------------

std::string source_key(const std::string& label) {
  // Unknown labels pass through unchanged, so source may hold free text.
  if (label == "AI 建议" || label == "AI建议" || label == "ai") return "ai";
  if (label == "用户拍板" || label == "手动设置" || label == "user") return "user";
  if (label == "Osprey 风控" || label == "Osprey风控" || label == "risk_config") return "risk_config";
  return label;
}

// Percentages are divided by 100. Example: "- 目标区间: 20% ~ 30%" gives min 0.2 and max 0.3, "<= 10%"
// sets only max 0.1, and a single 15% sets both bounds to 0.15. A later target line overwrites
// earlier bounds, and source defaults to ai.
Json parse_position_lines(const std::vector<std::string_view>& lines) {
  const auto& re = *P().target;
  // The group indexes are looked up once and kept in statics, which holds because the pattern
  // never changes.
  static const int both1 = text::group_index(re, "both1"), both2 = text::group_index(re, "both2"),
                   le = text::group_index(re, "le"), ge = text::group_index(re, "ge"),
                   single = text::group_index(re, "single");
  Json min = nullptr, max = nullptr;
  std::optional<std::string> source;
  bool target_found = false;
  auto pct = [](const Match& m, int g) -> Json {
    if (auto v = text::to_number(m.groups[static_cast<size_t>(g)])) return *v / 100.0;
    return nullptr;
  };
  for (auto line : lines) {
    // Both the target and source patterns need a hyphen, so lines without one are skipped early.
    if (line.find('-') == std::string_view::npos) continue;
    if (line.find("目标区间") == std::string_view::npos) {
      if (line.find("来源") != std::string_view::npos)
        if (auto m = text::search(*P().source, line)) source = source_key(text::strip(m->groups[1]));
      continue;
    }
    // A line that names the target but fails its shape falls through to the source pattern below,
    // and target_found stays false.
    if (auto m = text::search(re, line)) {
      target_found = true;
      if (m->has(both1)) {
        min = pct(*m, both1);
        max = pct(*m, both2);
      } else if (m->has(le)) {
        max = pct(*m, le);
      } else if (m->has(ge)) {
        min = pct(*m, ge);
      } else if (m->has(single)) {
        min = pct(*m, single);
        max = min;
      }
      continue;
    }
    if (auto m = text::search(*P().source, line)) source = source_key(text::strip(m->groups[1]));
  }
  // With neither a target nor a source the section gives null and summary has no position key;
  // with a source alone both bounds stay null.
  if (!target_found && !source) return nullptr;
  return Json{{"target_min_pct", min}, {"target_max_pct", max}, {"source", source.value_or("ai")}};
}

// ---- scenarios -------------------------------------------------------------

Json normalize_reference(const std::string& ref) {
  // Numbers stay numbers, text starting with MA in any case is upper-cased, the cost word in
  // either language becomes cost, and anything else is null. Example: "ma20" gives "MA20".
  if (auto v = text::to_number(ref)) return *v;
  std::string up = text::upper_ascii(ref);
  if (text::starts_with(up, "MA")) return up;
  if (ref == "成本" || text::lower_ascii(ref) == "cost") return "cost";
  return nullptr;
}

// Tries the patterns in a fixed order and returns the first hit: above, below, profit, loss, ATR,
// time, then news. An empty or unmatched trigger, and a hit whose value does not parse, both give
// manual. Example: "收盘价 >= 12.5 元" gives price_above with value 12.5.
Json parse_trigger(std::string_view t) {
  const Json manual = {{"type", "manual"}};
  if (text::strip(t).empty()) return manual;
  const auto& p = P();
  auto ref_trigger = [&](const re2::RE2& re, const char* type) -> std::optional<Json> {
    auto m = text::search(re, t);
    if (!m) return std::nullopt;
    Json v = normalize_reference(std::string(m->groups[1]));
    if (v.is_null()) return manual;
    return Json{{"type", type}, {"value", v}};
  };
  auto pct_trigger = [&](const re2::RE2& re, const char* type) -> std::optional<Json> {
    auto m = text::search(re, t);
    if (!m) return std::nullopt;
    auto v = text::to_number(m->groups[1]);
    if (!v) return manual;
    // Percent values are stored as fractions; "浮亏 >= 8%" gives loss_below 0.08.
    return Json{{"type", type}, {"value", *v / 100.0}};
  };
  if (auto r = ref_trigger(*p.t_above, "price_above")) return *r;
  if (auto r = ref_trigger(*p.t_below, "price_below")) return *r;
  if (auto r = pct_trigger(*p.t_profit, "profit_above")) return *r;
  if (auto r = pct_trigger(*p.t_loss, "loss_below")) return *r;
  if (auto m = text::search(*p.t_atr, t)) {
    auto k = text::to_number(m->groups[1]);
    if (!k) return manual;
    return Json{{"type", "atr_stop"}, {"k", *k}};
  }
  if (auto m = text::search(*p.t_time, t)) return Json{{"type", "time_after"}, {"value", std::string(m->groups[1])}};
  if (text::contains(*p.t_news, t)) return Json{{"type", "news_keyword"}};
  return manual;
}

// Tries buy limit, buy market, sell limit and sell market in that order. A share count wins over a
// percent, and a price is read only for limit orders. Example: "限价买入 500 股 @ 10.2 元" gives
// buy_limit with qty 500 and price 10.2. Text that matches no order gives notify.
Json parse_action_spec(std::string_view a) {
  const Json notify = {{"type", "notify"}};
  if (text::strip(a).empty()) return notify;
  const auto& p = P();
  struct Order {
    const re2::RE2* re;
    const char* type;
    bool limit;
  };
  const Order orders[] = {{p.a_buy_limit.get(), "buy_limit", true},
                          {p.a_buy_market.get(), "buy_market", false},
                          {p.a_sell_limit.get(), "sell_limit", true},
                          {p.a_sell_market.get(), "sell_market", false}};
  for (const auto& o : orders) {
    auto m = text::search(*o.re, a);
    if (!m) continue;
    Json out = {{"type", o.type}};
    int qty = text::group_index(*o.re, "qty"), pct = text::group_index(*o.re, "pct");
    if (m->has(qty)) {
      // The share count is cut to an integer, so 100.7 becomes 100. volume_pct stays a plain
      // percent and is not divided by 100, unlike trigger values.
      if (auto v = text::to_number(m->groups[qty])) out["qty"] = static_cast<long long>(*v);
    } else if (m->has(pct)) {
      if (auto v = text::to_number(m->groups[pct])) out["volume_pct"] = *v;
    }
    if (o.limit) {
      int price = text::group_index(*o.re, "price");
      if (m->has(price))
        if (auto v = text::to_number(m->groups[price])) out["price"] = *v;
    }
    return out;
  }
  if (text::contains(*p.a_notify, a)) return notify;
  if (text::contains(*p.a_pause, a)) return Json{{"type", "pause"}};
  return notify;
}

// The id is s_<epoch milliseconds>_<0 to 9999>. The per-thread generator is seeded once, so two
// ids in the same millisecond differ only when their random parts do.
std::string new_scenario_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeutil::now().time_since_epoch()).count();
  return "s_" + std::to_string(ms) + "_" + std::to_string(std::uniform_int_distribution<int>(0, 9999)(rng));
}

// `- 触发: ...`, `- 动作: ...`, `- 说明: ...` (either colon): the key and the
// raw value. Written by hand because every line of every scenario goes
// through it; it accepts what ^\s*-\s*(触发|动作|说明)\s*[:：]\s*(.+?)\s*$ does.
std::optional<std::pair<std::string, std::string_view>> key_value_line(std::string_view line) {
  std::string_view rest = text::lstrip(line);
  if (rest.empty() || rest.front() != '-') return std::nullopt;
  rest = text::lstrip(rest.substr(1));
  // The three keys share no prefix, so at most one of them can match.
  std::string key;
  for (std::string_view k : {"触发", "动作", "说明"})
    if (text::starts_with(rest, k)) key = k;
  if (key.empty()) return std::nullopt;
  rest = text::lstrip(rest.substr(key.size()));
  if (text::starts_with(rest, ":")) rest.remove_prefix(1);
  else if (text::starts_with(rest, "：")) rest.remove_prefix(std::string_view("：").size());
  else return std::nullopt;
  // Spaces after the colon stay in the returned value; build_scenario strips them.
  if (rest.empty()) return std::nullopt;
  return std::make_pair(key, rest);
}

// Key lines set trigger, action and note, a disabled marker clears enabled, and a fired line sets
// fired_at. Every other non-blank line is kept as free text, which becomes the note only when no
// explicit note line exists. Each call draws a new id, so parsing one plan twice gives different
// scenario ids.
Json build_scenario(const std::string& label, const std::string& category, const std::vector<std::string_view>& body) {
  std::string trigger, action, note;
  bool has_note = false, enabled = true;
  Json fired_at = nullptr;
  std::vector<std::string> free;
  for (auto line : body) {
    // A line with no hyphen cannot be a key, disabled or fired line, so it goes straight to free
    // text.
    const bool dash = line.find('-') != std::string_view::npos;
    if (!dash) {
      std::string s = text::strip(line);
      if (!s.empty()) free.push_back(std::move(s));
      continue;
    }
    if (auto kv = key_value_line(line)) {
      const std::string& key = kv->first;
      std::string value = text::strip(kv->second);
      if (key == "触发") trigger = value;
      else if (key == "动作") action = value;
      else {
        note = value;
        has_note = true;
      }
      continue;
    }
    if (line.find("已禁用") != std::string_view::npos && text::contains(*P().disabled, line)) {
      enabled = false;
      continue;
    }
    // The empty branch skips the regex when the marker text is absent; a line that has the marker
    // but fails the pattern falls through to free text.
    if (line.find("已触发于") == std::string_view::npos) {
    } else if (auto m = text::search(*P().fired, line)) {
      fired_at = text::strip(m->groups[1]);
      continue;
    }
    std::string s = text::strip(line);
    if (!s.empty()) free.push_back(std::move(s));
  }
  if (!has_note) note = join(free, " ");
  // An empty H4 label is replaced by a default name.
  return Json{{"id", new_scenario_id()},
              {"label", label.empty() ? std::string("未命名场景") : label},
              {"category", category},
              {"trigger", parse_trigger(trigger)},
              {"action", parse_action_spec(action)},
              {"note", note},
              {"enabled", enabled},
              {"fired_at", fired_at}};
}

// In the exit section, titles map to take, stop and other; in any other section, to dip and
// breakout adds. An unknown title gives nullopt.
std::optional<std::string> category_of(std::string_view section, const std::string& h3) {
  if (section == "exit") {
    if (h3 == "止盈") return "exit_take";
    if (h3 == "止损") return "exit_stop";
    if (h3 == "其它" || h3 == "其他" || h3 == "通知") return "other";
  } else {
    if (h3 == "跌补" || h3 == "跌补加仓") return "add_dip";
    if (h3 == "突破" || h3 == "突破加仓") return "add_breakout";
  }
  return std::nullopt;
}

// Each H4 opens a block that collects lines until the next H3 or H4. The block is emitted only
// when the H3 above it was a known category, so blocks under an unknown H3, or before any H3, are
// dropped. Example: "### 止损" then "#### 破位" gives one exit_stop scenario labelled 破位.
void parse_scenarios(std::string_view section, const std::vector<std::string_view>& lines, Json& out) {
  std::optional<std::string> category;  // current H3 category (nullopt: none or unknown)
  std::optional<std::string> label;     // open H4 block
  std::optional<std::string> block_category;
  std::vector<std::string_view> body;
  auto flush = [&] {
    if (label && block_category) out.push_back(build_scenario(*label, *block_category, body));
    label.reset();
    block_category.reset();
    body.clear();
  };
  for (auto line : lines) {
    // A line that does not start with ### goes to the open block. Because "####" also starts with
    // ###, H4 is tested before H3.
    if (!text::starts_with(line, "###")) {
      if (label) body.push_back(line);
      continue;
    }
    if (auto m = text::search(*P().h4, line)) {
      flush();
      label = text::strip(m->groups[1]);
      block_category = category;
      continue;
    }
    if (auto m = text::search(*P().h3, line)) {
      flush();
      category = category_of(section, text::strip(m->groups[1]));
      continue;
    }
    // A ### line that matches neither heading shape stays in the body as text.
    if (label) body.push_back(line);
  }
  // Emits the last open block at the end of the section.
  flush();
}

// Joins the lines back with newlines and strips the result; a body that is only an italic
// placeholder "*(...)*" counts as empty.
std::string parse_thesis(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  std::string t = text::strip(joined);
  if (text::starts_with(t, "*(") && text::ends_with(t, ")*")) return "";
  return t;
}

// Uses the first meta comment that yields at least one key=value token. Tokens split on
// whitespace, so values cannot hold spaces, and tokens without '=' are ignored. Example: "<!--
// meta: intent=hold status=paused -->" gives intent hold and status paused.
std::map<std::string, std::string> parse_meta(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    if (line.find("<!--") == std::string_view::npos) continue;
    auto m = text::search(*P().meta, line);
    if (!m) continue;
    std::map<std::string, std::string> kv;
    std::string inside(m->groups[1]);
    size_t i = 0;
    while (i < inside.size()) {
      while (i < inside.size() && std::isspace(static_cast<unsigned char>(inside[i]))) ++i;
      size_t j = i;
      while (j < inside.size() && !std::isspace(static_cast<unsigned char>(inside[j]))) ++j;
      std::string token = inside.substr(i, j - i);
      i = j;
      auto eq = token.find('=');
      if (eq == std::string::npos) continue;
      kv[text::strip(token.substr(0, eq))] = text::strip(token.substr(eq + 1));
    }
    if (!kv.empty()) return kv;
  }
  return {};
}

// Known tenor codes become display words and other strings pass through. Non-string values are
// formatted with py::str, and null gives an empty string.
std::string tenor_text(const Json& tenor) {
  std::string t = tenor.is_string() ? tenor.get<std::string>() : (tenor.is_null() ? "" : py::str(tenor));
  if (t == "weekly") return "下周";
  if (t == "monthly") return "下月";
  if (t == "dte45") return "45 天";
  if (t == "dte90") return "90 天";
  return t;
}

// Numbers go through py::str; any other value is read as a string and stripped.
std::string number_text(const Json& v) {
  if (v.is_number()) return py::str(v);
  return text::strip(v.get<std::string>());
}

// The strike, then " @ " and the mid with two decimals when the mid parses as a number; without a
// mid only the strike is shown.
std::string strike_text(const Json& payload, const char* strike_key, const char* mid_key) {
  const Json& strike = payload.contains(strike_key) ? payload[strike_key] : Json();
  std::string out = number_text(strike);
  const Json& mid = payload.contains(mid_key) ? payload[mid_key] : Json();
  if (auto m = json_float(mid)) out += " @ " + py::format_f(*m, 2);
  return out;
}

}  // namespace

// ---- public parsing ---------------------------------------------------------

Json parse_plan_md(std::string_view input) {
  // Empty input gives an empty object, which callers detect and replace by parsing " " to get
  // defaults. Any non-empty input gives all nine keys.
  if (input.empty()) return Json::object();
  auto lines = text::split_lines(input);
  Json out = Json::object();
  std::string code, name;
  for (auto line : lines) {
    // Only the first line matching the H1 shape sets name and code; without one both stay empty,
    // and callers fill them in.
    if (line.empty() || line[0] != '#' || line.find("交易计划") == std::string_view::npos) continue;
    if (auto m = text::search(*P().h1, line)) {
      name = text::strip(m->groups[1]);
      code = text::strip(m->groups[2]);
      break;
    }
  }
  auto meta = parse_meta(lines);
  auto meta_or = [&](const char* key, const char* fallback) {
    auto it = meta.find(key);
    return it == meta.end() || it->second.empty() ? std::string(fallback) : it->second;
  };

  // Lines are bucketed under the most recent known H2. Lines under an unknown H2 or before any H2
  // are dropped, and a repeated H2 adds to the same bucket.
  std::map<std::string_view, std::vector<std::string_view>> bodies;
  std::optional<std::string_view> current;
  for (auto line : lines) {
    if (auto title = h2_title(line)) {
      current = anchor_key(*title);
      continue;
    }
    if (current) bodies[*current].push_back(line);
  }
  // A missing section reads as one shared static empty vector, so each parser just sees no lines.
  auto body = [&](std::string_view key) -> const std::vector<std::string_view>& {
    static const std::vector<std::string_view> empty;
    auto it = bodies.find(key);
    return it == bodies.end() ? empty : it->second;
  };

  Json scenarios = Json::array();
  // Exit scenarios come before add scenarios whatever their order in the file.
  parse_scenarios("exit", body("exit"), scenarios);
  parse_scenarios("add", body("add"), scenarios);
  Json summary = Json::object();
  if (Json a = parse_action(body("action")); !a.is_null()) summary["current_action"] = a;
  if (Json p = parse_position_lines(body("position")); !p.is_null()) summary["position"] = p;

  out["stock_code"] = code;
  out["stock_name"] = name;
  // Meta values that are absent or empty fall back to observe, swing and active.
  out["intent"] = meta_or("intent", "observe");
  out["time_horizon"] = meta_or("time_horizon", "swing");
  out["status"] = meta_or("status", "active");
  out["thesis"] = parse_thesis(body("thesis"));
  out["scenarios"] = std::move(scenarios);
  out["summary"] = std::move(summary);
  // The option section is parsed from the whole input, not from the H2 buckets, because its title
  // is matched by prefix.
  out["opt_rent"] = parse_opt_rent(input);
  return out;
}

// Returns the first problem found, or nullopt when there is an H1 and every required H2; extra H2s
// are allowed, and all missing titles are listed together.
std::optional<std::string> validate_plan_md_text(std::string_view input) {
  if (text::strip(input).empty()) return std::string("内容为空");
  auto lines = text::split_lines(input);
  bool h1 = false;
  std::set<std::string> titles;
  for (auto line : lines) {
    if (!h1 && !line.empty() && line[0] == '#' && text::search(*P().h1, line)) h1 = true;
    if (auto t = h2_title(line)) titles.insert(*t);
  }
  if (!h1) return std::string("缺少 H1 标题行 (# <股票名> (<代码>) · 交易计划)");
  std::vector<std::string> missing;
  for (const auto& a : REQUIRED_ANCHORS)
    if (!titles.count(std::string(a.text))) missing.push_back("## " + std::string(a.text));
  if (!missing.empty()) return "缺少必要的 H2 标题: " + join(missing, ", ");
  return std::nullopt;
}

// Collects the lines after the first H2 whose title equals anchor, up to the next H2, joined by
// newlines. Gives nullopt when the heading is absent and an empty string when nothing follows it.
std::optional<std::string> extract_h2_section(std::string_view input, std::string_view anchor) {
  std::optional<std::string> out;
  for (auto line : text::split_lines(input)) {
    auto title = h2_title(line);
    if (out) {
      if (title) break;
      out->append(line).push_back('\n');
    } else if (title && *title == anchor) {
      out.emplace();
    }
  }
  if (out && !out->empty()) out->pop_back();  // the '\n' after the last line
  return out;
}

bool is_target_line(std::string_view line) { return text::contains(*P().target, line); }

// Applies the position rules of parse_plan_md to a section body passed on its own.
Json parse_position_section(std::string_view body) { return parse_position_lines(text::split_lines(body)); }

// Starts at the first line beginning with the option-rent H2 and reads until the next "## " line.
// Under the current-tier H3, known "- key: value" lines fill fixed fields; under the ledger H3
// each "- " line becomes an entry. Gives null when the heading is missing or neither a known key
// nor a ledger row appeared.
Json parse_opt_rent(std::string_view input) {
  auto lines = text::split_lines(input);
  size_t i = 0;
  while (i < lines.size() && !text::starts_with(lines[i], "## 期权收租")) ++i;
  if (i == lines.size()) return nullptr;
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"档位", "tenor"},       {"到期", "expiry"},           {"IV", "iv"},
      {"隐含点位", "implied_move"}, {"候选 0.30Δ put", "put30"}, {"候选 0.20Δ put", "put20"},
      {"0.30Δ 年化", "yield30"}};
  Json out = {{"tenor", ""}, {"expiry", ""}, {"iv", ""}, {"implied_move", ""},
              {"put30", ""}, {"put20", ""},  {"yield30", ""}, {"ledger", Json::array()}};
  bool any_key = false;
  // Any other H3 switches to NONE, so the lines under it are ignored.
  enum { NONE, TIER, LEDGER } sub = NONE;
  for (++i; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (text::starts_with(line, "## ")) break;
    std::string s = text::strip(line);
    if (text::starts_with(s, "###")) {
      auto title = text::strip(std::string_view(s).substr(3));
      sub = title == "当前档" ? TIER : title == "台账" ? LEDGER : NONE;
      continue;
    }
    if (sub == TIER) {
      if (auto m = text::search(*P().opt_kv, s)) {
        auto it = keys.find(text::strip(m->groups[1]));
        if (it != keys.end()) {
          out[it->second] = text::strip(m->groups[2]);
          any_key = true;
        }
      }
    } else if (sub == LEDGER && text::starts_with(s, "- ")) {
      out["ledger"].push_back(text::strip(std::string_view(s).substr(2)));
    }
  }
  if (!any_key && out["ledger"].empty()) return nullptr;
  return out;
}

// A minimal observe plan with the H1, five H2 sections and a 0% target; an empty name falls back
// to the code.
std::string opt_observe_stub(std::string_view stock_name, std::string_view stock_code) {
  std::string name = text::strip(stock_name).empty() ? std::string(stock_code) : std::string(stock_name);
  std::string out = "# " + name + " (" + std::string(stock_code) + ") · 交易计划\n\n";
  out += "## 当前操作建议\n\n观察。候选收租见下方期权收租，暂不建仓。\n\n";
  out += "## 仓位计划\n\n- 目标区间: 0%\n暂不建仓。\n\n";
  out += "## 出场计划\n\n无持仓，暂无出场。\n\n";
  out += "## 加仓计划\n\n暂不加仓。\n\n";
  out += "## 判断逻辑\n\n由期权看板写入候选档。\n";
  return out;
}

// Renders the current tier and a dated ledger row from payload. It then replaces the first option
// section in md, appends one, or builds a stub plan when md is blank. Earlier ledger rows stay in
// order, and the new row is added unless it equals the last one, so repeating a payload does not
// grow the ledger.
std::string upsert_opt_tenor_section(std::string_view md_in, const Json& payload_in) {
  const Json payload = payload_in.is_object() ? payload_in : Json::object();
  const std::string tenor = tenor_text(payload.contains("tenor") ? payload["tenor"] : Json());
  const std::string expiry = json_py_text(payload, "expiry");
  // A percent line appears only when the key holds a value json_float accepts, and it is formatted
  // with one decimal.
  auto pct_line = [&](const char* label, const char* key, std::vector<std::string>& lines) {
    if (!payload.contains(key)) return;
    if (auto v = json_float(payload[key])) lines.push_back(std::string(label) + py::percent(*v, 1));
  };
  std::vector<std::string> tier;
  tier.push_back("- 档位：" + tenor);
  tier.push_back("- 到期：" + expiry);
  pct_line("- IV：", "iv", tier);
  pct_line("- 隐含点位：", "implied_move", tier);
  auto has_number = [&](const char* key) { return payload.contains(key) && json_float(payload[key]).has_value(); };
  if (has_number("put_d30_strike")) tier.push_back("- 候选 0.30Δ put：" + strike_text(payload, "put_d30_strike", "put_d30_mid"));
  if (has_number("put_d20_strike")) tier.push_back("- 候选 0.20Δ put：" + strike_text(payload, "put_d20_strike", "put_d20_mid"));
  pct_line("- 0.30Δ 年化：", "yield30", tier);

  std::vector<std::string> parts;
  std::string as_of = json_py_text(payload, "as_of");
  std::string date = as_of.substr(0, std::min<size_t>(10, as_of.size()));
  // Uses the first ten characters of as_of when they have the date shape, and today's Beijing date
  // otherwise.
  if (!text::contains(*P().date10, date)) date = timeutil::date_str(timeutil::beijing_today());
  parts.push_back(date);
  parts.push_back(tenor);
  if (!expiry.empty()) parts.push_back(expiry);
  if (has_number("put_d30_strike")) parts.push_back("卖出看跌 " + strike_text(payload, "put_d30_strike", "put_d30_mid"));
  if (has_number("put_d20_strike")) parts.push_back("更远 " + strike_text(payload, "put_d20_strike", "put_d20_mid"));
  // The row reads "- <date> · <tenor> · <expiry> · 卖出看跌 <strike> · 更远 <strike>", leaving out the
  // expiry and the strike parts that are absent.
  const std::string row = "- " + join(parts, " · ");

  // md is stripped first, and the line views and byte offsets below all point into this stripped
  // copy.
  const std::string md = text::strip(md_in);
  auto lines = text::split_lines(md);
  // Locate the first existing option section and its ledger rows.
  std::optional<size_t> start, end;
  std::vector<std::string> ledger;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!start) {
      if (text::starts_with(lines[i], "## 期权收租")) start = i;
      continue;
    }
    if (text::starts_with(lines[i], "## ")) {
      end = i;
      break;
    }
  }
  if (start) {
    bool in_ledger = false;
    // Scans only between the section heading and the next H2. Ledger rows are "- " lines under a
    // ledger H3, with trailing spaces removed.
    for (size_t i = *start + 1; i < end.value_or(lines.size()); ++i) {
      std::string_view l = lines[i];
      if (text::starts_with(l, "###")) {
        in_ledger = text::strip(l.substr(3)) == "台账";
        continue;
      }
      if (in_ledger && text::starts_with(l, "- ")) ledger.emplace_back(text::rstrip(l));
    }
  }
  if (ledger.empty() || ledger.back() != row) ledger.push_back(row);

  std::string section = "## 期权收租\n\n### 当前档\n\n" + join(tier, "\n") + "\n\n### 台账\n\n" + join(ledger, "\n");

  if (md.empty()) {
    std::string name = json_py_text(payload, "stock_name");
    std::string code = json_py_text(payload, "stock_code");
    if (name.empty()) name = code;
    return opt_observe_stub(name, code) + "\n" + section + "\n";
  }
  if (start) {
    // Byte offsets of the section's first line and of the line that ends it.
    auto offset = [&](size_t line_index) -> size_t {
      // Line views point into md, so a pointer difference gives the byte offset; an index past the
      // last line maps to the end of md.
      if (line_index >= lines.size()) return md.size();
      return static_cast<size_t>(lines[line_index].data() - md.data());
    };
    // Text before the section is kept as it was, the new section replaces the old one, and
    // everything from the next H2 on follows; a final newline is ensured.
    std::string out = md.substr(0, offset(*start)) + section + "\n";
    if (end) out += md.substr(offset(*end));
    if (out.back() != '\n') out += '\n';
    return out;
  }
  // Without an existing section, the new one is appended after a blank line.
  return md + "\n\n" + section + "\n";
}

// ---- files ------------------------------------------------------------------

std::optional<fs::path> plan_path(const Identity& who, std::string_view stock_code, std::string_view stock_name,
                                  bool create) {
  // A blank code gives nullopt. create goes to projects::stock_dir, and the readers here pass
  // false, so only the writer asks for a folder to be made.
  std::string code = text::strip(stock_code);
  if (code.empty()) return std::nullopt;
  auto dir = projects::stock_dir(who, code, create, stock_name);
  if (!dir) return std::nullopt;
  return *dir / std::string(PLAN_FILENAME);
}

// Returns whatever read_file gives under the path lock, or nullopt when no path resolves or
// anything throws; the warning names the path when known, else the code.
std::optional<std::string> read_plan_md_raw(const Identity& who, std::string_view stock_code,
                                            std::string_view stock_name) {
  std::optional<fs::path> path;
  try {
    path = plan_path(who, stock_code, stock_name, false);
    if (!path) return std::nullopt;
    PathLock lock(*path);
    return read_file(*path);
  } catch (const std::exception& e) {
    log::warn(LOG, "读 {} 原文失败: {}", path ? path->string() : std::string(stock_code), e.what());
    return std::nullopt;
  }
}

// The lock is released before parsing, so it covers only the file read. An empty parse is replaced
// by the defaults from " ", and an empty code or name is filled from the arguments.
std::optional<Json> read_plan_md(const Identity& who, std::string_view stock_code, std::string_view stock_name) {
  std::optional<fs::path> path;
  try {
    path = plan_path(who, stock_code, stock_name, false);
    if (!path) return std::nullopt;
    std::optional<std::string> raw;
    {
      PathLock lock(*path);
      raw = read_file(*path);
    }
    if (!raw) return std::nullopt;
    Json plan = parse_plan_md(*raw);
    if (!plan.is_object() || plan.empty()) plan = parse_plan_md(" ");
    if (plan["stock_code"].get<std::string>().empty()) plan["stock_code"] = text::strip(stock_code);
    if (plan["stock_name"].get<std::string>().empty()) plan["stock_name"] = text::strip(stock_name);
    return plan;
  } catch (const std::exception& e) {
    log::warn(LOG, "读 {} 失败: {}", path ? path->string() : std::string(stock_code), e.what());
    return std::nullopt;
  }
}

// Creates the stock folder when needed, writes under the lock, then calls projects::touch_meta on
// the folder; any exception is logged and gives nullopt.
std::optional<fs::path> write_plan_md_raw(const Identity& who, std::string_view stock_code,
                                          std::string_view stock_name, std::string_view content) {
  std::optional<fs::path> path;
  try {
    path = plan_path(who, stock_code, stock_name, true);
    if (!path) return std::nullopt;
    PathLock lock(*path);
    write_file_atomic(*path, content);
    projects::touch_meta(path->parent_path());
    return path;
  } catch (const std::exception& e) {
    log::warn(LOG, "写 {} 原文失败: {}", path ? path->string() : std::string(stock_code), e.what());
    return std::nullopt;
  }
}

// symlink_status describes the link itself, so a symlink is refused. false covers a missing file,
// a non-regular one and a failed remove.
bool delete_plan_file(const fs::path& path) {
  PathLock lock(path);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  return fs::remove(path, ec) && !ec;
}

// Loads the plan file of each stock folder and skips files that cannot be read. Code and name fall
// back to market::split_stock_dirname of the folder name, or to the whole folder name when no code
// comes out. Each plan gets _mtime in seconds since the epoch, 0 when the time cannot be read, and
// the list is sorted newest first; the stable sort keeps directory order among equal times.
Json list_all_plans(const Identity& who) {
  Json out = Json::array();
  fs::path stocks = paths::projects_root(who) / "stocks";
  std::error_code ec;
  if (!fs::is_directory(stocks, ec)) return out;
  std::vector<std::pair<double, Json>> items;
  // A directory error ends the loop quietly, returning the plans gathered so far.
  for (fs::directory_iterator it(stocks, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    fs::path file = it->path() / std::string(PLAN_FILENAME);
    if (!fs::is_regular_file(file, e2)) continue;
    std::optional<std::string> raw;
    try {
      PathLock lock(file);
      raw = read_file(file);
    } catch (const std::exception&) {
      continue;
    }
    if (!raw) continue;
    Json plan = parse_plan_md(*raw);
    if (plan.empty()) plan = parse_plan_md(" ");
    std::string dirname = it->path().filename().string();
    auto [code, name] = market::split_stock_dirname(dirname);
    if (plan["stock_code"].get<std::string>().empty()) plan["stock_code"] = code.empty() ? dirname : code;
    if (plan["stock_name"].get<std::string>().empty()) plan["stock_name"] = name;
    double mtime = 0;
    auto t = fs::last_write_time(file, e2);
    if (!e2)
      mtime = std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
    plan["_mtime"] = mtime;
    items.emplace_back(mtime, std::move(plan));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [_, p] : items) out.push_back(std::move(p));
  return out;
}

}  // namespace marlo::library::plan_md_io
