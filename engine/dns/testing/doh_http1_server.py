#!/usr/bin/env python3
"""A DNS-over-HTTPS server that speaks only HTTP/1.1, for tests.

TLS offers the single protocol "http/1.1"; connections are kept alive. Every
POST is answered with one A record (192.0.2.9, TTL 60) for the question it
asks, except on /missing (404) and /big (an announced 70,000-byte body).
Each new connection and each request is logged as one JSON line.

With the mode "silent-h2" TLS offers "h2" instead, and the server reads
whatever comes and never answers.

Usage: doh_http1_server.py CERT KEY PORT LOG [silent-h2]
"""
import http.server
import json
import socketserver
import ssl
import sys
import threading

cert, key, port, log_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
silent = len(sys.argv) > 5 and sys.argv[5] == "silent-h2"
log_lock = threading.Lock()


def log(entry):
    with log_lock, open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def answer(query):
    # Header: the query's ID and flags with QR and RA set, one question, one answer.
    flags = int.from_bytes(query[2:4], "big") | 0x8080
    end = 12
    while query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    header = query[0:2] + flags.to_bytes(2, "big") + b"\x00\x01\x00\x01\x00\x00\x00\x00"
    record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([192, 0, 2, 9])
    return header + question + record


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        log({"event": "request", "path": self.path, "host": self.headers.get("Host"),
             "content_type": self.headers.get_all("Content-Type"), "accept": self.headers.get_all("Accept"),
             "game": self.headers.get("X-Game"), "id": int.from_bytes(body[0:2], "big")})
        if self.path == "/missing":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", "70000")
            self.end_headers()
            try:
                self.wfile.write(b"\x00" * 70000)
            except OSError:
                pass
            return
        reply = answer(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class Silent(socketserver.BaseRequestHandler):
    def handle(self):
        while self.request.recv(4096):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def process_request(self, request, client_address):
        # Logged here, before the next accept, so connections log in order.
        log({"event": "connection"})
        super().process_request(request, client_address)


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["h2"] if silent else ["http/1.1"])
server = Server(("127.0.0.1", port), Silent if silent else Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
