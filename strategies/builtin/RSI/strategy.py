"""RSI reversal on daily bars: buy when oversold, sell when overbought."""
import marlo_indicators as mi


def evaluate(stock_code, params, ctx):
    period = int(params.get("period", 14))
    oversold = float(params.get("oversold", 30))
    overbought = float(params.get("overbought", 70))
    k = ctx.get_kline("1d", max(period * 3, 60))
    if not k or len(k.get("close", [])) < period + 1:
        return {"side": "hold", "price": None, "reason": "日 K 不足, 无法计算 RSI%d" % period}
    close = k["close"]
    value = float(mi.rsi(close, period)[-1])
    price = float(close[-1])
    if value <= oversold:
        return {"side": "buy", "price": price, "reason": "RSI%d=%.1f ≤ 超卖线 %s" % (period, value, oversold)}
    if value >= overbought:
        return {"side": "sell", "price": price, "reason": "RSI%d=%.1f ≥ 超买线 %s" % (period, value, overbought)}
    return {"side": "hold", "price": price, "reason": "RSI%d=%.1f 在 %s~%s 之间" % (period, value, oversold, overbought)}
