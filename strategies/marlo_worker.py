"""Strategy worker: runs strategy scripts for the server.

Started by the server as ``python3 -I marlo_worker.py`` (inside an OS sandbox
where the platform has one) with a socket on standard input. Every message is
a 4-byte big-endian length followed by that many bytes of UTF-8 JSON.

Requests of the server:
  {"op": "load", "path", "trusted", "key"}            -> {"op": "loaded"}
  {"op": "evaluate", "path", "trusted", "key",
   "stock_code", "params"}                            -> {"op": "result", "value"}
  {"op": "validate", "source", "key"}                 -> {"op": "ok"}
Any of them may answer {"op": "error", "type", "message", "traceback"}.
While a script runs, each context method is one round trip
{"op": "call", "method", "args"} -> {"op": "return", "value"}.
"""
import ast
import builtins
import importlib.util
import json
import math
import os
import struct
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))

FORBIDDEN_MODULES = frozenset([
    "asyncio", "builtins", "cffi", "codecs", "concurrent", "ctypes", "dbm", "encodings",
    "fileinput", "ftplib", "glob", "http", "httplib", "imp", "importlib", "io", "marshal",
    "multiprocessing", "os", "pathlib", "pickle", "pkgutil", "requests", "runpy", "shelve",
    "shutil", "smtplib", "socket", "sqlite3", "subprocess", "sys", "telnetlib", "tempfile",
    "threading", "urllib", "urllib2", "urllib3",
])
ALLOWED_MODULES = frozenset([
    "collections", "dataclasses", "datetime", "enum", "functools", "itertools", "json",
    "marlo_indicators", "math", "numpy", "operator", "pandas", "random", "re", "statistics",
    "time", "typing",
])
MODULE_ALIASES = {"marlo_indicators": "_indicators"}
FORBIDDEN_CALLS = frozenset([
    "__import__", "breakpoint", "bytearray", "compile", "delattr", "eval", "exec", "getattr",
    "globals", "hasattr", "input", "locals", "memoryview", "open", "setattr", "vars",
])
FORBIDDEN_ATTRS = frozenset([
    "__bases__", "__builtins__", "__class__", "__closure__", "__code__", "__dict__",
    "__globals__", "__import__", "__loader__", "__mro__", "__spec__", "__subclasses__",
])
SAFE_BUILTIN_NAMES = (
    "len", "range", "min", "max", "abs", "sum", "round", "pow", "divmod", "float", "int", "str",
    "bool", "list", "dict", "set", "tuple", "frozenset", "sorted", "reversed", "enumerate", "zip",
    "map", "filter", "any", "all", "isinstance", "issubclass", "type", "print", "repr", "hash",
    "id", "Exception", "ValueError", "TypeError", "KeyError", "IndexError", "ArithmeticError",
    "ZeroDivisionError", "AttributeError", "RuntimeError", "ImportError",
)
ALLOWED_TEXT = ", ".join(sorted(ALLOWED_MODULES))


class StrategyValidationError(Exception):
    pass


def scan(source, key):
    """Refuses a script that uses anything outside the whitelist."""
    key = key or "user"
    try:
        tree = ast.parse(source)
    except SyntaxError as e:
        raise StrategyValidationError("策略代码语法错误 (line %s): %s" % (e.lineno, e.msg)) from None
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                root = alias.name.split(".")[0]
                if root in FORBIDDEN_MODULES:
                    raise StrategyValidationError("策略 %s 禁用模块 `%s` (line %s). 沙箱只允: %s"
                                                  % (key, alias.name, node.lineno, ALLOWED_TEXT))
                if root not in ALLOWED_MODULES:
                    raise StrategyValidationError("策略 %s 未登记模块 `%s` (line %s). 沙箱白名单: %s"
                                                  % (key, alias.name, node.lineno, ALLOWED_TEXT))
        elif isinstance(node, ast.ImportFrom):
            if node.module:
                root = node.module.split(".")[0]
                if root in FORBIDDEN_MODULES:
                    raise StrategyValidationError("策略 %s 禁用 from-import `%s` (line %s)"
                                                  % (key, node.module, node.lineno))
                if root not in ALLOWED_MODULES:
                    raise StrategyValidationError("策略 %s 未登记模块 `%s` from-import (line %s)"
                                                  % (key, node.module, node.lineno))
        elif isinstance(node, ast.Call):
            if isinstance(node.func, ast.Name) and node.func.id in FORBIDDEN_CALLS:
                raise StrategyValidationError("策略 %s 禁用函数调用 `%s()` (line %s)"
                                              % (key, node.func.id, node.lineno))
        elif isinstance(node, ast.Attribute):
            if node.attr in FORBIDDEN_ATTRS:
                raise StrategyValidationError("策略 %s 禁用属性访问 `.%s` (line %s). 这是沙箱逃逸路径"
                                              % (key, node.attr, node.lineno))


def controlled_import(name, globals=None, locals=None, fromlist=(), level=0):
    """The only import an untrusted script gets."""
    first = name.split(".")[0] if name else ""
    if level or first not in ALLOWED_MODULES:
        raise ImportError("策略沙箱禁止 import `%s`. 白名单: %s" % (name, ALLOWED_TEXT))
    real = MODULE_ALIASES.get(first)
    if real:
        name = real + name[len(first):]
    return builtins.__import__(name, globals, locals, fromlist, 0)


RESTRICTED_BUILTINS = {n: getattr(builtins, n) for n in SAFE_BUILTIN_NAMES}
RESTRICTED_BUILTINS["__import__"] = controlled_import


def register_aliases():
    path = os.path.join(HERE, "_indicators.py")
    try:
        spec = importlib.util.spec_from_file_location("_indicators", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules["_indicators"] = module
        sys.modules["marlo_indicators"] = module
    except Exception as e:  # logged by the server from standard error
        print("[strategy_loader] 预注册别名模块失败 %s -> %s: %s" % ("marlo_indicators", "_indicators", e),
              file=sys.stderr, flush=True)


# path -> (mtime_ns, trusted, evaluate)
_loaded = {}


def load(path, trusted, key):
    st = os.stat(path)
    hit = _loaded.get(path)
    if hit and hit[0] == st.st_mtime_ns and hit[1] == trusted:
        return hit[2]
    with builtins.open(path, "rb") as f:
        source = f.read().decode("utf-8")
    if not trusted:
        scan(source, key)
    code = compile(source, path, "exec")
    namespace = {"__name__": "strategy_sandbox", "__file__": path,
                 "__builtins__": builtins if trusted else dict(RESTRICTED_BUILTINS)}
    exec(code, namespace)
    fn = namespace.get("evaluate")
    if not callable(fn):
        raise ValueError("策略文件 %s 缺顶层函数 evaluate" % path)
    _loaded[path] = (st.st_mtime_ns, trusted, fn)
    return fn


class Channel:
    def __init__(self, fd):
        self.fd = fd

    def _read_exact(self, n):
        chunks = []
        while n:
            b = os.read(self.fd, n)
            if not b:
                raise EOFError
            chunks.append(b)
            n -= len(b)
        return b"".join(chunks)

    def recv(self):
        (size,) = struct.unpack(">I", self._read_exact(4))
        return json.loads(self._read_exact(size).decode("utf-8"))

    def send(self, msg):
        data = json.dumps(plain(msg), ensure_ascii=False, allow_nan=False).encode("utf-8")
        data = struct.pack(">I", len(data)) + data
        while data:
            data = data[os.write(self.fd, data):]


def plain(v):
    """A value that JSON can carry: numpy scalars and arrays unwrapped, NaN as null."""
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, int):
        return v
    if isinstance(v, float):
        return v if math.isfinite(v) else None
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    np = sys.modules.get("numpy")
    if np is not None:
        if isinstance(v, np.ndarray):
            return plain(v.tolist())
        if isinstance(v, np.generic):
            return plain(v.item())
    return str(v)


class Context:
    """The strategy's view of market data and the account; every read goes to the server."""
    __slots__ = ()

    def get_kline(self, period="1d", count=80):
        data = _rpc("get_kline", [period, count])
        if not isinstance(data, dict):
            return None
        np = sys.modules["numpy"]
        out = {}
        for col, values in data.items():
            if col == "trade_date":
                out[col] = np.array([str(x) for x in values], dtype=object)
            else:
                out[col] = np.array([math.nan if x is None else x for x in values], dtype=float)
        return out

    def get_latest_price(self):
        return _rpc("get_latest_price", [])

    def get_position_qty(self):
        return _rpc("get_position_qty", [])

    def get_position_cost(self):
        return _rpc("get_position_cost", [])

    def get_max_price_since_entry(self):
        return _rpc("get_max_price_since_entry", [])

    def get_held_days(self):
        return _rpc("get_held_days", [])

    def get_ma(self, period):
        return _rpc("get_ma", [period])

    def get_atr(self, period=20):
        return _rpc("get_atr", [period])


_channel = None


def _rpc(method, args):
    _channel.send({"op": "call", "method": method, "args": args})
    reply = _channel.recv()
    return reply.get("value")


def handle(msg):
    op = msg.get("op")
    if op == "validate":
        scan(msg.get("source") or "", msg.get("key") or "user")
        return {"op": "ok"}
    if op == "load":
        load(msg["path"], bool(msg.get("trusted")), msg.get("key"))
        return {"op": "loaded"}
    if op == "evaluate":
        fn = load(msg["path"], bool(msg.get("trusted")), msg.get("key"))
        value = fn(msg.get("stock_code"), msg.get("params"), Context())
        return {"op": "result", "value": value}
    if op == "ping":
        return {"op": "pong"}
    raise ValueError("unknown request %r" % (op,))


def main():
    global _channel
    fd = os.dup(0)
    # Scripts print to standard error; the protocol owns the socket alone.
    os.dup2(2, 1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    _channel = Channel(fd)
    import numpy  # noqa: F401  (warm: nearly every strategy uses it)
    register_aliases()
    _channel.send({"op": "ready", "pid": os.getpid(), "python": sys.version.split()[0]})
    while True:
        try:
            msg = _channel.recv()
        except EOFError:
            return
        try:
            reply = handle(msg)
        except BaseException as e:  # noqa: B902 (a script may raise anything, SystemExit included)
            if isinstance(e, KeyboardInterrupt):
                raise
            reply = {"op": "error", "type": type(e).__name__, "message": str(e),
                     "traceback": traceback.format_exc(limit=20)}
        try:
            _channel.send(reply)
        except (TypeError, ValueError) as e:
            _channel.send({"op": "error", "type": type(e).__name__, "message": "结果无法序列化: %s" % e,
                           "traceback": ""})


if __name__ == "__main__":
    main()
