"""PriceTarget: price levels and position rules written as stages.

Stages are examined in list order (stop-losses, take-profits, additions,
entries); the first whose condition holds fires, and a fired stage id (listed
in params["_triggered_stages"]) never fires again for the same attach.
"""

TRIGGERS = ("price_below", "price_above", "loss_pct_of_cost", "gain_pct_of_cost",
            "trailing_drawdown_pct", "ma_below", "ma_above", "atr_stop", "time_stop")
NEEDS_POSITION = ("loss_pct_of_cost", "gain_pct_of_cost", "trailing_drawdown_pct", "atr_stop", "time_stop")


def _hold(reason, price=None):
    return {"side": "hold", "price": price, "reason": reason}


def _num(v, default=None):
    if isinstance(v, bool):
        return default
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, str):
        try:
            return float(v.strip())
        except ValueError:
            return default
    return default


def _int(v, default=None):
    f = _num(v)
    if f is None or f != int(f):
        return default
    return int(f)


def _fmt(x):
    return ("%.4f" % x).rstrip("0").rstrip(".")


def _reads(ctx):
    """Context values read at most once per evaluation."""
    cache = {}
    methods = {
        "get_position_cost": lambda: ctx.get_position_cost(),
        "get_max_price_since_entry": lambda: ctx.get_max_price_since_entry(),
        "get_held_days": lambda: ctx.get_held_days(),
        "get_ma": lambda n: ctx.get_ma(n),
        "get_atr": lambda n: ctx.get_atr(n),
    }

    def get(name, *args):
        key = (name,) + args
        if key not in cache:
            cache[key] = methods[name](*args)
        return cache[key]

    return get


def _check(stage, trigger, p, qty, reads):
    """(fired, detail) for one stage's trigger at price p."""
    has_pos = qty > 0
    value = _num(stage.get("value"))
    if trigger in NEEDS_POSITION and not has_pos:
        return False, ""
    if trigger == "price_below":
        return value is not None and p <= value, "现价 %s ≤ %s" % (_fmt(p), _fmt(value or 0))
    if trigger == "price_above":
        return value is not None and p >= value, "现价 %s ≥ %s" % (_fmt(p), _fmt(value or 0))
    if trigger in ("loss_pct_of_cost", "gain_pct_of_cost"):
        c = _num(reads("get_position_cost"))
        if value is None or c is None or c <= 0:
            return False, ""
        change = (c - p) / c if trigger == "loss_pct_of_cost" else (p - c) / c
        word = "亏损" if trigger == "loss_pct_of_cost" else "盈利"
        return change >= value, "较成本 %s %s %.2f%% ≥ %.2f%%" % (_fmt(c), word, change * 100, value * 100)
    if trigger == "trailing_drawdown_pct":
        m = _num(reads("get_max_price_since_entry"))
        if value is None or m is None or m <= 0:
            return False, ""
        dd = (m - p) / m
        return dd >= value, "自入场最高 %s 回撤 %.2f%% ≥ %.2f%%" % (_fmt(m), dd * 100, value * 100)
    if trigger in ("ma_below", "ma_above"):
        period = _int(stage.get("ma_period"))
        if period is None:
            return False, ""
        ma = _num(reads("get_ma", period))
        if ma is None:
            return False, ""
        buf = _num(stage.get("buffer_pct"), 0.0) or 0.0
        if trigger == "ma_below":
            line = ma * (1 - buf)
            return p <= line, "现价 %s 跌破 MA%d %s (缓冲 %.2f%%)" % (_fmt(p), period, _fmt(ma), buf * 100)
        line = ma * (1 + buf)
        return p >= line, "现价 %s 站上 MA%d %s (缓冲 %.2f%%)" % (_fmt(p), period, _fmt(ma), buf * 100)
    if trigger == "atr_stop":
        k = _num(stage.get("k"), 2.0)
        period = _int(stage.get("atr_period"), 20)
        atr = _num(reads("get_atr", period))
        c = _num(reads("get_position_cost"))
        m = _num(reads("get_max_price_since_entry"))
        anchors = [x for x in (c, m) if x is not None and x > 0]
        if atr is None or not anchors:
            return False, ""
        line = max(anchors) - k * atr
        return p <= line, "现价 %s ≤ %s - %s×ATR%d(%s) = %s" % (
            _fmt(p), _fmt(max(anchors)), _fmt(k), period, _fmt(atr), _fmt(line))
    if trigger == "time_stop":
        days = _int(stage.get("days"))
        held = reads("get_held_days")
        if days is None or held is None:
            return False, ""
        return held >= days, "已持有 %s 天 ≥ %s 天" % (held, days)
    return False, ""


def evaluate(stock_code, params, ctx):
    params = params if isinstance(params, dict) else {}
    stages = params.get("stages")
    if not isinstance(stages, list) or not stages:
        return _hold("PriceTarget 没有 stages")
    fired = set(str(x).strip() for x in (params.get("_triggered_stages") or []))
    qty = ctx.get_position_qty()
    if qty is None:
        return _hold("持仓未知 (数据源未连接), 本轮不判断")
    qty = _num(qty, 0.0)
    p = _num(ctx.get_latest_price())
    if p is None or p <= 0:
        return _hold("没有实时价格, 本轮不判断")
    reads = _reads(ctx)
    for stage in stages:
        if not isinstance(stage, dict):
            continue
        sid = str(stage.get("id") or "").strip()
        if not sid or sid in fired:
            continue
        trigger = str(stage.get("trigger") or "").strip()
        action = str(stage.get("action") or "").strip()
        if trigger not in TRIGGERS or action not in ("buy", "sell_pct"):
            continue
        only_if = str(stage.get("only_if") or "").strip() or ("any" if action == "buy" else "has_position")
        if only_if == "no_position" and qty != 0:
            continue
        if only_if == "has_position" and not qty > 0:
            continue
        hit, detail = _check(stage, trigger, p, qty, reads)
        if not hit:
            continue
        reason = "PriceTarget %s [%s] %s" % (sid, trigger, detail)
        if action == "buy":
            # Without a quantity of its own the stage leaves sizing to the
            # account (whole board lots within the route's position limit).
            sig = {"side": "buy", "price": p, "reason": reason, "stage": sid}
            q = _int(stage.get("qty"))
            if q is not None and q > 0:
                sig["qty"] = q
            return sig
        qp = _num(stage.get("qty_pct"))
        return {"side": "sell", "price": p, "reason": reason, "stage": sid,
                "qty_pct": qp if qp is not None and qp > 0 else 1.0}
    return _hold("无 stage 触发 (现价 %s)" % _fmt(p), p)
