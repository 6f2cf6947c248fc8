#!/usr/bin/env python3
"""A stand-in for the operator's account service, for tests only.

HTTPS on loopback with a CA of its own (written beside the server key in the
folder given). It checks what the desktop sends (headers, their order, bodies
and their member order), recomputes sign-in proofs of work itself, mints
session tokens that carry "exp", and plays scripted answers that a test queues
per request. A seat claim binds a seat of the account to the claiming device
(the device's own seat again when it has one) and the seat list shows it
bound; a seat reset unbinds it.

Start: fake_account_service.py --dir DIR. It prints one line,
"READY <port> <ca file>", then serves until its standard input closes.

Control (plain JSON over the same HTTPS port):
  POST /__control {"script": {"METHOD /path": [answer, ...]}, "profiles": {...},
                   "difficulty": n, "accounts": {...}, "state": {...}}
      an answer is {"status": n, "json": value} or {"status": n, "text": "..."}
      or {"status": n, "bytes": n} (that many "a" bytes), each optionally with
      "delay_ms"; {"close": true} drops the connection unanswered, {"truncate":
      true} breaks it off inside the body, {"declare": n} sends a head that
      declares n body bytes and then no body for 5 s before it hangs up.
  GET /__requests   every request so far: method, path, headers in order, body
  POST /__reset     forget scripts and the request log
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

LOCK = threading.Lock()
STATE = {
    "script": {},
    "requests": [],
    "difficulty": 3,
    "maxnumber": 1000000,
    "challenges": {},
    "accounts": {
        "user@example.test": {"password": "secret", "requires_code": False},
        "code@example.test": {"password": "secret", "requires_code": True},
    },
    "transactions": {},
    "tokens": {},
    "profiles": {},
    "slot": 1,
    "token_ttl": 3600,
    "subscription": {"slots_limit": 3, "role": "owner", "assigned_slot": 0, "can_share": True,
                     "family_used": 1, "display_name": "Test User", "nickname": "tester",
                     "account_email": "user@example.test", "device_slot_policy": "", "devices_used": 1},
    "slots": [],
    "devices": {},  # device id -> the seat number it is bound to
    "generated": [],
}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def mint_token(user, ttl=None):
    ttl = STATE["token_ttl"] if ttl is None else ttl
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"id": user, "exp": int(time.time()) + ttl}).encode())
    token = header + "." + payload + "." + b64url(secrets.token_bytes(16))
    STATE["tokens"][token] = user
    return token


def record_for(user):
    return {"id": "u_" + hashlib.sha256(user.encode()).hexdigest()[:12], "email": user, "verified": True}


def make_ca(folder):
    def key():
        return ec.generate_private_key(ec.SECP256R1())

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = key()
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tarvo test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    srv_key = key()
    srv = (x509.CertificateBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
           .issuer_name(ca_name).public_key(srv_key.public_key()).serial_number(x509.random_serial_number())
           .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
           .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                       x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                          critical=False)
           .sign(ca_key, hashes.SHA256()))
    paths = {n: os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(srv.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(srv_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return paths


class BadRequest(Exception):
    pass


def expect_headers(headers, names):
    """The named headers must be present, in this order among themselves."""
    seen = [k for k, _ in headers if k.lower() in [n.lower() for n in names]]
    wanted = [n.lower() for n in names]
    if [s.lower() for s in seen] != wanted:
        raise BadRequest("headers %s, want %s" % (seen, names))


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def expect_body(body, keys):
    try:
        obj = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise BadRequest("body is not JSON")
    if not isinstance(obj, dict) or list(obj.keys()) != keys:
        raise BadRequest("body members %s, want %s" % (list(obj.keys()) if isinstance(obj, dict) else obj, keys))
    return obj


def check_captcha(captcha, purpose):
    if not isinstance(captcha, dict):
        raise BadRequest("no captcha")
    issued = STATE["challenges"].pop(captcha.get("nonce"), None)
    if issued is None:
        raise BadRequest("unknown challenge")
    # Every member of the challenge comes back unchanged and in order, then the two answers.
    if list(captcha.keys()) != list(issued.keys()) + ["counter", "hash"] or \
            any(captcha[k] != v for k, v in issued.items()):
        raise BadRequest("captcha does not carry the challenge")
    if issued["purpose"] != purpose:
        raise BadRequest("captcha for another purpose")
    text = "%s.%d.%s.%d" % (issued["nonce"], issued["expires"], issued["purpose"], captcha["counter"])
    digest = hashlib.sha256(text.encode()).hexdigest()
    if digest != captcha["hash"] or not digest.startswith("0" * issued["difficulty"]):
        raise BadRequest("wrong proof of work")


def session_user(headers):
    token = header(headers, "Authorization") or ""
    user = STATE["tokens"].get(token)
    if user is None:
        return None
    payload = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
    return user if payload["exp"] > time.time() else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def send(self, status, body, content_type="application/json"):
        if isinstance(body, (dict, list)) or body is None:
            body = json.dumps(body, ensure_ascii=False).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = list(self.headers.items())
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/__"):
            return self.control(method, url.path, body)
        key = method + " " + url.path
        with LOCK:
            STATE["requests"].append({"method": method, "path": self.path, "headers": headers,
                                      "body": body.decode("utf-8", "replace"), "at": time.time()})
            queue = STATE["script"].get(key)
            scripted = queue.pop(0) if queue else None
        if scripted is not None:
            return self.play(scripted)
        try:
            with LOCK:
                status, answer = self.serve(method, url, headers, body)
        except BadRequest as e:
            status, answer = 400, {"error": "fixture_bad_request", "message": "fixture: " + str(e)}
        self.send(status, answer)

    def play(self, a):
        if a.get("delay_ms"):
            time.sleep(a["delay_ms"] / 1000.0)
        if a.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        try:
            if "declare" in a:
                self.send_response(a.get("status", 200))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(a["declare"]))
                self.end_headers()
                self.wfile.flush()
                time.sleep(5)
                self.close_connection = True
                return
            if a.get("truncate"):
                # A head that promises more body than ever comes: a broken stream.
                self.send_response(a.get("status", 200))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b'{"token": "')
                self.wfile.flush()
                self.close_connection = True
                return
            if "bytes" in a:
                self.send(a.get("status", 200), b"a" * a["bytes"], "text/plain")
            elif "raw_b64" in a:
                self.send(a.get("status", 200), base64.b64decode(a["raw_b64"]), "application/json")
            elif "text" in a:
                self.send(a.get("status", 200), a["text"], "text/plain")
            else:
                self.send(a.get("status", 200), a.get("json"))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def control(self, method, path, body):
        with LOCK:
            if path == "/__requests":
                return self.send(200, STATE["requests"])
            if path == "/__reset":
                STATE["script"] = {}
                STATE["requests"] = []
                return self.send(200, {})
            if path == "/__control":
                c = json.loads(body or b"{}")
                for k, v in c.get("script", {}).items():
                    STATE["script"].setdefault(k, []).extend(v)
                for k in ("difficulty", "maxnumber", "accounts", "profiles", "slot", "token_ttl",
                          "subscription", "slots"):
                    if k in c:
                        STATE[k] = c[k]
                if "slots" in c:
                    STATE["devices"] = {}
                out = {}
                if "mint" in c:
                    out["token"] = mint_token(c["mint"]["user"], c["mint"].get("ttl"))
                    out["record"] = record_for(c["mint"]["user"])
                return self.send(200, out)
        self.send(404, {})

    def serve(self, method, url, headers, body):
        p = url.path
        q = urllib.parse.parse_qs(url.query)
        if not (header(headers, "Accept") == "application/json"):
            raise BadRequest("Accept is not application/json")
        if method == "GET" and p == "/api/tarvo/auth/challenge":
            purpose = q.get("purpose", [""])[0]
            nonce = secrets.token_hex(16)
            ch = {"algorithm": "SHA-256", "nonce": nonce, "purpose": purpose,
                  "expires": int(time.time()) + 300, "difficulty": STATE["difficulty"],
                  "maxnumber": STATE["maxnumber"], "signature": secrets.token_hex(8)}
            STATE["challenges"][nonce] = ch
            return 200, ch
        if method == "POST" and p == "/api/tarvo/auth/login":
            expect_headers(headers, ["Accept", "Content-Type"])
            b = expect_body(body, ["email", "password", "captcha"])
            check_captcha(b["captcha"], "login")
            acct = STATE["accounts"].get(b["email"])
            if acct is None or acct["password"] != b["password"]:
                return 400, {"message": "Неверный e-mail или пароль."}
            if acct["requires_code"]:
                tx = secrets.token_hex(8)
                STATE["transactions"][tx] = b["email"]
                return 200, {"requires_code": True, "transaction_id": tx,
                             "resend_after": acct.get("resend_after", 30)}
            return 200, {"token": mint_token(b["email"]), "record": record_for(b["email"])}
        if method == "POST" and p == "/api/tarvo/auth/verify-code":
            b = expect_body(body, ["transaction_id", "code", "device_label"])
            user = STATE["transactions"].get(b["transaction_id"])
            if user is None or b["code"] != "123456":
                return 400, {"message": "Неверный код."}
            return 200, {"token": mint_token(user), "record": record_for(user)}
        if method == "POST" and p == "/api/tarvo/auth/resend-code":
            b = expect_body(body, ["transaction_id"])
            if b["transaction_id"] not in STATE["transactions"]:
                return 404, {"message": "Вход не найден."}
            return 200, {"resend_after": 45}
        if method == "POST" and p == "/api/tarvo/auth/login-transfer/redeem-code":
            b = expect_body(body, ["code", "captcha", "device_label"])
            check_captcha(b["captcha"], "transfer")
            if b["code"] != "TRANSFER1":
                return 400, {"error": "Код не подошёл."}
            return 200, {"token": mint_token("user@example.test"), "record": record_for("user@example.test")}
        if method == "POST" and p == "/api/tarvo/auth/logout":
            expect_body(body, [])
            STATE["tokens"].pop(header(headers, "Authorization") or "", None)
            return 200, {}
        if method == "POST" and p == "/api/collections/users/auth-refresh":
            user = session_user(headers)
            if user is None:
                return 401, {"message": "The request requires valid record authorization token."}
            return 200, {"token": mint_token(user), "record": record_for(user)}

        user = session_user(headers)
        if user is None:
            return 401, {"message": "Сессия истекла."}
        if method == "GET" and p == "/api/tarvo/subscription":
            return 200, STATE["subscription"]
        if method == "GET" and p == "/api/tarvo/slots":
            return 200, {"items": STATE["slots"]}
        if method == "GET" and p == "/api/tarvo/family":
            return 200, {"role": "owner", "slots_limit": 3, "items": []}
        if method == "GET" and p == "/api/tarvo/family/friends":
            return 200, {"items": [], "can_manage": True}
        if method == "POST" and p == "/api/tarvo/device-slot/reset":
            b = expect_body(body, ["slot_number"])
            unbind_seat(b["slot_number"])
            return 200, {"reset": b["slot_number"]}
        if method == "POST" and p == "/api/tarvo/device-slot/claim":
            expect_headers(headers, ["Authorization", "Accept", "Content-Type"])
            b = expect_body(body, ["device_id", "device_label", "device_platform"])
            if b["device_platform"] != "windows":
                raise BadRequest("platform")
            number = claim_seat(b["device_id"], b["device_label"], b["device_platform"])
            if number is None:
                return 409, {"message": "Все места для устройств заняты."}
            return 200, {"slot_number": number, "device_token": "dt." + secrets.token_hex(20)}
        if method == "POST" and p == "/api/tarvo/generate-slot":
            expect_headers(headers, ["Authorization", "Accept", "Content-Type"])
            b = expect_body(body, ["slot_number"])
            STATE["generated"].append(b["slot_number"])
            return 201, {"slot_number": b["slot_number"]}
        if method == "GET" and p.startswith("/api/tarvo/config/"):
            names = ["Authorization", "Accept", "X-Tarvo-Device-Id", "X-Tarvo-Device-Token"]
            mode = header(headers, "X-Tarvo-Traffic-Mode")
            if mode is not None:
                names.append("X-Tarvo-Traffic-Mode")
            if mode == "kvzr":
                names.append("X-Tarvo-KVZR-Stack")
            android = header(headers, "X-Tarvo-Android-Egress")
            if android is not None:
                names.append("X-Tarvo-Android-Egress")
            names.append("X-Tarvo-Packet-Race-Capability")
            if header(headers, "X-Tarvo-Packet-Race-Capability") != ("v2" if android else "v1"):
                raise BadRequest("race capability")
            egress = header(headers, "X-Tarvo-Windows-Egress")
            if egress is not None:
                names += ["X-Tarvo-Windows-Egress", "X-Tarvo-Windows-Egress-Version"]
            if header(headers, "X-Tarvo-Windows-Probe") is not None:
                names.append("X-Tarvo-Windows-Probe")
            expect_headers(headers, names)
            key = egress or ("android-" + android if android else "default")
            # A latency check's download may have a profile of its own.
            probe = STATE["profiles"].get("probe-" + key) if header(headers, "X-Tarvo-Windows-Probe") else None
            profile = probe or STATE["profiles"].get(key)
            if profile is None:
                return 404, {"message": "Профиль не найден."}
            return 200, profile
        return 404, {"message": "no such path"}


def seat(number):
    for item in STATE["slots"]:
        if isinstance(item, dict) and item.get("slot_number") == number:
            return item
    return None


def claim_seat(device_id, label, platform):
    """Binds the device to a seat, as the service does: a device already bound
    keeps its seat; else the configured seat when it is free, else the first
    free one of the account's. Answers the seat number, None when all are taken.
    Called under LOCK, as every answer is."""
    number = STATE["devices"].get(device_id)
    if number is None:
        taken = {i.get("slot_number") for i in STATE["slots"] if isinstance(i, dict) and i.get("device_bound")}
        limit = STATE["subscription"].get("slots_limit", 0)
        limit = limit if isinstance(limit, int) else 0
        candidates = [STATE["slot"]] + list(range(1, limit + 1))
        number = next((n for n in candidates if n not in taken), None)
        if number is None:
            return None
    item = seat(number)
    if item is None:
        item = {"id": "seat-%d" % number, "slot_number": number, "friend_name": "", "device_bound": False,
                "device_label": "", "device_last_seen": "", "role": "owner", "shared": False,
                "membership_id": "", "member_email": "", "member_name": "",
                "assigned_to_current_user": True, "platform": ""}
        STATE["slots"].append(item)
        STATE["slots"].sort(key=lambda i: i.get("slot_number", 0) if isinstance(i, dict) else 0)
    item["device_bound"] = True
    item["device_label"] = label
    item["platform"] = platform
    item["device_last_seen"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.000Z")
    STATE["devices"][device_id] = number
    return number


def unbind_seat(number):
    item = seat(number)
    if item is not None:
        item["device_bound"] = False
        item["device_label"] = ""
        item["platform"] = ""
    STATE["devices"] = {d: n for d, n in STATE["devices"].items() if n != number}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    paths = make_ca(args.dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(paths["server.pem"], paths["server.key"])
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d %s" % (server.server_address[1], paths["ca.pem"]), flush=True)
    sys.stdin.read()  # the test ends us by closing our standard input
    server.shutdown()


if __name__ == "__main__":
    main()
