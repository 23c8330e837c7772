#!/usr/bin/env python3
"""Times the two steps a person waits for between two ombrix instances.

Two real ombrix programs, A (host) and B (viewer), each on an Xvfb of its own
with openbox, found by device code on 127.0.0.1, driven with xdotool at the
places their UI maps (ZERAV_UI_MAP) give:

  connect   B's "연결" clicked  ->  A's approval window mapped with "승인"
  control   A's "승인" clicked  ->  B's status line reads "제어 중"

Each pair of instances runs --sessions sessions one after another (B ends
each with "연결 종료"), the first as soon as A shows its code; --pairs pairs
are started afresh, with new profiles. All pairs share one cache folder, as
a user's later starts do (GStreamer's plug-in registry is made in the first
pair, or before in --cache DIR); --fresh-cache gives each pair its own, as
a user's very first start.
The UI map is written at most ten times a second, so a figure may be up to
0.1 s late. Run it inside scripts/test-env (its PulseAudio), on a build:

  scripts/test-env bench/two_instance_steps.py [--build build] [--pairs 3] [--sessions 2] [--fresh-cache]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


CONTROLLING = ("제어 중", "제어 중 · 포인터를 영상 위에 올려야 키 입력이 전달됩니다")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desk:
    """An Xvfb of its own with openbox on it."""

    def __init__(self, folder, width, height):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset", "+extension", "RANDR", "+extension", "DAMAGE", "+extension", "XFIXES", "+extension",
             "XInputExtension", "+extension", "XTEST"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        self.wm = subprocess.Popen(["openbox", "--config-file", "/dev/null"], env=self.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)

    def env(self, extra=None):
        env = dict(os.environ, DISPLAY=self.display)
        env.update(extra or {})
        return env

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env(), check=True, stdout=subprocess.DEVNULL)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            p.wait()


class Instance:
    def __init__(self, desk, build, folder, cache, port, discovery, lookup):
        self.desk = desk
        self.map_file = os.path.join(folder, "ui-map.json")
        env = {"HOME": folder, "ZERAV_UI_MAP": self.map_file}
        for name in ("run", "data", "config", "profile"):
            os.makedirs(os.path.join(folder, name), mode=0o700, exist_ok=True)
        env.update(XDG_RUNTIME_DIR=os.path.join(folder, "run"), XDG_DATA_HOME=os.path.join(folder, "data"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_CACHE_HOME=cache)
        env = desk.env(env)
        env.pop("QT_QPA_PLATFORM", None)
        self.log = open(os.path.join(folder, "ombrix.log"), "w")
        self.process = subprocess.Popen(
            [os.path.join(build, "runner", "ombrix"), "--profile-dir=" + os.path.join(folder, "profile"),
             "--bind=127.0.0.1", f"--port={port}", f"--discovery-port={discovery}", f"--lookup-port={lookup}"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def widgets(self):
        try:
            with open(self.map_file, encoding="utf-8") as f:
                return json.load(f).get("widgets", {})
        except (OSError, ValueError):
            return {}

    def widget(self, key):
        w = self.widgets().get(key)
        return w if w and w.get("visible") else None

    def text(self, key):
        w = self.widget(key)
        return w.get("text", "") if w else ""

    def click(self, key):
        w = wait(lambda: (lambda w: w if w and w.get("enabled") else None)(self.widget(key)), f"{key} to click")
        self.desk.xdotool("mousemove", str(w["x"] + w["width"] // 2), str(w["y"] + w["height"] // 2), "click", "1")

    def on_window(self, window, key):
        """The screen point of `key`'s middle, inside the top-level window
        `window` where the X server has it (a window manager may have placed
        it after the map was written)."""
        top, w = self.widget(window), self.widget(key)
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.desk.env(), check=True, capture_output=True,
                              text=True).stdout
        for line in tree.splitlines():
            if f'"{top["text"]}":' in line:
                x, y = (int(v) for v in line.split()[-1].lstrip("+").split("+"))
                return (x + w["x"] - top["x"] + w["width"] // 2, y + w["y"] - top["y"] + w["height"] // 2)
        raise RuntimeError("no window " + top["text"])

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def wait(done, what, patience=60.0, step=0.005):
    limit = time.monotonic() + patience
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > limit:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(step)


def one_pair(build, sessions, width, height, cache, keep):
    folder = tempfile.mkdtemp(prefix="two-instance-steps.")
    if cache is None:
        cache = os.path.join(folder, "cache")
    desks, instances, figures = [], [], []
    try:
        desks = [Desk(folder, width, height), Desk(folder, width, height)]
        port_a, port_b = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_STREAM)
        disc_a, disc_b = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        a = Instance(desks[0], build, os.path.join(folder, "a"), cache, port_a, disc_a, disc_b)
        b = Instance(desks[1], build, os.path.join(folder, "b"), cache, port_b, disc_b, disc_a)
        instances = [b, a]
        code = wait(lambda: (lambda c: c if len(c) == 11 else "")(a.text("localCode")), "A's code")
        wait(lambda: a.text("localStatusDot") == "연결 요청 대기 중", "A listening")
        for _ in range(sessions):
            wait(lambda: b.widget("targetCode") and b.text("connectCode") == "연결", "B's home")
            b.click("targetCode")
            b.desk.xdotool("key", "ctrl+a", "BackSpace")
            b.desk.xdotool("type", "--delay", "20", code.replace(" ", ""))
            wait(lambda: b.text("targetCode").replace(" ", "") == code.replace(" ", ""), "the typed code")
            connect = b.widget("connectCode")
            x, y = connect["x"] + connect["width"] // 2, connect["y"] + connect["height"] // 2
            b.desk.xdotool("mousemove", str(x), str(y))
            t0 = time.monotonic()
            b.desk.xdotool("click", "1")
            wait(lambda: a.widget("approvalWindow") and a.widget("approve"), "A's approval window")
            t1 = time.monotonic()
            x, y = a.on_window("approvalWindow", "approve")
            a.desk.xdotool("mousemove", str(x), str(y))
            t2 = time.monotonic()
            a.desk.xdotool("click", "1")
            try:
                # Armed; with the pointer not on the picture yet the status
                # goes on to say that keys wait for it there.
                wait(lambda: b.text("inputArmedStatus").replace("\n", " ") in CONTROLLING, "B's 제어 중",
                     patience=60)
            except RuntimeError:
                print("  B shows: " + b.text("inputArmedStatus"), flush=True)
                raise
            t3 = time.monotonic()
            figures.append((t1 - t0, t3 - t2))
            print(f"  session {len(figures)}: connect->prompt {t1 - t0:5.2f} s   approve->control {t3 - t2:5.2f} s",
                  flush=True)
            b.click("stopLan")
            wait(lambda: b.text("connectCode") == "연결", "B home again")
            wait(lambda: a.text("localStatusDot") == "연결 요청 대기 중", "A listening again")
    finally:
        for i in instances:
            i.close()
        for d in desks:
            d.close()
        if keep:
            print("  kept " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--sessions", type=int, default=2)
    parser.add_argument("--fresh-cache", action="store_true", help="a cache folder of its own for each pair")
    parser.add_argument("--cache", help="the cache folder all pairs share (kept); default: a new one")
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--keep", action="store_true", help="keep the folder with the programs' logs")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    cache = None if args.fresh_cache else args.cache or tempfile.mkdtemp(prefix="two-instance-steps-cache.")
    pairs = []
    try:
        for pair in range(args.pairs):
            print(f"pair {pair + 1}", flush=True)
            pairs.append(one_pair(args.build, args.sessions, width, height, cache, args.keep))
    finally:
        if cache and not args.cache:
            shutil.rmtree(cache, ignore_errors=True)
    # A program's first session apart from its later ones.
    for label, chosen in (("first sessions", [p[:1] for p in pairs]), ("later sessions", [p[1:] for p in pairs])):
        figures = [f for p in chosen for f in p]
        if not figures:
            continue
        for name, index in (("connect->prompt", 0), ("approve->control", 1)):
            values = sorted(f[index] for f in figures)
            print(f"{label}, {name}: median {statistics.median(values):.2f} s, min {values[0]:.2f} s, "
                  f"max {values[-1]:.2f} s ({len(values)})")


if __name__ == "__main__":
    sys.exit(main())
