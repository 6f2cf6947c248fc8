#!/usr/bin/env python3
"""The product end to end, as a user meets it, in network namespaces of its
own: a virtual X screen, a D-Bus session with an unlocked keyring, the
operator's side (tests/operator_side.py: the fake account service, our
Hysteria2 server and the race test relay at the exits' addresses; the target
server that answers with the address it sees stands in a second namespace
behind a veth link) and the real tarvo_app, which starts the real agent and
redirector beside it.

The user signs in with the demo account, leaves "Counter-Strike 2" on and
presses "Подключить"; a native program copied as cs2.exe (curl for TCP, socat
for UDP to 9339) then reaches the target through the relays (the target sees
the relays' egress address), another program goes direct; the game switched
off while connected sends new targets live to the same agent and cs2.exe goes
direct; "Остановить" ends the agent with exit code 0 and leaves no capture
rule and no host route, and the bar reads "Отключено" (the dashboard state's
"Сервис остановлен") with no failure notice. Screenshots of every step go to --shots.

With --mode tunnel the same run switches the bar's connection choice to
"Туннель" before "Подключить": the agent brings up its adapter instead of the
redirector, and after "Остановить" the adapter, its routes and its rules are
gone. The agent takes for its underlay only a link with a device behind it on
a bus, which no link made in a namespace has (veth, dummy and the like are
virtual through and through): there the agent refuses with
"physical_underlay_unavailable", the bar says so, nothing is left behind, and
the run ends as skipped with that reason, having checked the refusal.
Past the refusal, the relays would have to stand behind the link: the tunnel
binds its connections to the relays to its underlay link, by which this
namespace's own loopback addresses, where the stand-ins put them now, are
never reached.

The screens are read and pressed as an assistive technology does: through the
accessibility bus (AT-SPI), which names every button and label the app shows;
a press is a real mouse click at the place the bus reports. Typing is the
keyboard's (xdotool).

Needs root (it makes the namespace); exits 77 (skipped) without it or
without the programs it drives.

  end_to_end_test.py --app bin/tarvo_app --engine run_engine --race-label-hex HEX \\
                     --keyring desktop/app/testing/with_keyring.sh --shots DIR
"""

import argparse
import importlib
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The screen tests' keyboard, mouse and camera.
sys.path.insert(0, os.path.join(HERE, "..", "desktop", "app", "testing"))
from ui_screens import Screen, focus_window, key, shot, type_text, wait_until  # noqa: E402
SKIP = 77
FAILS = []
PASSES = []

def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    (PASSES if cond else FAILS).append(what)
    return cond


def run(*args, timeout=30, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


# --- the screen ---------------------------------------------------------------

class Shots:
    def __init__(self, folder):
        self.folder = folder
        self.n = 0
        shutil.rmtree(folder, ignore_errors=True)  # a run's pictures alone
        os.makedirs(folder)

    def take(self, name):
        self.n += 1
        return shot(self.folder, "%02d-%s" % (self.n, name))


# --- processes ------------------------------------------------------------------

def processes_named(name):
    """This namespace's processes of that name: other tests on the machine
    run agents of their own in theirs. A child the process forked to run a
    program carries its name until the program starts: it is not counted."""
    ours = os.stat("/proc/self/ns/net").st_ino
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != name or os.stat("/proc/%s/ns/net" % pid).st_ino != ours:
                    continue
            with open("/proc/%s/stat" % pid) as f:
                # The parent follows the name, which is in parentheses and may hold spaces.
                found[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return sorted(pid for pid, parent in found.items() if parent not in found)


def listening(proto, port):
    return bool(run("ss", "-Hln" + proto, "sport = :%d" % port).stdout.strip())


class App:
    """tarvo_app with its "tarvo: home ..." lines read as they come."""

    def __init__(self, path, service, ca, log, env=None):
        self.lines = queue.Queue()
        self.log = open(log, "w")
        env = dict(os.environ, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", **(env or {}))
        self.proc = subprocess.Popen([path, "--account-service=" + service, "--account-ca=" + ca],
                                     stderr=subprocess.PIPE, stdout=self.log, text=True, env=env)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.log.write(line)
            self.log.flush()
            if line.startswith("tarvo: home "):
                self.lines.put(line.strip()[len("tarvo: home "):])

    def wait_home(self, want, limit=60):
        end = time.time() + limit
        while time.time() < end:
            try:
                if self.lines.get(timeout=max(0.05, end - time.time())) == want:
                    return True
            except queue.Empty:
                break
        return False

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Operator:
    """tests/operator_side.py in this namespace; its lines as a dictionary."""

    def __init__(self, engine, label, folder, target_netns):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "operator_side.py"), "--engine", engine,
                                      "--race-label-hex", label, "--dir", folder, "--target-netns", target_netns],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.facts = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "READY":
                break
            k, _, v = line.partition(" ")
            self.facts[k] = v
        if "ACCOUNT_SERVICE" not in self.facts:
            raise RuntimeError("the operator's side did not start")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(20)


# --- the steps through the dashboard --------------------------------------------

TOGGLE = "check box|toggle button|push button|radio button|switch"  # a checkable button's roles


def failure_message(screen):
    """The failure notice's message, opened through "Подробнее", or None when
    no failure is shown."""
    more = screen.find("push button", "Подробнее", 5)
    if more is None:
        return None
    screen.press(more)
    time.sleep(1.0)
    message = "\n".join(screen.contents())
    key("Escape", pause=0.5)
    return message


def routing_state():
    """Rules, routes, the nftables rule set and the links, as a run must leave
    them; a link's IPv6 link-local address comes whenever its check ends."""
    out = []
    for cmd in (("ip", "-4", "rule"), ("ip", "-6", "rule"), ("ip", "route", "show", "table", "all"),
                ("ip", "-6", "route", "show", "table", "all"), ("nft", "list", "ruleset"), ("ip", "-o", "link")):
        out += [line for line in run(*cmd).stdout.splitlines() if "fe80:" not in line]
    return out

def connect_button(screen, text):
    """The dashboard's connect button while it reads text, or None."""
    return screen.find("push button", text, 10)


def switch_game_off(screen, title):
    """Presses the game card's switch, found by the library's search when the
    card is not in view; whether it was there."""
    name = "Ускорять " + re.escape(title)
    switch = screen.find(TOGGLE, name, 10)
    search = screen.find("text", "Поиск игры")
    if switch is None and search is not None:
        screen.press(search)
        type_text(title, pause=1.0)
        switch = screen.find(TOGGLE, name, 10)
    if switch is None:
        return False
    screen.press(switch)
    return True


# --- the run --------------------------------------------------------------------

def inner(args):
    work = tempfile.mkdtemp(prefix="tarvo-e2e-")
    shots = Shots(args.shots)
    operator = None
    app = None
    tracer = None
    try:
        # The screen: xvfb-run's, ready once it answers.
        if not wait_until(lambda: run("xdotool", "getdisplaygeometry").returncode == 0, 20):
            print("skip: the virtual screen %s does not answer" % os.environ.get("DISPLAY"))
            return SKIP
        os.environ["QT_QPA_PLATFORM"] = "xcb"

        operator = Operator(args.engine, args.race_label_hex, os.path.join(work, "operator"), args.target_netns)
        f = operator.facts
        service, ca = f["ACCOUNT_SERVICE"], f["ACCOUNT_CA"]
        email, password = f["DEMO_ACCOUNT"].split()
        target = f["TARGET"].split()
        host, tcp_port, udp_port = target[0], int(target[2]), int(target[4])
        egress = f["EGRESS"]
        relay_log = os.path.join(work, "operator", "race-relay.log")

        # The game and another program, native programs under the names the
        # redirector selects by.
        for folder, program, source in (("tcp", "cs2.exe", "curl"), ("udp", "cs2.exe", "socat"),
                                        ("other", "other.exe", "curl"), ("game", "cs2.exe", "sleep")):
            os.makedirs(os.path.join(work, folder))
            shutil.copy(shutil.which(source), os.path.join(work, folder, program))

        def tcp_seen(folder="tcp", program="cs2.exe"):
            r = run(os.path.join(work, folder, program), "-s", "--max-time", "10",
                    "http://%s:%d/" % (host, tcp_port), timeout=20)
            return r.stdout.strip()

        def udp_seen():
            r = run(os.path.join(work, "udp", "cs2.exe"), "-T", "5", "-", "UDP4:%s:%d" % (host, udp_port),
                    input="hello\n", timeout=20)
            return r.stdout.strip()

        direct = "seen " + f["DIRECT_SOURCE"]
        relayed = "seen " + egress
        check(tcp_seen() == direct and udp_seen() == direct, "before connecting, cs2.exe reaches the target directly")

        # Sign-in with the demo account printed by the operator's side.
        screen = Screen()
        tunnel = args.mode == "tunnel"
        # The agent that the app starts inherits its environment.
        app = App(args.app, service, ca, os.path.join(work, "app.log"),
                  {"SSL_CERT_FILE": f["RELAY_CA"]} if tunnel else None)
        check(app.wait_home("sign-in"), "a first start shows the sign-in screen")
        focus_window()
        shots.take("sign-in")
        type_text(email)
        key("Tab")
        type_text(password)
        key("Return")
        if not check(app.wait_home("dashboard"), "the demo account signs in and the dashboard follows"):
            shots.take("sign-in-failed")
            return 1
        time.sleep(2.0)

        # The latency check first: it runs only while disconnected.
        latency = screen.find("push button", "Проверить пинг|Пинг", 10)
        if not check(latency is not None, "the bar has the latency button"):
            shots.take("dashboard")
            return 1
        screen.press(latency)
        check(screen.find("push button", r"\d+ мс", 120) is not None,
              "the latency check shows milliseconds for the exit")
        shots.take("latency")
        # Every exit's echo went over the race: a flow of its own session each.
        echoes = open(relay_log).read().count("FLOW %s 9339" % f["ECHO"])
        check(echoes >= len(re.findall(r"=(\S+)", f["EXITS"])),
              "each exit's echo crossed the race relay (%d flows)" % echoes)
        # Each exit's figure is drawn in the region list, for a person to look at.
        dropdown = screen.find("combo box", ".*")  # named after its current exit
        if dropdown is not None:
            screen.press(dropdown)
            shots.take("latency-per-exit")
            key("Escape", pause=0.5)
        # Each exit's short run has ended before the connection's own starts.
        check(wait_until(lambda: not processes_named("tarvo-win-agent"), 30),
              "the latency check leaves no agent running")

        if tunnel:
            # A tunnel takes over the default route, which its underlay must
            # have: the link towards the target's namespace. The target is
            # then reached by the default route, as a game server on the
            # internet is, and not by a route of its own that the tunnel's
            # routes leave alone.
            link, gateway = f["UPLINK"].split()
            run("ip", "route", "add", "default", "via", gateway, "dev", link)
            run("ip", "route", "del", host + "/32")
            before = routing_state()
            choice = screen.find(TOGGLE, "Туннель", 10)
            if not check(choice is not None, "the bar offers \"Туннель\""):
                return 1
            screen.press(choice)
            time.sleep(0.5)
            shots.take("tunnel-chosen")

        # "Counter-Strike 2" is on by default: "Подключить".
        button = connect_button(screen, "Подключить")
        if not check(button is not None, "the bar reads \"Подключить\""):
            return 1
        screen.press(button)
        agent = []
        # A refused tunnel's agent may come and go between two looks: the
        # bar's notice tells of it.
        refused = lambda: screen.find("label", "Не удалось подключиться") is not None
        started = wait_until(lambda: agent.extend(processes_named("tarvo-win-agent")) or agent or
                             (tunnel and refused()), 60)
        # An agent seen before it looked at the underlay may still refuse: the
        # adapter or the refusal, whichever comes first, tells.
        tunnel_up = lambda: "Tarvo-KVZR" in run("ip", "-o", "link").stdout
        if tunnel and started and wait_until(lambda: tunnel_up() or refused(), 60) and not tunnel_up() and refused():
            shots.take("tunnel-refused")
            message = failure_message(screen) or ""
            if not check("Не удалось найти активное соединение Wi\u2011Fi или Ethernet." in message,
                         "the refusal is the underlay's: %r" % message):
                return 1
            check(wait_until(lambda: not processes_named("tarvo-win-agent"), 30), "the refused agent ends")
            check(routing_state() == before, "a refused tunnel leaves the routing state as it was")
            check(connect_button(screen, "Подключить") is not None, "the bar offers \"Подключить\" again")
            print("skip: no link of this namespace has a device on a bus, which the agent's tunnel needs for "
                  "its underlay; the refusal was checked")
            return SKIP
        check(started and agent, "the runner starts the agent")
        if not agent:
            return 1
        agent = agent[0]
        exit_log = os.path.join(work, "agent-exit.log")
        tracer = subprocess.Popen(["strace", "-qq", "-e", "trace=exit_group", "-o", exit_log, "-p", str(agent)],
                                  stderr=subprocess.DEVNULL)
        if tunnel:
            check(wait_until(tunnel_up, 60), "the agent's adapter is up")
        else:
            check(wait_until(lambda: listening("t", 20808) and listening("t", 34010), 60),
                  "the agent's loopback inbound and the redirector's relay listen")
        check(screen.find("label", "Защита активна", 30) is not None, "the bar reads \"Защита активна\"")
        # The claimed seat is bound to this PC: the dashboard reads the seats
        # again after the start, and the devices badge counts it.
        check(screen.find("label", "1/3", 30) is not None, "the devices badge reads \"1/3\"")
        shots.take("connected")
        seen = tcp_seen()
        check(seen == relayed, "cs2.exe's TCP reaches the target through the relays: %r" % seen)
        seen = udp_seen()
        check(seen == relayed, "cs2.exe's UDP to %d reaches the target over the race: %r" % (udp_port, seen))
        check("FLOW %s %d" % (host, udp_port) in open(relay_log).read(), "the race relay carried the UDP flow")
        check(tcp_seen("other", "other.exe") == direct, "another program goes direct")

        # The game switched off while connected: new targets, the same agent.
        # The game running makes it one of the library's found games, whose
        # card has the switch: the dashboard looks at running games every 3 s.
        # A tunnel's targets are its profile's, fixed for the run.
        game = None if tunnel else subprocess.Popen([os.path.join(work, "game", "cs2.exe"), "600"])
        try:
            if game and check(switch_game_off(screen, "Counter-Strike 2"), "the game's card has its switch"):
                check(wait_until(lambda: tcp_seen() == direct, 20), "cs2.exe goes direct once the game is off")
                check(processes_named("tarvo-win-agent") == [agent], "the targets changed live, in the same agent")
                # The agent lets the game go direct as soon as it drops the old
                # redirector; the card says so once the runner has confirmed the
                # new targets and the dashboard has read them back.
                check(screen.find("label", r"Напрямую \(без Tarvo\)", 20) is not None and
                      "Правило ещё не применено" not in screen.texts(),
                      "the game's card reads \"Напрямую (без Tarvo)\"")
                shots.take("game-off")
        finally:
            if game:
                game.kill()
                game.wait()

        # "Остановить".
        stop = connect_button(screen, "Остановить")
        if not check(stop is not None, "the button reads \"Остановить\""):
            return 1
        screen.press(stop)
        check(wait_until(lambda: not processes_named("tarvo-win-agent"), 30), "the agent ends")
        tracer.wait(10)
        check("exit_group(0)" in open(exit_log).read(), "the agent exits 0: " + open(exit_log).read().strip())
        # The state's status is "Сервис остановлен", which the bar words as
        # "Отключено"; a failed stop would be a notice "Не удалось остановить".
        check(screen.find("label", "Отключено", 30) is not None and
              connect_button(screen, "Подключить") is not None, "the bar reads \"Отключено\" and \"Подключить\"")
        check(not any(t.startswith("Не удалось") for t in screen.texts()), "no failure is shown")
        shots.take("stopped")
        rules = run("sh", "-c", "iptables-nft-save 2>/dev/null | grep -i vantrell").stdout
        check(rules == "", "no capture rule is left")
        exits = re.findall(r"=(\S+)", f["EXITS"])
        routes = [line for line in run("ip", "-4", "route", "show", "table", "all").stdout.splitlines()
                  if not line.startswith(("local ", "broadcast ")) and any(a in line for a in exits)]
        check(routes == [], "no host route to a relay is left: %s" % routes)
        if tunnel:
            check(routing_state() == before, "the adapter, its routes and its rules are gone")
        check(tcp_seen() == direct, "after the stop cs2.exe goes direct")
        return 0
    finally:
        if app:
            app.stop()
            if FAILS:
                print("app's output:\n" + open(os.path.join(work, "app.log")).read()[-4000:])
        if tracer and tracer.poll() is None:
            tracer.kill()
        if operator:
            operator.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--engine", required=True)
    ap.add_argument("--race-label-hex", required=True)
    ap.add_argument("--keyring", required=True, help="with_keyring.sh")
    ap.add_argument("--shots", required=True)
    ap.add_argument("--mode", choices=("proxy", "tunnel"), default="proxy", help="the bar's connection choice")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--target-netns", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        if not os.environ.get("TARVO_KEYRING"):
            print("skip: no secret service for this run")
            return SKIP
        rc = inner(args)
        print("%d passed, %d failed" % (len(PASSES), len(FAILS)))
        return 1 if FAILS else rc

    if os.geteuid() != 0:
        print("skip: needs root for its network namespace")
        return SKIP
    for tool in ("xvfb-run", "xdotool", "import", "convert", "socat", "curl", "strace", "dbus-run-session",
                 "gnome-keyring-daemon", "iptables-nft-save"):
        if shutil.which(tool) is None:
            print("skip: %s is not installed" % tool)
            return SKIP
    # The player's machine with the operator's side, and the game server's.
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        importlib.import_module("gi.repository.Atspi")
    except (ImportError, ValueError):
        print("skip: no accessibility bus client (python3-gi, gir1.2-atspi-2.0) for this interpreter")
        return SKIP
    ns, far = "tarvo-e2e-%d" % os.getpid(), "tarvo-e2e-%d-target" % os.getpid()
    if run("ip", "netns", "add", ns).returncode != 0 or run("ip", "netns", "add", far).returncode != 0:
        run("ip", "netns", "del", ns)
        print("skip: network namespaces unavailable")
        return SKIP
    try:
        me = os.path.abspath(__file__)
        # A display number of its own, away from the ones xvfb-run -a takes
        # from 99 up for the tests beside this one.
        display = next(n for n in range(200 + os.getpid() % 500, 1200) if not os.path.exists("/tmp/.X%d-lock" % n))
        r = subprocess.run(["ip", "netns", "exec", ns, "xvfb-run", "-n", str(display), "-s", "-screen 0 1400x900x24",
                            args.keyring, sys.executable, me, "--inner",
                            "--app", os.path.abspath(args.app), "--engine", os.path.abspath(args.engine),
                            "--race-label-hex", args.race_label_hex, "--keyring", args.keyring,
                            "--shots", os.path.abspath(args.shots), "--mode", args.mode, "--target-netns", far],
                           timeout=270)  # inside ctest's 300 s, so the namespaces go in any case
        return r.returncode
    finally:
        # Whatever is left in the namespaces ends with them.
        for name in (ns, far):
            for pid in run("ip", "netns", "pids", name).stdout.split():
                try:
                    os.kill(int(pid), 9)
                except OSError:
                    pass
            run("ip", "netns", "del", name)


if __name__ == "__main__":
    sys.exit(main())
