#!/usr/bin/env python3
"""The engine from a JSON profile carrying game UDP of a SOCKS5 client.

The profile has a mixed inbound, a rule that sends UDP to the race outbound
"game-race" (diagnostics on) and a "socks" outbound to danted as its fallback
"game-transport". The race's four paths go through the test relay
(race_relay.py); every destination is a loopback echo. A plain SOCKS5 UDP
client then checks where each destination goes: allowed ports race (the relay
sees a flow), ports 53 and 443, other ports and an oversized first datagram
take the fallback (answered, but the relay never sees them), the 129th race
flow falls back, a silent destination is closed within 135 s, the path map
and the statistics lines are in their format, and the engine ends cleanly.

Exit 77 when something it needs is missing (ctest counts that as skipped).
"""

import argparse
import errno
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
KEY = bytes(range(0x40, 0x60))
SESSION = bytes.fromhex("0123456789abcdeffedcba9876543210")
RELAY_HOSTS = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
        for _ in range(100):
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            try:
                t.bind(("127.0.0.1", port))
                return port
            except OSError:
                u.close()
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raise Failure("no free port")


class Echoes:
    """UDP echo sockets served by one thread until stopped."""

    def __init__(self, addresses):
        self.sockets = []
        try:
            for address in addresses:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.sockets.append(s)
                s.bind(address)
        except OSError:
            for s in self.sockets:
                s.close()
            raise
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            readable, _, _ = select.select(self.sockets, [], [], 0.2)
            for s in readable:
                data, peer = s.recvfrom(65535)
                s.sendto(data, peer)

    def close(self):
        self.stop = True
        self.thread.join()
        for s in self.sockets:
            s.close()


class SocksUDP:
    """A SOCKS5 UDP association without authentication (RFC 1928)."""

    def __init__(self, port):
        self.control = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.control.sendall(b"\x05\x01\x00")
        check(self.control.recv(2) == b"\x05\x00", "the mixed inbound refused the method")
        self.control.sendall(b"\x05\x03\x00\x01" + bytes(4) + bytes(2))
        reply = self.recv_exact(10)
        check(reply[1] == 0 and reply[3] == 1, "UDP ASSOCIATE refused: %r" % reply)
        self.relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.control.recv(n - len(data))
            check(chunk, "control connection closed")
            data += chunk
        return data

    def send(self, address, port, payload):
        self.udp.sendto(b"\x00\x00\x00\x01" + socket.inet_aton(address) + struct.pack(">H", port) + payload,
                        self.relay)

    def receive(self, timeout=3.0):
        """(source address, port, payload), or None."""
        readable, _, _ = select.select([self.udp], [], [], timeout)
        if not readable:
            return None
        data, _ = self.udp.recvfrom(65535)
        check(data[:3] == b"\x00\x00\x00" and data[3] == 1, "answer header %r" % data[:4])
        return socket.inet_ntoa(data[4:8]), struct.unpack(">H", data[8:10])[0], data[10:]

    def exchange(self, address, port, payload):
        self.send(address, port, payload)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            answer = self.receive(deadline - time.monotonic())
            if answer is None:
                break
            # An answer of an earlier exchange that came late is not this one's.
            if answer == (address, port, payload):
                return True
        return False

    def close(self):
        self.control.close()
        self.udp.close()


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_for(condition, timeout, message):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(message)
        time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--engine", required=True)
    p.add_argument("--relay", required=True, help="race_relay.py")
    p.add_argument("--label", required=True, help="the key-derivation label with its zero byte, hexadecimal")
    p.add_argument("--skip-silence", action="store_true", help="leave out the 135 s wait, for trying things by hand")
    p.add_argument("--keep", action="store_true", help="keep the work folder and say where")
    args = p.parse_args()
    try:
        import cryptography  # noqa: F401  (the relay needs it)
    except ImportError:
        print("SKIP: python3-cryptography is missing")
        return SKIP
    if subprocess.run(["sh", "-c", "command -v danted"], capture_output=True).returncode != 0:
        print("SKIP: danted is missing")
        return SKIP

    work = tempfile.TemporaryDirectory()
    d = work.name
    if args.keep:
        d = tempfile.mkdtemp()
        print("work folder: " + d)
    processes = []
    echoes = None
    client = None
    try:
        game_hosts = ["127.0.1.%d" % i for i in range(1, 131)]
        # Other tests running beside this one take ports and addresses of
        # loopback at any time: a taken one is traded for another.
        for attempt in range(20):
            game_port = free_port()
            other_port = free_port()
            other_host = "127.0.2.%d" % random.randint(1, 254)
            try:
                echoes = Echoes([("127.0.0.1", game_port)] + [(h, game_port) for h in game_hosts] +
                                [(other_host, 53), (other_host, 443), (other_host, other_port)])
                break
            except PermissionError:
                print("SKIP: ports 53 and 443 need root")
                return SKIP
            except OSError as e:
                if e.errno != errno.EADDRINUSE or attempt == 19:
                    raise

        relay_log = os.path.join(d, "relay.log")
        relay_out = open(relay_log, "w")
        processes.append(subprocess.Popen(
            [sys.executable, args.relay, "--key", KEY.hex(), "--label", args.label, "--hosts", ",".join(RELAY_HOSTS)],
            stdout=relay_out, stderr=subprocess.STDOUT))
        wait_for(lambda: read(relay_log).startswith("PORTS "), 10, "the relay did not start")
        relay_ports = [int(x) for x in read(relay_log).splitlines()[0].split()[1:]]

        def relay_flows(host, port):
            return read(relay_log).count("FLOW %s %d\n" % (host, port))

        danted_port = free_port()
        danted_conf = os.path.join(d, "danted.conf")
        with open(danted_conf, "w") as f:
            f.write("logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                    "clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate udpreply }\n"
                    % danted_port)
        processes.append(subprocess.Popen(["danted", "-f", danted_conf, "-p", os.path.join(d, "danted.pid")],
                                          stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "danted.log"), "w")))

        mixed_port = free_port()
        engine_log = os.path.join(d, "engine.log")
        race = {
            "type": "tarvo-race", "tag": "game-race",
            "session_id": SESSION.hex(), "key": KEY.hex(),
            "allowed_ports": [9339, 22222, game_port],
            "fallback_tag": "game-transport", "diagnostics": True,
        }
        for key, host, port in zip(["direct", "mow", "relay2", "relay3"], RELAY_HOSTS, relay_ports):
            race[key] = {"server": host, "server_port": port}
        profile = {
            "log": {"level": "debug", "output": engine_log},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": mixed_port}],
            "outbounds": [
                race,
                {"type": "socks", "tag": "game-transport", "server": "127.0.0.1", "server_port": danted_port},
                {"type": "direct", "tag": "direct"},
            ],
            "route": {"rules": [{"network": ["udp"], "outbound": "game-race"}], "final": "direct"},
        }
        import json
        profile_path = os.path.join(d, "profile.json")
        with open(profile_path, "w") as f:
            json.dump(profile, f)
        engine_err = os.path.join(d, "engine.stderr")
        engine = subprocess.Popen([args.engine, "-c", profile_path], stdout=subprocess.DEVNULL,
                                  stderr=open(engine_err, "w"))
        processes.append(engine)

        def listening(port):
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0

        wait_for(lambda: listening(mixed_port) or engine.poll() is not None, 20, "the engine did not start")
        check(engine.poll() is None, "the engine ended: " + read(engine_err))
        wait_for(lambda: listening(danted_port), 10, "danted did not start: " + read(os.path.join(d, "danted.log")))

        client = SocksUDP(mixed_port)
        # The destination that will fall silent, first of all.
        check(client.exchange("127.0.0.1", game_port, b"first"), "no answer from the game over the race")
        silent_since = time.monotonic()
        check(relay_flows("127.0.0.1", game_port) == 1, "the allowed port did not race:\n" + read(relay_log))

        # Ports 53 and 443, a port outside the list and an oversized first
        # datagram take the fallback: answered, never seen by the relay.
        for host, port, payload in [(other_host, 53, b"dns"), (other_host, 443, b"quic"),
                                    (other_host, other_port, b"other"), (game_hosts[-1], game_port, bytes(1200))]:
            check(client.exchange(host, port, payload), "no answer from %s:%d over the fallback" % (host, port))
            check(relay_flows(host, port) == 0, "%s:%d went to the race" % (host, port))
        check("tarvo-race using transport for oversized first SOCKS UDP datagram: 1200" in read(engine_log),
              "the oversized first datagram was not logged")

        # Diagnostics: the path map of the first flow, then a statistics line a second.
        endpoints = "".join(" %s_endpoint=%s:%d" % (label, host, port) for label, host, port in
                            zip(["direct", "relay1", "relay2", "relay3"], RELAY_HOSTS, relay_ports))
        path_map = re.compile(r"tarvo-race path map flow_ordinal=1 target_id=([0-9a-f]{16})" + re.escape(endpoints) +
                              "$", re.M)
        wait_for(lambda: path_map.search(read(engine_log)), 3, "no path map:\n" + read(engine_log)[-3000:])
        target = path_map.search(read(engine_log)).group(1)
        number = "[0-9]+"
        fields = ["direct_sent", "direct_rx", "direct_first_wins", "direct_duplicate_responses", "direct_queue_drops",
                  "relay1_sent", "relay1_rx", "relay1_first_wins", "relay1_duplicate_responses", "relay1_queue_drops",
                  "duplicate_responses", "stale", "invalid", "rx_queue_drops", "delivery_queue_drops",
                  "direct_errors", "direct_dial_errors", "direct_write_errors", "direct_read_errors",
                  "direct_last_write_errno", "direct_last_read_errno", "relay1_errors", "relay1_dial_errors",
                  "relay1_write_errors", "relay1_read_errors", "relay1_last_write_errno", "relay1_last_read_errno",
                  "path_queue_drops", "read_delivered"]
        relay_fields = ["sent", "rx", "first_wins", "duplicate_responses", "queue_drops", "errors"]
        stats = re.compile(
            "tarvo-race stats flow_ordinal=1 " + " ".join("%s=%s" % (f, number) for f in fields) +
            " target_id=" + target +
            "".join(" %s_%s=%s" % (r, f, number) for r in ["relay2", "relay3"] for f in relay_fields) +
            re.escape(endpoints) + "$", re.M)
        time.sleep(3.2)
        lines = stats.findall(read(engine_log))
        seconds = time.monotonic() - silent_since
        check(abs(len(lines) - seconds) <= 1.5, "%d statistics lines of the first flow in %.1f s:\n%s" %
              (len(lines), seconds, "\n".join(l for l in read(engine_log).splitlines() if "stats" in l)[-3000:]))
        check(re.search(r"tarvo-race stats flow_ordinal=1 direct_sent=1 .* read_delivered=1 ", read(engine_log)),
              "the statistics do not count the one datagram")

        # 127 more race flows make 128; the 129th falls back.
        for host in game_hosts[:127]:
            check(client.exchange(host, game_port, b"race"), "no answer from %s over the race" % host)
        check(sum(relay_flows(h, game_port) for h in game_hosts[:127]) == 127, "not every allowed flow raced")
        check(client.exchange(game_hosts[127], game_port, b"one too many"), "the 129th flow was not carried")
        check(relay_flows(game_hosts[127], game_port) == 0, "the 129th flow raced")
        check("tarvo-race using transport for new SOCKS UDP flow: tarvo-race active-flow limit reached"
              in read(engine_log), "the 129th flow's fallback was not logged")

        # The first destination stays silent while others keep the association
        # busy; 135 s after its last datagram it must be gone, so the next
        # datagram opens a new race flow.
        while not args.skip_silence and time.monotonic() < silent_since + 135.5:
            check(client.exchange(other_host, 53, b"keep the association"), "the association stopped carrying")
            time.sleep(min(5, max(0, silent_since + 135.5 - time.monotonic())))
        check(client.exchange("127.0.0.1", game_port, b"again"), "no answer after the silence")
        if not args.skip_silence:
            check(relay_flows("127.0.0.1", game_port) == 2, "the silent destination's flow was not closed by 135 s")

        # The end: the association's flows close with it, and the engine stops cleanly.
        client.close()
        client = None
        time.sleep(0.5)
        engine.send_signal(signal.SIGTERM)
        code = engine.wait(30)
        log = read(engine_log)
        errors = read(engine_err)
        check(code == 0, "the engine ended with %d:\n%s" % (code, errors[-3000:]))
        check("AddressSanitizer" not in errors and "LeakSanitizer" not in errors, "sanitizer report:\n" + errors)
        check("flow dropped without close" not in log, "a flow ended unreported")
        print("PASS: race associations through the engine's mixed inbound")
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        for name in ["engine.log", "engine.stderr", "relay.log", "danted.log"]:
            path = os.path.join(d, name)
            if os.path.exists(path):
                print("---- %s (tail)\n%s" % (name, read(path)[-4000:]))
        return 1
    finally:
        if client:
            client.close()
        for proc in reversed(processes):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        if echoes:
            echoes.close()
        work.cleanup()


if __name__ == "__main__":
    sys.exit(main())
