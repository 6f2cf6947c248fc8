#!/usr/bin/env python3
"""The browser-shaped TLS client in the engine, from a JSON profile, on loopback.

curl goes through the engine's mixed inbound to its HTTP outbound, which speaks
TLS with "utls" {"fingerprint": "firefox"} to the engine's own HTTP inbound with
TLS, and on through the direct outbound to a local web server. tshark watches
the TLS hop: the JA3 of the hello there is that of Debian's firefox-esr, as
captured, less the ML-KEM group no Debian 12 library has.

A second mixed inbound goes out over VLESS with the Vision flow on a Chrome
hello to the engine's own VLESS inbound, and curl fetches a page over HTTPS
from openssl s_server -WWW through it: Vision leaves the outer TLS for the
stream beneath once the inner handshake is done, through the client's record
boundaries.

Exit 77 when a program it needs is missing (ctest counts that as skipped).

  utls_engine_test.py --engine build/ci/tests/tools/run_engine --captures tls13/testing/captures
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
PAGE = "served over a browser's hello\n"
UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
MLKEM_GROUP = 0x11EC


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)
    print("ok   " + message, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


def is_grease(v):
    return v & 0x0F0F == 0x0A0A and v >> 8 == v & 0xFF


def ja3_of_record(record, drop_group=None):
    """The JA3 string of a ClientHello record, GREASE left out."""
    body = record[5 + 4:]
    version = struct.unpack(">H", body[0:2])[0]
    i = 2 + 32
    i += 1 + body[i]
    (n,) = struct.unpack(">H", body[i:i + 2])
    suites = struct.unpack(f">{n // 2}H", body[i + 2:i + 2 + n])
    i += 2 + n
    i += 1 + body[i]
    (total,) = struct.unpack(">H", body[i:i + 2])
    i += 2
    end = i + total
    exts, groups, formats = [], [], []
    while i < end:
        t, length = struct.unpack(">HH", body[i:i + 4])
        data = body[i + 4:i + 4 + length]
        exts.append(t)
        if t == 10:
            (m,) = struct.unpack(">H", data[:2])
            groups = list(struct.unpack(f">{m // 2}H", data[2:2 + m]))
        elif t == 11:
            formats = list(data[1:1 + data[0]])
        i += 4 + length
    join = lambda vs: "-".join(str(v) for v in vs if not is_grease(v))
    groups = [g for g in groups if g != drop_group]
    return ",".join([str(version), join(suites), join(exts), join(groups), join(formats)])


class Run:
    def __init__(self, work):
        self.work = work
        self.processes = []

    def start(self, name, argv, port=None, cwd=None):
        log = open(os.path.join(self.work, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=cwd)
        self.processes.append(p)
        if port is None:
            return p
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if listening(port):
                return p
            if p.poll() is not None:
                break
            time.sleep(0.05)
        raise Failure(f"{name} did not start: {self.log(name)}")

    def config(self, name, config):
        path = os.path.join(self.work, name + ".json")
        with open(path, "w") as f:
            json.dump(config, f)
        return path

    def log(self, name):
        with open(os.path.join(self.work, name + ".log")) as f:
            return f.read()

    def stop(self, p):
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        self.processes.remove(p)

    def close(self):
        for p in list(self.processes):
            self.stop(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--captures", required=True)
    args = ap.parse_args()
    for tool in ("curl", "openssl", "tshark"):
        if not shutil.which(tool):
            print("needs " + tool)
            return SKIP
    engine = os.path.abspath(args.engine)
    with open(os.path.join(args.captures, "firefox_esr_153.bin"), "rb") as f:
        firefox = ja3_of_record(f.read(), drop_group=MLKEM_GROUP)
    with tempfile.TemporaryDirectory() as work:
        run = Run(work)
        try:
            cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, capture_output=True)
            www = os.path.join(work, "www")
            os.mkdir(www)
            with open(os.path.join(www, "page.txt"), "w") as f:
                f.write(PAGE)
            web = free_port()
            run.start("web", [sys.executable, "-m", "http.server", str(web), "--bind", "127.0.0.1",
                              "--directory", www], web)

            tls_web = free_port()
            run.start("s_server", ["openssl", "s_server", "-accept", str(tls_web), "-cert", cert, "-key", key,
                                   "-WWW"], tls_web, cwd=www)  # -WWW serves the files where it runs
            hop, mixed = free_port(), free_port()
            vless, mixed_vision = free_port(), free_port()
            # Capturing on loopback needs the right; without it there is nothing to test here.
            # Line-buffered, one line per hello, as soon as it is seen.
            tshark = run.start("tshark", ["tshark", "-l", "-i", "lo", "-f", f"tcp port {hop}",
                                          "-Y", "tls.handshake.type == 1", "-T", "fields",
                                          "-e", "tls.handshake.ja3_full"])
            deadline = time.monotonic() + 20
            # dumpcap says so once its socket takes packets.
            while "Capture started" not in run.log("tshark"):
                if tshark.poll() is not None:
                    print("tshark cannot capture on lo: " + run.log("tshark"))
                    return SKIP
                if time.monotonic() > deadline:
                    raise Failure("tshark did not start: " + run.log("tshark"))
                time.sleep(0.05)

            ours = run.start("engine", [engine, "-c", run.config("engine", {
                "log": {"level": "info"},
                "inbounds": [
                    {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": mixed},
                    {"type": "http", "tag": "http-in", "listen": "127.0.0.1", "listen_port": hop,
                     "tls": {"enabled": True, "certificate_path": cert, "key_path": key}},
                    {"type": "mixed", "tag": "mixed-vision-in", "listen": "127.0.0.1",
                     "listen_port": mixed_vision},
                    {"type": "vless", "tag": "vless-in", "listen": "127.0.0.1", "listen_port": vless,
                     "users": [{"name": "vision", "uuid": UUID, "flow": "xtls-rprx-vision"}],
                     "tls": {"enabled": True, "certificate_path": cert, "key_path": key}}],
                "outbounds": [
                    {"type": "http", "tag": "http-out", "server": "127.0.0.1", "server_port": hop,
                     "tls": {"enabled": True, "server_name": "localhost", "certificate_path": cert,
                             "utls": {"enabled": True, "fingerprint": "firefox"}}},
                    {"type": "vless", "tag": "vless-out", "server": "127.0.0.1", "server_port": vless,
                     "uuid": UUID, "flow": "xtls-rprx-vision",
                     "tls": {"enabled": True, "server_name": "localhost", "certificate_path": cert,
                             "utls": {"enabled": True, "fingerprint": "chrome"}}},
                    {"type": "direct", "tag": "direct"}],
                "route": {"rules": [{"inbound": ["http-in", "vless-in"], "outbound": "direct"},
                                    {"inbound": ["mixed-vision-in"], "outbound": "vless-out"}],
                          "final": "http-out"}})],
                mixed)
            url = f"http://127.0.0.1:{web}/page.txt"
            r = subprocess.run(["curl", "-s", "--max-time", "10", "-x", f"http://127.0.0.1:{mixed}", url],
                               capture_output=True, text=True, timeout=30)
            check(r.returncode == 0 and r.stdout == PAGE,
                  f"curl through the Firefox-shaped TLS hop: {r.returncode} {r.stdout!r}")
            # Twice: a page bigger than a record, then the small one.
            big = "x" * 100000 + "\n"
            with open(os.path.join(www, "big.txt"), "w") as f:
                f.write(big)
            for name, want in (("big.txt", big), ("page.txt", PAGE)):
                r = subprocess.run(["curl", "-s", "-k", "--max-time", "10", "-x",
                                    f"socks5h://127.0.0.1:{mixed_vision}", f"https://127.0.0.1:{tls_web}/{name}"],
                                   capture_output=True, text=True, timeout=30)
                check(r.returncode == 0 and r.stdout == want,
                      f"curl over HTTPS through VLESS Vision on a Chrome hello ({name}): {r.returncode} "
                      f"{len(r.stdout)} bytes")
            run.stop(ours)
            check(f"[vision] inbound connection to 127.0.0.1:{tls_web}" in run.log("engine"),
                  "the VLESS inbound took the Vision user's flow")
            # The hello went by before curl had its page; tshark prints it
            # once it has read it off the capture.
            deadline = time.monotonic() + 20
            hellos = []
            while not hellos and time.monotonic() < deadline:
                hellos = [line for line in run.log("tshark").splitlines() if line.startswith("771,")]
                time.sleep(0.05)
            run.stop(tshark)
            check(len(hellos) >= 1, "tshark saw the hello on the hop")
            check(all(h == firefox for h in hellos), f"its JA3 is Firefox's: {hellos[0]} == {firefox}")
        except Failure as e:
            print("FAIL " + str(e), flush=True)
            for name in sorted(os.listdir(work)):
                if name.endswith(".log"):
                    print(f"--- {name}\n{run.log(name[:-4])}")
            return 1
        finally:
            run.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
