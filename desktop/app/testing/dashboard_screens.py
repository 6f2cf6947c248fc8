#!/usr/bin/env python3
"""The real tarvo_app's dashboard on a virtual X screen, signed in from a stored
session against the fake account service, with the scripted fake agent in the
agent's place: the games section at 1280 and 959 wide, and the connection bar
disconnected, connecting, connected, after a failed start, and after a latency
check. A screenshot of the whole screen at every step, for a person to look at.

Run inside xvfb-run and with_keyring.sh, as ctest does:
  dashboard_screens.py --app build/ci/bin/tarvo_app --agent build/ci/tests/fake_agent/tarvo_fake_agent \
                       --service tests/account_service/fake_account_service.py --shots DIR
Each picture is taken once the accessibility bus shows the state it is of (the
bar's texts, the notice, the dropdown's exits); the pictures' colours are
checked too: the bar's status green only while connected, the connect button
red while disconnected.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ui_screens as ui  # noqa: E402

# A version-3 race profile for the helsinki exit (its relay 203.0.113.13 in the
# default exit table), as the service hands it for a start.
HELSINKI = {
    "outbounds": [
        {"type": "hysteria2", "tag": "game-transport", "server": "203.0.113.13", "server_port": 8443,
         "password": "pw", "up_mbps": 50,
         "tls": {"enabled": True, "server_name": "relay.example.test", "alpn": ["h3"]},
         "obfs": {"type": "salamander", "password": "ob"}},
        {"type": "tarvo-race", "tag": "game-race", "path_mode": "race",
         "direct": {"server": "203.0.113.13", "server_port": 9000},
         "mow": {"server": "198.51.100.20", "server_port": 9001},
         "relay2": {"server": "192.0.2.30", "server_port": 9002},
         "session_id": "0123456789abcdef0123456789abcdef", "key": "A" * 43,
         "allowed_ports": [9339, 22222]}],
    "tarvo_windows_kvzr": {"version": 3, "probe_only": False, "egress": "helsinki", "race_paths": 3},
}

# Places in the 1280x720 window at 10,10.
TOGGLE = (1160, 126)
LATENCY = (720, 248)
STATUS = "300x30+295+100"       # the status line
TOGGLE_AREA = "160x40+1080+106"  # the connect button
DROPDOWN = (515, 248)
NAV_SETTINGS = (130, 207)
COPY = (1171, 407)
LATENCY_TEXT = "120x30+660+233"  # the latency button's text: white once the check ends
PLOT = "860x70+380+304"          # the demonstration's plot
GREEN, RED, WHITE = (0x34, 0xD3, 0x99), (0xED, 0x55, 0x52), (0xFF, 0xFF, 0xFF)

# The bar's states as the accessibility bus shows them: (role, name) pairs.
BUTTON, LABEL = "push button", "label"
DISCONNECTED = [(LABEL, "Отключено"), (BUTTON, "Подключить")]
CONNECTING = [(LABEL, "Подключаем…"), (BUTTON, "Подождите…")]
CONNECTED = [(LABEL, "Защита активна"), (BUTTON, "Остановить")]
NOTICE = [(LABEL, "Не удалось подключиться"), (BUTTON, "Подробнее")]
EXITS = [("list item", name) for name in ("Москва", "Новосибирск", "Хельсинки", "Варшава", "Франкфурт", "Токио")]


def store_secret(key, value):
    # QtKeychain files its entries with these attributes.
    subprocess.run(["secret-tool", "store", "--label=Tarvo", "server", "Tarvo", "user", key, "type", "plaintext"],
                   input=value, text=True, check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--agent", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--shots", required=True)
    args = ap.parse_args()
    if not ui.can_drive_screens():
        return 0
    os.makedirs(args.shots, exist_ok=True)
    # The runner starts the agent found beside its own executable.
    run_dir = tempfile.mkdtemp()
    app_path = os.path.join(run_dir, "tarvo_app")
    shutil.copy2(args.app, app_path)
    os.symlink(os.path.abspath(args.agent), os.path.join(run_dir, "tarvo-win-agent"))
    os.environ["TARVO_FAKE_AGENT_LOG"] = os.path.join(run_dir, "agent.log")
    # Starting takes 5 s, long enough for a picture of "Подключаем…" on a
    # loaded machine; then the agent waits for the stop word.
    os.environ["TARVO_FAKE_AGENT_SCRIPT"] = "connect;profile;targets;sleep 5000;status READY;word;status STOPPED;exit 0"
    # The app finds the accessibility bus at its start: the bus comes first.
    screen = ui.Screen()
    service = ui.Service(args.service)
    try:
        service.control({"subscription": {"slots_limit": 5, "role": "owner", "display_name": "Test User",
                                          "account_email": "user@example.test"},
                         "slots": [{"id": "a", "slot_number": 1, "device_bound": True, "device_label": "Игровой ПК",
                                    "shared": False, "platform": "windows"},
                                   {"id": "b", "slot_number": 2, "device_bound": True, "device_label": "Pixel 8",
                                    "shared": False, "platform": "android"}],
                         "profiles": {"helsinki": HELSINKI}})
        minted = service.control({"mint": {"user": "user@example.test"}})
        store_secret("tarvo_pb_auth_v1", json.dumps({"token": minted["token"], "model": minted["record"]}))
        store_secret("tarvo_windows_connection_v1",
                     json.dumps({"mode": "proxy", "relay": "helsinki", "auto_restart_games": False}))

        app = ui.App(app_path, service)
        ui.check(app.wait_home("dashboard") and app.homes[0] == "dashboard", "a stored session opens the dashboard")
        wid = ui.focus_window()
        # The games section's own pieces too: the frame is laid out by then.
        games = DISCONNECTED + [("check box", r"Каталог \(\d+\)"), (BUTTON, "Проверить пинг")]
        # The sidebar names the account at full width, shows icons alone below 960.
        off = screen.snap(args.shots, "d01-games-1280-disconnected", games + [(LABEL, "Test User")], NOTICE)
        ui.check(ui.count_colour(off, RED, crop=TOGGLE_AREA) > 500, "disconnected, the connect button is red")
        ui.check(ui.count_colour(off, GREEN, crop=STATUS) == 0, "disconnected, the status is not green")

        ui.xdo("windowsize", "--sync", wid, "959", "720")
        ui.check(ui.wait_until(lambda: screen.window_width() == 959), "the window is 959 wide")
        screen.snap(args.shots, "d02-games-959", games, NOTICE + [(LABEL, "Test User")])
        ui.xdo("windowsize", "--sync", wid, "1280", "720")
        ui.check(ui.wait_until(lambda: screen.window_width() == 1280), "the window is 1280 wide again")

        ui.click(*TOGGLE, pause=0.2)
        screen.snap(args.shots, "d03-connecting", CONNECTING, NOTICE)
        on = screen.snap(args.shots, "d04-connected", CONNECTED, NOTICE)
        ui.check(ui.count_colour(on, GREEN, crop=STATUS) > 50, "connected, the status is green")
        # The demonstration's new samples come in green from the right.
        time.sleep(4.0)
        later = screen.snap(args.shots, "d04b-connected-later", CONNECTED, NOTICE)
        ui.check(ui.count_colour(later, GREEN, crop=PLOT) > 50, "connected, the demonstration's line turns green")
        ui.click(*TOGGLE, pause=0.2)
        stopped = screen.snap(args.shots, "d05-stopped", DISCONNECTED, NOTICE)
        ui.check(ui.count_colour(stopped, GREEN, crop=STATUS) == 0, "stopped, the status is grey again")

        # No profile for the exit: the start fails and the notice says so.
        service.control({"profiles": {}})
        ui.click(*TOGGLE, pause=0.2)
        screen.snap(args.shots, "d06-failure-notice", DISCONNECTED + NOTICE)
        ui.check(any(r["path"].startswith("/api/tarvo/config/") for r in service.requests()),
                 "the start asked the service for the profile")

        # The latency check over the six exits in their order: refused as not
        # ready, missing, a probe run whose echo never comes back (the fake
        # agent serves no proxy), not ready, missing, not ready. The exits
        # that also take version-2 recipes ask twice for a missing profile.
        probe = json.loads(json.dumps(HELSINKI))
        probe["tarvo_windows_kvzr"]["probe_only"] = True
        unavailable = {"status": 409, "json": {"code": "windows_kvzr_region_unavailable", "message": "Регион недоступен."}}
        missing = {"status": 404, "json": {"message": "Профиль не найден."}}
        # This PC's seat is the first one free: 1 and 2 are bound to the other devices.
        service.control({"script": {"GET /api/tarvo/config/3": [
            unavailable, missing, missing, {"status": 200, "json": probe}, unavailable, missing, missing,
            unavailable, unavailable]}})
        ui.click(*LATENCY, pause=0.2)
        screen.snap(args.shots, "d07-latency-measuring", [(BUTTON, "Измеряем…")])
        done = screen.snap(args.shots, "d08-latency-done",
                           [(BUTTON, "Проверить пинг"), (LABEL, "UDP echo через выбранный маршрут не ответил.")]
                           + DISCONNECTED, [(BUTTON, "Измеряем…")], limit=90)
        ui.check(ui.count_colour(done, WHITE, crop=LATENCY_TEXT) > 20, "the latency check ends")
        ui.click(*DROPDOWN, pause=0.2)
        screen.snap(args.shots, "d09-latency-labels", EXITS)
        ui.key("Escape")

        # Settings, and the local proxy's address copied.
        ui.click(*NAV_SETTINGS, pause=0.2)
        screen.snap(args.shots, "d10-settings",
                    [(LABEL, "Настройки"), (LABEL, r"Локальный прокси: 127\.0\.0\.1:\d+"), (BUTTON, "Копировать")],
                    [(LABEL, "Адрес прокси скопирован")])
        ui.click(*COPY, pause=0.2)
        screen.snap(args.shots, "d11-settings-after-copy", [(LABEL, "Адрес прокси скопирован")])
        app.stop()
    finally:
        service.close()
        shutil.rmtree(run_dir, ignore_errors=True)
    print("%d passed, %d failed" % (0 if ui.FAILS else 1, 1 if ui.FAILS else 0))
    return 1 if ui.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
