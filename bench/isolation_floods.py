#!/usr/bin/env python3
"""Floods one database host with requests while it misbehaves, and measures
what the service spends and whether a healthy host is still served:

  silent:  1,100 get-rows at once to a listener that never answers, over 110 logins
  checks:  2,000 connection checks to that listener, each caller hanging up after 50 ms
  stuck:   100 get-rows running when a proxy in front of the test database stops
           forwarding (new connections included), their callers giving up after 3 s

For each: the service's peak thread count, the connections the misbehaving
host received, the answers by status, and the latency of a healthy get-rows
sent while the flood waits. Run by bench/isolation_bench.sh, which starts the
service; arguments: the service's port and pid, and the test database's
host, port, database, login and password.
"""

import collections
import json
import select
import socket
import sys
import threading
import time
import urllib.request

PORT, PID = int(sys.argv[1]), int(sys.argv[2])
DB = dict(zip(["host", "port", "database", "login", "password"], sys.argv[3:8]))


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def body(host, port, login, sql="select 1 as one from dual", database=None, password=None):
    fields = {"host": host, "port": str(port), "database": database or DB["database"], "login": login,
              "password": password or "p"}
    return json.dumps({"connect_fields": [{"name": k, "value": v} for k, v in fields.items()],
                       "query_fields": [{"name": "sql", "value": sql}]}).encode()


def post(path, data, timeout=60):
    request = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", data=data, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code
    except Exception:
        return 0


def healthy_latency_ms():
    start = time.monotonic()
    status = post("/api/v1/get-rows", body(DB["host"], DB["port"], DB["login"], password=DB["password"]))
    return status, (time.monotonic() - start) * 1000


class Sampler:
    """The service's largest thread count while it lives."""

    def __init__(self):
        self.peak, self.done = 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            self.peak = max(self.peak, threads_of(PID))
            time.sleep(0.01)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.peak


class Silent:
    """Accepts connections and never says a word."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                self.accepted.append(self.listener.accept()[0])
            except OSError:
                return


class FreezingProxy:
    """Forwards to the test database until frozen; then forwards nothing more."""

    def __init__(self, host, port):
        self.target = (host, int(port))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.frozen, self.accepted, self.pairs = False, 0, {}
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            readable = [self.listener] + ([] if self.frozen else list(self.pairs))
            ready, _, _ = select.select(readable, [], [], 0.05)
            for sock in ready:
                if sock is self.listener:
                    client = self.listener.accept()[0]
                    self.accepted += 1
                    if self.frozen:
                        self.pairs.setdefault(client, None)
                        continue
                    server = socket.create_connection(self.target)
                    self.pairs[client], self.pairs[server] = server, client
                elif not self.frozen and self.pairs.get(sock) is not None:
                    data = sock.recv(65536)
                    if data:
                        self.pairs[sock].sendall(data)


def flood(name, requests, misbehaving_connections, while_waiting):
    sampler = Sampler()
    statuses = collections.Counter()
    lock = threading.Lock()

    def run(send):
        status = send()
        with lock:
            statuses[status] += 1

    threads = [threading.Thread(target=run, args=(send,)) for send in requests]
    for thread in threads:
        thread.start()
    time.sleep(0.5)
    healthy = while_waiting()
    for thread in threads:
        thread.join()
    peak = sampler.stop()
    answers = ", ".join(f"{count} x {status or 'none'}" for status, count in sorted(statuses.items()))
    print(f"{name:8} {peak:13} {misbehaving_connections():22} {healthy[0]:8} {healthy[1]:11.0f}   {answers}")


def hang_up_after(path, data, seconds):
    def send():
        with socket.create_connection(("127.0.0.1", PORT)) as connection:
            connection.sendall(f"POST {path} HTTP/1.1\r\nHost: b\r\nContent-Length: {len(data)}\r\n\r\n".encode() + data)
            time.sleep(seconds)
        return -1  # hung up before any answer
    return send


print(f"{'flood':8} {'peak threads':>13} {'connections to the host':>22} {'healthy':>8} {'healthy ms':>11}   answers")
silent = Silent()
flood("silent",
      [lambda i=i: post("/api/v1/get-rows", body("127.0.0.1", silent.port, f"u{i % 110}")) for i in range(1100)],
      lambda: len(silent.accepted), healthy_latency_ms)

checks = Silent()
check_body = json.dumps({"connect_fields": json.loads(body("127.0.0.1", checks.port, "u"))["connect_fields"]}).encode()
flood("checks", [hang_up_after("/api/module/v1/check-connection", check_body, 0.05) for _ in range(2000)],
      lambda: len(checks.accepted), healthy_latency_ms)

proxy = FreezingProxy(DB["host"], DB["port"])
stuck_body = body("127.0.0.1", proxy.port, DB["login"], "select pg_sleep(5) as slept", password=DB["password"])


def freeze_then_measure():
    time.sleep(0.5)
    proxy.frozen = True
    return healthy_latency_ms()


flood("stuck", [hang_up_after("/api/v1/get-rows", stuck_body, 3) for _ in range(100)], lambda: proxy.accepted,
      freeze_then_measure)
time.sleep(1)
print(f"after the floods: {threads_of(PID)} threads; healthy get-rows: {healthy_latency_ms()[1]:.0f} ms")
