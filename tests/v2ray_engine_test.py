#!/usr/bin/env python3
"""The engine from JSON profiles with V2Ray transports, against v2ray.

curl asks a local HTTP server for a file through the engine's mixed inbound,
whose route is a VLESS outbound over WebSocket with TLS to a v2ray server;
then v2ray's client, behind its own SOCKS5 inbound, reaches the same file
through the engine's Trojan inbound over HTTP/2 with TLS; VLESS over QUIC
with v2ray both ways. A profile with a
"quic" transport and no TLS is refused at creation with the engine's text.

Exit 77 when something it needs is missing (ctest counts that as skipped).
"""

import argparse
import hashlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"


class Failure(Exception):
    pass


class Files(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=20):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            raise Failure(f"process ended with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"nothing listens on {port}")


def wait_udp(port, proc, limit=20):
    # From the socket table: a QUIC listener answers no connect probe.
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            raise Failure(f"process ended with {proc.returncode}")
        for table in ("/proc/net/udp", "/proc/net/udp6"):
            with open(table) as f:
                if any(int(line.split()[1].rsplit(":", 1)[1], 16) == port for line in f.readlines()[1:]):
                    return
        time.sleep(0.05)
    raise Failure(f"nothing listens on udp {port}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True)
    args = parser.parse_args()
    for tool in ("v2ray", "curl", "openssl"):
        if shutil.which(tool) is None:
            print(f"needs {tool}")
            return SKIP
    processes = []
    with tempfile.TemporaryDirectory() as d:
        try:
            cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                            "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            payload = os.urandom(3 << 20)
            www = os.path.join(d, "www")
            os.mkdir(www)
            with open(os.path.join(www, "file.bin"), "wb") as f:
                f.write(payload)
            handler = lambda *a, **kw: Files(*a, directory=www, **kw)
            httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
            url = f"http://127.0.0.1:{httpd.server_address[1]}/file.bin"
            want = hashlib.sha256(payload).hexdigest()

            def fetch(proxy_args):
                out = subprocess.run(["curl", "-sS", "--max-time", "30", *proxy_args, url], capture_output=True)
                check(out.returncode == 0, f"curl: {out.stderr.decode(errors='replace')}")
                return hashlib.sha256(out.stdout).hexdigest()

            def start(cmd, name):
                log = open(os.path.join(d, name + ".log"), "wb")
                p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
                processes.append((p, name))
                return p

            def write(name, config):
                path = os.path.join(d, name + ".json")
                with open(path, "w") as f:
                    json.dump(config, f)
                return path

            # Our VLESS+ws+TLS outbound to v2ray.
            v2_port, mixed = free_port(), free_port()
            v2 = start(["v2ray", "-config", write("v2ray-server", {
                "log": {"loglevel": "warning"},
                "inbounds": [{"listen": "127.0.0.1", "port": v2_port, "protocol": "vless",
                              "settings": {"clients": [{"id": UUID}], "decryption": "none"},
                              "streamSettings": {"network": "ws", "wsSettings": {"path": "/tunnel"},
                                                 "security": "tls",
                                                 "tlsSettings": {"certificates": [
                                                     {"certificateFile": cert, "keyFile": key}]}}}],
                "outbounds": [{"protocol": "freedom"}]})], "v2ray-server")
            wait_listening(v2_port, v2)
            engine = start([args.engine, "-c", write("engine-client", {
                "log": {"level": "info"},
                "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": mixed}],
                "outbounds": [{"type": "vless", "tag": "out", "server": "127.0.0.1", "server_port": v2_port,
                               "uuid": UUID,
                               "tls": {"enabled": True, "server_name": "localhost", "certificate_path": cert},
                               "transport": {"type": "ws", "path": "/tunnel"}}]})], "engine-client")
            wait_listening(mixed, engine)
            check(fetch(["-x", f"http://127.0.0.1:{mixed}"]) == want, "ws: the file differs")

            # v2ray's client into our Trojan inbound over HTTP/2 with TLS.
            trojan, socks = free_port(), free_port()
            engine2 = start([args.engine, "-c", write("engine-server", {
                "log": {"level": "info"},
                "inbounds": [{"type": "trojan", "tag": "in", "listen": "127.0.0.1", "listen_port": trojan,
                              "users": [{"name": "v2", "password": "secret"}],
                              "tls": {"enabled": True, "certificate_path": cert, "key_path": key},
                              "transport": {"type": "http", "path": "/h2"}}],
                "outbounds": [{"type": "direct", "tag": "direct"}]})], "engine-server")
            wait_listening(trojan, engine2)
            v2c = start(["v2ray", "-config", write("v2ray-client", {
                "log": {"loglevel": "warning"},
                "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks",
                              "settings": {"auth": "noauth"}}],
                "outbounds": [{"protocol": "trojan",
                               "settings": {"servers": [{"address": "127.0.0.1", "port": trojan,
                                                         "password": "secret"}]},
                               "streamSettings": {"network": "http", "httpSettings": {"path": "/h2"},
                                                  "security": "tls",
                                                  "tlsSettings": {"serverName": "localhost",
                                                                  "allowInsecure": True}}}]})], "v2ray-client")
            wait_listening(socks, v2c)
            check(fetch(["--socks5", f"127.0.0.1:{socks}"]) == want, "http: the file differs")

            # QUIC both ways: v2ray seals QUIC packets once more unless its
            # "security" is "none"; past that both speak QUIC version 1.
            quic_stream = {"network": "quic", "quicSettings": {"security": "none", "header": {"type": "none"}}}
            v2q, mixed_q = free_port(), free_port()
            v2 = start(["v2ray", "-config", write("v2ray-quic-server", {
                "log": {"loglevel": "warning"},
                "inbounds": [{"listen": "127.0.0.1", "port": v2q, "protocol": "vless",
                              "settings": {"clients": [{"id": UUID}], "decryption": "none"},
                              "streamSettings": {**quic_stream, "security": "tls", "tlsSettings": {
                                  "alpn": ["h3"], "certificates": [{"certificateFile": cert, "keyFile": key}]}}}],
                "outbounds": [{"protocol": "freedom"}]})], "v2ray-quic-server")
            wait_udp(v2q, v2)
            engine = start([args.engine, "-c", write("engine-quic-client", {
                "log": {"level": "info"},
                "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": mixed_q}],
                "outbounds": [{"type": "vless", "tag": "out", "server": "127.0.0.1", "server_port": v2q, "uuid": UUID,
                               "tls": {"enabled": True, "server_name": "localhost", "certificate_path": cert,
                                       "alpn": ["h3"]},
                               "transport": {"type": "quic"}}]})], "engine-quic-client")
            wait_listening(mixed_q, engine)
            check(fetch(["-x", f"http://127.0.0.1:{mixed_q}"]) == want, "quic to v2ray: the file differs")
            ours_q, socks_q = free_port(), free_port()
            engine = start([args.engine, "-c", write("engine-quic-server", {
                "log": {"level": "info"},
                "inbounds": [{"type": "vless", "tag": "in", "listen": "127.0.0.1", "listen_port": ours_q,
                              "users": [{"uuid": UUID}],
                              "tls": {"enabled": True, "certificate_path": cert, "key_path": key, "alpn": ["h3"]},
                              "transport": {"type": "quic"}}],
                "outbounds": [{"type": "direct", "tag": "direct"}]})], "engine-quic-server")
            wait_udp(ours_q, engine)
            v2c = start(["v2ray", "-config", write("v2ray-quic-client", {
                "log": {"loglevel": "warning"},
                "inbounds": [{"listen": "127.0.0.1", "port": socks_q, "protocol": "socks",
                              "settings": {"auth": "noauth"}}],
                "outbounds": [{"protocol": "vless",
                               "settings": {"vnext": [{"address": "127.0.0.1", "port": ours_q,
                                                       "users": [{"id": UUID, "encryption": "none"}]}]},
                               "streamSettings": {**quic_stream, "security": "tls", "tlsSettings": {
                                   "serverName": "localhost", "allowInsecure": True, "alpn": ["h3"]}}}]})],
                        "v2ray-quic-client")
            wait_listening(socks_q, v2c)
            check(fetch(["--socks5", f"127.0.0.1:{socks_q}"]) == want, "quic from v2ray: the file differs")

            # "quic" without TLS: refused when the engine builds the inbound.
            refused = subprocess.run([args.engine, "-c", write("engine-quic", {
                "inbounds": [{"type": "vless", "tag": "in", "listen": "127.0.0.1", "listen_port": free_port(),
                              "users": [{"uuid": UUID}], "transport": {"type": "quic"}}],
                "outbounds": [{"type": "direct"}]})], capture_output=True, timeout=30)
            text = refused.stderr.decode(errors="replace") + refused.stdout.decode(errors="replace")
            check(refused.returncode != 0, "quic without TLS: the engine started")
            check("create server transport: quic: TLS required" in text, f"quic without TLS: {text}")
            print("ok")
            return 0
        except Failure as e:
            print(f"FAILED: {e}")
            for p, name in processes:
                p.terminate()
                p.wait(timeout=10)
                with open(os.path.join(d, name + ".log"), errors="replace") as f:
                    print(f"--- {name}\n{f.read()[-4000:]}")
            processes.clear()
            return 1
        finally:
            for p, _ in processes:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()


if __name__ == "__main__":
    sys.exit(main())
