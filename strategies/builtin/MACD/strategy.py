"""MACD on daily bars: buy on a golden cross of DIF over DEA, sell on a dead cross."""
import marlo_indicators as mi


def evaluate(stock_code, params, ctx):
    fast = int(params.get("fast", 12))
    slow = int(params.get("slow", 26))
    signal = int(params.get("signal", 9))
    k = ctx.get_kline("1d", max(slow * 4, 120))
    if not k or len(k.get("close", [])) < slow + signal:
        return {"side": "hold", "price": None, "reason": "日 K 不足, 无法计算 MACD"}
    close = k["close"]
    dif, dea, _ = mi.macd(close, fast, slow, signal)
    price = float(close[-1])
    text = "DIF=%.3f DEA=%.3f" % (dif[-1], dea[-1])
    if mi.cross_up(dif, dea):
        return {"side": "buy", "price": price, "reason": "MACD 金叉 " + text}
    if mi.cross_down(dif, dea):
        return {"side": "sell", "price": price, "reason": "MACD 死叉 " + text}
    return {"side": "hold", "price": price, "reason": "MACD 无交叉 " + text}
