#!/usr/bin/env python3
"""The whole launcher under Xvfb + openbox against a local update server:
failed check and Retry, install, Play, the window's title, size, centring and
fixed size, exit 0 on close, exit 101 without a display, the page coming back
after its web process ended (also in the middle of an install) and the end
when that process keeps dying. Screenshots of each step go to --output. With
--reload, a probe launcher that reports its page's texts has its page process
killed at each stage of an install: the page that comes back tells the truth."""
import argparse
import concurrent.futures
import http.server
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import sample_build  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
GOLD = ((0xC9, 0xA3, 0x52), (0xDB, 0xB7, 0x69))  # the button, plain and hovered
ERROR = (0xE0, 0x7A, 0x6A)  # the status line's error colour
WAIT = 40.0


class Failure(Exception):
    pass


def wait_for(what, probe, timeout=WAIT, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


def check(cond, message):
    if not cond:
        raise Failure(message)


class Session:
    def __init__(self, out):
        self.out = out
        self.procs = []
        self.env = dict(os.environ)
        self.shot = 0

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def x(self, *args, check_rc=True):
        r = subprocess.run(list(args), env=self.env, capture_output=True, text=True)
        if check_rc and r.returncode != 0:
            raise Failure(f"{args[0]} failed: {r.stderr.strip()}")
        return r.stdout

    def screenshot(self, name):
        self.shot += 1
        path = self.out / f"{self.shot:02d}-{name}.png"
        subprocess.run(["import", "-window", "root", str(path)], env=self.env, check=False,
                       capture_output=True)
        return path

    def start_display(self):
        read, write = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                   pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        check(number.isdigit(), "Xvfb gave no display number")
        self.env["DISPLAY"] = ":" + number
        self.env.pop("WAYLAND_DISPLAY", None)
        self.start(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the window manager", lambda: "window id" in self.x(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check_rc=False))


def window_pixels(s, wid):
    """The window's content pixels as (width, height, rows of RGB bytes), cut
    from a grab of the screen (what the user sees)."""
    r = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=s.env,
                       capture_output=True)
    if r.returncode != 0:
        return None
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", r.stdout)
    if not m:
        return None
    sw = int(m.group(1))
    px = r.stdout[m.end():]
    x0, y0, w, h = geometry(s, wid)
    rows = [px[((y0 + y) * sw + x0) * 3:((y0 + y) * sw + x0 + w) * 3] for y in range(h)]
    return w, h, rows


def find_button(s, wid):
    """Centre of the enabled (gold) action button in the lower half, or None."""
    grab = window_pixels(s, wid)
    if not grab:
        return None
    w, h, rows = grab
    xs, ys = [], []
    for y in range(h // 2, h, 2):
        row = rows[y]
        for x in range(0, w, 2):
            r, g, b = row[x * 3], row[x * 3 + 1], row[x * 3 + 2]
            if any(abs(r - c[0]) < 10 and abs(g - c[1]) < 10 and abs(b - c[2]) < 10 for c in GOLD):
                xs.append(x)
                ys.append(y)
    if len(xs) < 100:
        return None
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def error_text_shown(s, wid):
    """Whether the status line shows text in the error colour."""
    grab = window_pixels(s, wid)
    if not grab:
        return False
    w, h, rows = grab
    hits = 0
    for y in range(h // 2, h):
        row = rows[y]
        for x in range(w):
            r, g, b = row[x * 3], row[x * 3 + 1], row[x * 3 + 2]
            hits += abs(r - ERROR[0]) < 24 and abs(g - ERROR[1]) < 24 and abs(b - ERROR[2]) < 24
    return hits >= 20


def click_button(s, wid):
    x, y = wait_for("an enabled button", lambda: find_button(s, wid))
    s.x("xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1")
    # Move away so the hover colour does not linger into the next look.
    s.x("xdotool", "mousemove", "--window", wid, "5", "5")


def icon_sizes(s, wid):
    """The sizes of the images the window gives the window manager."""
    text = s.x("xprop", "-len", "100000000", "-notype", "-id", wid, "32c", "_NET_WM_ICON")
    values = [int(v) for v in text.partition("=")[2].replace(",", " ").split()]
    sizes = []
    while len(values) >= 2:
        w, h = values[0], values[1]
        check(w == h, f"icon of {w} x {h}")
        sizes.append(w)
        values = values[2 + w * h:]
    return sizes


def log_lines(log):
    return log.read_text().splitlines() if log.exists() else []


def geometry(s, wid):
    info = s.x("xwininfo", "-id", wid)
    get = lambda k: int(re.search(k + r":\s+(-?\d+)", info).group(1))
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def web_processes(pid):
    """The web engine's page processes among the descendants of `pid`."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents[int(entry.name)] = (ppid, comm)
    found = []
    for child, (ppid, comm) in parents.items():
        ancestor = ppid
        while ancestor > 1 and ancestor != pid:
            ancestor = parents.get(ancestor, (0, ""))[0]
        if ancestor == pid and comm.startswith("WebKitWebProces"):
            found.append(child)
    return found


def web_children(pid):
    """The web engine's page processes among the direct children of `pid`
    (where the engine starts them): cheap enough to poll every few
    milliseconds."""
    found = []
    try:
        tasks = list(pathlib.Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return found
    for task in tasks:
        try:
            children = (task / "children").read_text().split()
        except OSError:
            continue
        for child in children:
            try:
                if pathlib.Path(f"/proc/{child}/comm").read_text().startswith("WebKitWebProces"):
                    found.append(int(child))
            except OSError:
                pass
    return found


def end_web_process(app):
    """Kills the launcher's page process as a crash or the OOM killer would;
    returns its id."""
    [pid] = wait_for("the web process", lambda: web_processes(app.pid))
    os.kill(pid, signal.SIGKILL)
    return pid


def start_server(s, tmp, *options):
    served = tmp / "served"
    served.mkdir(exist_ok=True)
    log = tmp / "requests.log"
    args = [sys.executable, str(ROOT / "tools" / "devserver.py"), str(served), "--log", str(log),
            *options]
    server = s.start(args, stdout=subprocess.PIPE, text=True)
    port = int(re.match(r"listening on (\d+)", server.stdout.readline()).group(1))
    return served, log, port


def start_launcher(s, launcher, tmp, port):
    env = dict(s.env, XDG_DATA_HOME=str(tmp / "data"), KESTROW_GAME_MARKER=str(tmp / "marker.txt"),
               KESTROW_MANIFEST_URL=f"http://127.0.0.1:{port}/manifest.json")
    app = s.start([launcher], env=env, stderr=open(tmp / "launcher.err", "w"))
    wid = wait_for("the window", lambda: s.x("xdotool", "search", "--name", "^Kestrow Launcher$",
                                             check_rc=False).split()[:1])[0]
    return app, wid


LINE = (0x2E, 0x3A, 0x31)  # the bar's track, the notes panel's border, the disabled button


def footer(s, wid):
    """What the page shows: whether the button is enabled (gold) or
    disabled, whether the bar is shown (a long run of its track or fill left
    of the button), and whether the notes panel is. None before the window
    can be grabbed."""
    grab = window_pixels(s, wid)
    if not grab:
        return None
    w, h, rows = grab
    near = lambda px, c, tol=8: all(abs(px[i] - c[i]) <= tol for i in range(3))
    gold = disabled = 0
    for y in range(h - 28 - 44, h - 28 - 4):
        for x in range(w - 32 - 140, w - 32 - 10):
            px = rows[y][x * 3:x * 3 + 3]
            gold += any(near(px, c) for c in GOLD)
            disabled += near(px, LINE)
    bar = False
    fill = 0  # the longest run of the bar's gold fill
    for y in range(h - 28 - 56, h - 28):  # below the notes panel's border
        run = filled = 0
        for x in range(32, w - 32 - 174):
            px = rows[y][x * 3:x * 3 + 3]
            in_gold = any(near(px, c, 4) for c in GOLD)
            run = run + 1 if in_gold or near(px, LINE, 4) else 0
            filled = filled + 1 if in_gold else 0
            bar = bar or run >= 100
            fill = max(fill, filled)
    # The notes panel's left border: a line in the column where the page starts.
    border = sum(any(near(rows[y][x * 3:x * 3 + 3], LINE, 6) for x in (31, 32, 33))
                 for y in range(h // 3, h // 2))
    return {"button": "enabled" if gold > 1000 else "disabled" if disabled > 1000 else None,
            "bar": bar, "fill": fill if bar else 0, "notes": border > (h // 2 - h // 3) * 0.8}


def test_install_outlives_the_page(launcher, out, tmp):
    """The page's process ends in the middle of a slow download: the page
    that loads again shows the install running (bar, disabled button) and,
    once it has ended, what a fresh check says (Play), without a click and
    without a second download."""
    s = Session(out)
    tmp = tmp / "outlive"
    tmp.mkdir()
    try:
        s.start_display()
        served, log, port = start_server(s, tmp, "--rate", "/client.zip=600000")
        size = sample_build.write_sample(served, filler=5_000_000)["client"]["builds"]["windows"]["size"]
        app, wid = start_launcher(s, launcher, tmp, port)
        wait_for("the Install button", lambda: find_button(s, wid))
        click_button(s, wid)
        data = tmp / "data" / "com.kestrow.launcher"
        archive, installed = data / "download.zip", data / "installed.json"
        wait_for("the first bytes of the download",
                 lambda: archive.exists() and archive.stat().st_size >= size // 20)
        killed = end_web_process(app)
        wait_for("the reloaded page's process",
                 lambda: [p for p in web_processes(app.pid) if p != killed])
        # The window may keep the ended page's last picture, which shows the
        # same; the reloaded page's texts are read in the reload cases.
        look = wait_for("the install shown running on the reloaded page", lambda: (
            lambda f: f and f["bar"] and f["notes"] and f)(footer(s, wid)))
        check(look["button"] == "disabled", f"the reloaded page during the install: {look}")
        check(not installed.exists() and archive.stat().st_size < size, "the install was over")
        s.screenshot("reloaded-during-install")
        wait_for("the install to end", lambda: installed.exists() and '"1.0.0"' in installed.read_text())
        look = wait_for("Play on the reloaded page",
                        lambda: (footer(s, wid) or {}).get("button") == "enabled" and footer(s, wid))
        check(not look["bar"] and look["notes"], f"after the install: {look}")
        s.screenshot("reloaded-after-install")
        lines = log_lines(log)
        check(lines.count("GET /client.zip 200") == 1, f"downloaded again: {lines}")
        # The reloaded page's check answered after the install: nothing more was asked.
        check(lines.count("GET /manifest.json 200") == 2, f"checks: {lines}")
        check(app.poll() is None, f"the launcher ended: {(tmp / 'launcher.err').read_text()!r}")
        print("ok: a page loaded again during an install shows it running, then Play")
    finally:
        s.screenshot("outlive-last")
        s.stop_all()


class BuildServer:
    """The update server of the reload cases, in this process on 127.0.0.1:
    serves a folder, the build in pieces at about `rate` bytes a second. The
    test holds the build's body once `hold_at` bytes have gone out, lets it
    go on, or cuts the connection there."""

    def __init__(self, folder, rate):
        self.folder, self.rate = pathlib.Path(folder), rate
        self.changed = threading.Condition()
        self.hold, self.holding, self.cutting, self.sent, self.requests = None, False, False, 0, []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with server.changed:
                    server.requests.append(self.path)
                name = {"/manifest.json": "manifest.json", "/client.zip": "client.zip"}.get(self.path)
                if not name:
                    self.send_error(404)
                    return
                data = (server.folder / name).read_bytes()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if name == "client.zip":
                    server.stream(self, data)
                else:
                    self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stream(self, handler, data):
        piece = max(1, self.rate // 20)
        sent = 0
        while sent < len(data):
            with self.changed:
                self.sent = sent
                while not self.cutting and self.hold is not None and sent >= self.hold:
                    self.holding = True
                    self.changed.notify_all()
                    self.changed.wait()
                self.holding = False
                if self.cutting:
                    self.cutting = False
                    handler.close_connection = True
                    handler.connection.shutdown(socket.SHUT_RDWR)
                    return
            try:
                handler.wfile.write(data[sent:sent + piece])
                handler.wfile.flush()
            except OSError:  # the launcher has gone
                return
            sent += len(data[sent:sent + piece])
            time.sleep(0.05)
        with self.changed:
            self.sent = sent
            self.changed.notify_all()

    def hold_at(self, size):
        with self.changed:
            self.hold = size
            self.changed.notify_all()

    def go(self):
        self.hold_at(None)

    def cut(self):
        with self.changed:
            self.cutting = True
            self.changed.notify_all()

    def held(self):
        """Waits until the body stops at the hold; returns the bytes sent."""
        with self.changed:
            check(self.changed.wait_for(lambda: self.holding, WAIT),
                  f"the download never reached {self.hold} bytes")
            return self.sent

    def close(self):
        self.go()
        self.httpd.shutdown()
        self.httpd.server_close()


class Reports:
    """What the probe's page reported, one dict per change, in order."""

    def __init__(self, proc):
        self.seen = []
        self.changed = threading.Condition()
        threading.Thread(target=self.read, args=(proc.stdout,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            try:
                report = json.loads(line)
            except ValueError:
                continue
            with self.changed:
                self.seen.append(report)
                self.changed.notify_all()

    def wait(self, what, want, page=None, timeout=WAIT, after=0):
        """The first report (of `page`, when given; from the `after`-th on)
        whose fields hold `want`."""
        match = lambda r: (page is None or r["page"] == page) and all(r.get(k) == v for k, v in want.items())
        with self.changed:
            if not self.changed.wait_for(lambda: any(map(match, self.seen[after:])), timeout):
                last = [r for r in self.seen if page is None or r["page"] == page][-2:]
                raise Failure(f"timed out waiting for {what}; the page's last reports: {last}")
            return next(r for r in self.seen[after:] if match(r))

    def count(self):
        with self.changed:
            return len(self.seen)

    def last_page(self):
        with self.changed:
            return self.seen[-1]["page"] if self.seen else None


MB = 1048576
NOTES = "Sample build 1.0.0 for local testing."
META = "Server play.kestrow.test:7777 \u00b7 "


def click_offer(s, wid, reports, page):
    """Clicks the button until the page takes the click: every offer that is
    clicked here disables it. Only once the window shows it enabled without
    the bar, whose gold fill a picture from before the page hid it still
    has; under load a click can also come before the window is in place."""
    for _ in range(5):
        wait_for("the enabled button without the bar", lambda: (
            lambda f: f and f["button"] == "enabled" and not f["bar"])(footer(s, wid)))
        before = reports.count()
        click_button(s, wid)
        try:
            reports.wait("the click taken", {"enabled": False}, page, timeout=5, after=before)
            return
        except Failure:
            pass
    raise Failure("the page took no click")


def reload_during_install(launcher, out, tmp, case):
    """One launcher whose page process is killed while its install runs (at
    the case's hold of the download, or inside the extraction); the pages
    that load again must show the install running, then its end."""
    name, hold, kills, digest, extraction, end = case
    s = Session(out)
    slug = re.sub(r"\W+", "-", name)
    run = tmp / slug
    run.mkdir()
    served = run / "served"
    server = None
    try:
        s.start_display()
        manifest = sample_build.write_sample(served, filler=3_040_000)
        total = manifest["client"]["builds"]["windows"]["size"]
        if digest:
            manifest["client"]["builds"]["windows"]["sha256"] = "0" * 64
            (served / "manifest.json").write_text(json.dumps(manifest))
        server = BuildServer(served, rate=600_000)
        held = run / "hold-extraction"
        env = dict(s.env, XDG_DATA_HOME=str(run / "data"),
                   KESTROW_MANIFEST_URL=f"http://127.0.0.1:{server.port}/manifest.json")
        if extraction:
            held.touch()
            env["KESTROW_PROBE_HOLD"] = str(held)
        app = s.start([launcher], env=env, stdout=subprocess.PIPE, text=True,
                      stderr=open(run / "launcher.err", "w"))
        reports = Reports(app)
        wid = wait_for("the window", lambda: s.x("xdotool", "search", "--name", "^Kestrow Launcher$",
                                                 check_rc=False).split()[:1])[0]
        first = reports.wait("the Install button", {"status": "Ready to install 1.0.0", "button": "Install",
                                                    "enabled": True})["page"]
        if hold is not None:
            server.hold_at(int(hold * MB))
        click_offer(s, wid, reports, first)
        data = run / "data" / "com.kestrow.launcher"
        if extraction:
            wait_for("the extraction", lambda: server.sent == total and (data / "client").is_dir()
                     and any((data / "client").iterdir()))
            shown = f"Downloading\u2026 {total / MB:.1f} MB of {total / MB:.1f} MB"
        else:
            sent = server.held()
            # Before the first chunk the page that clicked keeps the check's text.
            shown = f"Downloading\u2026 {sent / MB:.1f} MB of {total / MB:.1f} MB" if sent else \
                "Ready to install 1.0.0"
        page = first
        for n in range(kills):
            killed = end_web_process(app)
            wait_for("the reloaded page's process", lambda: [p for p in web_processes(app.pid) if p != killed])
            page = wait_for("a report of the reloaded page",
                            lambda: reports.last_page() not in (None, page) and reports.last_page())
            # At once: the install's latest numbers, the stored manifest's texts.
            reports.wait(f"the running install on page {n + 2}",
                         {"status": shown, "button": "Downloading", "enabled": False, "bar": True,
                          "error": False, "meta": META + "not installed", "notes": NOTES}, page)
            wait_for("the running install drawn", lambda: (
                lambda f: f and f["bar"] and f["button"] == "disabled" and f["notes"])(footer(s, wid)))
            s.screenshot(f"{slug}-reloaded-{n + 1}")
        if name == "cut":
            server.hold_at(int(1.8 * MB))
            sent = server.held()
            reports.wait("the download going on", {"status": f"Downloading\u2026 {sent / MB:.1f} MB of "
                                                             f"{total / MB:.1f} MB"}, page)
            server.cut()
        server.go()
        held.unlink(missing_ok=True)
        # The end is what the page that clicked would show.
        seen = reports.wait("the end", {"enabled": True}, page)
        check(seen == dict(end, page=page, enabled=True, notes=NOTES),
              f"{name}: the reloaded page ended with {seen}")
        s.screenshot(f"{slug}-end")
        if end["button"] == "Retry":
            # Retry checks again, and the install it offers works.
            if digest:
                sample_build.write_sample(served, filler=3_040_000)
            click_offer(s, wid, reports, page)
            reports.wait("the check after Retry", {"status": "Ready to install 1.0.0", "enabled": True}, page)
            click_offer(s, wid, reports, page)
            reports.wait("the install after Retry", {"status": "Up to date (1.0.0)", "button": "Play",
                                                     "enabled": True}, page)
        installed = data / "installed.json"
        check(installed.exists() and '"1.0.0"' in installed.read_text(), f"{name}: not installed")
        downloads = server.requests.count("/client.zip")
        check(downloads == (1 if end["button"] == "Play" else 2), f"{name}: {downloads} downloads")
        check(app.poll() is None, f"the launcher ended: {(run / 'launcher.err').read_text()!r}")
        return f"{name}: {seen['status']}"
    finally:
        s.stop_all()
        if server:
            server.close()


PLAY = {"status": "Up to date (1.0.0)", "error": False, "button": "Play", "bar": False,
        "meta": META + "installed 1.0.0"}
RETRY = {"error": True, "button": "Retry", "bar": False, "meta": META + "not installed"}
RELOAD_CASES = [
    # name, hold of the download (MB), kills, wrong digest, held extraction, the end
    ("cut", 0.5, 1, False, False,
     dict(RETRY, status="Download interrupted: error decoding response body")),
    ("wrong digest", 0.5, 1, True, False,
     dict(RETRY, status="The download was corrupted (checksum mismatch). Please try again.")),
    ("stall, two reloads", 1.0, 2, False, False, PLAY),
    ("before the download", 0, 1, False, False, PLAY),
    ("extraction", None, 1, False, True, PLAY),
]


def test_reload_during_install(launcher, out, tmp):
    tmp = tmp / "reload"
    tmp.mkdir()
    for case in RELOAD_CASES:
        print("ok: a page loaded again during an install,", reload_during_install(launcher, out, tmp, case),
              flush=True)


def test_web_process_keeps_dying(launcher, tmp):
    s = Session(None)
    tmp = tmp / "dying"
    tmp.mkdir()
    try:
        s.start_display()
        _, log, port = start_server(s, tmp)
        app, wid = start_launcher(s, launcher, tmp, port)
        # The first page has loaded once it shows the failed check's Retry;
        # an end before that is a start-up failure.
        wait_for("the Retry button", lambda: find_button(s, wid))
        for n in range(1, 4):
            # Each page is ended once it has checked: a page process killed
            # while it starts takes the engine down with it.
            wait_for(f"check {n}", lambda: log_lines(log).count("GET /manifest.json 404") >= n)
            end_web_process(app)
        rc = wait_for("the launcher to end", lambda: app.poll() is not None and [app.returncode])[0]
        err = (tmp / "launcher.err").read_text()
        check(rc == 101, f"exit status {rc}, stderr {err!r}")
        check(err == "The page's web process ended 3 times within a minute, last because it "
                     "crashed; giving up.\n", f"stderr {err!r}")
        print("ok: a web process that keeps dying ends the launcher with 101")
    finally:
        s.stop_all()


STARTING_ENDS = {
    # Before the first finished load: a start-up failure.
    False: ("Failed to setup app: the web view's process ended before the page loaded (it ended "
            "while it started)\n",
            "Failed to setup app: the web view's process ended before the page loaded (it "
            "crashed)\n"),
    # After it, the engine cannot carry on past a process that ended while it started.
    True: ("The page's web process ended while it started, which the web engine does not "
           "survive; giving up.\n",),
}


def end_while_starting(s, launcher, tmp, port, log, n, delay, after_reload):
    """One launcher whose web process is killed `delay` s after it appeared:
    the first one, or the one that replaced it after a reload. Returns
    "ended" (status 101 and the line) or "recovered" (the page came back
    and checked again), and the seconds from the kill to the end."""
    run = tmp / f"starting-{n}"
    run.mkdir()
    path = f"/starting-{n}/manifest.json"
    checks = lambda: log_lines(log).count(f"GET {path} 404")
    env = dict(s.env, XDG_DATA_HOME=str(run / "data"),
               KESTROW_MANIFEST_URL=f"http://127.0.0.1:{port}{path}")
    err = run / "launcher.err"
    app = subprocess.Popen([launcher], env=env, stderr=open(err, "w"))
    try:
        killed = []
        if after_reload:
            wid = wait_for("the window", lambda: s.x("xdotool", "search", "--name",
                                                     "^Kestrow Launcher$", check_rc=False).split()[:1])[0]
            # The failed check's Retry shows that the first page has loaded.
            wait_for("the Retry button", lambda: find_button(s, wid))
            killed.append(end_web_process(app))
        [pid] = wait_for("the web process", lambda: [p for p in web_children(app.pid)
                                                     if p not in killed], step=0.005)
        time.sleep(delay)
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)
        at = time.monotonic()
        seen = wait_for("an end or a new page", lambda: (app.poll() is not None and ["ended"]) or (
            [p for p in web_children(app.pid) if p not in killed] and ["new"]), step=0.02)[0]
        if seen == "ended":
            took = time.monotonic() - at
            text = err.read_text()
            check(app.returncode == 101 and text in STARTING_ENDS[after_reload],
                  f"killed {delay:.3f} s after it appeared{' after a reload' * after_reload}: "
                  f"exit {app.returncode}, stderr {text!r}")
            return "ended", took
        # A check after the new process appeared comes from the page it loaded.
        before = checks()
        wait_for("the check of the page that came back", lambda: checks() > before)
        check(app.poll() is None, f"the launcher ended: {err.read_text()!r}")
        return "recovered", 0.0
    finally:
        if app.poll() is None:
            app.kill()
        app.wait()


def test_web_process_ends_while_starting(launcher, tmp):
    """The web process killed at 20 moments over its first 1.5 s, at start
    and right after a reload: every run ends with 101 and the line, or the
    page comes back. Never the engine's trap. Four displays side by side."""
    tmp = tmp / "starting"
    tmp.mkdir()
    moments = [i * 1.5 / 19 for i in range(20)]
    runs = [(n, d, after) for after in (False, True) for n, d in enumerate(moments, 100 * after)]
    sessions = [Session(None) for _ in range(4)]
    try:
        server = Session(None)
        sessions.append(server)
        _, log, port = start_server(server, tmp)
        for s in sessions[:4]:
            s.start_display()

        def worker(i):
            return [(run, end_while_starting(sessions[i], launcher, tmp, port, log, *run))
                    for run in runs[i::4]]

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = [r for part in pool.map(worker, range(4)) for r in part]
        for after in (False, True):
            outcomes = [o for (_, _, a), (o, _) in results if a == after]
            slowest = max([t for (_, _, a), (o, t) in results if a == after and o == "ended"],
                          default=0.0)
            print(f"ok: killed while starting{' after a reload' * after}: "
                  f"{outcomes.count('ended')} ended with 101 and the line (at most "
                  f"{slowest:.2f} s after the kill), {outcomes.count('recovered')} came back")
    finally:
        for s in sessions:
            s.stop_all()


def test_no_display(launcher):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = subprocess.run([launcher], env=env, capture_output=True, text=True, timeout=60)
    check(r.returncode == 101, f"without a display: exit {r.returncode}, stderr {r.stderr!r}")
    check(r.stderr.startswith("error while running the launcher: "), f"stderr {r.stderr!r}")
    print("ok: no display gives 101")


def test_whole_program(launcher, out, tmp):
    s = Session(out)
    try:
        s.start_display()
        served = tmp / "served"
        served.mkdir()
        log = tmp / "requests.log"
        server = s.start([sys.executable, str(ROOT / "tools" / "devserver.py"), str(served),
                          "--log", str(log)], stdout=subprocess.PIPE, text=True)
        port = int(re.match(r"listening on (\d+)", server.stdout.readline()).group(1))

        data_home = tmp / "data"
        data = data_home / "com.kestrow.launcher"
        marker = tmp / "marker.txt"
        env = dict(s.env, XDG_DATA_HOME=str(data_home), KESTROW_GAME_MARKER=str(marker),
                   KESTROW_MANIFEST_URL=f"http://127.0.0.1:{port}/manifest.json")
        app = s.start([launcher, "--these", "arguments", "are-ignored"], env=env,
                      stderr=open(tmp / "launcher.err", "w"))

        wid = wait_for("the window", lambda: s.x("xdotool", "search", "--name", "^Kestrow Launcher$",
                                                 check_rc=False).split()[:1])[0]
        check(s.x("xdotool", "getwindowname", wid).strip() == "Kestrow Launcher", "title")
        x, y, w, h = geometry(s, wid)
        check((w, h) == (720, 440), f"content size {w}x{h}")
        check(abs(x + w / 2 - 640) <= 2, f"not centred horizontally: x={x}")
        check(abs(y + h / 2 - 400) <= 30, f"not centred vertically: y={y}")
        hints = s.x("xprop", "-id", wid, "WM_NORMAL_HINTS")
        check("minimum size: 720 by 440" in hints and "maximum size: 720 by 440" in hints,
              "size is not fixed: " + hints)
        s.x("xdotool", "windowsize", wid, "900", "600")
        s.x("xdotool", "getwindowgeometry", wid)
        check(geometry(s, wid)[2:] == (720, 440), "the window took another size")
        check((data / "webview").is_dir(), "the web view's data is not in the data folder")
        check(icon_sizes(s, wid) == [16, 32, 48, 64, 128, 256], f"icons {icon_sizes(s, wid)}")
        print("ok: window title, size, centring, fixed size, every icon size", flush=True)

        # No manifest yet: the check fails and offers Retry.
        wait_for("the failed check", lambda: "GET /manifest.json 404" in log_lines(log))
        wait_for("the Retry button", lambda: find_button(s, wid))
        s.screenshot("check-failed")
        sample = sample_build.write_sample(served)
        click_button(s, wid)
        wait_for("the retried check", lambda: "GET /manifest.json 200" in log_lines(log))
        print("ok: failed check, Retry checks again")

        wait_for("the Install button", lambda: find_button(s, wid))
        s.screenshot("install-offered")
        click_button(s, wid)
        wait_for("the download", lambda: "GET /client.zip 200" in log_lines(log))
        installed = data / "installed.json"
        wait_for("installed.json", lambda: installed.exists() and '"1.0.0"' in installed.read_text())
        check((data / "client" / "1.0.0" / "bin" / "game").is_file(), "version folder missing")
        # The page checks again after the install and then offers Play.
        wait_for("the check after the install",
                 lambda: log_lines(log).count("GET /manifest.json 200") >= 2)
        wait_for("the Play button", lambda: find_button(s, wid))
        s.screenshot("play-offered")
        print("ok: install")

        click_button(s, wid)
        lines = wait_for("the game", lambda: marker.exists() and marker.read_text().splitlines())
        expected = [f"cwd={data / 'client' / '1.0.0'}", "arg=--",
                    "arg=" + sample["server"]["host"], "arg=" + str(sample["server"]["port"])]
        check(lines == expected, f"the game saw {lines}")
        s.screenshot("played")
        print("ok: play")

        # The page's process ends: the page loads again, checks again and works.
        checks = log_lines(log).count("GET /manifest.json 200")
        end_web_process(app)
        wait_for("the check of the reloaded page",
                 lambda: log_lines(log).count("GET /manifest.json 200") > checks)
        marker.unlink()
        # The window may still show the ended page's Play while the new page
        # waits for its answer, and a click there is lost: click until the
        # game starts (a second start only writes the marker again).
        for _ in range(5):
            click_button(s, wid)
            try:
                wait_for("the game again", lambda: marker.exists(), timeout=5)
                break
            except Failure:
                pass
        check(marker.exists(), "the game did not start again")
        s.screenshot("played-after-reload")
        print("ok: the page comes back after its web process ended")

        s.x("xdotool", "windowactivate", "--sync", wid)
        # Through the window manager's own binding, as a user would close it.
        s.x("xdotool", "key", "alt+F4")
        rc = wait_for("the launcher to end", lambda: app.poll() is not None and [app.returncode])[0]
        check(rc == 0, f"exit status {rc} on close")
        print("ok: closing the window exits 0")
    finally:
        s.screenshot("last")
        s.stop_all()


def run_probe(label, probe, data_dir, expected, args=(), shot=None):
    """Runs a probe program in a window of its own and compares the JSON
    report it prints last with `expected`, key by key. With `shot`, the probe
    keeps its window until its standard input closes, and the screen is
    grabbed into that file first."""
    s = Session(None)
    try:
        s.start_display()
        env = dict(s.env, XDG_DATA_HOME=str(data_dir))
        if shot:
            data_dir.mkdir(parents=True, exist_ok=True)
            err_file = data_dir / "probe.err"
            with open(err_file, "w") as err_out:
                p = s.start([probe, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=err_out, text=True)
            report = p.stdout.readline()
            time.sleep(1)  # only for the picture: the window draws what the page reported
            subprocess.run(["import", "-window", "root", str(shot)], env=s.env, check=False,
                           capture_output=True)
            p.stdin.close()
            rest = p.stdout.read()
            rc, err = p.wait(120), err_file.read_text()
            lines = (report + rest).strip().splitlines() or [""]
        else:
            r = subprocess.run([probe, *args], env=env, capture_output=True, text=True, timeout=120)
            rc, err, lines = r.returncode, r.stderr, r.stdout.strip().splitlines()
        check(rc == 0, f"{label} probe: exit {rc}, stderr {err!r}")
        seen = json.loads(lines[-1])
        for key, want in expected.items():
            check(seen.get(key) == want, f"{label} {key}: {seen.get(key)!r}, expected {want!r}")
    finally:
        s.stop_all()


def test_bridge(probe, tmp):
    """The bridge as a page sees it: answers, refusals, keys and events."""
    expected = {
        "version": {"ok": "0.1.0"},
        "name": {"ok": "Bridge Probe"},
        "title": {"ok": "Bridge Probe"},
        "close": {"err": "Command shell.window:close not allowed by ACL"},
        "set_title": {"err": "Command shell.window:set-title not allowed by ACL"},
        "menu": {"err": "Command shell.menu:create is not available in this shell"},
        "unknown": {"err": "Command nope not found"},
        "worker": {"ok": {"from": "worker", "args": {"n": 7}}},
        "bad_key": {"err": "invalid invoke key"},
        "deep_args": {"err": "invalid command call: nested deeper than 128 levels"},
        "deep_payload": {"err": "invalid command call: nested deeper than 128 levels"},
        "large": {"err": "invalid command call: larger than 1048576 bytes"},
        "after_hostile": {"ok": {"from": "worker", "args": [1]}},
        "nul": {"err": "Command nope\u0000tail not found"},
        "surrogate": {"err": "Command nope\ud800 not found"},
        "before_hooked": True,
        "hooked": True,
        "key_seen": False,
        "events": 20000,
        "in_order": True,
        "after_unlisten": 0,
        "other": [{"from": "page"}],
    }
    run_probe("bridge", probe, tmp / "probe-data", expected)
    print("ok: bridge answers, refusals, key check, hostile calls and 20000 events in order")


def test_page(probe, out, tmp):
    """The launcher's page as the real engine renders it, after a check."""
    expected = {
        "status": "Ready to install 0.4.2",
        "button": "Install",
        "notes": "\n".join(f"Line {i}" for i in range(1, 41)),
        "notice": "A newer launcher is available: https://updates.example.test/l.exe",
        # Nothing but the notes and the notice can be selected.
        "selectable": ["notes-text", "launcher-update"],
        "violations": [],
        # The page fills the window exactly; the long notes scroll inside.
        "layout": {"window": [720, 440], "document": [720, 440], "notesScroll": True,
                   "footerBottom": 440 - 28},
    }
    run_probe("page", probe, tmp / "page-data", expected)
    print("ok: the page in the real web view")
    # A 300-character address, in an error and in the notice and server line,
    # wraps inside the window and leaves the button whole.
    wrapped = {"textsFit": True, "buttonInside": True, "statusBeside": True}
    for mode, status, button in (("long-error", None, "Retry"), ("long-notice", "Ready to install 0.4.2", "Install")):
        seen = {"button": button, "wrap": wrapped,
                "layout": {"window": [720, 440], "document": [720, 440], "notesScroll": False,
                           "footerBottom": 440 - 28}}
        if status:
            seen["status"] = status
        run_probe("page " + mode, probe, tmp / ("page-" + mode), seen, [mode],
                  shot=out / f"page-{mode}.png")
    print("ok: long addresses wrap in the real web view")


def test_page_keys(probe, out, tmp):
    """Keys only, in the real web view at 1.5 and 2 times the text: Tab and
    Shift+Tab walk the texts that overflow, then the button, each with its
    ring, and the arrow, page and Home/End keys scroll the focused one. The
    engine makes no scrolling region a Tab stop of its own accord."""
    road = [("Tab", "notes"), ("Tab", "launcher-update"), ("Tab", "meta"), ("Tab", "action"),
            ("shift+Tab", "meta"), ("Down", "meta"), ("End", "meta"), ("Home", "meta"),
            ("shift+Tab", "launcher-update"), ("Next", "launcher-update"),
            ("shift+Tab", "notes"), ("space", "notes"), ("End", "notes"), ("Prior", "notes")]
    for dpi in ("1.5", "2"):
        s = Session(None)
        try:
            s.start_display()
            env = dict(s.env, XDG_DATA_HOME=str(tmp / f"keys-{dpi}"), GDK_DPI_SCALE=dpi)
            p = s.start([probe, "long-all"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True)
            lines = queue.Queue()
            threading.Thread(target=lambda: [lines.put(line) for line in p.stdout], daemon=True).start()
            first = json.loads(lines.get(timeout=WAIT))
            # The status ("Ready to install 0.4.2") fits; the other three do not.
            check(first["stops"] == ["notes", "launcher-update", "meta"], f"at {dpi}: stops {first['stops']}")
            wid = wait_for("the window", lambda: s.x("xdotool", "search", "--name", "^Kestrow Launcher$",
                                                     check_rc=False).split()[:1])[0]
            s.x("xdotool", "windowactivate", "--sync", wid)
            scrolled = 0
            for key, focus in road:
                s.x("xdotool", "key", key)
                seen = json.loads(lines.get(timeout=WAIT))
                check(seen["focus"] == focus and seen["ring"], f"at {dpi}, after {key}: {seen}")
                moved = {"Down": seen["scrolled"] > 0, "Next": seen["scrolled"] > 0,
                         "space": seen["scrolled"] > 0, "End": seen["scrolled"] >= seen["end"] - 1,
                         "Home": seen["scrolled"] == 0, "Prior": seen["scrolled"] < scrolled}
                check(moved.get(key, True), f"at {dpi}, {key} scrolled {focus} to {seen['scrolled']}")
                scrolled = seen["scrolled"]
            subprocess.run(["import", "-window", "root", str(out / f"page-keys-{dpi}.png")], env=s.env,
                           check=False, capture_output=True)
            p.stdin.close()
            p.wait(60)
        finally:
            s.stop_all()
    print("ok: keys reach and scroll every text that overflows at 1.5x and 2x text")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--probe")
    parser.add_argument("--page-probe")
    parser.add_argument("--output", required=True)
    # The kills while starting run as a test of their own, beside the rest.
    parser.add_argument("--starting", action="store_true",
                        help="only kill the web process while it starts")
    parser.add_argument("--reload", action="store_true",
                        help="only kill the web process of a probe launcher during its installs")
    args = parser.parse_args()
    out = pathlib.Path(args.output)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kestrow-e2e-"))
    try:
        if args.starting:
            test_web_process_ends_while_starting(args.launcher, tmp)
            return 0
        if args.reload:
            test_reload_during_install(args.launcher, out, tmp)
            return 0
        test_no_display(args.launcher)
        if args.probe:
            test_bridge(args.probe, tmp)
        if args.page_probe:
            test_page(args.page_probe, out, tmp)
            test_page_keys(args.page_probe, out, tmp)
        test_whole_program(args.launcher, out, tmp)
        test_install_outlives_the_page(args.launcher, out, tmp)
        test_web_process_keeps_dying(args.launcher, tmp)
    except Failure as e:
        print("FAIL:", e, file=sys.stderr)
        for err in sorted(tmp.glob("**/launcher.err")):
            print(err.read_text(), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
