#!/usr/bin/env python3
"""tarvo_app's start-up with a stored session: the time from exec until its
window is mapped and visible, with the dashboard as the first frame.

Each run starts the program afresh on a virtual X screen, signed in from a
session in a secret service of the bench's own, against the fake account
service, and polls `xdotool search --onlyvisible` every 20 ms until the window
is there. (`xdotool search --sync` sleeps half a second between its tries, so
it would round every start up to that; the polling asks the same question
without the sleep.) As the floor, in the same run, the same measure for a
bare Qt Widgets window of the same size (app_start_floor).

Run it inside xvfb-run and with_keyring.sh:
  xvfb-run -a -s "-screen 0 1400x900x24" desktop/app/testing/with_keyring.sh \
    python3 bench/app_start_bench.py --app build/release/bin/tarvo_app \
    --floor build/release/bench/app_start_floor \
    --service tests/account_service/fake_account_service.py [--runs=20]
Target: median under 500 ms.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "app", "testing"))
import ui_screens as ui  # noqa: E402


LOG = os.environ.get("TARVO_START_BENCH_LOG", os.devnull)
# Between two looks for the window. Every look is an X client of its own;
# asking much more often than this loads the X server that the program under
# test is connecting to.
POLL_S = 0.02


def visible(name):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != ""


def time_to_window(argv, name, env=None, limit=20.0):
    """Milliseconds from exec until a visible window of that name exists."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=open(LOG, "a"), env=env)
    try:
        while time.monotonic() - t0 < limit:
            if visible(name):
                return (time.monotonic() - t0) * 1000.0
            if proc.poll() is not None:
                print("  a run ended before its window showed: exit code %d" % proc.returncode)
                return None
            time.sleep(POLL_S)
        print("  a run showed no window in %.0f s" % limit)
        return None
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # The window must be gone before the next run looks for one.
        end = time.monotonic() + 5
        while visible(name) and time.monotonic() < end:
            time.sleep(0.01)


def summary(label, figures):
    ok = [f for f in figures if f is not None]
    if not ok:
        print("%-28s no window in any run" % label)
        return None
    ok.sort()
    p90 = ok[min(len(ok) - 1, int(round(0.9 * (len(ok) - 1))))]
    print("%-28s median %7.1f ms   p90 %7.1f ms   min %7.1f   max %7.1f   (%d/%d runs)" %
          (label, statistics.median(ok), p90, ok[0], ok[-1], len(ok), len(figures)))
    return statistics.median(ok)




def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    if not os.environ.get("TARVO_KEYRING"):
        print("needs a secret service: run inside desktop/app/testing/with_keyring.sh")
        return 2
    service = ui.Service(args.service)
    try:
        minted = service.control({"mint": {"user": "user@example.test"}})
        subprocess.run(["secret-tool", "store", "--label=Tarvo", "server", "Tarvo", "user", "tarvo_pb_auth_v1",
                        "type", "plaintext"], input=json.dumps({"token": minted["token"], "model": minted["record"]}),
                       text=True, check=True)
        argv = [args.app, "--account-service=https://127.0.0.1:%d" % service.port, "--account-ca=" + service.ca]
        env = dict(os.environ, QT_QPA_PLATFORM="xcb")
        time_to_window(argv, "^Tarvo$", env)  # warms the page cache
        app = [time_to_window(argv, "^Tarvo$", env) for _ in range(args.runs)]
        time_to_window([args.floor], "^TarvoFloor$", env)
        floor = [time_to_window([args.floor], "^TarvoFloor$", env) for _ in range(args.runs)]
        print("start-up until the window is mapped and visible, %d runs each" % args.runs)
        median = summary("tarvo_app (stored session)", app)
        summary("bare Qt window (floor)", floor)
        if median is None:
            return 1
        print("target: median under 500 ms: %s" % ("met" if median < 500 else "NOT met"))
    finally:
        service.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
