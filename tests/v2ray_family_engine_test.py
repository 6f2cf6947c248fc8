#!/usr/bin/env python3
"""The Trojan, VLESS and VMess adapters in the engine run from JSON profiles,
on loopback.

- curl through the engine's mixed inbound and its VLESS outbound over TLS to
  Debian's v2ray, on to a local HTTP server;
- curl through Debian's v2ray (a SOCKS5 inbound, its VMess client) into the
  engine's VMess inbound, on to the same server;
- for each of Trojan, VLESS and VMess, kdig asks dnsmasq over the protocol's
  UDP: a forwarding UDP inbound of the engine sends the query through its own
  outbound of that protocol into its own inbound of that protocol, which
  hands it to the direct outbound.

Exit 77 when a program it needs is missing (ctest counts that as skipped).

  v2ray_family_engine_test.py --engine build/ci/tests/tools/run_engine
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
PASSWORD = "family-password"
PAGE = "served over the loopback\n"
ANSWER = "203.0.113.7"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)
    print("ok   " + message, flush=True)


def free_port():
    # Free for TCP and UDP alike: the DNS inbound listens on both.
    while True:
        with socket.socket() as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def listening(port, udp=False):
    tables = ("/proc/net/udp", "/proc/net/udp6") if udp else ("/proc/net/tcp", "/proc/net/tcp6")
    state = "07" if udp else "0A"
    for table in tables:
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == state and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


class Run:
    def __init__(self, work):
        self.work = work
        self.processes = []

    def start(self, name, argv, port, udp=False):
        log = open(os.path.join(self.work, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(p)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if listening(port, udp):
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


def curl(proxy, url):
    r = subprocess.run(["curl", "-s", "--max-time", "10", "-x", proxy, url], capture_output=True, text=True,
                       timeout=30)
    return r.returncode, r.stdout


def vless_outbound_to_v2ray(run, engine, cert, key, web):
    server = free_port()
    run.start("v2ray-vless-server", ["v2ray", "-config", run.config("v2ray-vless-server", {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": server, "protocol": "vless",
                      "settings": {"clients": [{"id": UUID}], "decryption": "none"},
                      "streamSettings": {"security": "tls", "tlsSettings": {
                          "certificates": [{"certificateFile": cert, "keyFile": key}]}}}],
        "outbounds": [{"protocol": "freedom"}]})], server)
    mixed = free_port()
    ours = run.start("engine-vless-client", [engine, "-c", run.config("engine-vless-client", {
        "log": {"level": "info"},
        "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": mixed}],
        "outbounds": [{"type": "vless", "tag": "vless-out", "server": "127.0.0.1", "server_port": server,
                       "uuid": UUID, "tls": {"enabled": True, "server_name": "localhost",
                                             "certificate_path": cert}}],
        "route": {"final": "vless-out"}})], mixed)
    url = f"http://127.0.0.1:{web}/page.txt"
    for proxy in (f"socks5h://127.0.0.1:{mixed}", f"http://127.0.0.1:{mixed}"):
        rc, body = curl(proxy, url)
        check(rc == 0 and body == PAGE, f"curl -x {proxy.split(':')[0]} through our VLESS+TLS to v2ray: {rc} {body!r}")
    run.stop(ours)
    check(f"outbound/vless[vless-out]: outbound connection to 127.0.0.1:{web}" in run.log("engine-vless-client"),
          "the engine logged the VLESS outbound connection")


def v2ray_into_vmess_inbound(run, engine, web):
    server = free_port()
    ours = run.start("engine-vmess-server", [engine, "-c", run.config("engine-vmess-server", {
        "log": {"level": "info"},
        "inbounds": [{"type": "vmess", "tag": "vmess-in", "listen": "127.0.0.1", "listen_port": server,
                      "users": [{"name": "v2ray", "uuid": UUID}]}],
        "outbounds": [{"type": "direct", "tag": "direct"}]})], server)
    socks = free_port()
    run.start("v2ray-vmess-client", ["v2ray", "-config", run.config("v2ray-vmess-client", {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks",
                      "settings": {"auth": "noauth", "ip": "127.0.0.1"}}],
        "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{
            "address": "127.0.0.1", "port": server,
            "users": [{"id": UUID, "alterId": 0, "security": "aes-128-gcm"}]}]}}]})], socks)
    rc, body = curl(f"socks5h://127.0.0.1:{socks}", f"http://127.0.0.1:{web}/page.txt")
    check(rc == 0 and body == PAGE, f"curl through v2ray's VMess client into our inbound: {rc} {body!r}")
    run.stop(ours)
    check(f"[v2ray] inbound connection to 127.0.0.1:{web}" in run.log("engine-vmess-server"),
          "the engine logged v2ray's user and destination")


def dns_over_protocol(run, engine, cert, key, dns, protocol):
    proxy, query = free_port(), free_port()
    inbound = {"type": protocol, "tag": "proxy-in", "listen": "127.0.0.1", "listen_port": proxy}
    outbound = {"type": protocol, "tag": "proxy-out", "server": "127.0.0.1", "server_port": proxy}
    if protocol == "trojan":
        inbound["users"] = [{"name": "dns", "password": PASSWORD}]
        outbound["password"] = PASSWORD
    else:
        inbound["users"] = [{"name": "dns", "uuid": UUID}]
        outbound["uuid"] = UUID
    if protocol in ("trojan", "vless"):
        inbound["tls"] = {"enabled": True, "certificate_path": cert, "key_path": key}
        outbound["tls"] = {"enabled": True, "server_name": "localhost", "certificate_path": cert}
    name = "engine-dns-" + protocol
    ours = run.start(name, [engine, "-c", run.config(name, {
        "log": {"level": "info"},
        "inbounds": [{"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": query,
                      "network": "udp", "override_address": "127.0.0.1", "override_port": dns},
                     inbound],
        "outbounds": [outbound, {"type": "direct", "tag": "direct"}],
        "route": {"rules": [{"inbound": ["proxy-in"], "outbound": "direct"}], "final": "proxy-out"}})],
        query, udp=True)
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(query), "game.test", "A", "+short", "+time=3",
                        "+retry=0", "+notcp"], capture_output=True, text=True, timeout=30)
    check(r.stdout.strip() == ANSWER, f"kdig over {protocol}'s UDP: {r.stdout.strip()!r} {r.stderr.strip()!r}")
    run.stop(ours)
    check(f"[dns] inbound packet connection to 127.0.0.1:{dns}" in run.log(name),
          f"the {protocol} inbound carried the query as its user's packet flow")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    args = ap.parse_args()
    for tool in ("v2ray", "curl", "kdig", "dnsmasq", "openssl"):
        if not shutil.which(tool):
            print("needs " + tool)
            return SKIP
    engine = os.path.abspath(args.engine)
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
            dns = free_port()
            run.start("dnsmasq", ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                  "--bind-interfaces", "--listen-address=127.0.0.1", f"--port={dns}",
                                  "--conf-file=/dev/null", "--pid-file="] + (["--user=root"] if os.geteuid() == 0 else []) + [
                                  f"--address=/game.test/{ANSWER}"], dns, udp=True)
            vless_outbound_to_v2ray(run, engine, cert, key, web)
            v2ray_into_vmess_inbound(run, engine, web)
            for protocol in ("trojan", "vless", "vmess"):
                dns_over_protocol(run, engine, cert, key, dns, protocol)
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
