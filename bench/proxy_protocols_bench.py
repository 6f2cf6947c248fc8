#!/usr/bin/env python3
"""Bulk TCP through the VMess, VLESS and Trojan adapters against Debian's
v2ray (and trojan) on loopback.

Each row carries one iperf3 stream from a forwarding inbound on the client
side (the engine's "direct" inbound with an override address, v2ray's
dokodemo-door, trojan's "forward" mode) through the protocol to the server
side, which connects to the iperf3 server. Rows: VMess aes-128-gcm and
chacha20-poly1305 over TCP, VLESS over TLS, Trojan over TLS; columns: ours
to ours, ours to v2ray, v2ray to ours, the v2ray pair, and for Trojan the
trojan pair. Figures: Gbit/s received and the CPU seconds per GiB of the
client end and the server end (utime and stime of each process from /proc).
Vision (VLESS over TLS with the "xtls-rprx-vision" flow) has no Debian peer:
its row is ours to ours, beside plain VLESS over TLS.

Then flows per second: 32 clients (threads over four processes), each opening
one flow after another through the same forwarding inbound to an nginx that
answers one short HTTP/1.0 request and closes; VMess aes-128-gcm without and
with multiplexing (ours: smux; v2ray: its Mux.Cool, which our inbound takes
too). Figures: flows/s and the CPU milliseconds per thousand flows of each end.

Then the V2Ray transports, bulk as above: VLESS over ws with TLS, over http
(HTTP/2) with TLS and over quic, Trojan over ws without TLS, in the same four
columns; grpc and httpupgrade (no Debian peer) ours to ours.

Usage: proxy_protocols_bench.py [--seconds=10] [--flow-seconds=5] [--only=bulk|flows|transports] [--rows=TEXT]
                                [--engine=build/release/tests/tools/run_engine]
"""
import argparse
import json
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
PASSWORD = "bench-password"
TICK = os.sysconf("SC_CLK_TCK")

OUR_TRANSPORTS = {
    "ws": {"type": "ws", "path": "/ws"},
    "http": {"type": "http", "path": "/h2"},
    "quic": {"type": "quic"},
    "grpc": {"type": "grpc", "service_name": "bench"},
    "httpupgrade": {"type": "httpupgrade", "path": "/up"},
}
# v2ray's QUIC seals each packet again unless told not to; ours (and the
# QUIC carried) is plain QUIC with TLS only.
V2RAY_TRANSPORTS = {
    "ws": {"network": "ws", "wsSettings": {"path": "/ws"}},
    "http": {"network": "http", "httpSettings": {"path": "/h2"}},
    "quic": {"network": "quic", "quicSettings": {"security": "none", "header": {"type": "none"}}},
}
# Transport rows: protocol, transport, TLS. v2ray 4.34 speaks neither grpc
# nor httpupgrade: those rows are ours to ours, beside our ws row.
TRANSPORT_ROWS = [("vless", "ws", True), ("vless", "http", True), ("vless", "quic", True), ("trojan", "ws", False),
                  ("vless", "grpc", True), ("vless", "httpupgrade", True)]


def uses_tls(protocol, tls):
    return protocol in ("vless", "trojan") if tls is None else tls


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port, udp=False):
    # From the socket table, not by connecting: a probe through a client end
    # would open a proxied connection to the iperf3 server, which serves one
    # control connection at a time.
    for table in ("/proc/net/udp", "/proc/net/udp6") if udp else ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == ("07" if udp else "0A") and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


def wait_listening(port, limit=20.0, udp=False):
    end = time.time() + limit
    while time.time() < end:
        if listening(port, udp):
            return True
        time.sleep(0.05)
    return False


def flow_worker(port, threads, seconds, out):
    # One process's share of the clients: each thread opens, asks, reads the
    # whole answer and closes, one flow after another. The answer is read by
    # its length, not to the end of the stream: v2ray passes a server's close
    # on to its client only after a grace time of its own.
    stop = time.monotonic() + seconds
    counts = [0] * threads
    failures = [0] * threads

    def client(i):
        request = b"GET / HTTP/1.0\r\n\r\n"
        while time.monotonic() < stop:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    c.sendall(request)
                    answer = b""
                    while not answer.endswith(b"\r\n\r\nok\n"):
                        piece = c.recv(4096)
                        if not piece:
                            break
                        answer += piece
                if answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"ok\n"):
                    counts[i] += 1
                else:
                    failures[i] += 1
            except OSError:
                failures[i] += 1

    workers = [threading.Thread(target=client, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    out.put((sum(counts), sum(failures)))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Bench:
    def __init__(self, engine, seconds, work):
        self.engine = engine
        self.seconds = seconds
        self.work = work
        self.cert = os.path.join(work, "cert.pem")
        self.key = os.path.join(work, "key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
            check=True, capture_output=True)
        self.iperf_port = free_port()
        self.iperf = subprocess.Popen(["iperf3", "-s", "-p", str(self.iperf_port), "-B", "127.0.0.1"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.iperf_port)
        self.target_port = self.iperf_port
        self.nginx = None

    def start_nginx(self):
        self.nginx_port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"daemon off; master_process off; worker_processes 1; pid {self.work}/nginx.pid;\n"
                    f"error_log {self.work}/nginx.err; worker_rlimit_nofile 65536;\n"
                    "events { worker_connections 16384; }\n"
                    f"http {{ access_log off; client_body_temp_path {self.work}/body;\n"
                    f"  server {{ listen 127.0.0.1:{self.nginx_port} backlog=4096; keepalive_timeout 0;\n"
                    "    location / { return 200 \"ok\\n\"; } } }\n")
        self.nginx = subprocess.Popen(["nginx", "-p", self.work, "-c", conf, "-e", f"{self.work}/nginx.err"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(self.nginx_port):
            raise RuntimeError("nginx did not start")

    def close(self):
        for p in (self.iperf, self.nginx):
            if p:
                p.terminate()
                p.wait()

    def start(self, name, kind, config, port, udp=False):
        path = os.path.join(self.work, name + ".json")
        with open(path, "w") as f:
            json.dump(config, f)
        argv = {"ours": [self.engine, "-c", path], "v2ray": ["v2ray", "-config", path],
                "trojan": ["trojan", "-c", path]}[kind]
        log = open(os.path.join(self.work, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        if not wait_listening(port, udp=udp):
            p.kill()
            raise RuntimeError(f"{name} did not start; see {log.name}")
        return p

    # Server ends.
    def our_server(self, protocol, security, port, mux=False, transport=None, tls=None):
        inbound = {"type": protocol, "tag": "in", "listen": "127.0.0.1", "listen_port": port}
        if protocol == "trojan":
            inbound["users"] = [{"name": "b", "password": PASSWORD}]
        else:
            inbound["users"] = [{"name": "b", "uuid": UUID}]
        if security == "vision":
            inbound["users"][0]["flow"] = "xtls-rprx-vision"
        if mux:
            inbound["multiplex"] = {"enabled": True}
        if uses_tls(protocol, tls):
            inbound["tls"] = {"enabled": True, "certificate_path": self.cert, "key_path": self.key}
            if transport == "quic":
                inbound["tls"]["alpn"] = ["h3"]
        if transport:
            inbound["transport"] = OUR_TRANSPORTS[transport]
        return {"log": {"level": os.environ.get("BENCH_LOG", "error")}, "inbounds": [inbound], "outbounds": [{"type": "direct", "tag": "direct"}]}

    def v2ray_server(self, protocol, port, transport=None, tls=None):
        clients = [{"password": PASSWORD}] if protocol == "trojan" else [{"id": UUID, "alterId": 0}]
        settings = {"clients": clients}
        if protocol == "vless":
            settings["decryption"] = "none"
        inbound = {"listen": "127.0.0.1", "port": port, "protocol": protocol, "settings": settings,
                   "streamSettings": dict(V2RAY_TRANSPORTS.get(transport, {}))}
        if uses_tls(protocol, tls):
            inbound["streamSettings"].update({"security": "tls", "tlsSettings": {
                "certificates": [{"certificateFile": self.cert, "keyFile": self.key}]}})
            if transport == "quic":
                inbound["streamSettings"]["tlsSettings"]["alpn"] = ["h3"]
        return {"log": {"loglevel": "error"}, "inbounds": [inbound], "outbounds": [{"protocol": "freedom"}]}

    def trojan_server(self, port):
        return {"run_type": "server", "local_addr": "127.0.0.1", "local_port": port, "remote_addr": "127.0.0.1",
                "remote_port": 9, "password": [PASSWORD], "log_level": 3,
                "ssl": {"cert": self.cert, "key": self.key}}

    # Client ends: a forwarding inbound to the iperf3 server through the protocol.
    def our_client(self, protocol, security, listen, server, mux=False, transport=None, tls=None):
        out = {"type": protocol, "tag": "proxy", "server": "127.0.0.1", "server_port": server}
        if protocol == "trojan":
            out["password"] = PASSWORD
        else:
            out["uuid"] = UUID
        if protocol == "vmess":
            out["security"] = security
        if security == "vision":
            out["flow"] = "xtls-rprx-vision"
        if mux:
            out["multiplex"] = {"enabled": True, "protocol": "smux"}
        if uses_tls(protocol, tls):
            out["tls"] = {"enabled": True, "server_name": "localhost", "insecure": True}
            if transport == "quic":
                out["tls"]["alpn"] = ["h3"]
        if transport:
            out["transport"] = OUR_TRANSPORTS[transport]
        return {"log": {"level": os.environ.get("BENCH_LOG", "error")},
                "inbounds": [{"type": "direct", "tag": "fwd", "listen": "127.0.0.1", "listen_port": listen,
                              "override_address": "127.0.0.1", "override_port": self.target_port}],
                "outbounds": [out], "route": {"final": "proxy"}}

    def v2ray_client(self, protocol, security, listen, server, mux=False, transport=None, tls=None):
        if protocol == "trojan":
            settings = {"servers": [{"address": "127.0.0.1", "port": server, "password": PASSWORD}]}
        else:
            user = {"id": UUID}
            if protocol == "vmess":
                user.update({"alterId": 0, "security": security})
            else:
                user["encryption"] = "none"
            settings = {"vnext": [{"address": "127.0.0.1", "port": server, "users": [user]}]}
        out = {"protocol": protocol, "settings": settings, "streamSettings": dict(V2RAY_TRANSPORTS.get(transport, {}))}
        if uses_tls(protocol, tls):
            out["streamSettings"].update({"security": "tls", "tlsSettings": {"serverName": "localhost",
                                                                             "allowInsecure": True}})
            if transport == "quic":
                out["streamSettings"]["tlsSettings"]["alpn"] = ["h3"]
        if mux:
            out["mux"] = {"enabled": True}
        return {"log": {"loglevel": "error"},
                "inbounds": [{"listen": "127.0.0.1", "port": listen, "protocol": "dokodemo-door",
                              "settings": {"address": "127.0.0.1", "port": self.target_port, "network": "tcp"}}],
                "outbounds": [out]}

    def trojan_client(self, listen, server):
        return {"run_type": "forward", "local_addr": "127.0.0.1", "local_port": listen, "remote_addr": "127.0.0.1",
                "remote_port": server, "target_addr": "127.0.0.1", "target_port": self.iperf_port,
                "password": [PASSWORD], "log_level": 3, "ssl": {"verify": False, "verify_hostname": False}}

    def pair(self, protocol, security, client_kind, server_kind, mux=False, **carrier):
        listen, server = free_port(), free_port()
        name = f"{protocol}-{security}-{carrier.get('transport')}-{client_kind}-{server_kind}{'-mux' if mux else ''}"
        if server_kind == "trojan":
            sconf = self.trojan_server(server)
        elif server_kind == "v2ray":
            sconf = self.v2ray_server(protocol, server, **carrier)
        else:
            sconf = self.our_server(protocol, security, server, mux, **carrier)
        if client_kind == "trojan":
            cconf = self.trojan_client(listen, server)
        elif client_kind == "v2ray":
            cconf = self.v2ray_client(protocol, security, listen, server, mux, **carrier)
        else:
            cconf = self.our_client(protocol, security, listen, server, mux, **carrier)
        sp = self.start(name + "-server", server_kind, sconf, server, udp=carrier.get("transport") == "quic")
        cp = self.start(name + "-client", client_kind, cconf, listen)
        return listen, cp, sp

    def run(self, protocol, security, client_kind, server_kind, **carrier):
        self.target_port = self.iperf_port
        listen, cp, sp = self.pair(protocol, security, client_kind, server_kind, **carrier)
        try:
            c0, s0 = cpu_seconds(cp.pid), cpu_seconds(sp.pid)
            r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(listen), "-t", str(self.seconds), "-J"],
                               capture_output=True, text=True, timeout=self.seconds + 60)
            c1, s1 = cpu_seconds(cp.pid), cpu_seconds(sp.pid)
            result = json.loads(r.stdout)
            if "error" in result:
                raise RuntimeError(result["error"])
            received = result["end"]["sum_received"]
            gib = received["bytes"] / 2**30
            return received["bits_per_second"] / 1e9, (c1 - c0) / gib, (s1 - s0) / gib
        finally:
            for p in (cp, sp):
                p.terminate()
                p.wait()

    def flows(self, protocol, security, client_kind, server_kind, mux, seconds, clients=32, processes=4):
        self.target_port = self.nginx_port
        listen, cp, sp = self.pair(protocol, security, client_kind, server_kind, mux)
        try:
            results = multiprocessing.Queue()
            workers = [multiprocessing.Process(target=flow_worker,
                                               args=(listen, clients // processes, seconds, results))
                       for _ in range(processes)]
            c0, s0 = cpu_seconds(cp.pid), cpu_seconds(sp.pid)
            for w in workers:
                w.start()
            done = [results.get(timeout=seconds + 60) for _ in workers]
            c1, s1 = cpu_seconds(cp.pid), cpu_seconds(sp.pid)
            for w in workers:
                w.join()
            flows = sum(d[0] for d in done)
            failed = sum(d[1] for d in done)
            for end, p in (("client", cp), ("server", sp)):
                if p.poll() is not None:
                    raise RuntimeError(f"the {end} end exited with {p.returncode} after {flows} flows")
            if flows == 0:
                raise RuntimeError(f"no flow completed ({failed} failed)")
            return flows / seconds, (c1 - c0) * 1e6 / flows, (s1 - s0) * 1e6 / flows, failed
        finally:
            for p in (cp, sp):
                p.terminate()
                p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--flow-seconds", type=int, default=5)
    ap.add_argument("--only", choices=("bulk", "flows", "transports"))
    ap.add_argument("--rows", default="", help="bulk rows whose name holds this text (\"vmess\", \"vless vision\")")
    ap.add_argument("--engine", default="build/release/tests/tools/run_engine")
    args = ap.parse_args()
    for tool in ("v2ray", "trojan", "iperf3", "openssl", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"needs {tool}")
    rows = [("vmess", "aes-128-gcm"), ("vmess", "chacha20-poly1305"), ("vless", "tls"), ("vless", "vision"),
            ("trojan", "tls")]
    pairs = [("ours", "ours"), ("ours", "v2ray"), ("v2ray", "ours"), ("v2ray", "v2ray")]
    with tempfile.TemporaryDirectory() as work:
        bench = Bench(os.path.abspath(args.engine), args.seconds, work)
        try:
            if args.only in (None, "bulk"):
                bulk(bench, [r for r in rows if args.rows in " ".join(r)], pairs)
            if args.only in (None, "transports"):
                transports(bench, [r for r in TRANSPORT_ROWS if args.rows in " ".join(map(str, r))], pairs)
            if args.only in (None, "flows"):
                bench.start_nginx()
                flows(bench, args.flow_seconds)
        finally:
            bench.close()
    with open("/proc/loadavg") as f:
        print("loadavg:", f.read().strip())


def bulk(bench, rows, pairs):
    print(f"{'row':28} {'client -> server':18} {'Gbit/s':>8} {'client s/GiB':>13} {'server s/GiB':>13}")
    for protocol, security in rows:
        if security == "vision":
            row_pairs = [("ours", "ours")]  # no Debian peer speaks it
        else:
            row_pairs = pairs + ([("trojan", "trojan")] if protocol == "trojan" else [])
        for client, server in row_pairs:
            label = f"{protocol} {security}"
            try:
                gbps, ccpu, scpu = bench.run(protocol, security, client, server)
                print(f"{label:28} {client + ' -> ' + server:18} {gbps:8.2f} {ccpu:13.2f} {scpu:13.2f}", flush=True)
            except Exception as e:  # a failed row is reported, the others still run
                print(f"{label:28} {client + ' -> ' + server:18} failed: {e}", flush=True)


def transports(bench, rows, pairs):
    print(f"\n{'transport row':28} {'client -> server':18} {'Gbit/s':>8} {'client s/GiB':>13} {'server s/GiB':>13}")
    for protocol, transport, tls in rows:
        label = f"{protocol} {transport}{' tls' if tls and transport != 'quic' else ''}"
        for client, server in pairs if transport in V2RAY_TRANSPORTS else [("ours", "ours")]:
            try:
                gbps, ccpu, scpu = bench.run(protocol, "tls" if tls else "none", client, server,
                                             transport=transport, tls=tls)
                print(f"{label:28} {client + ' -> ' + server:18} {gbps:8.2f} {ccpu:13.2f} {scpu:13.2f}", flush=True)
            except Exception as e:
                print(f"{label:28} {client + ' -> ' + server:18} failed: {e}", flush=True)


def flows(bench, seconds):
    print(f"\n{'flows, 32 clients':28} {'client -> server':18} {'flows/s':>8} {'client ms/k':>13} "
          f"{'server ms/k':>13}")
    cases = [(False, ("ours", "ours")), (False, ("v2ray", "ours")), (False, ("v2ray", "v2ray")),
             (True, ("ours", "ours")), (True, ("v2ray", "ours")), (True, ("v2ray", "v2ray"))]
    for mux, (client, server) in cases:
        label = "vmess aes-128-gcm" + (" multiplex" if mux else "")
        try:
            rate, ccpu, scpu, failed = bench.flows("vmess", "aes-128-gcm", client, server, mux, seconds)
            note = f"  ({failed} failed)" if failed else ""
            print(f"{label:28} {client + ' -> ' + server:18} {rate:8.0f} {ccpu:13.1f} {scpu:13.1f}{note}",
                  flush=True)
        except Exception as e:
            print(f"{label:28} {client + ' -> ' + server:18} failed: {e}", flush=True)


if __name__ == "__main__":
    main()
