#!/usr/bin/env python3
"""The engine's "tun" inbound end to end, with real peers on both sides.

Two network namespaces joined by a veth link: the engine and its clients in
one, the servers in the other, on addresses outside the link's prefix, so the
clients' traffic enters the adapter while the engine's own sockets leave by
the link ("default_interface"). The profile has the agent's tunnel shape
(excluded private ranges, automatic and strict routes) with test rules. For
each stack: curl fetches 64 MiB and the bytes are compared, iperf3 runs TCP
both ways, a UDP datagram larger than the MTU is echoed, ping is answered by
the server itself through the ICMP forwarder (the server counts the
requests), kdig asks dnsmasq over UDP and TCP; then a reject rule answers TCP
with a reset and UDP with port unreachable, a process rule refuses curl but
not python, the adapter's own peer address is refused by the direct outbound,
and nothing is left after the engine stops. Then: a killed engine's firewall
table is swept by the next start, and a failed start leaves nothing behind.

Exit 77 when something it needs is missing (ctest counts that as skipped).
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
PID = os.getpid()
ENGINE_NS = "tvte%d" % PID
SERVER_NS = "tvts%d" % PID
TUN = "tvtunE"
SERVER4 = "192.0.2.10"
SERVER6 = "2001:db8::10"
HTTP_PORT = 8080
PROCESS_RULE_PORT = 5011
REJECT_PORT = 5009
UDP_ECHO_PORT = 5002
IPERF_PORT = 5201
BLOB_MIB = 64
# The agent's own exclusions.
EXCLUDED = ["0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
            "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/3"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(args, ns=None, timeout=60, check_rc=True, **kw):
    if ns:
        args = ["ip", "netns", "exec", ns] + args
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True, **kw)
    if check_rc and r.returncode != 0:
        raise Failure("%s: exit %d: %s" % (" ".join(args), r.returncode, r.stdout.strip()))
    return r


def spawn(args, ns, log):
    return subprocess.Popen(["ip", "netns", "exec", ns] + args, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def stop(proc, sig=signal.SIGTERM, timeout=20):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


UDP_ECHO = r"""
import socket, sys, threading
def serve(family, address):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((address, %d))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)
threading.Thread(target=serve, args=(socket.AF_INET6, "%s"), daemon=True).start()
serve(socket.AF_INET, "%s")
""" % (UDP_ECHO_PORT, SERVER6, SERVER4)

# Client probes, run inside the engine's namespace; each prints one word.
UDP_PROBE = r"""
import socket, sys
host, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((host, port))
payload = bytes(i % 251 for i in range(size))
s.send(payload)
try:
    data = s.recv(65535)
    print("echoed" if data == payload else "garbled %d" % len(data))
except ConnectionRefusedError:
    print("unreachable")
except socket.timeout:
    print("timeout")
"""

TCP_PROBE = r"""
import socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
s.settimeout(5)
start = time.monotonic()
try:
    s.connect((host, port))
    s.sendall(b"GET /small HTTP/1.0\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    print("fetched" if data.endswith(b"small file\n") else "answered")
except ConnectionRefusedError:
    print("refused %.3f" % (time.monotonic() - start))
except ConnectionResetError:
    print("reset %.3f" % (time.monotonic() - start))
except socket.timeout:
    print("timeout")
"""


class Net:
    """The two namespaces, the link and the servers."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.servers = []
        run(["ip", "netns", "add", ENGINE_NS])
        run(["ip", "netns", "add", SERVER_NS])
        run(["ip", "link", "add", "tvu0", "netns", ENGINE_NS, "type", "veth", "peer", "name", "tvu1", "netns",
             SERVER_NS])
        for ns, link, mine, peer in ((ENGINE_NS, "tvu0", "1", "2"), (SERVER_NS, "tvu1", "2", "1")):
            run(["ip", "link", "set", "lo", "up"], ns)
            run(["ip", "addr", "add", "10.77.0.%s/30" % mine, "dev", link], ns)
            run(["ip", "-6", "addr", "add", "fd77::%s/64" % mine, "dev", link, "nodad"], ns)
            run(["ip", "link", "set", link, "up"], ns)
        run(["ip", "route", "add", "default", "via", "10.77.0.2"], ENGINE_NS)
        run(["ip", "-6", "route", "add", "default", "via", "fd77::2"], ENGINE_NS)
        run(["ip", "addr", "add", SERVER4 + "/32", "dev", "lo"], SERVER_NS)
        run(["ip", "-6", "addr", "add", SERVER6 + "/128", "dev", "lo"], SERVER_NS)
        # The server counts the echo requests that reach it.
        run(["nft", "table inet tvcount {\nchain input {\ntype filter hook input priority 0;\n"
             "icmp type echo-request counter\nicmpv6 type echo-request counter\n}\n}"], SERVER_NS)

        www = os.path.join(workdir, "www")
        os.mkdir(www)
        with open(os.path.join(www, "blob"), "wb") as f:
            for _ in range(BLOB_MIB):
                f.write(os.urandom(1 << 20))
        with open(os.path.join(www, "small"), "w") as f:
            f.write("small file\n")
        self.blob_sha = sha256(os.path.join(www, "blob"))
        log = open(os.path.join(workdir, "servers.log"), "w")
        for port in (HTTP_PORT, PROCESS_RULE_PORT):
            self.servers.append(spawn(["python3", "-m", "http.server", str(port), "--bind", "::", "--directory", www],
                                      SERVER_NS, log))
        self.servers.append(spawn(["python3", "-c", UDP_ECHO], SERVER_NS, log))
        self.servers.append(spawn(["iperf3", "-s", "-p", str(IPERF_PORT)], SERVER_NS, log))
        self.servers.append(spawn(["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                   "--bind-interfaces", "--listen-address=%s,%s" % (SERVER4, SERVER6),
                                   "--user=root", "--conf-file=/dev/null", "--pid-file=",
                                   "--address=/game.test/203.0.113.7"], SERVER_NS, log))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            listening = run(["ss", "-lntu"], SERVER_NS).stdout
            if all(":%d " % p in listening for p in (HTTP_PORT, PROCESS_RULE_PORT, UDP_ECHO_PORT, IPERF_PORT, 53)):
                return
            time.sleep(0.1)
        raise Failure("servers did not come up: " + run(["ss", "-lntu"], SERVER_NS).stdout)

    def echo_requests(self):
        out = run(["nft", "list", "table", "inet", "tvcount"], SERVER_NS).stdout
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))

    def close(self):
        for p in self.servers:
            stop(p, signal.SIGKILL)
        for ns in (ENGINE_NS, SERVER_NS):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def profile(stack, mtu, dual, log_path, route_address=None):
    tun = {
        "type": "tun", "tag": "tarvo-game-tun", "interface_name": TUN,
        "address": ["198.18.42.1/30"] + (["fdfe:dcba:9876::1/126"] if dual else []),
        "mtu": mtu, "auto_route": True, "strict_route": True, "stack": stack,
        "route_exclude_address": EXCLUDED,
    }
    if route_address:
        tun["route_address"] = route_address
    return {
        "log": {"level": "trace", "output": log_path},
        "inbounds": [tun],
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "route": {
            "default_interface": "tvu0",
            "final": "direct",
            "rules": [
                {"port": REJECT_PORT, "action": "reject"},
                {"process_name": ["curl"], "port": PROCESS_RULE_PORT, "action": "reject"},
            ],
        },
    }


class Engine:
    def __init__(self, binary, workdir, name, doc):
        self.log_path = doc["log"]["output"]
        path = os.path.join(workdir, name + ".json")
        with open(path, "w") as f:
            json.dump(doc, f)
        self.out = open(os.path.join(workdir, name + ".out"), "w")
        self.proc = spawn([binary, "-c", path], ENGINE_NS, self.out)

    def wait_started(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure("engine exited %d: %s" % (self.proc.returncode, self.output()))
            if "started;" in self.output():
                return
            time.sleep(0.1)
        raise Failure("engine did not start: " + self.output())

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""


def left_behind():
    """What of an engine run is still in its namespace."""
    left = []
    if run(["ip", "link", "show", TUN], ENGINE_NS, check_rc=False).returncode == 0:
        left.append("link " + TUN)
    for family in ("-4", "-6"):
        routes = run(["ip", family, "route", "show", "proto", "static"], ENGINE_NS).stdout.strip()
        if routes:
            left.append("routes " + routes)
    tables = run(["nft", "list", "tables"], ENGINE_NS).stdout
    left += re.findall(r"tarvo_tun_\d+", tables)
    return left


def probe(code, *args):
    return run(["python3", "-c", code] + [str(a) for a in args], ENGINE_NS, timeout=30).stdout.strip()


def check_stack(binary, workdir, net, stack, mtu, dual):
    name = "%s-%d" % (stack, mtu)
    engine = Engine(binary, workdir, name, profile(stack, mtu, dual, os.path.join(workdir, name + ".trace")))
    try:
        engine.wait_started()
        where = run(["ip", "route", "get", SERVER4], ENGINE_NS).stdout
        check("dev " + TUN in where, "%s: the server is not routed into the adapter: %s" % (name, where))
        excluded = run(["ip", "route", "get", "10.1.2.3"], ENGINE_NS).stdout
        check("dev " + TUN not in excluded, "%s: an excluded prefix enters the adapter: %s" % (name, excluded))
        check(re.search(r"tarvo_tun_\d+", run(["nft", "list", "tables"], ENGINE_NS).stdout),
              "%s: no strict-route table" % name)

        servers = [SERVER4] + ([SERVER6] if dual else [])
        for host in servers:
            url_host = "[%s]" % host if ":" in host else host
            out = os.path.join(workdir, "fetched")
            run(["curl", "-sS", "-g", "--max-time", "120", "-o", out, "http://%s:%d/blob" % (url_host, HTTP_PORT)],
                ENGINE_NS, timeout=130)
            check(sha256(out) == net.blob_sha, "%s: curl's %d MiB from %s differ" % (name, BLOB_MIB, host))
            os.unlink(out)

            for reverse in ([], ["-R"]):
                r = run(["iperf3", "-c", host, "-p", str(IPERF_PORT), "-t", "2", "-J"] + reverse, ENGINE_NS,
                        timeout=30)
                bits = json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"]
                check(bits > 0, "%s: iperf3 %s to %s carried nothing" % (name, reverse, host))
                print("%s: iperf3 %s%s: %.2f Gbit/s" % (name, host, " reverse" if reverse else "", bits / 1e9))

            got = probe(UDP_PROBE, host, UDP_ECHO_PORT, 3000)
            check(got == "echoed", "%s: a 3000-byte datagram to %s: %s" % (name, host, got))

            before = net.echo_requests()
            ping = run(["ping", "-c", "3", "-i", "0.2", "-W", "2", host], ENGINE_NS, check_rc=False)
            check(ping.returncode == 0, "%s: ping %s: %s" % (name, host, ping.stdout))
            check(net.echo_requests() - before >= 3,
                  "%s: the echoes to %s were answered before reaching the server" % (name, host))

            for transport in ([], ["+tcp"]):
                dig = run(["kdig", "@" + host, "game.test", "A", "+short", "+time=3", "+retry=0"] + transport,
                          ENGINE_NS, timeout=20).stdout.strip()
                check(dig == "203.0.113.7", "%s: kdig %s @%s: %r" % (name, transport, host, dig))

            got = probe(TCP_PROBE, host, REJECT_PORT)
            check(got.split()[0] in ("refused", "reset") and float(got.split()[1]) < 1,
                  "%s: rejected TCP to %s: %s" % (name, host, got))
            got = probe(UDP_PROBE, host, REJECT_PORT, 16)
            check(got == "unreachable", "%s: rejected UDP to %s: %s" % (name, host, got))

            curl = run(["curl", "-sS", "-g", "--max-time", "5", "-o", "/dev/null",
                        "http://%s:%d/small" % (url_host, PROCESS_RULE_PORT)], ENGINE_NS, check_rc=False)
            check(curl.returncode != 0, "%s: the process rule let curl through to %s" % (name, host))
            got = probe(TCP_PROBE, host, PROCESS_RULE_PORT)
            check(got == "fetched", "%s: the process rule refused python too: %s" % (name, got))

        got = probe(TCP_PROBE, "198.18.42.2", 80)
        check(got.split()[0] in ("refused", "reset"), "%s: the adapter's peer address: %s" % (name, got))
    finally:
        rc = stop(engine.proc)
    log = engine.log()
    check(rc == 0, "%s: engine exit %s: %s" % (name, rc, engine.output()))
    for text in ("reject tcp connection from 198.18.42.1 to " + SERVER4,
                 "reject udp connection from 198.18.42.1 to " + SERVER4,
                 "loopback connection to TUN range",
                 "linked icmp connection from 198.18.42.1 to " + SERVER4):
        check(text in log, "%s: no log line %r" % (name, text))
    left = left_behind()
    check(not left, "%s: left behind after close: %s" % (name, left))
    print("%s: ok" % name)


def check_kill_and_failed_start(binary, workdir):
    doc = profile("gvisor", 1190, False, os.path.join(workdir, "killed.trace"))
    killed = Engine(binary, workdir, "killed", doc)
    killed.wait_started()
    stop(killed.proc, signal.SIGKILL)
    left = left_behind()
    check(len(left) == 1 and left[0].startswith("tarvo_tun_"),
          "a killed engine should leave only its firewall table: %s" % left)
    stale = left[0]
    again = Engine(binary, workdir, "again", doc)
    again.wait_started()
    tables = run(["nft", "list", "tables"], ENGINE_NS).stdout
    check(stale + "\n" not in tables, "the next start kept the dead run's table: " + tables)
    check(stop(again.proc) == 0, "engine after a kill: " + again.output())
    check(not left_behind(), "left behind: %s" % left_behind())

    # A route already in place makes the start fail half-way.
    run(["ip", "route", "add", "203.0.113.128/25", "dev", "tvu0", "proto", "static"], ENGINE_NS)
    failed = Engine(binary, workdir, "failed",
                    profile("gvisor", 1190, False, os.path.join(workdir, "failed.trace"),
                            route_address=["203.0.113.0/25", "203.0.113.128/25"]))
    failed.proc.wait(30)
    check(failed.proc.returncode != 0, "a start over a taken route succeeded")
    check("route 203.0.113.128/25" in failed.output(), "failed start: " + failed.output())
    run(["ip", "route", "del", "203.0.113.128/25", "dev", "tvu0"], ENGINE_NS)
    check(not left_behind(), "a failed start left: %s" % left_behind())
    print("kill and failed start: ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True)
    parser.add_argument("--only", default="", help="runs only these cases, e.g. system-1400,kill")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        return SKIP
    for tool in ("ip", "nft", "curl", "iperf3", "ping", "kdig", "dnsmasq", "ss"):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return SKIP
    if not os.path.exists("/dev/net/tun"):
        print("skipped: no /dev/net/tun")
        return SKIP
    if subprocess.run(["ip", "netns", "add", "tvtry%d" % PID], stderr=subprocess.DEVNULL).returncode != 0:
        print("skipped: cannot make network namespaces")
        return SKIP
    subprocess.run(["ip", "netns", "del", "tvtry%d" % PID])
    workdir = tempfile.mkdtemp(prefix="tun-engine-")
    try:
        net = Net(workdir)
    except (Failure, subprocess.TimeoutExpired) as e:
        for ns in (ENGINE_NS, SERVER_NS):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        print("FAILED setting up: %s" % e)
        print("0 passed, 1 failed")
        return 1
    passed = failed = 0
    try:
        cases = [("gvisor", 1190, False), ("gvisor", 1400, True), ("system", 1400, True), ("mixed", 1400, True)]
        only = [o for o in args.only.split(",") if o]
        for stack, mtu, dual in cases:
            if only and "%s-%d" % (stack, mtu) not in only:
                continue
            try:
                check_stack(args.engine, workdir, net, stack, mtu, dual)
                passed += 1
            except (Failure, subprocess.TimeoutExpired) as e:
                print("FAILED %s-%d: %s" % (stack, mtu, e))
                failed += 1
        try:
            if only and "kill" not in only:
                raise StopIteration
            check_kill_and_failed_start(args.engine, workdir)
            passed += 1
        except StopIteration:
            pass
        except (Failure, subprocess.TimeoutExpired) as e:
            print("FAILED kill and failed start: %s" % e)
            failed += 1
    finally:
        net.close()
        if failed == 0:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print("files kept in " + workdir)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
