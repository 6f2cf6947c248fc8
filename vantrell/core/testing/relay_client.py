# A game's side of the relay tests, run from a copy of the interpreter named
# as the program the rules select: fetch a page, exchange a datagram, hold a
# connection that sends in steps, or keep many transfers going.
import select
import socket
import sys
import threading
import time

mode = sys.argv[1]
if mode == "fetch":
    host, port = sys.argv[2], int(sys.argv[3])
    data = b""
    # A refused tunnel resets the connection, which may come before connect()
    # has even returned: both are the reset the game sees.
    try:
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(b"GET / HTTP/1.0\r\nHost: " + host.encode() + b"\r\n\r\n")
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        print("reset")
        sys.exit(3)
    sys.stdout.write(data.decode(errors="replace"))
    sys.exit(0 if data.startswith(b"HTTP/1.0 200") else 1)
elif mode == "named":
    # Asks the DNS server for the name itself (one A record), then fetches
    # from the address it answered.
    server, name, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
    query = b"\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    for label in name.split("."):
        query += bytes([len(label)]) + label.encode()
    query += b"\x00\x00\x01\x00\x01"
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(3)
    u.sendto(query, (server, 53))
    answer = u.recv(512)
    address = socket.inet_ntoa(answer[-4:])
    s = socket.create_connection((address, port), timeout=10)
    s.sendall(b"GET / HTTP/1.0\r\nHost: " + name.encode() + b"\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    sys.stdout.write(data.decode(errors="replace"))
elif mode == "udp":
    host, port = sys.argv[2], int(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, port))
    s.settimeout(1.0)
    for _ in range(5):
        s.send(b"ping")
        try:
            sys.stdout.write(s.recv(2048).decode())
            sys.exit(0)
        except socket.timeout:
            pass
    sys.exit(1)
elif mode == "pings":
    # Keeps one socket sending, as a game does, and writes each answer to a
    # file as it comes.
    host, port, seconds, path = sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, port))
    s.setblocking(False)
    out = open(path, "a", buffering=1)
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        try:
            s.send(b"ping %d" % n)
        except OSError:
            pass
        n += 1
        due = time.monotonic() + 0.05
        while time.monotonic() < due:
            ready, _, _ = select.select([s], [], [], max(0.0, due - time.monotonic()))
            if ready:
                try:
                    out.write(s.recv(2048).decode() + "\n")
                except OSError:
                    pass
elif mode == "steps":
    host, port, steps = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    s = socket.create_connection((host, port), timeout=10)
    for _ in range(steps):
        s.sendall(b"x" * 65536)
        time.sleep(0.5)
    s.close()
elif mode == "many":
    host, port, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    def push():
        try:
            s = socket.create_connection((host, port), timeout=30)
            block = b"y" * 16384
            while True:
                s.sendall(block)
                time.sleep(0.01)
        except OSError:
            pass
    threads = [threading.Thread(target=push, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(60)
