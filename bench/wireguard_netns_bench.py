#!/usr/bin/env python3
"""Bulk TCP through WireGuard between two namespaces over a veth link.

The far side is always Debian's wireguard-go on a TUN device with an iperf3
server at its tunnel address. The near side is, per row, wireguard-go (the
pair, kernel TCP on both TUN devices) or the engine with a "wireguard"
endpoint on a system adapter ("system": true, kernel TCP over our device).
Each row runs iperf3 from the near namespace to the far one and back (-R).
Figures: Gbit/s received, and CPU seconds per GiB of the near and the far
WireGuard process (utime and stime from /proc).

Needs root. Usage: wireguard_netns_bench.py [--seconds=10]
    [--engine=build/release/tests/tools/run_engine]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
NEAR, FAR = "wgbench-near", "wgbench-far"


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


def in_ns(ns, *args, **kw):
    return sh("ip", "netns", "exec", ns, *args, **kw)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wait_for(check, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


def genkey():
    private = sh("wg", "genkey").stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True, check=True).stdout.strip()
    return private, public


def wireguard_go(ns, link, tmp, private, listen, peer_public, allowed, endpoint, address):
    proc = subprocess.Popen(["ip", "netns", "exec", ns, "wireguard-go", "-f", link],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: os.path.exists(f"/var/run/wireguard/{link}.sock")):
        raise RuntimeError("wireguard-go did not start")
    key = os.path.join(tmp, link + ".key")
    with open(key, "w") as f:
        f.write(private + "\n")
    in_ns(ns, "wg", "set", link, "private-key", key, "listen-port", str(listen), "peer", peer_public,
          "allowed-ips", allowed, "endpoint", endpoint)
    in_ns(ns, "ip", "addr", "add", address, "dev", link)
    in_ns(ns, "ip", "link", "set", link, "up")
    return proc


def our_engine(engine, tmp, private, peer_public):
    profile = {"log": {"level": "warn"},
               "endpoints": [{"type": "wireguard", "tag": "wg", "system": True, "name": "wgnear",
                              "address": ["10.77.7.1/24"], "private_key": private, "listen_port": 51821,
                              "peers": [{"address": "192.168.77.2", "port": 51820, "public_key": peer_public,
                                         "allowed_ips": ["10.77.7.2/32"]}]}]}
    path = os.path.join(tmp, "engine.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    proc = subprocess.Popen(["ip", "netns", "exec", NEAR, engine, "-c", path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: in_ns(NEAR, "ip", "link", "show", "wgnear", check=False).returncode == 0):
        raise RuntimeError("the engine did not bring its adapter up")
    return proc


def child_pid(proc):
    # "ip netns exec" execs the program, so the pid is the program's.
    return proc.pid


def run_row(name, near_proc, far_proc, seconds):
    cells = [name]
    for reverse in (False, True):
        near0, far0 = cpu_seconds(child_pid(near_proc)), cpu_seconds(child_pid(far_proc))
        args = ["iperf3", "-c", "10.77.7.2", "-t", str(seconds), "-J"] + (["-R"] if reverse else [])
        out = json.loads(in_ns(NEAR, *args).stdout)
        received = out["end"]["sum_received"]["bytes"]
        gib = received / (1 << 30)
        near = cpu_seconds(child_pid(near_proc)) - near0
        far = cpu_seconds(child_pid(far_proc)) - far0
        gbits = received * 8 / out["end"]["sum_received"]["seconds"] / 1e9
        cells.append(f"{gbits:.2f} Gbit/s, near {near / gib:.1f} s/GiB, far {far / gib:.1f} s/GiB")
    print(" | ".join(cells), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--engine", default="build/release/tests/tools/run_engine")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")
    for ns in (NEAR, FAR):
        sh("ip", "netns", "del", ns, check=False)
        sh("ip", "netns", "add", ns)
        in_ns(ns, "ip", "link", "set", "lo", "up")
    procs = []
    try:
        in_ns(NEAR, "ip", "link", "add", "wgb0", "type", "veth", "peer", "name", "wgb0p")
        in_ns(NEAR, "ip", "link", "set", "wgb0p", "netns", FAR)
        in_ns(NEAR, "ip", "addr", "add", "192.168.77.1/24", "dev", "wgb0")
        in_ns(FAR, "ip", "addr", "add", "192.168.77.2/24", "dev", "wgb0p")
        in_ns(NEAR, "ip", "link", "set", "wgb0", "up")
        in_ns(FAR, "ip", "link", "set", "wgb0p", "up")
        near_key, far_key = genkey(), genkey()
        with tempfile.TemporaryDirectory() as tmp:
            far = wireguard_go(FAR, "wgfar", tmp, far_key[0], 51820, near_key[1], "10.77.7.1/32",
                               "192.168.77.1:51821", "10.77.7.2/24")
            procs.append(far)
            iperf = subprocess.Popen(["ip", "netns", "exec", FAR, "iperf3", "-s", "-B", "10.77.7.2"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(iperf)
            print("row | near to far | far to near")
            near = wireguard_go(NEAR, "wgnear", tmp, near_key[0], 51821, far_key[1], "10.77.7.2/32",
                                "192.168.77.2:51820", "10.77.7.1/24")
            wait_for(lambda: in_ns(NEAR, "ping", "-c", "1", "-W", "1", "10.77.7.2", check=False).returncode == 0)
            run_row("wireguard-go pair", near, far, a.seconds)
            near.terminate()
            near.wait()
            if os.path.exists(a.engine):
                near = our_engine(a.engine, tmp, near_key[0], far_key[1])
                procs.append(near)
                wait_for(lambda: in_ns(NEAR, "ping", "-c", "1", "-W", "1", "10.77.7.2", check=False).returncode == 0)
                run_row("ours (system) to wireguard-go", near, far, a.seconds)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                p.wait()
        for ns in (NEAR, FAR):
            sh("ip", "netns", "del", ns, check=False)


if __name__ == "__main__":
    main()
