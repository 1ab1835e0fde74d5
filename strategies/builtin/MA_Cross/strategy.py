"""Moving-average crossover on daily bars: buy when the fast average crosses above the slow one."""
import marlo_indicators as mi


def evaluate(stock_code, params, ctx):
    fast = int(params.get("fast", 5))
    slow = int(params.get("slow", 20))
    k = ctx.get_kline("1d", max(slow + 10, 60))
    if not k or len(k.get("close", [])) < slow + 1:
        return {"side": "hold", "price": None, "reason": "日 K 不足, 无法计算 MA%d" % slow}
    close = k["close"]
    f = mi.sma(close, fast)
    s = mi.sma(close, slow)
    price = float(close[-1])
    text = "MA%d=%.3f MA%d=%.3f" % (fast, f[-1], slow, s[-1])
    if mi.cross_up(f, s):
        return {"side": "buy", "price": price, "reason": "均线金叉 " + text}
    if mi.cross_down(f, s):
        return {"side": "sell", "price": price, "reason": "均线死叉 " + text}
    return {"side": "hold", "price": price, "reason": "均线无交叉 " + text}
