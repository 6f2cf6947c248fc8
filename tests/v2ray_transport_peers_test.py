#!/usr/bin/env python3
"""The engine's V2Ray transport servers and clients against other peers.

- python3-websockets as client of our VLESS+ws inbound (early data in
  "Sec-WebSocket-Protocol", masks, close codes, refusal statuses) and as
  server for our VLESS+ws outbound (it refuses unmasked client frames).
- v2ray's VMess+ws client through a relay that cuts its first frame in two,
  as two messages and as a fragmented one, into our VMess+ws inbound.
- nghttp (h2c with prior knowledge, and over TLS) against our http inbound:
  refusal statuses, then a VLESS request carried in the request body.
- "X-Forwarded-For" believed from a loopback peer only: the engine in a
  network namespace, a client on its loopback and one across a veth pair.

Exit 77 when something it needs is missing (ctest counts that as skipped).
"""

import argparse
import asyncio
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SKIP = 77
UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
REPLY = b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"
NS_ENGINE, NS_PEER = f"tvxe{os.getpid()}", f"tvxp{os.getpid()}"
ENGINE_ADDR, PEER_ADDR = "198.18.7.1", "198.18.7.2"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, host="127.0.0.1", limit=20):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            raise Failure(f"process ended with {proc.returncode}")
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"nothing listens on {port}")


def reply_server(host="127.0.0.1"):
    """Answers whatever comes first with REPLY, then closes."""
    srv = socket.create_server((host, 0))

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            with c:
                c.settimeout(10)
                try:
                    if c.recv(4096):
                        c.sendall(REPLY)
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    return srv, srv.getsockname()[1]


def vless_request(port, payload, host="127.0.0.1"):
    return (b"\x00" + uuid.UUID(UUID).bytes + b"\x00\x01" + struct.pack(">H", port) + b"\x01" +
            socket.inet_aton(host) + payload)


def vless_header_size(b):
    """The size of a whole VLESS request header at the start of b, or None."""
    if len(b) < 18 or len(b) < 18 + b[17] + 5:
        return None
    at = 18 + b[17] + 4  # past the add-ons, command, port and address type
    kind = b[at - 1]
    size = {1: at + 4, 3: at + 16, 2: at + 1 + (b[at] if len(b) > at else 255)}[kind]
    return size if len(b) >= size else None


async def ws_exchange(uri, first, want, early=False, headers=()):
    """Sends a VLESS request over WebSocket, reads the answer to its end;
    returns (answer, close code)."""
    import websockets
    kwargs = {"extra_headers": list(headers)}
    if early:
        # Early data rides in the subprotocol offer, as v2ray's client sends it.
        kwargs["subprotocols"] = [base64.urlsafe_b64encode(first).rstrip(b"=").decode()]
    async with websockets.connect(uri, open_timeout=10, **kwargs) as ws:
        if not early:
            await ws.send(first)
        got = b""
        try:
            while True:
                got += await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed:
            pass
        return got, ws.close_code


def ws_status(uri, subprotocol=None):
    import websockets

    async def go():
        kwargs = {"subprotocols": [subprotocol]} if subprotocol else {}
        try:
            async with websockets.connect(uri, open_timeout=10, **kwargs):
                return 101
        except websockets.InvalidStatusCode as e:
            return e.status_code

    return asyncio.run(go())


class Run:
    def __init__(self, engine, work):
        self.engine, self.work, self.processes = engine, work, []
        self.cert, self.key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", self.key, "-out", self.cert], check=True, capture_output=True)

    def start(self, name, argv, config, port, prefix=(), host="127.0.0.1"):
        path = os.path.join(self.work, name + ".json")
        with open(path, "w") as f:
            json.dump(config, f)
        log = open(os.path.join(self.work, name + ".log"), "wb")
        cmd = [*prefix, *[a.replace("CONFIG", path) for a in argv]]
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
        self.processes.append((p, name))
        if prefix:  # inside a namespace: probe from there too
            end = time.time() + 20
            while subprocess.run([*prefix, "python3", "-c", f"import socket; socket.create_connection(('{host}', {port}), 1)"],
                                 capture_output=True).returncode:
                check(time.time() < end and p.poll() is None, f"{name} did not start")
                time.sleep(0.1)
        else:
            wait_listening(port, p, host)
        return p

    def engine_server(self, name, inbound, port, rules=(), prefix=(), listen="127.0.0.1"):
        inbound = {"tag": "in", "listen": listen, "listen_port": port, **inbound}
        return self.start(name, [self.engine, "-c", "CONFIG"], {
            "log": {"level": "info"}, "inbounds": [inbound], "outbounds": [{"type": "direct", "tag": "direct"}],
            "route": {"rules": list(rules)}}, port, prefix, "127.0.0.1" if listen == "0.0.0.0" else listen)

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
            return f.read()

    def stop(self, dump=False):
        for p, name in self.processes:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if dump:
                print(f"--- {name}\n{self.log(name)[-3000:]}")
        self.processes.clear()


def websocket_server_side(r):
    """python3-websockets as the client of our VLESS+ws inbound."""
    target, target_port = reply_server()
    port = free_port()
    r.engine_server("ws-server", {"type": "vless", "users": [{"uuid": UUID}],
                                  "transport": {"type": "ws", "path": "/ws", "max_early_data": 2048,
                                                "early_data_header_name": "Sec-WebSocket-Protocol"}}, port)
    uri = f"ws://127.0.0.1:{port}/ws"
    request = vless_request(target_port, b"GET / HTTP/1.0\r\n\r\n")
    for early in (False, True):
        # The target closes after its answer: the server's close must be a
        # clean 1000, its frames unmasked (the library refuses masked ones).
        got, code = asyncio.run(ws_exchange(uri, request, REPLY, early))
        check(got == b"\x00\x00" + REPLY, f"ws early={early}: answer {got!r}")
        check(code == 1000, f"ws early={early}: close code {code}")
    cases = [(f"ws://127.0.0.1:{port}/other", None, 404),
             (uri, "!!not-base64!!", 400)]
    for u, proto, want in cases:
        status = ws_status(u, proto)
        check(status == want, f"ws {u} protocol {proto}: status {status}, want {want}")
    target.close()


def websocket_client_side(r):
    """python3-websockets as a VLESS server behind ws, for our outbound."""
    import websockets
    seen = {}

    async def handler(ws, path):
        seen["path"] = path
        seen["ua"] = ws.request_headers.get("User-Agent")
        got = b""
        while vless_header_size(got) is None:
            got += await ws.recv()
        seen["request"] = got
        await ws.send(b"\x00\x00" + REPLY)
        await ws.close(1000)

    async def serve(ready, done):
        async with websockets.serve(handler, "127.0.0.1", 0) as server:
            ready.set_result(server.sockets[0].getsockname()[1])
            await done

    loop = asyncio.new_event_loop()
    ready, done = loop.create_future(), loop.create_future()
    thread = threading.Thread(target=lambda: loop.run_until_complete(serve(ready, done)), daemon=True)
    thread.start()
    end = time.time() + 10
    while not ready.done() and time.time() < end:
        time.sleep(0.05)
    ws_port = ready.result()
    mixed = free_port()
    r.start("ws-client", [r.engine, "-c", "CONFIG"], {
        "log": {"level": "info"},
        "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": mixed}],
        "outbounds": [{"type": "vless", "tag": "out", "server": "127.0.0.1", "server_port": ws_port, "uuid": UUID,
                       "transport": {"type": "ws", "path": "/tunnel"}}]}, mixed)
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", f"http://127.0.0.1:{mixed}",
                          "http://192.0.2.10/"], capture_output=True)
    loop.call_soon_threadsafe(done.set_result, None)
    thread.join(10)
    check(out.returncode == 0 and out.stdout == b"hello", f"ws client: curl {out.returncode} {out.stdout!r} "
                                                             f"{out.stderr!r}")
    check(seen.get("path") == "/tunnel", f"ws client: path {seen.get('path')}")
    check(seen["request"][1:17] == uuid.UUID(UUID).bytes, "ws client: user differs")


def split_relay(upstream_port, fragmented):
    """Passes a WebSocket connection through, cutting the client's first
    frame after ten payload bytes: two messages, or one in two fragments."""
    srv = socket.create_server(("127.0.0.1", 0))

    def frame(first_byte, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([first_byte]) + (bytes([0x80 | n]) if n < 126 else
                                      bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                                      bytes([0x80 | 127]) + struct.pack(">Q", n))
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            try:
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def read_exact(s, buf, n):
        while len(buf) < n:
            piece = s.recv(65536)
            if not piece:
                raise OSError("cut short")
            buf += piece
        return buf

    def one(c):
        u = socket.create_connection(("127.0.0.1", upstream_port))
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf = read_exact(c, buf, len(buf) + 1)
        head, buf = buf.split(b"\r\n\r\n", 1)
        u.sendall(head + b"\r\n\r\n")
        threading.Thread(target=pipe, args=(u, c), daemon=True).start()
        buf = read_exact(c, buf, 2)
        n, at = buf[1] & 0x7F, 2
        if n == 126:
            buf = read_exact(c, buf, 4)
            n, at = struct.unpack(">H", buf[2:4])[0], 4
        elif n == 127:
            buf = read_exact(c, buf, 10)
            n, at = struct.unpack(">Q", buf[2:10])[0], 10
        buf = read_exact(c, buf, at + 4 + n)
        mask = buf[at:at + 4]
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(buf[at + 4:at + 4 + n]))
        rest = buf[at + 4 + n:]
        if fragmented:
            u.sendall(frame(0x02, payload[:10]))
            u.sendall(frame(0x80, payload[10:]))
        else:
            u.sendall(frame(0x82, payload[:10]))
            u.sendall(frame(0x82, payload[10:]))
        u.sendall(rest)
        pipe(c, u)

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=one, args=(c,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return srv, srv.getsockname()[1]


def vmess_split_header(r):
    """v2ray's VMess header cut over two frames before our inbound."""
    target, target_port = reply_server()
    port = free_port()
    r.engine_server("vmess-server", {"type": "vmess", "users": [{"uuid": UUID}],
                                     "transport": {"type": "ws", "path": "/vm"}}, port)
    for fragmented in (False, True):
        relay, relay_port = split_relay(port, fragmented)
        socks = free_port()
        name = f"v2ray-vmess-{int(fragmented)}"
        r.start(name, ["v2ray", "-config", "CONFIG"], {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks", "settings": {"auth": "noauth"}}],
            "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{
                "address": "127.0.0.1", "port": relay_port,
                "users": [{"id": UUID, "alterId": 0, "security": "aes-128-gcm"}]}]},
                "streamSettings": {"network": "ws", "wsSettings": {"path": "/vm"}}}]}, socks)
        out = subprocess.run(["curl", "-sS", "--max-time", "20", "--socks5", f"127.0.0.1:{socks}",
                              f"http://127.0.0.1:{target_port}/"], capture_output=True)
        check(out.returncode == 0 and out.stdout == b"hello",
              f"vmess split fragmented={fragmented}: curl {out.returncode} {out.stdout!r} {out.stderr!r}")
        relay.close()
    target.close()


def nghttp_http(r):
    """nghttp against our http inbound, h2c by prior knowledge and over TLS."""
    target, target_port = reply_server()
    body = os.path.join(r.work, "vless.bin")
    with open(body, "wb") as f:
        f.write(vless_request(target_port, b"GET / HTTP/1.0\r\n\r\n"))
    for tls in (False, True):
        port = free_port()
        inbound = {"type": "vless", "users": [{"uuid": UUID}], "transport": {"type": "http", "path": "/h2", "method": "PUT"}}
        if tls:
            inbound["tls"] = {"enabled": True, "certificate_path": r.cert, "key_path": r.key}
        r.engine_server(f"http-server-{int(tls)}", inbound, port)
        base = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
        cases = [("/other", "PUT", 404), ("/h2", "GET", 404)]
        for path, method, want in cases:
            out = subprocess.run(["nghttp", "-v", "-H", f":method: {method}", base + path],
                                 capture_output=True, timeout=20)
            check(f":status: {want}".encode() in out.stdout,
                  f"nghttp tls={tls} {method} {path}: {out.stdout[-600:]!r}")
        out = subprocess.run(["nghttp", "-H", ":method: PUT", "-d", body, base + "/h2"],
                             capture_output=True, timeout=20)
        check(out.stdout == b"\x00\x00" + REPLY, f"nghttp tls={tls} carried: {out.stdout!r} {out.stderr!r}")
    target.close()


def netns_ok():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    probe = f"tvxq{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode:
        return False
    subprocess.run(["ip", "netns", "del", probe])
    return True


def forwarded_for(r, script):
    """The forwarded address replaces the source for a loopback peer only."""
    def ns(name, *cmd):
        subprocess.run(["ip", "netns", "exec", name, *cmd], check=True, capture_output=True)

    try:
        for name in (NS_ENGINE, NS_PEER):
            subprocess.run(["ip", "netns", "add", name], check=True)
        subprocess.run(["ip", "link", "add", "tvx0", "netns", NS_ENGINE, "type", "veth", "peer", "name", "tvx1",
                        "netns", NS_PEER], check=True)
        for name, link, addr in ((NS_ENGINE, "tvx0", ENGINE_ADDR), (NS_PEER, "tvx1", PEER_ADDR)):
            ns(name, "ip", "link", "set", "lo", "up")
            ns(name, "ip", "addr", "add", addr + "/30", "dev", link)
            ns(name, "ip", "link", "set", link, "up")
        in_engine = ["ip", "netns", "exec", NS_ENGINE]
        port, target_port = free_port(), free_port()
        r.start("xff-target", [sys.executable, script, "--reply-server", str(target_port)], {}, target_port, in_engine)
        # A source named by the forwarded header is refused; the loopback
        # client's forged one proves it was believed, the veth one that not.
        r.engine_server("xff-server", {"type": "vless", "users": [{"uuid": UUID}],
                                       "transport": {"type": "ws", "path": "/ws"}}, port,
                        rules=[{"source_ip_cidr": ["192.0.2.77/32"], "action": "reject"}], prefix=in_engine,
                        listen="0.0.0.0")
        cases = [(NS_ENGINE, "127.0.0.1", "192.0.2.77", b""),
                 (NS_ENGINE, "127.0.0.1", "192.0.2.78", REPLY),
                 (NS_PEER, ENGINE_ADDR, "192.0.2.77", REPLY)]
        for where, host, forged, want in cases:
            out = subprocess.run(["ip", "netns", "exec", where, sys.executable, script, "--ws-client",
                                  f"ws://{host}:{port}/ws", str(target_port), forged],
                                 capture_output=True, timeout=30)
            got = out.stdout.strip()
            check(out.returncode == 0 and got == (b"\x00\x00" + REPLY).hex().encode() if want else
                  out.returncode == 0 and got in (b"", b"0000"),
                  f"xff from {where} forging {forged}: {got!r} {out.stderr[-400:]!r}")
        log = r.log("xff-server")
        check("from 192.0.2.78" in log, "xff: the believed source is not in the log")
        check(f"from {PEER_ADDR}" in log, "xff: the veth peer's source is not in the log")
    finally:
        for p, name in list(r.processes):
            if name.startswith("xff"):
                p.terminate()
                p.wait(timeout=10)
                r.processes.remove((p, name))
        for name in (NS_ENGINE, NS_PEER):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine")
    parser.add_argument("--reply-server", type=int)
    parser.add_argument("--ws-client", nargs=3)
    args = parser.parse_args()
    if args.reply_server:  # helper inside a namespace
        srv = socket.create_server(("127.0.0.1", args.reply_server))
        while True:
            c, _ = srv.accept()
            with c:
                if c.recv(4096):
                    c.sendall(REPLY)
    if args.ws_client:
        uri, target, forged = args.ws_client
        got, _ = asyncio.run(ws_exchange(uri, vless_request(int(target), b"GET / HTTP/1.0\r\n\r\n"), None,
                                         headers=[("X-Forwarded-For", forged)]))
        print(got.hex())
        return 0
    try:
        import websockets  # noqa: F401
    except ImportError:
        print("needs python3-websockets")
        return SKIP
    for tool in ("v2ray", "curl", "openssl", "nghttp"):
        if shutil.which(tool) is None:
            print(f"needs {tool}")
            return SKIP
    with tempfile.TemporaryDirectory() as work:
        r = Run(args.engine, work)
        steps = [websocket_server_side, websocket_client_side, vmess_split_header, nghttp_http]
        if netns_ok():
            steps.append(lambda r: forwarded_for(r, os.path.abspath(__file__)))
        else:
            print("X-Forwarded-For: no network namespaces here, not checked")
        try:
            for step in steps:
                step(r)
        except Failure as e:
            print(f"FAILED: {e}")
            r.stop(dump=True)
            return 1
        finally:
            r.stop()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
