"""Series functions for strategy scripts (imported as ``marlo_indicators``).

Every input is a one-dimensional numeric array; every output has the same
length, with NaN where a leading position cannot be computed. Arguments are
not checked.
"""
import numpy as np

__all__ = ["sma", "ema", "diff", "rsi", "macd", "kdj", "boll", "atr", "cross_up", "cross_down"]


def _f(arr):
    return np.asarray(arr, dtype=float)


def sma(arr, n):
    a = _f(arr)
    out = np.full(len(a), np.nan)
    if n <= 0 or len(a) < n:
        return out
    # Each window's mean from its own values: a NaN spoils only the windows
    # that contain it, and large values cannot cancel as in a running sum.
    out[n - 1:] = np.lib.stride_tricks.sliding_window_view(a, n).mean(axis=1)
    return out


def ema(arr, n):
    a = _f(arr)
    out = np.empty(len(a))
    if len(a) == 0:
        return out
    alpha = 2.0 / (n + 1)
    out[0] = a[0]
    for i in range(1, len(a)):
        out[i] = alpha * a[i] + (1 - alpha) * out[i - 1]
    return out


def diff(arr):
    a = _f(arr)
    out = np.full(len(a), np.nan)
    if len(a) > 1:
        out[1:] = a[1:] - a[:-1]
    return out


def rsi(close, n=14):
    d = diff(close)
    d0 = np.nan_to_num(d, nan=0.0)
    up = np.where(d0 > 0, d0, 0.0)
    down = np.where(d0 < 0, -d0, 0.0)
    gain = sma(up, n)
    loss = sma(down, n)
    loss = np.where(loss == 0, 1e-09, loss)
    return 100.0 - 100.0 / (1.0 + gain / loss)


def macd(close, fast=12, slow=26, signal=9):
    dif = ema(close, fast) - ema(close, slow)
    dea = ema(dif, signal)
    return dif, dea, dif - dea


def kdj(high, low, close, n=9, k_period=3, d_period=3):
    h, l, c = _f(high), _f(low), _f(close)
    size = len(c)
    k = np.full(size, np.nan)
    d = np.full(size, np.nan)
    if size < n:
        return k, d, np.full(size, np.nan)
    for i in range(n - 1, size):
        lo = l[i - n + 1:i + 1].min()
        hi = h[i - n + 1:i + 1].max()
        rsv = 50.0 if hi - lo == 0 else (c[i] - lo) / (hi - lo) * 100.0
        if i == n - 1:
            k[i] = d[i] = 50.0
        else:
            k[i] = rsv / k_period + (1 - 1.0 / k_period) * k[i - 1]
            d[i] = k[i] / d_period + (1 - 1.0 / d_period) * d[i - 1]
    return k, d, 3 * k - 2 * d


def boll(close, n=20, k=2.0):
    c = _f(close)
    mid = sma(c, n)
    std = np.full(len(c), np.nan)
    for i in range(n - 1, len(c)):
        std[i] = c[i - n + 1:i + 1].std()
    return mid + k * std, mid, mid - k * std


def atr(high, low, close, n=14):
    h, l, c = _f(high), _f(low), _f(close)
    size = len(c)
    out = np.full(size, np.nan)
    if size < n or size == 0:
        return out
    tr = np.empty(size)
    tr[0] = h[0] - l[0]
    for i in range(1, size):
        tr[i] = max(h[i] - l[i], abs(h[i] - c[i - 1]), abs(l[i] - c[i - 1]))
    out[n - 1] = tr[:n].mean()
    for i in range(n, size):
        out[i] = tr[i] / n + (1 - 1.0 / n) * out[i - 1]
    return out


def _cross(a, b, i, up):
    a, b = _f(a), _f(b)
    size = min(len(a), len(b))
    if size < 2:
        return False
    idx = i + size if i < 0 else i
    if idx < 1 or idx >= size:
        return False
    prev = a[idx - 1] - b[idx - 1]
    cur = a[idx] - b[idx]
    if np.isnan(prev) or np.isnan(cur):
        return False
    if up:
        return bool(prev <= 0 and cur > 0)
    return bool(prev >= 0 and cur < 0)


def cross_up(a, b, i=-1):
    return _cross(a, b, i, True)


def cross_down(a, b, i=-1):
    return _cross(a, b, i, False)
