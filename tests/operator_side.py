#!/usr/bin/env python3
"""Local stand-ins for the operator's side, for the product's demo run and its
end-to-end test: the fake account service with a demo account and a game
profile for every exit, our Hysteria2 server (the engine's "hysteria2"
inbound) and the packet race test relay at the exits' addresses, the relay
network's echo service for the latency check, and a target server that
answers every client with the address it sees.

It runs in a network namespace of the caller's making (it refuses the
machine's own): it puts the exits' documentation-range addresses on that
namespace's loopback, where the app's default exit table expects its relays.
The target sits in a second, empty namespace of the caller's behind a veth
link, as a game server stands apart from the player's machine: one machine
cannot hold a UDP server's address and port while the redirector answers the
game from that same address and port. Both relays leave towards the target
from one egress address, so the target tells relayed traffic (EGRESS) from
direct traffic (DIRECT_SOURCE). The link (UPLINK: its name and the far
side's address) carries no default route: a caller that wants one, as a
tunnel's underlay does, adds it.

  operator_side.py --engine run_engine --race-label-hex HEX --dir DIR --target-netns NAME

It prints "KEY value" lines, then "READY", and serves until its standard input
closes or it gets SIGTERM or SIGINT.
"""

import argparse
import json
import os
import secrets
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# The app's default exit table (agent/exit_regions.h): egress name, race paths
# of a version-3 profile, primary relay.
EXITS = [("moscow", 2, "203.0.113.11"), ("novosibirsk", 3, "203.0.113.12"), ("helsinki", 3, "203.0.113.13"),
         ("warsaw", 3, "203.0.113.14"), ("frankfurt", 4, "203.0.113.15"), ("tokyo", 2, "203.0.113.16")]
# The race's other paths, shared by the exits: "mow", "relay2", "relay3".
OTHER_PATHS = [("mow", "198.51.100.20", 9001), ("relay2", "192.0.2.30", 9002), ("relay3", "192.0.2.40", 9003)]
RACE_PORT = 9000
TRANSPORT_PORT = 8443
EGRESS = "203.0.113.100"
ECHO = "10.250.0.1"  # the relay network's echo service that the latency check measures
TARGET = "198.51.100.50"
LINK, FAR_LINK = ("tvo-op", "10.9.0.1"), ("tvo-far", "10.9.0.2")  # towards the target's namespace
TARGET_TCP, TARGET_UDP = 8080, 9339
SERVER_NAME = "relay.tarvo.test"
DEMO_EMAIL, DEMO_PASSWORD = "demo@tarvo.test", "tarvo-demo"


def in_own_namespace():
    """Not the machine's own network namespace: told by the first process's
    namespace where it can be read, else by there being no default route."""
    try:
        return os.stat("/proc/self/ns/net").st_ino != os.stat("/proc/1/ns/net").st_ino
    except OSError:
        routes = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True)
        routes6 = subprocess.run(["ip", "-6", "route", "show", "default"], capture_output=True, text=True)
        return routes.returncode == 0 and not routes.stdout.strip() and not routes6.stdout.strip()


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def make_relay_certificate(folder):
    """A CA and the relays' certificate for SERVER_NAME; the CA's PEM text."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tarvo relay stand-in CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=7))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, SERVER_NAME)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(SERVER_NAME)]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = (os.path.join(folder, "relay.pem"), os.path.join(folder, "relay.key"))
    with open(paths[0], "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return ca.public_bytes(serialization.Encoding.PEM).decode(), paths


def hysteria2_server_profile(cert, key, password, obfs):
    """One inbound per exit; everything leaves from EGRESS."""
    inbounds = [{"type": "hysteria2", "tag": "relay-" + name, "listen": address, "listen_port": TRANSPORT_PORT,
                 "users": [{"name": "player", "password": password}],
                 "obfs": {"type": "salamander", "password": obfs},
                 "tls": {"enabled": True, "alpn": ["h3"], "certificate_path": cert, "key_path": key}}
                for name, _, address in EXITS]
    return {"log": {"level": "warn"}, "inbounds": inbounds,
            "outbounds": [{"type": "direct", "tag": "egress", "inet4_bind_address": EGRESS}]}


def game_profile(exit_, ca_pem, password, obfs, session, key, probe_only):
    """What the account service hands the app for an exit (version 3)."""
    name, paths, address = exit_
    race = {"type": "tarvo-race", "tag": "game-race", "path_mode": "race",
            "direct": {"server": address, "server_port": RACE_PORT}}
    for path, server, port in OTHER_PATHS[:paths - 1]:
        race[path] = {"server": server, "server_port": port}
    race.update({"session_id": session, "key": key, "allowed_ports": [9339, 22222]})
    transport = {"type": "hysteria2", "tag": "game-transport", "server": address, "server_port": TRANSPORT_PORT,
                 "password": password, "up_mbps": 50,
                 "tls": {"enabled": True, "server_name": SERVER_NAME, "alpn": ["h3"], "certificate": ca_pem},
                 "obfs": {"type": "salamander", "password": obfs}}
    return {"outbounds": [transport, race],
            "tarvo_windows_kvzr": {"version": 3, "probe_only": probe_only, "egress": name, "race_paths": paths}}


class Seen(socketserver.StreamRequestHandler):
    """HTTP/1.0 on the target: the body is the client's address as seen."""

    def handle(self):
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        body = ("seen %s\n" % self.client_address[0]).encode()
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body) +
                         body)


class TcpServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_udp(address, port, answer):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))

    def loop():
        while True:
            data, peer = s.recvfrom(2048)
            s.sendto(answer(data, peer), peer)

    threading.Thread(target=loop, daemon=True).start()


def serve_target():
    """The target's own part, in its namespace: until standard input closes."""
    target = TcpServer((TARGET, TARGET_TCP), Seen)
    threading.Thread(target=target.serve_forever, daemon=True).start()
    serve_udp(TARGET, TARGET_UDP, lambda data, peer: ("seen %s\n" % peer[0]).encode())
    print("READY", flush=True)
    sys.stdin.read()
    return 0


def link_target_namespace(name):
    """A veth link to the target's namespace, the target's address behind it."""
    sh("ip", "link", "add", LINK[0], "type", "veth", "peer", "name", FAR_LINK[0], "netns", name)
    sh("ip", "addr", "add", LINK[1] + "/24", "dev", LINK[0])
    sh("ip", "link", "set", LINK[0], "up")
    sh("ip", "route", "add", TARGET + "/32", "via", FAR_LINK[1])
    far = ["ip", "netns", "exec", name]
    sh(*far, "ip", "link", "set", "lo", "up")
    sh(*far, "ip", "addr", "add", TARGET + "/32", "dev", "lo")
    sh(*far, "ip", "addr", "add", FAR_LINK[1] + "/24", "dev", FAR_LINK[0])
    sh(*far, "ip", "link", "set", FAR_LINK[0], "up")
    # Answers go back to whichever source came: the player's or the egress.
    sh(*far, "ip", "route", "add", "default", "via", LINK[1])
    proc = subprocess.Popen(far + [sys.executable, os.path.abspath(__file__), "--serve-target"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "READY":
        raise RuntimeError("the target did not start")
    return proc


def account_service(folder, profiles):
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "account_service", "fake_account_service.py"),
                             "--dir", folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = proc.stdout.readline().split()
    if len(ready) != 3 or ready[0] != "READY":
        raise RuntimeError("the account service said %r" % ready)
    port, ca = int(ready[1]), ready[2]
    import ssl
    import urllib.request
    control = {"accounts": {DEMO_EMAIL: {"password": DEMO_PASSWORD, "requires_code": False}},
               "subscription": {"slots_limit": 3, "role": "owner", "assigned_slot": 0, "can_share": True,
                                "family_used": 1, "display_name": "Demo", "nickname": "demo",
                                "account_email": DEMO_EMAIL, "device_slot_policy": "", "devices_used": 1},
               "profiles": profiles}
    req = urllib.request.Request("https://127.0.0.1:%d/__control" % port, data=json.dumps(control).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, context=ssl.create_default_context(cafile=ca), timeout=10).read()
    return proc, "https://127.0.0.1:%d" % port, ca


def wait_for_line(path, prefix, limit=20):
    end = time.time() + limit
    while time.time() < end:
        try:
            with open(path) as f:
                if f.read().startswith(prefix):
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def wait_for_udp_listener(address, port, limit=20):
    end = time.time() + limit
    while time.time() < end:
        out = subprocess.run(["ss", "-Hlun", "src", "%s:%d" % (address, port)], capture_output=True, text=True)
        if out.stdout.strip():
            return True
        time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser()
    if sys.argv[1:] == ["--serve-target"]:
        return serve_target()
    ap.add_argument("--engine", required=True, help="run_engine, which serves Hysteria2")
    ap.add_argument("--target-netns", required=True, help="an empty network namespace for the target")
    ap.add_argument("--race-label-hex", required=True,
                    help="the race's key-derivation label the engine was built with, zero byte included, in hex")
    ap.add_argument("--dir", required=True, help="a folder for certificates, profiles and logs")
    args = ap.parse_args()
    if not in_own_namespace():
        print("operator_side: run me in a network namespace of your own (ip netns exec ...)", file=sys.stderr)
        return 2
    os.makedirs(args.dir, exist_ok=True)

    sh("ip", "link", "set", "lo", "up")
    addresses = [a for _, _, a in EXITS] + [s for _, s, _ in OTHER_PATHS] + [EGRESS, ECHO]
    for a in addresses:
        subprocess.run(["ip", "addr", "replace", a + "/32", "dev", "lo"], check=True)

    children = []

    def stop(*_):
        for c in children:
            if c.poll() is None:
                c.terminate()
        for c in children:
            try:
                c.wait(5)
            except subprocess.TimeoutExpired:
                c.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        # The target and the echo service first: the relays forward to them.
        children.append(link_target_namespace(args.target_netns))
        serve_udp(ECHO, 9339, lambda data, peer: data)

        ca_pem, (cert, key) = make_relay_certificate(args.dir)
        # A tunnel recipe names no authority: its client trusts the system's
        # roots, which a run points here through SSL_CERT_FILE.
        relay_ca = os.path.join(args.dir, "relay-ca.pem")
        with open(relay_ca, "w") as f:
            f.write(ca_pem)
        password, obfs = secrets.token_hex(12), secrets.token_hex(12)
        server_profile = os.path.join(args.dir, "hysteria2-server.json")
        with open(server_profile, "w") as f:
            json.dump(hysteria2_server_profile(cert, key, password, obfs), f, indent=1)
        log = open(os.path.join(args.dir, "hysteria2-server.log"), "w")
        children.append(subprocess.Popen([args.engine, "-c", server_profile], stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL))

        race_key = secrets.token_hex(32)
        relay_log = os.path.join(args.dir, "race-relay.log")
        relay_args = [sys.executable, os.path.join(HERE, "race_relay.py"), "--key", race_key,
                      "--label", args.race_label_hex, "--source", EGRESS]
        for _, _, address in EXITS:
            relay_args += ["--bind", "%s:%d" % (address, RACE_PORT)]
        for _, server, port in OTHER_PATHS:
            relay_args += ["--bind", "%s:%d" % (server, port)]
        children.append(subprocess.Popen(relay_args, stdout=open(relay_log, "w"), stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL))
        if not wait_for_line(relay_log, "PORTS"):
            raise RuntimeError("the race relay did not start: " + open(relay_log).read())
        if not wait_for_udp_listener(EXITS[0][2], TRANSPORT_PORT):
            raise RuntimeError("the Hysteria2 server did not start: " +
                               open(os.path.join(args.dir, "hysteria2-server.log")).read())

        profiles = {}
        # A race session of its own for each profile, as each download has.
        for exit_ in EXITS:
            for key, probe_only in ((exit_[0], False), ("probe-" + exit_[0], True)):
                profiles[key] = game_profile(exit_, ca_pem, password, obfs, secrets.token_hex(16), race_key,
                                             probe_only)
        with open(os.path.join(args.dir, "profiles.json"), "w") as f:
            json.dump(profiles, f, indent=1)
        service, url, ca = account_service(args.dir, profiles)
        children.append(service)
    except Exception as e:  # noqa: BLE001 - reported, then everything started is stopped
        print("operator_side: %s" % e, file=sys.stderr, flush=True)
        for c in children:
            c.kill()
        return 1

    print("ACCOUNT_SERVICE %s" % url)
    print("ACCOUNT_CA %s" % ca)
    print("DEMO_ACCOUNT %s %s" % (DEMO_EMAIL, DEMO_PASSWORD))
    print("EXITS %s" % " ".join("%s=%s" % (n, a) for n, _, a in EXITS))
    print("TARGET %s tcp %d udp %d" % (TARGET, TARGET_TCP, TARGET_UDP))
    print("EGRESS %s" % EGRESS)
    print("ECHO %s" % ECHO)
    print("DIRECT_SOURCE %s" % LINK[1])
    print("RELAY_CA %s" % relay_ca)
    print("UPLINK %s %s" % (LINK[0], FAR_LINK[1]))
    print("LOGS %s" % args.dir)
    print("READY", flush=True)
    sys.stdin.read()
    stop()


if __name__ == "__main__":
    sys.exit(main())
