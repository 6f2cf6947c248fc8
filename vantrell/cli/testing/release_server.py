#!/usr/bin/env python3
"""A stand-in for the release service and its download host, over HTTPS.

Serves, from the folder given with --root:
  /repos/Halvorn/Vantrell/releases/latest   release.json
  /files/NAME                                the file NAME
  /moved/NAME                                a redirect to https://HOST/files/NAME
  /plain/NAME                                a redirect to http://HOST/files/NAME
  /cut/NAME                                  NAME's head with a Content-Length of the whole, then a
                                             closed connection
  /missing/NAME                              404
Every request path is appended to requests.log in the same folder.
"""
import argparse
import http.server
import os
import ssl


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        host = self.headers.get("Host", "localhost")
        parts = self.path.split("/")
        if self.path == "/repos/Halvorn/Vantrell/releases/latest":
            return self.send_file(os.path.join(root, "release.json"), "application/json")
        if len(parts) == 3 and parts[1] == "files":
            return self.send_file(os.path.join(root, parts[2]), "application/octet-stream")
        if len(parts) == 3 and parts[1] in ("moved", "plain"):
            scheme = "https" if parts[1] == "moved" else "http"
            self.send_response(302)
            self.send_header("Location", f"{scheme}://{host}/files/{parts[2]}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if len(parts) == 3 and parts[1] == "cut":
            data = open(os.path.join(root, parts[2]), "rb").read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            # Cut without TLS's close: the client sees a truncated stream.
            self.request.shutdown(2)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_file(self, path, kind):
        try:
            data = open(path, "rb").read()
        except OSError:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=443)
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.root = a.root
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(a.root, "ready"), "w") as f:
        f.write("ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
