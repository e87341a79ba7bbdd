#!/usr/bin/env python3
"""Records one real answer of every command of the core into docs/command-answers.json.

It starts the built program (build/tolvane) in a world of its own and calls every command of the
command table once, as `tolvane call` does (one JSON line over the core's bridge), in an order
that gives each command something to work on: a temporary HOME, a private session bus with an
unlocked keyring, the fake identity provider (the sign-in is real, with curl as the browser), the
fake sidecar and the fake download service the tests use, a loopback fake of the maker's API,
and real git folders. Dialog questions are answered as a person would. Each entry keeps the
arguments sent and the answer got; what changes from one run to the next (ids, commit ids, times,
ports, the temporary folders) is replaced by stable placeholders, so a second run writes the same
file. scripts/command-reference.py prints each answer under its command, and its check fails
when a command has neither an answer nor a place in EXEMPT below.

    python3 scripts/record-command-answers.py            # rewrite docs/command-answers.json
    python3 scripts/record-command-answers.py --print    # show each call and its answer as it runs
    python3 scripts/record-command-answers.py --keep     # leave the world's folders behind, and say where
    python3 scripts/record-command-answers.py --out FILE --build DIR   # another file, another build

It exits 1 when a command got no call, or an error it is not exempt from (the CTest test
command_answers_recorded runs it so, into the build folder).

The build must hold the app and the test fakes: bash scripts/build.sh.
"""
import base64
import collections
import gzip
import http.server
import io
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

def option(name, default):
    """The value after `name` on the command line, else the default."""
    args = sys.argv[1:]
    return pathlib.Path(args[args.index(name) + 1]).resolve() if name in args[:-1] else default


BUILD = option("--build", ROOT / "build")
OUT = option("--out", ROOT / "docs" / "command-answers.json")

# How long a wait may take: generous, and longer on a slowed build (scripts/sanitize.sh says by how
# much in TOLVANE_TEST_TIME_SCALE). Every wait polls, so a fast run never waits this long.
PATIENCE = 120 * max(1, int(os.environ.get("TOLVANE_TEST_TIME_SCALE", "1") or 1))


def polls():
    """Yields until PATIENCE has passed, a tenth of a second apart."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        yield
        time.sleep(0.1)


# Commands whose success cannot be had in this world, each with the reason; their recorded answer
# is the error they give here.
EXEMPT = {
    "tolvane_model_download": "it downloads an on-device model of several GB from the model hub, and this world "
                              "serves no model file (the recorded answer is the hub's 404)",
    "stage_update": "it downloads the offered release and checks its minisign signature against the updater "
                    "key; a release signed with the fake download service's key can be made only inside its own "
                    "tests, so the offer here carries a signature that does not decode",
}


# --- The bridge, as `tolvane call` speaks it -------------------------------------------------------

class Bridge:
    """One connection attached to one window; answers dialog questions with `dialog_reply`."""

    def __init__(self, socket_path, window):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(socket_path))
        self.buf = b""
        self.next_id = 1
        self.dialog_reply = None
        self.events = []
        self.send({"attach": window, "origin": "tolvane://localhost"})
        while True:
            frame = self.read_frame()
            if "attached" in frame:
                self.key = frame["key"]
                break
            if "err" in frame and "id" not in frame:
                raise RuntimeError(f"attach {window}: {frame['err']}")

    def send(self, frame, body=b""):
        self.sock.sendall(json.dumps(frame, ensure_ascii=False).encode() + b"\n" + body)

    def read_frame(self, timeout=PATIENCE):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the core closed the bridge")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        frame = json.loads(line, object_pairs_hook=collections.OrderedDict)
        if isinstance(frame, dict) and "status" in frame and isinstance(frame.get("bodyBytes"), int):
            n = frame["bodyBytes"]
            while len(self.buf) < n:
                self.buf += self.sock.recv(1 << 20)
            frame["body"], self.buf = self.buf[:n], self.buf[n:]
        return frame

    def call(self, cmd, args, headers=None, body=None, timeout=PATIENCE):
        frame_id = self.next_id
        self.next_id += 1
        frame = {"id": frame_id, "key": self.key, "cmd": cmd}
        raw = b""
        if body is not None:
            frame["bodyBytes"] = len(body)
            frame["headers"] = headers or {}
            raw = body
        else:
            frame["args"] = args
        self.send(frame, raw)
        deadline = time.monotonic() + timeout
        while True:
            frame = self.read_frame(max(1, deadline - time.monotonic()))
            if not isinstance(frame, dict):
                continue
            if "dialog" in frame and "kind" in frame:
                reply = {"key": self.key, "dialog": frame["dialog"]}
                if self.dialog_reply is None:
                    reply["cancel"] = True
                else:
                    reply["answer"] = self.dialog_reply
                self.send(reply)
                continue
            if frame.get("id") == frame_id and ("ok" in frame or "err" in frame):
                return ("ok", frame["ok"]) if "ok" in frame else ("err", frame["err"])
            if "event" in frame or "channel" in frame:
                self.events.append(frame)

    def close(self):
        self.sock.close()


# --- A loopback fake of the maker's API --------------------------------------------------------

class FakeApi(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early (the core's keep-alive pool) is no fault of the world

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ApiHandler)
        self.base = f"http://127.0.0.1:{self.server_address[1]}"
        self.seen = []
        threading.Thread(target=self.serve_forever, daemon=True).start()


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    server_version = "fake-api"
    sys_version = ""

    def date_time_string(self, timestamp=None):
        return "Thu, 01 Jan 2026 00:00:00 GMT"

    def answer(self, status, value, content_type="application/json"):
        body = value if isinstance(value, bytes) else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def route(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        self.server.seen.append(f"{method} {self.path}")
        base = self.server.base
        routes = ROUTES(base)
        for (m, pattern), reply in routes.items():
            if m == method and re.fullmatch(pattern, path):
                status, value = reply(path, body) if callable(reply) else reply
                return self.answer(status, value)
        return self.answer(404, {"error": "unscripted", "method": method, "path": path})

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def do_DELETE(self):
        self.route("DELETE")

    def do_PATCH(self):
        self.route("PATCH")


def ROUTES(base):
    page = "<!doctype html><p>A shared page</p>\n"
    return {
        ("POST", r"/htmlshare"): (200, {"id": "page_1", "token": "tok_1", "url": f"{base}/s/tok_1"}),
        ("PUT", r"/htmlshare/[^/]+"):
            lambda p, b: (200, {"id": p.rsplit("/", 1)[1], "token": "tok_1", "url": f"{base}/s/tok_1"}),
        ("DELETE", r"/htmlshare/[^/]+"): (204, b""),
        ("GET", r"/custom-context-pages/[^/]+"):
            lambda p, b: (200, {"signedDownloadUrl": f"{base}/pages/{p.rsplit('/', 1)[1]}"}),
        ("GET", r"/pages/[^/]+"): lambda p, b: (200, page.encode()),
        ("GET", r"/echo/.*"): lambda p, b: (200, {"method": "GET", "path": p}),
        ("GET", r"/custom-context-page-comments"): (200, {"rows": [COMMENT], "nextCursor": None}),
        ("POST", r"/custom-context-page-comments"): (200, {"row": COMMENT}),
        ("DELETE", r"/custom-context-page-comments/[^/]+"): (204, b""),
        ("GET", r"/memories/extraction-prompt"):
            (200, {"fenceTag": "facts", "version": "1",
                   "prompt": "List what the user told about themselves.\n\n{{turns}}"}),
        ("POST", r"/memories/facts"): (200, {"ok": True}),
        ("GET", r"/v1/models"): (200, {"object": "list", "data": [{"id": "local-model", "object": "model"}]}),
        ("GET", r"/repos/tolvane/templates/git/trees/main"):
            (200, {"tree": [{"path": "starter/_install/README.md", "type": "blob"},
                            {"path": "starter/_install/docs/plan.md", "type": "blob"}]}),
        ("GET", r"/tolvane/templates/main/starter/.*"): lambda p, b: (200, f"# {p.rsplit('/', 1)[1]}\n".encode()),
        ("GET", r"/repos/usetolvane/tolvane-desktop-templates/tarball/.*"): lambda p, b: (200, starter_tarball()),
    }


COMMENT = {"id": "pc_1", "selector": "p", "preview": "A page", "body": "Nice", "createdAt": "2026-01-01T00:00:00Z",
           "author": {"id": "user_01", "name": "You", "email": "you@example.com", "avatarUrl": None},
           "guestAuthor": None, "clientId": "c1", "deletedAt": None}


def starter_tarball():
    import tarfile
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        for name, text in (("README.md", "# Company OS\n"), ("people/README.md", "# People\n")):
            raw = text.encode()
            info = tarfile.TarInfo("templates-main/starters/company-os-core/_install/" + name)
            info.size, info.mtime = len(raw), 0
            tar.addfile(info, io.BytesIO(raw))
    return data.getvalue()


class DownloadFront(http.server.ThreadingHTTPServer):
    """The download service as the core sees it: the app's stable channel offers a newer release,
    and every other request goes to the fake download service behind it."""
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass

    def __init__(self, behind):
        super().__init__(("127.0.0.1", 0), FrontHandler)
        self.base = f"http://127.0.0.1:{self.server_address[1]}"
        self.behind = behind
        threading.Thread(target=self.serve_forever, daemon=True).start()


class FrontHandler(ApiHandler):
    def do_GET(self):
        if self.path.split("?")[0] == "/desktop/stable.json":
            base = self.server.base
            return self.answer(200, {"version": "99.0.0", "notes": "A newer release.", "pub_date": "2026-01-01T00:00:00Z",
                                     "platforms": {"linux-x86_64": {"url": f"{base}/desktop/tolvane-99.0.0.tar.gz",
                                                                    "signature": "unsigned"}}})
        if self.path.split("?")[0] == "/desktop/tolvane-99.0.0.tar.gz":
            return self.answer(200, b"not a signed release\n", "application/gzip")
        import urllib.error
        import urllib.request
        try:
            with urllib.request.urlopen(self.server.behind + self.path) as got:
                status, body, kind = got.status, got.read(), got.headers.get("Content-Type", "application/octet-stream")
        except urllib.error.HTTPError as e:
            status, body, kind = e.code, e.read(), e.headers.get("Content-Type", "text/plain")
        self.answer(status, body, kind)


# --- The world ----------------------------------------------------------------------------------

class World:
    def __init__(self, show):
        self.show = show
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tolvane-answers-"))
        self.home = self.root / "home"
        self.run_dir = self.root / "run"
        self.resources = self.root / "resources"
        for d in (self.home, self.run_dir, self.resources):
            d.mkdir(parents=True)
        self.run_dir.chmod(0o700)
        self.children = []
        # Nothing of the caller's own configuration reaches the world.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "XDG_", "GIT_"))}
        self.env.update({"HOME": str(self.home), "XDG_RUNTIME_DIR": str(self.run_dir),
                         "GIT_CONFIG_NOSYSTEM": "1", "TZ": "UTC", "LANG": "C.UTF-8"})
        self.socket = self.run_dir / "tolvane" / "bridge.sock"
        self.ctx = {}

    def start_child(self, argv, **kw):
        child = subprocess.Popen(argv, env=self.env, **kw)
        self.children.append(child)
        return child

    def start_fakes(self):
        # The keyring the sign-in is stored in.
        keyring = self.start_child(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"recorded answers")
        keyring.stdin.close()
        for _ in polls():
            got = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.freedesktop.secrets"], env=self.env, capture_output=True, text=True)
            if "true" in got.stdout:
                break
        idp = self.start_child([str(BUILD / "tests/tolvane_fake_idp"), "--claims",
                                json.dumps({"userId": "user_01", "email": "you@example.com",
                                            "organizationId": "org_1",
                                            # Saves record their activity (the folder's .tolvane/activity).
                                            "feature_flags": ["desktop-activity-capture"]})],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.idp_base = idp.stdout.readline().decode().strip()
        download = self.start_child([str(BUILD / "tests/tolvane_download_fake"), "--resources", str(self.resources)],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.download_base = download.stdout.readline().decode().strip()
        self.updater_key = download.stdout.readline().decode().strip()
        threading.Thread(target=lambda: download.stdout.read(), daemon=True).start()
        # The fake sidecar, beside the installer's resources.
        shutil.copy(ROOT / "tests/fakes/fake_sidecar.mjs", self.resources / "sidecar.mjs")
        self.sidecar_dir = self.root / "sidecar"
        self.sidecar_dir.mkdir()
        config = {"record": str(self.sidecar_dir / "record.jsonl"), "starts": str(self.sidecar_dir / "starts.jsonl"),
                  "holders": str(self.sidecar_dir / "holders.txt")}
        (self.sidecar_dir / "fake-config.json").write_text(json.dumps(config))
        self.api = FakeApi()
        self.front = DownloadFront(self.download_base)
        # The fake Claude Code CLI on PATH, for the vendor sign-in check.
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        shutil.copy(ROOT / "tests/fakes/agent_clis/claude", bin_dir / "claude")
        self.env["PATH"] = f"{bin_dir}:{self.env['PATH']}"
        self.env["FAKE_CLAUDE_STATUS"] = json.dumps({"loggedIn": True, "email": "you@example.com",
                                                     "authMethod": "claude.ai", "subscriptionType": "pro"})
        self.env.update({
            "TOLVANE_IDP_BASE": self.idp_base,
            "TOLVANE_DOWNLOAD_BASE": self.front.base,
            "TOLVANE_UPDATER_PUBKEY": self.updater_key,
            "TOLVANE_RESOURCE_DIR": str(self.resources),
            "FAKE_SIDECAR_CONFIG": str(self.sidecar_dir / "fake-config.json"),
            "TOLVANE_API_BASE": self.api.base,
            "TOLVANE_MODEL_HUB_BASE": self.api.base,
            "TOLVANE_GITHUB_API_BASE": self.api.base,
            "TOLVANE_GITHUB_RAW_BASE": self.api.base,
            "TOLVANE_ANALYTICS_HOST": self.api.base,
            "BROWSER": "curl -fsSL -o /dev/null",
        })

    def start_core(self):
        self.core = self.start_child([str(BUILD / "tolvane")], cwd=self.home, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in polls():
            try:
                self.bridges = {}
                self.bridge("main")
                return
            except (OSError, RuntimeError):
                pass
        raise RuntimeError("the core did not answer on its bridge")

    def stop_core(self):
        for b in self.bridges.values():
            b.close()
        self.bridges = {}
        self.core.terminate()
        self.core.wait(60)

    def bridge(self, window):
        if window not in self.bridges:
            self.bridges[window] = Bridge(self.socket, window)
        return self.bridges[window]

    def git(self, folder, *args):
        return subprocess.run(["git", "-C", str(folder), "-c", "user.name=You", "-c", "user.email=you@example.com",
                               *args], env=self.env, check=True, capture_output=True, text=True).stdout

    def stop(self):
        try:
            self.stop_core()
        except Exception:
            pass
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
        self.api.shutdown()
        self.front.shutdown()
        if "--keep" in sys.argv[1:]:
            print(f"the world is kept in {self.root}", file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


# --- Placeholders -------------------------------------------------------------------------------

class Stable:
    """Replaces what differs between runs by placeholders, numbered in the order first met."""

    HEX40 = re.compile(r"\b[0-9a-f]{40}\b")
    HEX32 = re.compile(r"\b[0-9a-f]{32}\b")
    # Checkpoint ids (a commit's first 8 digits) and a workspace's folder hash.
    HEX8 = re.compile(r"\b(?=[0-9a-f]*[a-f])(?=[0-9a-f]*[0-9])[0-9a-f]{8}\b")
    NANOS = re.compile(r"\b1[5-9]\d{17}\b")
    UUID = re.compile(r"\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b", re.I)
    FILE_STAMP = re.compile(r"\b\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ")
    SHOWN_TIME = re.compile(r"\b\d{4}-\d\d-\d\d \d\d:\d\d UTC\b")
    ISO = re.compile(r"\b\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)?")
    PORT = re.compile(r"127\.0\.0\.1:\d+")

    def __init__(self, world):
        self.world = world
        self.names = {}

    def name(self, kind, value):
        key = (kind, value)
        if key not in self.names:
            self.names[key] = f"<{kind}-{sum(1 for k in self.names if k[0] == kind) + 1}>"
        return self.names[key]

    def text(self, s):
        w = self.world
        if re.fullmatch(r"[0-9a-f]{8}", s):
            return self.name("hex8", s)
        for folder, shown in ((w.home, "home/you"), (w.root, "tmp/world")):
            encoded = "".join(c if c.isalnum() or c == "/" else "%%%02X" % ord(c) for c in str(folder).lstrip("/"))
            s = s.replace(encoded, shown)
        s = s.replace(str(w.home), "/home/you").replace(str(w.run_dir), "/run/user/1000")
        s = s.replace(str(w.root), "/tmp/world")
        s = self.HEX40.sub(lambda m: self.name("commit", m.group(0)), s)
        # A front matter quotes a commit id that reads as a number ("1234e567…"), so whether it is
        # quoted changes with the id.
        s = re.sub(r'(commit: )"(<commit-\d+>)"', r"\1\2", s)
        s = self.UUID.sub(lambda m: self.name("id", m.group(0).lower()), s)
        s = self.HEX32.sub(lambda m: self.name("id32", m.group(0)), s)
        s = self.HEX8.sub(lambda m: self.name("hex8", m.group(0)), s)
        s = self.NANOS.sub("1767225600000000000", s)
        s = self.ISO.sub("2026-01-01T00:00:00Z", s)
        s = self.FILE_STAMP.sub("2026-01-01T00-00-00Z", s)
        s = self.SHOWN_TIME.sub("2026-01-01 00:00 UTC", s)
        s = self.PORT.sub("127.0.0.1:<port>", s)
        for value, placeholder in w.ctx.get("volatile", {}).items():
            s = s.replace(value, placeholder)
        return s

    def value(self, v, key=None):
        if isinstance(v, str):
            return self.text(v)
        if isinstance(v, bool) or v is None:
            return v
        if isinstance(v, int):
            if 1_500_000_000 <= v <= 2_500_000_000:
                return 1767225600
            if 1_500_000_000_000 <= v <= 2_500_000_000_000:
                return 1767225600000
            if key in ("freeDiskBytes", "totalRamBytes"):
                return 17_179_869_184
            return v
        if isinstance(v, float):
            return v
        if isinstance(v, list):
            return [self.value(x) for x in v]
        return collections.OrderedDict((self.text(k), self.value(x, k)) for k, x in v.items())


# --- The calls ----------------------------------------------------------------------------------

def main():
    show = "--print" in sys.argv[1:]
    needed = [BUILD / "tolvane", BUILD / "tests/tolvane_fake_idp", BUILD / "tests/tolvane_download_fake"]
    if not all(p.exists() for p in needed):
        print(f"{BUILD} lacks the app or the test fakes: bash scripts/build.sh", file=sys.stderr)
        return 2
    if "TOLVANE_ANSWERS_BUS" not in os.environ:
        # A private session bus for the keyring, ended with this run.
        env = dict(os.environ, TOLVANE_ANSWERS_BUS="1")
        return subprocess.call(["dbus-run-session", "--", sys.executable, __file__, *sys.argv[1:]], env=env)
    world = World(show)
    try:
        world.start_fakes()
        world.start_core()
        recorded = run_steps(world, show)
    finally:
        world.stop()
    table = command_names()
    missing = [n for n in table if n not in recorded]
    for name in missing:
        print(f"no call of {name}", file=sys.stderr)
    doc = collections.OrderedDict()
    for name in table:
        if name in recorded:
            doc[name] = recorded[name]
    OUT.write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n")
    bad = [n for n, e in doc.items() if "error" in e and n not in EXEMPT]
    for name in bad:
        print(f"{name}: error {doc[name]['error']!r}", file=sys.stderr)
    print(f"{len(doc)} of {len(table)} commands recorded, {len(bad)} errors not exempt", file=sys.stderr)
    return 1 if missing or bad else 0


def command_names():
    text = (ROOT / "src/commands/commands.cpp").read_text()
    return [m.group(1) for m in re.finditer(r'^\s*\{"([a-z0-9_]+)", [SA]\},', text, re.M)]


def run_steps(world, show):
    stable = Stable(world)
    recorded = {}
    for step in steps(world):
        if "do" in step:
            step["do"](world)
            continue
        name, args, window = step["name"], step.get("args", {}), step.get("window", "W")
        if callable(args):
            args = args(world.ctx)
        label = world.ctx.get("window") if window == "W" else window
        b = world.bridge(label)
        b.dialog_reply = step.get("dialog")
        started = time.monotonic()
        if "body" in step:
            headers = step.get("headers", {})
            headers = headers(world.ctx) if callable(headers) else headers
            kind, value = b.call(name, None, headers=headers, body=step["body"])
        else:
            kind, value = b.call(name, args)
            for _ in polls() if step.get("retry") else ():
                if kind == "ok":
                    break
                kind, value = b.call(name, args)
        took = time.monotonic() - started
        if show:
            print(f"{name} ({took * 1000:.0f} ms) {json.dumps(args)[:200]}\n  {kind} {json.dumps(value)[:400]}",
                  file=sys.stderr)
        if "volatile" in step and kind == "ok":
            value = step["volatile"](value)
        if "then" in step and kind == "ok":
            step["then"](world, value)
        if step.get("record", True) and name not in recorded:
            entry = collections.OrderedDict()
            entry["window"] = "W" if window == "W" else window
            if "body" in step:
                entry["headers"] = stable.value(headers)
                entry["body"] = f"<{len(step['body'])} bytes>"
            else:
                entry["args"] = stable.value(args)
            entry["answer" if kind == "ok" else "error"] = stable.value(value)
            if "note" in step:
                entry["note"] = step["note"]
            recorded[name] = entry
    return recorded


def keep(key):
    def then(world, value):
        world.ctx[key] = value
    return then



def do(fn):
    """A step of the world's own, not a call."""
    return {"do": fn}


def call(name, args=None, **kw):
    return dict(name=name, args={} if args is None else args, **kw)


def window_of(world, title_start):
    out = subprocess.run([str(BUILD / "tolvane"), "ui", "windows"], env=world.env, capture_output=True,
                         text=True, check=True).stdout
    for w in json.loads(out):
        if w.get("title", "").startswith(title_start):
            return w["label"]
    raise RuntimeError(f"no window titled {title_start}: {out}")


def make_folder(world):
    folder = world.home / "demo"
    folder.mkdir()
    (folder / "a.txt").write_text("hello\n")
    (folder / "notes.md").write_text("# Notes\n\nA line.\n")
    (folder / "page.html").write_text("<!doctype html><p>A page</p>\n")
    (folder / "docs").mkdir()
    (folder / "docs" / "guide.md").write_text("# Guide\n")
    world.git(folder, "init", "-q", "-b", "main")
    world.git(folder, "add", "-A")
    world.git(folder, "commit", "-qm", "Start")
    # Its own remote, so that Git sync has somewhere to push.
    origin = world.root / "origin.git"
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(origin)], check=True, env=world.env)
    world.git(folder, "remote", "add", "origin", str(origin))
    world.git(folder, "push", "-q", "-u", "origin", "main")
    world.ctx["folder"] = str(folder)
    # The user's git identity, which Git sync commits with.
    (world.home / ".gitconfig").write_text("[user]\n\tname = You\n\temail = you@example.com\n")
    (world.home / "other").mkdir()
    (world.home / "other" / "readme.txt").write_text("another folder\n")


def wait_signed_in(world):
    """Until the sign-in's end, `tolvane-login-done` (its storing comes a moment before)."""
    b = world.bridge("main")
    deadline = time.monotonic() + PATIENCE
    while not any(e.get("event") == "tolvane-login-done" for e in b.events):
        if time.monotonic() > deadline:
            raise RuntimeError("the sign-in did not end")
        frame = b.read_frame(max(1, deadline - time.monotonic()))
        if isinstance(frame, dict) and "event" in frame:
            b.events.append(frame)
    done = [e for e in b.events if e.get("event") == "tolvane-login-done"][0]
    if done.get("payload") is not True:
        raise RuntimeError(f"the sign-in failed: {done}")


def skill_zip():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        z.writestr(zipfile.ZipInfo("SKILL.md", date_time=(2026, 1, 1, 0, 0, 0)), "---\nname: demo-skill\ndescription: A demo skill\n---\nDo the demo.\n")
    return base64.b64encode(data.getvalue()).decode()


def html_gz():
    return base64.b64encode(gzip.compress(b"<!doctype html><p>A page</p>\n", mtime=0)).decode()


def steps(world):
    c = world.ctx
    F = lambda *p: str(pathlib.Path(c["folder"], *p))  # noqa: E731
    T = lambda *p: str(pathlib.Path(c["tree"], *p))  # noqa: E731
    M = "main"
    return [
        # The app and the machine, from the main window.
        call("claim_app_launch", window=M),
        call("get_install_state", window=M),
        call("update_install_state", {"patch": {"lastSeenVersion": "0.1.0"}}, window=M),
        # The sign-in, through the fake identity provider; curl plays the browser.
        call("check_tolvane_auth", window=M, record=False),
        call("start_tolvane_login", {"source": "onboarding"}, window=M,
             volatile=lambda ms: round(ms, -4)),
        do(wait_signed_in),
        call("check_tolvane_auth", window=M),
        call("tolvane_api_fetch", {"req": {"path": "/echo/hello?x=1", "method": "GET"}}, window=M),
        call("set_app_storage", {"key": "sidebar.width", "value": 280}, window=M),
        call("get_app_storage", {"key": "sidebar.width"}, window=M),
        call("get_preferences", window=M),
        call("update_preferences", {"patch": {"app": {"theme": "dark"}}}, window=M),
        call("log_frontend_error", {"operation": "render", "message": "a test error", "level": "warn"}, window=M),
        call("full_disk_access_granted", window=M),
        call("read_third_party_notices", window=M),
        call("observability_attributes", window=M),
        call("sentry_set_user", {"id": "user_01", "email": "you@example.com"}, window=M),
        call("report_quickstart_open", {"open": {"kind": "created", "withGuide": true_(), "withTemplate": False}},
             window=M),
        call("clear_downloaded_shared_pages", window=M),
        call("zoom_level", window=M),
        call("zoom_step", {"action": "in"}, window=M),
        call("set_menu_item_on", {"id": "toggle_sidebar", "on": True}, window=M),
        call("set_menu_item_enabled", {"id": "new_session", "enabled": True}, window=M),
        call("take_waiting_links", window=M),
        call("open_url", {"url": "https://example.com/"}, window=M),
        call("open_onboarding_window", window=M),
        call("open_whats_new", window=M),
        call("open_settings", window=M),
        call("fetch_whats_new", {"channel": "stable"}, window=M),
        # Credentials and access choices (the keyring).
        call("set_provider_credential", {"access": "anthropic-api-key",
                                                  "fields": {"ANTHROPIC_API_KEY": "sk-ant-demo"}}, window=M),
        call("has_provider_credential", {"access": "anthropic-api-key"}, window=M),
        call("clear_provider_credential", {"access": "anthropic-api-key"}, window=M),
        call("seed_access_choices", {"choices": {"claude": "subscription"}}, window=M),
        call("set_access_choice", {"provider": "claude", "access": "api-key"}, window=M),
        # A folder of the user's own, in a window of its own.
        do(make_folder),
        call("open_project", lambda c: {"folder": c["folder"]}, window=M),
        do(lambda w: w.ctx.update(window=window_of(w, "demo"))),
        call("create_window", lambda c: {"folder": str(world.home / "other")}, window=M, then=keep("other")),
        call("get_window_init"),
        call("get_recent_projects"),
        call("get_workspace_list"),
        call("reorder_workspace_list", lambda c: {"paths": [c["folder"], str(world.home / "other")]}),
        call("focus_open_workspace", lambda c: {"folder": c["folder"]}),
        call("focus_adjacent_workspace_window", {"forward": True}),
        call("drive_offline_status", lambda c: {"folder": c["folder"]}),
        call("set_working_directory", lambda c: {"path": c["folder"]}),
        call("watched_home"),
        call("watch_home", lambda c: {"path": c["folder"]}),
        call("unwatch_home", lambda c: {"path": c["folder"]}),
        call("watch_file", lambda c: {"path": F("notes.md")}),
        call("watched_file"),
        call("unwatch_file"),
        # Files of the folder.
        call("read_file_contents", lambda c: {"path": F("notes.md")}),
        do(lambda w: pathlib.Path(w.ctx["folder"], "new.txt").write_text("a draft\n")),
        call("write_file_contents", lambda c: {"path": F("new.txt"), "contents": "written by the app\n"}),
        call("get_file_modified", lambda c: {"path": F("new.txt")}),
        call("rename_path", lambda c: {"path": F("new.txt"), "newName": "renamed.txt"}),
        call("path_exists", lambda c: {"path": F("renamed.txt")}),
        call("file_exists", lambda c: {"path": F("renamed.txt")}),
        call("delete_path", lambda c: {"path": F("renamed.txt")}),
        call("create_directory", lambda c: {"path": F("made")}),
        call("directory_is_empty", lambda c: {"path": F("made")}),
        call("create_workspace_folder", lambda c: {"parent": c["folder"], "name": "Fresh"}),
        call("reveal_in_finder", lambda c: {"path": F("notes.md")}),
        call("open_in_finder", lambda c: {"path": F("docs")}),
        call("read_directory_tree", lambda c: {"path": c["folder"], "maxDepth": 2}),
        call("search_files", lambda c: {"query": "guide", "workingDir": c["folder"], "limit": 10}),
        call("read_file_base64", lambda c: {"path": F("a.txt")}),
        call("read_file_headers", lambda c: {"paths": [F("notes.md"), F("page.html")]}),
        call("read_only_folders", lambda c: {"path": c["folder"]}),
        call("read_only_drafts", lambda c: {"home": c["folder"], "paths": ["notes.md"]}),
        call("scan_skills", lambda c: {"path": c["folder"]}),
        call("scan_mcp_scopes", lambda c: {"path": c["folder"]}),
        call("write_pins_file", lambda c: {"folder": c["folder"], "contents": "notes.md\n"}),
        call("read_pins_file", lambda c: {"folder": c["folder"]}),
        call("set_project_storage", lambda c: {"folder": c["folder"], "key": "layout", "value": {"split": 0.5}}),
        call("get_project_storage", lambda c: {"folder": c["folder"], "key": "layout"}),
        call("get_preview_url", lambda c: {"path": F("page.html")}),
        call("register_sealed_html", {"html": "<!doctype html><p>sealed</p>"}, then=keep("sealed")),
        call("release_sealed_html", lambda c: {"token": c["sealed"]["token"]}),
        call("keep_cached_data", {"scope": "demo", "resource": "list", "value": "[1,2]"}),
        call("read_cached_data", {"scope": "demo", "resource": "list"}),
        call("add_referenced_folder", lambda c: {"path": str(world.home / "other"), "label": "Other",
                                                 "mode": "read_only"}, then=keep("ref")),
        call("list_referenced_folders"),
        call("update_referenced_folder", lambda c: {"id": c["ref"]["id"], "label": "Other folder",
                                                    "mode": "read_write"}),
        call("remove_referenced_folder", lambda c: {"id": c["ref"]["id"]}),
        call("install_skill", lambda c: {"dir": c["folder"], "slug": "demo-skill",
                                         "zipBase64": skill_zip()}),
        call("ensure_spaces_readme", lambda c: {"destination": F("Fresh")}),
        do(lambda w: pathlib.Path(w.ctx["folder"], "Starter").mkdir()),
        call("install_starter_workspace", lambda c: {"destination": F("Starter")}),
        # Checkpoints of the folder.
        call("init_checkpoints", lambda c: {"path": c["folder"]}),
        call("set_checkpoints_skipped", lambda c: {"path": c["folder"], "skipped": False}),
        call("snapshot_folder_to_main", lambda c: {"path": c["folder"]}, record=False),
        # A session.
        call("list_sessions", record=False),
        call("create_session", {"name": "First session"},
             then=lambda w, v: w.ctx.update(sid=v["id"], tree=v["worktree_path"])),
        call("switch_session", lambda c: {"sessionId": c["sid"]}),
        call("list_sessions"),
        call("ensure_session_active"),
        call("rename_session", lambda c: {"sessionId": c["sid"], "name": "Demo session"}),
        call("session_titles", lambda c: {"sessionIds": [c["sid"]]}),
        do(lambda w: pathlib.Path(w.ctx["tree"], "a.txt").write_text("hello\nchanged in the session\n")),
        call("session_change_status", lambda c: {"path": c["tree"]}),
        call("get_session_draft_file_diff", lambda c: {"path": c["tree"], "filePath": "a.txt"}),
        call("create_checkpoint", lambda c: {"path": c["tree"], "modifiedFiles": ["a.txt"],
                                             "message": "First change"},
             then=lambda w, v: w.ctx.update(cp=v["checkpoint"]["id"])),
        call("list_checkpoints", lambda c: {"path": c["tree"]}),
        call("get_checkpoint_files", lambda c: {"path": c["tree"], "checkpointId": c["cp"]}),
        call("get_file_diff", lambda c: {"path": c["tree"], "checkpointId": c["cp"], "filePath": "a.txt"}),
        call("get_session_changes_file_diff", lambda c: {"path": c["tree"], "filePath": "a.txt"}),
        call("rename_checkpoint", lambda c: {"path": c["tree"], "checkpointId": c["cp"], "name": "Greeting"}),
        call("set_checkpoint_description", lambda c: {"path": c["tree"], "checkpointId": c["cp"],
                                                      "description": "Says hello twice"}),
        call("get_checkpoint_descriptions", lambda c: {"path": c["tree"]}),
        call("import_checkpoint_descriptions", lambda c: {"path": c["tree"], "entries": {c["cp"]: "Imported"}}),
        call("count_changes_since", lambda c: {"path": c["tree"], "checkpointId": c["cp"]}),
        do(lambda w: pathlib.Path(w.ctx["tree"], "a.txt").write_text("hello\nchanged again\n")),
        call("create_checkpoint", lambda c: {"path": c["tree"], "modifiedFiles": ["a.txt"],
                                             "message": "Second change"},
             then=lambda w, v: w.ctx.update(cp2=v["checkpoint"]["id"]), record=False),
        call("discard_file", lambda c: {"path": c["tree"], "checkpointId": c["cp2"], "filePath": "a.txt"}),
        call("restore_checkpoint", lambda c: {"path": c["tree"], "checkpointId": c["cp"]}),
        call("session_divergence", lambda c: {"sessionId": c["sid"]}),
        call("session_merge_preview", lambda c: {"sessionId": c["sid"]}),
        call("session_drafts_merge_preview", lambda c: {"sessionId": c["sid"]}),
        call("verify_session_integrity", lambda c: {"sessionId": c["sid"]}),
        call("save_session", lambda c: {"sessionId": c["sid"], "deleteSession": False}),
        do(wait_activity),
        # News of the folder, pulled into the session.
        do(lambda w: pathlib.Path(w.ctx["folder"], "b.txt").write_text("written outside the app\n")),
        # The snapshot of only the paths a watcher saw change ("cold" walks the whole folder).
        call("snapshot_folder_to_main", lambda c: {"path": c["folder"], "scope": {"paths": ["b.txt"]}},
             then=lambda w, v: w.ctx.update(main=w.git(w.ctx["tree"], "rev-parse", "main").strip())),
        call("session_home_changes", lambda c: {"sessionId": c["sid"]}, then=keep("home_changes")),
        call("home_changes_stale", lambda c: {"sessionId": c["sid"], "target": c["main"]}),
        call("get_home_commit_files", lambda c: {"sessionId": c["sid"], "commitId": c["main"]}),
        call("get_home_commit_file_diff", lambda c: {"sessionId": c["sid"], "commitId": c["main"],
                                                     "filePath": "b.txt"}),
        call("pull_main_into_session", lambda c: {"sessionId": c["sid"]}, record=False),
        # A conflict: the same line changed in the folder and in the session.
        do(make_conflict),
        call("pull_main_into_session", lambda c: {"sessionId": c["sid"]}, then=keep("conflict")),
        call("apply_conflict_resolution", lambda c: {
            "sessionId": c["sid"], "target": c["conflict"]["conflict"][0]["target"],
            "resolutions": [{"path": "a.txt", "resolved": "hello\nsettled by hand\n"}]}),
        call("get_home_changes_file_diff", lambda c: {"sessionId": c["sid"], "baseline": c["main"],
                                                      "target": c["main2"], "filePath": "a.txt"}),
        # Git of the folder itself.
        call("get_git_branch", lambda c: {"path": c["folder"]}),
        call("check_git_changes", lambda c: {"path": c["folder"]}),
        call("check_git_remote", lambda c: {"path": c["folder"]}),
        call("git_sync", lambda c: {"path": c["folder"]}),
        # An agent program (harness), installed from the fake download service.
        call("active_installs"),
        call("ensure_harness", {"tool": "claude-code", "onEvent": "__CHANNEL__:1"}),
        call("harness_install_status", {"tool": "claude-code"}, then=use_auth_aware_claude),
        call("check_harness_auth", {"harness": "claude-code"}),
        call("stranded_harnesses", {"tools": ["claude-code"]}),
        call("start_harness_login", {"harness": "claude-code", "attemptId": "attempt-1"}),
        # Chats, with the fake sidecar as the agent host.
        call("open_conversation", lambda c: {"setup": {"provider": "claude", "model": "sonnet"},
                                             "sessionId": c["sid"], "title": "A chat"},
             then=lambda w, v: w.ctx.update(conv=v["conversation"]["id"] if "conversation" in v else v["id"])),
        call("rename_conversation", lambda c: {"conversationId": c["conv"], "title": "Renamed chat"}),
        call("set_conversation_setup", lambda c: {"conversationId": c["conv"],
                                                  "setup": {"provider": "claude", "model": "opus"}}),
        call("activate_conversation", lambda c: {"conversationId": c["conv"]}),
        call("send_chat_message", lambda c: {"message": "Hello", "conversationId": c["conv"]}),
        do(lambda w: wait_turns(w, 1)),
        call("mark_read", lambda c: {"conversationId": c["conv"], "seq": 1}),
        call("read_slice", lambda c: {"conversationId": c["conv"], "limit": 20}),
        call("read_diagnostics", lambda c: {"conversationId": c["conv"], "from": 0, "to": 10}),
        call("read_diagnostic_body", lambda c: {"conversationId": c["conv"], "key": {"kind": "prompt", "seq": 1}}),
        call("load_session_history", lambda c: {"conversationId": c["conv"]}),
        call("list_chat_sessions", {"requestId": 1}),
        call("generate_conversation_title", lambda c: {"prompt": "Hello", "conversationId": c["conv"]}),
        call("set_working_chats", lambda c: {"conversationIds": [c["conv"]]}),
        call("developer_annotations"),
        # A turn that asks for a permission (the fake sidecar's scripted step), answered.
        call("send_chat_message", lambda c: {"message": '@fake [{"open":{}},{"tool":{"name":"Bash"}},{"ask":{"wait":true}}]', "conversationId": c["conv"]},
             record=False),
        do(lambda w: wait_asked(w)),
        call("answer", lambda c: {"answer": {"conversationId": c["conv"], "requestId": "ask-1", "decision": "allow"}},
             retry=True),
        call("stop_generation", lambda c: {"conversationId": c["conv"]}),
        call("answer_tool_call", {"requestId": "req-1", "result": {"ok": True}}),
        call("extract_memories", lambda c: {"conversationId": c["conv"],
                                            "turns": [{"role": "user", "text": "I like tea"},
                                                      {"role": "agent", "text": "Noted", "provider": "claude"}]}),
        call("summarize_checkpoint", lambda c: {"checkpointId": c["cp"], "userPrompt": "Say hello", "files": ["a.txt"],
                                                "provider": "claude", "conversationId": c["conv"]}),
        call("resolve_merge_conflict", {"files": [{"path": "a.txt", "conflicted": "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n"}]}),
        call("pass_link_to_session", lambda c: {"sessionId": c["sid"], "link": "tolvane-app://open?x=1"}),
        # Activity.
        call("count_activity_entries", lambda c: {"conversationId": c["conv"]}),
        call("list_activity_entries", lambda c: {"conversationId": c["conv"], "limit": 10}, then=keep("entries")),
        call("read_activity_entry", lambda c: {"conversationId": c["conv"], "path": c["entries"]["entries"][0]["path"]}),
        call("list_activity_feed", {"limit": 10, "filter": {"folders": [], "people": []}}),
        call("read_opened_activity", lambda c: {"path": c.get("activity", F(".tolvane", "activity", "none.md"))}),
        # Attachments of the chat.
        call("add_attachment_text", lambda c: {"conversationId": c["conv"], "name": "note.txt", "text": "a note"},
             then=keep("att")),
        call("add_attachment_from_path", lambda c: {"conversationId": c["conv"], "sourcePath": F("notes.md")}),
        call("begin_attachment", lambda c: {"conversationId": c["conv"], "name": "bundle", "kind": "folder"},
             then=keep("upload")),
        call("append_attachment_bytes", headers=lambda c: {"conversation-id": c["conv"], "attachment-id": c["upload"]["id"],
                                                           "relative-path": "bundle/part.txt"},
             body=b"0123456789"),
        call("finish_attachment", lambda c: {"conversationId": c["conv"], "id": c["upload"]["id"]}),
        call("add_attachment_bytes", headers=lambda c: {"conversation-id": c["conv"], "attachment-name": "image.png",
                                                        "attachment-kind": "image"}, body=PNG),
        call("list_attachments", lambda c: {"conversationId": c["conv"]}),
        call("remove_attachment", lambda c: {"conversationId": c["conv"], "id": c["att"]["id"]}),
        # Published pages and their comments (the fake API).
        call("share_current_html", {"htmlGzB64": html_gz(), "sizeBytes": 31, "scopeType": "org", "scopeId": "org_1",
                                    "title": "A page"}),
        call("update_current_html", {"id": "page_1", "htmlGzB64": html_gz(), "sizeBytes": 31}),
        call("update_shared_html", {"id": "page_1", "htmlGzB64": html_gz(), "sizeBytes": 31}),
        call("unpublish_shared_html", {"id": "page_1"}),
        call("download_shared_page", {"pageId": "page_1", "slug": "a-page"}),
        call("save_published_artifact", {"artifactKey": "page.html", "artifact": {
            "id": "page_1", "token": "tok_1", "url": "https://example.com/s/tok_1", "scopeType": "org",
            "scopeId": "org_1", "contentHash": "0" * 64, "publishedAt": 1767225600}}),
        call("get_published_artifact", {"artifactKey": "page.html"}),
        call("delete_published_artifact", {"artifactKey": "page.html"}),
        call("save_html_comment", {"artifactKey": "page.html", "comment": {
            "id": "c1", "selector": "p", "preview": "A page", "body": "Nice", "author": {"name": "You", "initials": "Y",
                                                                          "color": "#3366ff"},
            "createdAt": "2026-01-01T00:00:00Z"}}),
        call("list_html_comments", {"artifactKey": "page.html"}),
        call("delete_html_comment", {"artifactKey": "page.html", "id": "c1"}),
        call("prepare_html_comments_sync", {"artifactKey": "page.html", "pageId": "page_1"}),
        call("apply_html_comments_sync", {"artifactKey": "page.html", "plan": {"pageId": "page_1", "upserts": [],
                                                                            "removeIds": [], "cursor": None}}),
        call("clear_html_comments_sync", {"artifactKey": "page.html"}),
        call("create_page_comment", {"comment": {"pageId": "page_1", "selector": "p", "preview": "A page",
                                                 "body": "Nice", "clientId": "c1",
                                                 "createdAt": "2026-01-01T00:00:00Z"}}),
        call("fetch_page_comments", {"pageId": "page_1"}),
        call("delete_page_comment", {"commentId": "pc_1"}),
        # Imports into the folder.
        call("begin_workspace_import", lambda c: {"destDir": c["folder"], "name": "Imported", "isFolder": True},
             then=keep("import")),
        call("append_workspace_import_bytes", headers=lambda c: {"import-token": c["import"]["token"],
                                                                 "relative-path": "Imported/notes.txt"},
             body=b"imported bytes\n"),
        call("finish_workspace_import", lambda c: {"token": c["import"]["token"]}),
        call("begin_workspace_import", lambda c: {"destDir": c["folder"], "name": "Dropped", "isFolder": True},
             then=keep("import2"), record=False),
        call("abandon_workspace_import", lambda c: {"token": c["import2"]["token"]}),
        call("install_template", lambda c: {"repo": "tolvane/templates", "slug": "starter", "branch": "main",
                                            "destination": F("Templated"), "within": c["folder"],
                                            "replaces": False}),
        # Connectors and the sandbox.
        call("refresh_connectors", lambda c: {"workspaceDir": c["folder"], "maxAgeMs": 0}),
        call("reconnect_mcp_server", lambda c: {"request": {"provider": "claude", "serverName": "demo",
                                                            "workingDir": c["folder"]}}),
        call("probe_sandbox_isolation"),
        # The on-device and cloud models.
        call("tolvane_runtime_status"),
        call("ensure_tolvane_runtime", {"onEvent": "__CHANNEL__:2"}),
        call("tolvane_model_catalog"),
        call("tolvane_sources"),
        call("tolvane_model_download", {}),
        call("tolvane_model_select", {"modelId": "qwen3.5-4b"}),
        call("tolvane_server_status"),
        call("tolvane_server_warm"),
        call("tolvane_model_remove", {}),
        call("tolvane_set_source", {"source": "cloud"}),
        call("tolvane_cloud_select", {"modelId": "cloud-default"}),
        call("tolvane_self_hosted_probe", lambda c: {"baseUrl": world.api.base + "/v1"}),
        call("tolvane_self_hosted_save", lambda c: {"baseUrl": world.api.base + "/v1", "contextWindow": 8192}),
        call("tolvane_self_hosted_select", {"modelId": "local-model"}),
        call("tolvane_self_hosted_get"),
        call("tolvane_self_hosted_clear"),
        call("read_codex_models"),
        call("refresh_codex_models"),
        # Analytics and bug reports.
        call("analytics_init", {"key": "phc_demo", "host": "http://127.0.0.1:9", "version": "0.1.0"}),
        call("analytics_recording_state"),
        call("analytics_identify", {"distinctId": "user_01", "set": {"plan": "team"}, "setOnce": {}}),
        call("analytics_alias", {"alias": "you@example.com"}),
        call("analytics_group", {"groupType": "organization", "groupKey": "org_1"}),
        call("analytics_set_person_props", {"props": {"theme": "dark"}}),
        call("analytics_capture", {"event": "demo_event", "properties": {"n": 1}}),
        call("analytics_reset"),
        call("read_bug_report_logs", volatile=first_log_lines, note="the log's first three lines; the rest is cut"),
        call("read_bug_report_attachment", lambda c: {"path": F("notes.md")}),
        call("show_logs"),
        # Updates (the fake download service).
        call("fetch_update_policy", {"channel": "stable"}),
        call("fetch_update", {"channel": "stable", "intent": "forward"}, then=keep("offer")),
        call("staged_update_version"),
        call("stage_update", lambda c: {"expectedToken": c["offer"]["updateToken"], "onEvent": "__CHANNEL__:3"}),
        call("apply_staged_update"),
        call("discard_staged_update"),
        # Pickers: the dialog is answered as a person would.
        call("pick_folder", lambda c: {"title": "Open a folder", "defaultPath": c["folder"]}, dialog="/home/you/demo"),
        call("pick_file", {"title": "Attach a file"}, dialog="/home/you/demo/notes.md"),
        call("pick_files", {"title": "Add files"}, dialog=["/home/you/demo/a.txt", "/home/you/demo/notes.md"]),
        # Endings.
        call("close_conversation", lambda c: {"conversationId": c["conv"]}),
        call("create_session", {}, record=False, then=lambda w, v: w.ctx.update(sid2=v["id"], tree2=v["worktree_path"])),
        call("discard_session", lambda c: {"sessionId": c["sid2"]}),
        call("reorder_sessions", lambda c: {"orderedIds": [c["sid"]]}),
        call("cancel_create_session", lambda c: {"path": c["folder"]}),
        call("cancel_init_checkpoints", lambda c: {"path": c["folder"]}),
        do(lambda w: subprocess.run([str(BUILD / "tolvane"), "ui", "--window", w.ctx["other"], "close"],
                                    env=w.env, check=True, capture_output=True)),
        call("remove_from_workspace_list", lambda c: {"path": str(world.home / "other")}),
        call("remove_harness", {"tool": "claude-code"}),
        call("adopt_legacy_preferences", {"keys": {"theme": "light"}}, window=M),
        call("sign_out_tolvane", window=M),
    ]


PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")


def use_auth_aware_claude(world, status):
    """The installed fake Claude Code replaced by the one that answers `auth status`."""
    shutil.copy(ROOT / "tests/fakes/agent_clis/claude", status["managedPath"])


def wait_turns(world, count):
    b = world.bridge(world.ctx["window"])
    for _ in polls():
        kind, value = b.call("read_slice", {"conversationId": world.ctx["conv"], "limit": 50})
        agents = [t for t in value.get("turns", []) if t.get("role") == "agent"] if kind == "ok" else []
        if len(agents) >= count and all(t.get("status") not in ("running", None) for t in agents):
            return
    raise RuntimeError(f"no {count} ended agent turns: {value}")


def wait_asked(world):
    b = world.bridge(world.ctx["window"])
    for _ in polls():
        kind, value = b.call("read_slice", {"conversationId": world.ctx["conv"], "limit": 50})
        if kind == "ok" and '"askedAt"' in json.dumps(value):
            return
    raise RuntimeError(f"no ask: {value}")


def first_log_lines(text):
    lines = text.splitlines()[:3]
    lines = [re.sub(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]", "[2026-01-01][00:00:00]", line) for line in lines]
    return "\n".join(re.sub(r"in \d+ ms", "in 10 ms", line) for line in lines) + "\n"


def wait_activity(world):
    """The Save records its activity on a task of its own: until its activity file is there."""
    folder = pathlib.Path(world.ctx["folder"], ".tolvane", "activity")
    for _ in polls():
        found = sorted(folder.glob("activity-*.md")) if folder.is_dir() else []
        if found:
            world.ctx["activity"] = str(found[0])
            return
    print(f"no activity file came in {folder}", file=sys.stderr)


def true_():
    return True


def make_conflict(world):
    c = world.ctx
    pathlib.Path(c["tree"], "a.txt").write_text("hello\nthe session's line\n")
    b = world.bridge(c["window"])
    b.call("create_checkpoint", {"path": c["tree"], "modifiedFiles": ["a.txt"], "message": "Session side"})
    pathlib.Path(c["folder"], "a.txt").write_text("hello\nthe folder's line\n")
    b.call("snapshot_folder_to_main", {"path": c["folder"]})
    c["main2"] = world.git(c["tree"], "rev-parse", "main").strip()


if __name__ == "__main__":
    sys.exit(main())
