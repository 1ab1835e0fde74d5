// The indicator module, run in the worker as scripts see it, against series
// computed by hand.
#include <cmath>

#include "strategy_fixture.hpp"

namespace marlo::testing {
namespace {

// A trusted script that applies one indicator function to the arguments it is
// given and returns the output (NaN comes back as null).
const char* PROBE = R"(import marlo_indicators as mi

def evaluate(code, params, ctx):
    out = getattr(mi, params["fn"])(*params["args"])
    if isinstance(out, tuple):
        return [list(x) for x in out]
    if isinstance(out, bool):
        return out
    return list(out)
)";

// One parameterised case. Its name becomes the gtest test name through the instantiation's name
// generator, so it must be unique and made only of letters, digits and underscores. args is a JSON
// array spread positionally into the Python function, so its order must match that function's
// signature.
struct IndicatorCase {
  const char* name;
  const char* fn;
  Json args;
  Json expected;  // numbers compared to 1e-6; null is NaN
};

// Adds the IndicatorCase parameter to the StrategyTest fixture, which supplies write_strategy and
// the store the probe is loaded from.
class IndicatorTest : public StrategyTest, public ::testing::WithParamInterface<IndicatorCase> {};

// Compares recursively, so scalar results (the booleans from cross_up/cross_down), flat series and
// tuple outputs (a list of series) share one path. The ASSERTs return only from this helper, so
// one mismatch stops checking this series while the test goes on.
void expect_series(const Json& got, const Json& want, const std::string& where) {
  ASSERT_EQ(got.is_array(), want.is_array()) << where << " got " << got.dump();
  if (!want.is_array()) {
    // Non-array expectations compare exactly; a bool result is never compared with a tolerance.
    EXPECT_EQ(got, want) << where;
    return;
  }
  ASSERT_EQ(got.size(), want.size()) << where << " got " << got.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    // Nested arrays recurse and the location grows with the index, e.g. "macd[1][2]", so a failure
    // names the exact output series and position.
    if (want[i].is_array()) {
      expect_series(got[i], want[i], where + "[" + std::to_string(i) + "]");
    } else if (want[i].is_null()) {
      // Expected null means the indicator must yield NaN there; the probe turns NaN into JSON
      // null, and a number, even 0, fails.
      EXPECT_TRUE(got[i].is_null()) << where << "[" << i << "] got " << got[i];
    } else {
      // A null or bool where a number is expected stops this series here instead of being read as
      // 0 by get<double>.
      ASSERT_TRUE(got[i].is_number()) << where << "[" << i << "] got " << got[i];
      EXPECT_NEAR(got[i].get<double>(), want[i].get<double>(), 1e-6) << where << "[" << i << "]";
    }
  }
}

// Writes the probe under _builtin so it runs as a trusted script; user scripts that call getattr
// are refused by the scan (see TrustFollowsTheResolvedPath). It is then loaded by the bare key
// "probe" and called with "X.US" as the code, {fn, args} as params and a null ctx.
TEST_P(IndicatorTest, MatchesTheHandComputedSeries) {
  const auto& c = GetParam();
  write_strategy("_builtin/probe", PROBE);
  auto [fn, meta] = strategy::load_strategy("probe");
  Json got = strategy::call_evaluate(fn, "X.US", Json{{"fn", c.fn}, {"args", c.args}}, nullptr);
  expect_series(got, c.expected, c.name);
}

// Shorthand for JSON null: in args it reaches the indicator as NaN, and in expected it means a NaN
// output.
const Json N = nullptr;

// The generator below names each test after IndicatorCase::name, so a failure reads e.g.
// Definitions/IndicatorTest.MatchesTheHandComputedSeries/sma_window.
INSTANTIATE_TEST_SUITE_P(
    Definitions, IndicatorTest,
    ::testing::Values(
        IndicatorCase{"sma_shorter_than_n", "sma", Json{{1, 2, 3}, 5}, Json{N, N, N}},
        IndicatorCase{"sma_window", "sma", Json{{1, 2, 3, 4}, 2}, Json{N, 1.5, 2.5, 3.5}},
        // Inputs given as null are NaN: a gap spoils only the windows that hold it,
        // and a huge value leaves the later windows exact.
        IndicatorCase{"sma_gap_stays_in_its_windows", "sma", Json{{1, N, 3, 4, 5}, 2}, Json{N, N, N, 3.5, 4.5}},
        IndicatorCase{"sma_huge_value_does_not_cancel", "sma", Json{{1e20, 1, 2, 3}, 2}, Json{N, 5e19, 1.5, 2.5}},
        IndicatorCase{"boll_gap_stays_in_its_windows", "boll", Json{{1, N, 3, 5, 7}, 2, 2.0},
                      Json{{N, N, N, 6, 8}, {N, N, N, 4, 6}, {N, N, N, 2, 4}}},
        IndicatorCase{"ema_seeded_by_first", "ema", Json{{1, 2}, 3}, Json{1, 1.5}},
        IndicatorCase{"ema_empty", "ema", Json{Json::array(), 3}, Json::array()},
        IndicatorCase{"diff", "diff", Json{{5, 7, 4}}, Json{N, 2, -3}},
        // d = [-, 1, -1, 2, -1]: gain = sma([0,1,0,2,0], 2), loss = sma([0,0,1,0,1], 2),
        // a zero loss counts as 1e-9.
        IndicatorCase{"rsi_simple_average", "rsi", Json{{1, 2, 1, 3, 2}, 2},
                      Json{N, 100 - 100 / (1 + 0.5 / 1e-9), 50, 100 - 100 / 3.0, 100 - 100 / 3.0}},
        IndicatorCase{"rsi_rising_is_100", "rsi", Json{{10, 20, 30, 40, 50}, 3},
                      Json{N, N, 100 - 100 / (1 + 10 / 1e-9), 100 - 100 / (1 + 10 / 1e-9),
                           100 - 100 / (1 + 10 / 1e-9)}},
        IndicatorCase{"rsi_constant_is_0", "rsi", Json{{7, 7, 7, 7}, 2}, Json{N, 0, 0, 0}},
        // ema2 = [1, 5/3, 23/9], ema3 = [1, 1.5, 2.25]; dea = ema2 of dif.
        IndicatorCase{"macd", "macd", Json{{1, 2, 3}, 2, 3, 2},
                      Json{{0, 1 / 6.0, 23 / 9.0 - 2.25},
                           {0, 1 / 9.0, (2 / 3.0) * (23 / 9.0 - 2.25) + (1 / 3.0) * (1 / 9.0)},
                           {0, 1 / 6.0 - 1 / 9.0,
                            (23 / 9.0 - 2.25) - ((2 / 3.0) * (23 / 9.0 - 2.25) + (1 / 3.0) * (1 / 9.0))}}},
        // rsv[3] = (5 - 2) / (6 - 2) * 100 = 75; k = 75/3 + 2/3*50; d = k/3 + 2/3*50.
        IndicatorCase{"kdj", "kdj", Json{{3, 4, 5, 6}, {1, 2, 3, 4}, {2, 3, 4, 5}, 3},
                      Json{{N, N, 50, 175 / 3.0},
                           {N, N, 50, 175 / 9.0 + 100 / 3.0},
                           {N, N, 50, 175.0 - 2 * (175 / 9.0 + 100 / 3.0)}}},
        IndicatorCase{"kdj_flat_range_is_50", "kdj", Json{{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, 2},
                      Json{{N, 50, 50}, {N, 50, 50}, {N, 50, 50}}},
        IndicatorCase{"kdj_short", "kdj", Json{{3, 4}, {1, 2}, {2, 3}, 3}, Json{{N, N}, {N, N}, {N, N}}},
        // Population deviation of (1, 3) and (3, 5) is 1.
        IndicatorCase{"boll_upper_mid_lower", "boll", Json{{1, 3, 5}, 2, 2.0}, Json{{N, 4, 6}, {N, 2, 4}, {N, 0, 2}}},
        // tr = [2, 3, 2]; out[1] = 2.5; out[2] = 2/2 + 0.5 * 2.5.
        IndicatorCase{"atr_wilder", "atr", Json{{10, 12, 13}, {8, 9, 11}, {9, 11, 12}, 2}, Json{N, 2.5, 2.25}},
        IndicatorCase{"atr_short", "atr", Json{{10}, {8}, {9}, 2}, Json{N}},
        IndicatorCase{"cross_up", "cross_up", Json{{1, 2}, {2, 1}}, true},
        IndicatorCase{"cross_up_touching_before", "cross_up", Json{{2, 3}, {2, 1}}, true},
        IndicatorCase{"cross_up_equal_last", "cross_up", Json{{1, 2}, {2, 2}}, false},
        IndicatorCase{"cross_up_index_before_start", "cross_up", Json{{1, 2}, {2, 1}, -2}, false},
        IndicatorCase{"cross_up_index_past_end", "cross_up", Json{{1, 2}, {2, 1}, 2}, false},
        IndicatorCase{"cross_up_explicit_index", "cross_up", Json{{1, 2, 0}, {2, 1, 1}, 1}, true},
        IndicatorCase{"cross_up_one_value", "cross_up", Json{{1}, {2}}, false},
        IndicatorCase{"cross_down", "cross_down", Json{{2, 1}, {1, 2}}, true},
        IndicatorCase{"cross_down_equal_last", "cross_down", Json{{2, 2}, {1, 2}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// NaN at either compared position makes both crosses false. np.nan is built inside the script
// because a JSON null in params reaches the indicator in a different way than a NaN the script
// makes itself.
TEST_F(StrategyTest, CrossIsFalseOnNaN) {
  write_strategy("_builtin/nan", R"(import numpy as np
import marlo_indicators as mi

def evaluate(code, params, ctx):
    return [mi.cross_up([np.nan, 2], [1, 1]), mi.cross_down([2, np.nan], [1, 1])]
)");
  auto [fn, meta] = strategy::load_strategy("nan");
  // The script returns the two booleans as a list, so both cross functions are checked in one
  // call.
  EXPECT_EQ(strategy::call_evaluate(fn, "X.US", Json::object(), nullptr), (Json{false, false}));
}

}  // namespace
}  // namespace marlo::testing
