#!/usr/bin/env python3
"""The real tarvo_app on a virtual X screen against the fake account service,
driven from the keyboard with xdotool, with a screenshot of the whole screen
(ImageMagick's import) at every step for a person to look at.

Run inside xvfb-run and with_keyring.sh (a D-Bus session with an unlocked
gnome-keyring), as ctest does:
  ui_screens.py --app build/ci/bin/tarvo_app --service tests/account_service/fake_account_service.py \
                --shots DIR
It checks what a person could not see on a picture: the home screen the app
reports, the session in the keyring and nowhere under $HOME, the requests the
service saw, and the traffic demo's colours on screen. Each picture is taken
once the accessibility bus shows the state it is of (the screen's fields,
buttons and texts), so a slow step never leaves the picture of another.
"""

import argparse
import json
import os
import queue
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

FAILS = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILS.append(what)


class Service:
    def __init__(self, script):
        self.dir = tempfile.mkdtemp()
        self.proc = subprocess.Popen([sys.executable, script, "--dir", self.dir], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "READY", ready
        self.port, self.ca = int(ready[1]), ready[2]
        self.ctx = ssl.create_default_context(cafile=self.ca)

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("https://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ctx, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def control(self, c):
        return self.call("POST", "/__control", c)

    def requests(self):
        return self.call("GET", "/__requests")

    def reset(self):
        self.call("POST", "/__reset", {})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class App:
    """One run of tarvo_app; its "tarvo: home ..." lines are read as they come."""

    def __init__(self, path, service):
        self.lines = queue.Queue()
        # Read through the accessibility bus, which Qt serves only when asked.
        env = dict(os.environ, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.proc = subprocess.Popen(
            [path, "--account-service=https://127.0.0.1:%d" % service.port, "--account-ca=" + service.ca],
            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, env=env)
        threading.Thread(target=self._read, daemon=True).start()
        self.homes = []

    def _read(self):
        for line in self.proc.stderr:
            if line.startswith("tarvo: home "):
                self.lines.put(line.strip()[len("tarvo: home "):])

    def wait_home(self, want, limit=30):
        end = time.time() + limit
        while time.time() < end:
            try:
                self.homes.append(self.lines.get(timeout=max(0.05, end - time.time())))
            except queue.Empty:
                break
            if self.homes[-1] == want:
                return True
        return False

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)


def focus_window():
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tarvo$"],
                         capture_output=True, text=True, timeout=30).stdout.split()
    assert out, "no Tarvo window"
    xdo("mousemove", "1400", "1000")  # out of the way of the widgets
    xdo("windowfocus", "--sync", out[0])
    time.sleep(0.3)
    return out[0]


def key(*keys, pause=0.25):
    for k in keys:
        xdo("key", "--clearmodifiers", k)
        time.sleep(0.08)
    time.sleep(pause)


def type_text(text, pause=0.25):
    xdo("type", "--delay", "20", text)
    time.sleep(pause)


def shot(folder, name):
    path = os.path.join(folder, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True)
    print("shot " + path, flush=True)
    return path


class Screen:
    """The app's widgets as the accessibility bus shows them."""

    def __init__(self):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi
        # The bus comes up on the first call; the app finds it at its start.
        Atspi.get_desktop(0).get_child_count()

    def _app(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            a = desktop.get_child_at_index(i)
            if a is not None and a.get_name() == "tarvo_app":
                return a
        return None

    def showing(self):
        """(role, name, object) of every widget on the screen now."""
        out = []
        showing = self.Atspi.StateType.SHOWING

        def walk(a, depth):
            if a is None or depth > 60:
                return
            try:
                if not a.get_state_set().contains(showing):
                    return
                out.append((a.get_role_name(), a.get_name() or "", a))
                for i in range(a.get_child_count()):
                    walk(a.get_child_at_index(i), depth + 1)
            except Exception:  # noqa: BLE001 - a widget gone while walked
                pass

        app = self._app()
        if app is not None:
            for i in range(app.get_child_count()):
                walk(app.get_child_at_index(i), 0)
        return out

    def find(self, role, name, limit=0.0):
        """The first showing widget whose role and name match (regular
        expressions, whole), waiting up to limit seconds."""
        end = time.time() + limit
        while True:
            for r, n, a in self.showing():
                if re.fullmatch(role, r) and re.fullmatch(name, n):
                    return a
            if time.time() >= end:
                return None
            time.sleep(0.2)

    def texts(self):
        return [n for _, n, _ in self.showing() if n]

    def contents(self):
        """The text that text widgets on the screen hold (a name is not it)."""
        out = []
        for _, _, a in self.showing():
            try:
                t = a.get_text(0, -1)
            except Exception:  # noqa: BLE001 - not a text widget
                continue
            if t:
                out.append(t)
        return out

    def press(self, widget):
        e = widget.get_extents(self.Atspi.CoordType.SCREEN)
        click(e.x + e.width // 2, e.y + e.height // 2)

    def window_width(self):
        """The width of the app's window as laid out now, or 0."""
        app = self._app()
        try:
            for i in range(app.get_child_count() if app is not None else 0):
                w = app.get_child_at_index(i)
                if w is not None and w.get_state_set().contains(self.Atspi.StateType.SHOWING):
                    return w.get_extents(self.Atspi.CoordType.SCREEN).width
        except Exception:  # noqa: BLE001 - a window gone while read
            pass
        return 0

    def missing(self, wanted, absent=()):
        """Of (role, name) pairs (regular expressions, whole): those in wanted
        that no showing widget matches, and those in absent that one does."""
        now = [(r, n) for r, n, _ in self.showing()]
        out = [w for w in wanted if not any(re.fullmatch(w[0], r) and re.fullmatch(w[1], n) for r, n in now)]
        out += [("not " + a[0], a[1]) for a in absent
                if any(re.fullmatch(a[0], r) and re.fullmatch(a[1], n) for r, n in now)]
        return out

    def snap(self, folder, name, wanted, absent=(), limit=30):
        """A picture of a state, taken once the state shows: every widget of
        wanted showing and none of absent; the check fails when the state is
        not reached in time, and the picture is of what showed instead."""
        left = self.missing(wanted, absent)
        end = time.time() + limit
        while left and time.time() < end:
            time.sleep(0.2)
            left = self.missing(wanted, absent)
        if left:
            print("showing: %r" % [(r, n) for r, n, _ in self.showing() if n], flush=True)
        check(not left, name + (": not shown: %r" % left if left else ": the state shows"))
        return shot(folder, name)


# Screen places in the 1280x720 window at 10,10: the games section's demo
# plot, the sidebar's devices item, the first seat's unbind button there.
PLOT = "860x70+380+304"
NAV_DEVICES = (130, 160)
UNLINK_1 = (1198, 260)


def click(x, y, pause=0.5):
    xdo("mousemove", str(x), str(y))
    xdo("click", "1")
    time.sleep(pause)
    xdo("mousemove", "1400", "1000")


def count_colour(path, rgb, tolerance=40, crop=None):
    """Pixels of the screenshot (or of a part) within tolerance of a colour."""
    cmd = ["convert", path] + (["-crop", crop] if crop else []) + ["-depth", "8", "rgb:-"]
    raw = subprocess.run(cmd, capture_output=True, check=True).stdout
    r0, g0, b0 = rgb
    n = 0
    for i in range(0, len(raw) - 2, 3):
        if abs(raw[i] - r0) + abs(raw[i + 1] - g0) + abs(raw[i + 2] - b0) <= tolerance:
            n += 1
    return n


def keyring_session():
    """The stored session's text from the secret service, as QtKeychain files
    it: attribute "server" the service name, "user" the key."""
    r = subprocess.run(["secret-tool", "lookup", "server", "Tarvo", "user", "tarvo_pb_auth_v1"],
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def wait_until(cond, limit=20):
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def can_drive_screens():
    """False, with the reason printed, when a tool or the secret service is missing."""
    for tool in ("xdotool", "import", "secret-tool"):
        if shutil.which(tool) is None:
            print("skip: %s is not installed" % tool)
            return False
    if not os.environ.get("TARVO_KEYRING"):
        print("skip: no secret service for this run")
        return False
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi  # noqa: F401
    except (ImportError, ValueError):
        print("skip: no accessibility bus client (python3-gi, gir1.2-atspi-2.0) for this interpreter")
        return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--shots", required=True)
    args = ap.parse_args()
    if not can_drive_screens():
        return 0
    os.makedirs(args.shots, exist_ok=True)
    home = os.environ["HOME"]
    # The app finds the accessibility bus at its start: the bus comes first.
    screen = Screen()
    service = Service(args.service)
    green, red = (0x34, 0xD3, 0x99), (0xEF, 0x44, 0x44)
    try:
        service.control({"accounts": {"code@example.test": {"password": "secret", "requires_code": True,
                                                            "resend_after": 600}},
                         "subscription": {"slots_limit": 3, "role": "owner", "display_name": "Test User"},
                         "slots": [{"id": "a", "slot_number": 1, "device_bound": True, "device_label": "Игровой ПК",
                                    "shared": False, "platform": "windows"},
                                   {"id": "b", "slot_number": 3, "device_bound": True,
                                    "device_label": "device_4f1c2a", "shared": True, "platform": "android"}]})

        # Sign-in screen, e-mail mode; then the website-code mode and its error.
        app = App(args.app, service)
        check(app.wait_home("sign-in"), "a first start shows the sign-in screen")
        focus_window()
        email_mode = [("text", "Email"), ("password text", "Пароль"), ("push button", "Продолжить по email")]
        code_mode = [("text", "Код из 8 цифр"), ("push button", "Войти по коду")]
        screen.snap(args.shots, "01-sign-in-email", email_mode, code_mode)
        key("shift+Tab", "space")  # from the e-mail field back to "Код с сайта"
        screen.snap(args.shots, "02-sign-in-site-code", code_mode, email_mode)
        key("Tab")
        type_text("12345678")
        key("Return")
        check(wait_until(lambda: any(r["path"] == "/api/tarvo/auth/login-transfer/redeem-code"
                                     for r in service.requests())), "the website code went to the service")
        screen.snap(args.shots, "03-sign-in-error-box", code_mode + [("label", "Код не подошёл.")])

        # E-mail and password, then the e-mail code with its countdown.
        # The submit dropped the focus: Tab starts at "По email"; then its first field.
        key("Tab", "space", "Tab", "Tab")
        type_text("code@example.test")
        key("Tab")
        type_text("secret")
        key("Return", pause=0.2)
        resend = r"Отправить код повторно через (\d+) сек\."
        code_step = [("text", "Код из письма"), ("push button", "Подтвердить и войти")]
        screen.snap(args.shots, "04-code-step-600", code_step + [("push button", resend)])

        def seconds_left():
            found = screen.find("push button", resend)
            return int(re.fullmatch(resend, found.get_name()).group(1)) if found is not None else None

        first = seconds_left()
        check(first is not None and 590 <= first <= 600, "the countdown starts at 600 s: %r" % first)
        # Two seconds on: a later count on the button.
        check(wait_until(lambda: (seconds_left() or 600) <= (first or 600) - 2, 10), "the countdown counts down")
        screen.snap(args.shots, "05-code-step-counting-down", code_step + [("push button", resend)])
        type_text("123456")
        key("Return")
        check(app.wait_home("dashboard"), "the e-mail code signs in and the dashboard follows")
        dashboard = [("label", "Отключено"), ("push button", "Подключить"), ("label", "Test User")]
        first = screen.snap(args.shots, "06-games-demo-off", dashboard)
        check(wait_until(lambda: '"token"' in keyring_session()), "the session is in the keyring")
        stored = keyring_session()
        token = json.loads(stored).get("token", "") if stored.startswith("{") else ""
        grep = subprocess.run(["grep", "-rlF", token or "no-token", home], capture_output=True, text=True)
        check(bool(token) and grep.stdout.strip() == "", "no file under $HOME holds the token " + grep.stdout)

        # Disconnected, the demo's line is red (dashboard_screens.py connects and sees it turn green).
        check(count_colour(first, red, crop=PLOT) > 50 and count_colour(first, green, crop=PLOT) == 0,
              "off, the demo's line is red")
        click(*NAV_DEVICES, pause=0.2)
        screen.snap(args.shots, "07-devices-trio",
                    [("label", "Трио"), ("label", "Привязано устройств: 2 из 3"), ("label", "Игровой ПК"),
                     ("label", "Привязано · Семейное место")])

        # The unbind dialog of seat 1.
        click(*UNLINK_1, pause=0.2)
        screen.snap(args.shots, "08-unbind-dialog",
                    [("dialog", r"Отвязать ПК\?"), ("push button", "Отмена"), ("push button", "Отвязать")])
        key("Escape", pause=0.5)
        app.stop()

        # Started again: the dashboard at once, without signing in.
        service.reset()
        service.control({"subscription": {"slots_limit": 2, "role": "owner",
                                          "device_slot_policy": "solo_platform_pair"}, "slots": []})
        app = App(args.app, service)
        check(app.wait_home("dashboard") and app.homes[0] == "dashboard",
              "a restart goes straight to the dashboard")
        focus_window()
        check(wait_until(lambda: not screen.missing([("label", "Отключено"), ("push button", "Устройства")]), 30),
              "the dashboard shows after the restart")
        click(*NAV_DEVICES, pause=0.2)
        screen.snap(args.shots, "09-solo-pair-no-seats",
                    [("label", "СОЛО"), ("label", r"Телефон \(Android\)"), ("label", r"ПК \(Windows\)")])
        app.stop()

        # An expired stored session: the sign-in screen and no refresh.
        expired = {"token": "eyJhbGciOiJIUzI1NiJ9." +
                   "eyJleHAiOjE2MDAwMDAwMDB9" + ".c2ln", "model": {"id": "u1"}}  # exp 1600000000
        subprocess.run(["secret-tool", "store", "--label=Tarvo", "server", "Tarvo", "user", "tarvo_pb_auth_v1",
                        "type", "plaintext"], input=json.dumps(expired), text=True, check=False)
        check(json.loads(keyring_session() or "{}").get("token") == expired["token"], "the expired session is stored")
        service.reset()
        app = App(args.app, service)
        check(app.wait_home("sign-in"), "an expired session starts on the sign-in screen")
        time.sleep(1.5)
        check(not any(r["path"] == "/api/collections/users/auth-refresh" for r in service.requests()),
              "an expired session makes no refresh request")
        app.stop()
    finally:
        service.close()
    print("%d passed, %d failed" % (0 if FAILS else 1, 1 if FAILS else 0))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
