"""The load measurements of bench/run, made inside a private mount and network namespace (bench/run
enters it): the product program (taviro-web) and nginx on loopback, loaded one after the other by
bench/tools/loadgen from many 127.x.y.z source addresses, server on one CPU and load on the other; and
the same loads with the server on every CPU (nginx with one worker per CPU), the load generator then
sharing the CPUs with it.

Two shapes of load for the card and the static file: 2,048 and 64 keep-alive connections, each
renewed from a fresh address after 45 answers (so no address goes over the server's 50 requests per
5 s and none is answered 429; nginx gets the same connections).

    /usr/bin/python3 bench/measure.py --build BUILD_DIR --micro MICRO.json --out REPORT.md
    env: DURATION (s per measured span, 8), SERVER_CPU (0), CLIENT_CPU (1), BROWSERS (1000),
         HOSTILE (connections of each hostile kind, 1000), SKIP_IDLE=1 (leave out bench/idle*.sh),
         PHASES (comma list of static,card,keep64,keepalive,429,signin,storm,mixed,cores,budget,slots,
         signinq,hostile,bodies,held,streams,tls; default all), AUDIT_EVENTS (audit events in the database before
         the loads, 10000), DEVICE_BUILD (the device build whose idle memory and program size are
         measured; default build/device when it has a program, else the measured build), ARM64_BUILD
         (its stripped size is read too; default build/device-arm64)

It prints each figure as it comes and writes a Markdown report (the figures against the goals) to
REPORT.md; bench/run appends that report to bench/RESULTS.md.
"""

import argparse
import json
import os
import re
import selectors
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

args = argparse.ArgumentParser()
args.add_argument("--build", required=True)
args.add_argument("--micro", help="Google Benchmark JSON of bench/micro")
args.add_argument("--out", required=True)
opts = args.parse_args()
BUILD = Path(opts.build).resolve()
os.environ["TAVIRO_BUILD_DIR"] = str(BUILD)
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import Server, hash_password, make_database  # noqa: E402

DURATION = float(os.environ.get("DURATION", "8"))
SERVER_CPU = os.environ.get("SERVER_CPU", "0")
CLIENT_CPU = os.environ.get("CLIENT_CPU", "1")
BROWSERS = int(os.environ.get("BROWSERS", "1000"))
HOSTILE = int(os.environ.get("HOSTILE", "1000"))
PHASES = set(os.environ.get("PHASES", "all").split(","))
AUDIT_EVENTS = int(os.environ.get("AUDIT_EVENTS", "10000"))
LOADGEN = BUILD / "bench" / "loadgen"
ALL_CPUS = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
# The 64-connection shape: keep-alive, each connection renewed from a fresh address after 45 answers.
KEEP64 = ["-c", "64", "--sources", "16384", "--source-base", "127.160", "--renew", "45"]
signin_sources = iter(range(1, 1 << 16))  # fresh addresses for SignIns, 127.140.x.y
HZ = os.sysconf("SC_CLK_TCK")
CARD = "/api/widgets/auth/login-attempts"
PASSWORD = "bench-pass"
ACCOUNTS = 2000  # accounts for wrong-password sign-ins: each locks after 3 failures

# The dashboard of one browser: the cards that need no device program, at their refresh rates.
DASHBOARD = [("/api/widgets/system/details", 1), ("/api/widgets/system/cpu", 5),
             ("/api/widgets/system/memory", 5), ("/api/widgets/system/disk", 20),
             ("/api/widgets/system/stats", 20), (CARD, 30), ("/api/widgets/gps/location", 30)]

report = []  # Markdown lines


def want(phase):
    return "all" in PHASES or phase in PHASES


def say(line=""):
    print(line, flush=True)


def cpu_ticks(pid):
    """utime + stime of a process (all its threads), or the sum over a list of processes."""
    if isinstance(pid, (list, tuple)):
        return sum(cpu_ticks(p) for p in pid)
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def children(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry.name))
            except (OSError, IndexError, ValueError):
                pass
    return found


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def mib(kib):
    return kib / 1024


def pin(pid, cpu):
    subprocess.run(["taskset", "-a", "-p", "-c", cpu, str(pid)], check=True, stdout=subprocess.DEVNULL)


class Load:
    """One loadgen run. Its MEASURE/MEASURED lines bracket the server's CPU time of the measured span."""

    def __init__(self, port, extra, watch_pid=None, name="", cpus=None):
        self.name = name
        self.watch = watch_pid
        self.cmd = ["taskset", "-c", cpus or CLIENT_CPU, str(LOADGEN), "--port", str(port)] + [str(a) for a in extra]
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, text=True)
        self.ready = threading.Event()
        self.lines, self.result, self.ticks = [], {}, []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            if line.startswith("READY"):
                self.ready.set()
            elif line in ("MEASURE", "MEASURED") and self.watch:
                self.ticks.append(cpu_ticks(self.watch))
            elif line.startswith("RESULT "):
                self.result = dict(kv.split("=", 1) for kv in line.split()[1:])

    def wait(self, timeout=None):
        self.proc.wait(timeout)
        self.reader.join()
        if not self.result:
            raise RuntimeError(f"loadgen gave no result: {' '.join(self.cmd)}\n" + "\n".join(self.lines))
        r = self.result
        out = {"rps": float(r["rps"]), "p50": float(r["p50_ms"]), "p90": float(r["p90_ms"]), "p99": float(r["p99_ms"]),
               "answers": int(r["answers"]), "errors": int(r["errors"]), "closed": int(r["closed"]),
               "handshakes": int(r.get("handshakes", 0)), "resumed": int(r.get("resumed", 0)),
               "statuses": {} if r["statuses"] == "-" else
               {int(k): int(v) for k, v in (s.split(":") for s in r["statuses"].split(","))}}
        if len(self.ticks) == 2 and out["answers"]:
            out["cpu_s"] = (self.ticks[1] - self.ticks[0]) / HZ
            out["cpu_10k"] = out["cpu_s"] / out["answers"] * 10000
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def load(port, extra, watch_pid, cpus=None):
    return Load(port, extra, watch_pid, cpus=cpus).wait()


def statuses_text(st):
    return " ".join(f"{k}:{v}" for k, v in sorted(st.items()))


def row(label, server, r, ref=None):
    ratio = f"{r['rps'] / ref['rps']:.2f}" if ref and ref["rps"] else ""
    cpu = f"{r['cpu_10k']:.2f}" if "cpu_10k" in r else ""
    line = (f"| {label} | {server} | {r['rps']:.0f} | {r['p50']:.2f} | {r['p90']:.2f} | {r['p99']:.2f} | {ratio} | "
            f"{cpu} | {statuses_text(r['statuses'])} | {r['errors']} |")
    report.append(line)
    say(f"  {label:<44} {server:<10} {r['rps']:>9.0f}/s  p50 {r['p50']:8.2f}  p90 {r['p90']:8.2f}  "
        f"p99 {r['p99']:8.2f} ms"
        f"  {('x' + ratio + ' nginx') if ratio else '':<12} cpu/10k {cpu or '-':>6} s  "
        f"[{statuses_text(r['statuses'])}] errors {r['errors']}")


class Flood:
    """Hostile addresses in a thread of their own: `n` connections from `address` (or from each of a
    list of addresses), each re-opened a moment after the server closes it, until stopped. kind
    "bodies": each announces a body of `declared` bytes (4 MiB) and sends all but its last byte, or
    only `send` bytes of it (as fast as the server takes them); kind "held": each sends nothing."""

    BODY = 4 * 1024 * 1024

    def __init__(self, port, kind, n, address, path="/api/widgets/user", declared=BODY, send=None):
        self.port, self.kind, self.n = port, kind, n
        self.addresses = address if isinstance(address, list) else [address]
        head = (f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                f"Content-Length: {declared}\r\n\r\n").encode()
        body = declared - 1 if send is None else send
        self.payload = head + b"[" * body if kind == "bodies" else b""  # one copy for all
        self.statuses, self.closed, self.opened, self.most_open = {}, 0, 0, 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, sel, state, address):
        s = socket.socket()
        s.setblocking(False)
        s.bind((address, 0))
        s.connect_ex(("127.0.0.1", self.port))
        state[s] = {"out": self.payload, "sent": 0, "in": b"", "address": address}
        sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if self.kind == "bodies" else 0))
        self.opened += 1

    def _run(self):
        sel, state, reopen = selectors.DefaultSelector(), {}, []
        for address in self.addresses:
            for _ in range(self.n):
                self._open(sel, state, address)
        while not self.stopping.is_set():
            now = time.monotonic()
            while reopen and reopen[0][0] <= now:
                self._open(sel, state, reopen.pop(0)[1])
            self.most_open = max(self.most_open, len(state))
            for key, events in sel.select(0.05):
                s, st = key.fileobj, state[key.fileobj]
                if events & selectors.EVENT_WRITE and st["sent"] < len(st["out"]):
                    try:
                        st["sent"] += s.send(memoryview(st["out"])[st["sent"]:st["sent"] + 262144])
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        st["sent"] = len(st["out"])
                    if st["sent"] >= len(st["out"]):
                        sel.modify(s, selectors.EVENT_READ)
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        data = b""
                    if data:
                        st["in"] += data[:64]
                        continue
                    line = st["in"].split(b"\r\n", 1)[0].split()
                    status = int(line[1]) if len(line) > 1 and line[1].isdigit() else 0  # 0: closed unanswered
                    self.statuses[status] = self.statuses.get(status, 0) + 1
                    self.closed += 1
                    sel.unregister(s)
                    s.close()
                    reopen.append((time.monotonic() + 0.1, st["address"]))
                    del state[s]
        for s in list(state):
            s.close()
        sel.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(30)


class SignIns:
    """Another address's sign-ins while something else loads the server: one every `period` seconds,
    each from a fresh address (127.140.x.y), until stopped. Records each status and its seconds."""

    def __init__(self, port, body, period=1.0):
        self.port, self.body, self.period = port, body, period
        self.results = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            n = next(signin_sources)
            began = time.monotonic()
            try:
                st, _, _ = http(self.port, "POST", "/api/auth/login", self.body, source=f"127.140.{n >> 8}.{n & 255}")
            except OSError:
                st = 0
            self.results.append((st, time.monotonic() - began))
            self.stopping.wait(max(0.0, self.period - (time.monotonic() - began)))

    def stop(self):
        self.stopping.set()
        self.thread.join(60)

    def summary(self):
        worst = max((t for _, t in self.results), default=0)
        codes = {}
        for st, _ in self.results:
            codes[st] = codes.get(st, 0) + 1
        return worst, codes


def s_time(port, args, pid):
    """Handshakes per second of `openssl s_time` against `port` on CLIENT_CPU, and the server's CPU
    seconds per 1,000 handshakes."""
    before = cpu_ticks(pid)
    out = subprocess.run(["taskset", "-c", CLIENT_CPU, "openssl", "s_time", "-connect", f"127.0.0.1:{port}",
                          "-time", f"{DURATION:g}"] + args, capture_output=True, text=True, check=True).stdout
    used = (cpu_ticks(pid) - before) / HZ
    m = re.findall(r"(\d+) connections in ([\d.]+) real seconds", out)
    if not m:
        raise RuntimeError("openssl s_time: " + out[-300:])
    n, secs = int(m[-1][0]), float(m[-1][1])
    return {"hs": n / secs, "cpu_1k": used / max(n, 1) * 1000}


def tls_row(label, server, r, ref=None):
    ratio = f"{r['hs'] / ref['hs']:.2f}" if ref and ref["hs"] else ""
    report.append(f"| {label} | {server} | {r['hs']:.0f} | {ratio} | {r['cpu_1k']:.2f} |")
    say(f"  {label:<44} {server:<10} {r['hs']:>8.0f}/s  {('x' + ratio + ' nginx') if ratio else '':<12} "
        f"cpu/1k {r['cpu_1k']:.2f} s")


def nginx_start(work, files, port, tls=None, workers=1, cpus=None):
    """nginx serving `files` on `port`: one process on SERVER_CPU, or a master and `workers` workers on
    `cpus`. Its `watch` attribute lists the processes whose CPU time is its own."""
    web = work / "nginx-web"
    web.mkdir()
    for name, data in files.items():
        (web / name).write_bytes(data)
    if tls:  # the same files over TLS, with the given certificate and key
        server = (f"server {{ listen 127.0.0.1:{port} ssl; root {web}; "
                  f"ssl_certificate {tls[0]}; ssl_certificate_key {tls[1]}; ssl_protocols TLSv1.2 TLSv1.3; "
                  "ssl_ecdh_curve X25519:prime256v1; ssl_session_tickets on; ssl_session_cache off; }")
    else:
        server = f"server {{ listen 127.0.0.1:{port}; root {web}; }}"
    conf = work / "nginx.conf"
    conf.write_text(f"""
user root;
worker_processes {workers};
master_process {"on" if workers > 1 else "off"};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
worker_rlimit_nofile 65536;
events {{ worker_connections 16384; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/json;
  access_log off;
  sendfile on;
  keepalive_timeout 60;
  keepalive_requests 1000000;
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  fastcgi_temp_path {work}/nginx-fastcgi;
  uwsgi_temp_path {work}/nginx-uwsgi;
  scgi_temp_path {work}/nginx-scgi;
  {server}
}}
""")
    p = subprocess.Popen(["taskset", "-c", cpus or SERVER_CPU, "nginx", "-p", str(work), "-e",
                          str(work / "nginx-error.log"), "-c", str(conf)])
    for _ in range(500):
        try:
            import socket
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            p.watch = [p.pid]
            for _ in range(200):
                if workers == 1 or len(children(p.pid)) >= workers:
                    break
                time.sleep(0.01)
            if workers > 1:
                p.watch += children(p.pid)
            return p
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("nginx does not listen")


def http(port, method, path, body=None, cookie=None, source="127.0.0.99", tls=False):
    import http.client
    if tls:
        import ssl
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, source_address=(source, 0),
                                        context=ssl._create_unverified_context())
    else:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if cookie:
        headers["Cookie"] = cookie
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    cookies = [v.split(";", 1)[0] for k, v in r.getheaders() if k.lower() == "set-cookie"]
    c.close()
    return r.status, data, cookies


def main():
    # This process (the floods' and sign-ins' threads) is a client too: it stays off the server's CPU.
    os.sched_setaffinity(0, {int(CLIENT_CPU)})
    work = Path(tempfile.mkdtemp(prefix="taviro-bench."))
    d = f"{DURATION:g}"
    procs = []
    try:
        # The account database: the administrator and the accounts the wrong-password storm tries.
        db = make_database(work / "taviro.db", users=[("admin", PASSWORD, 1)])
        shared_hash = hash_password("right-pass")
        con = sqlite3.connect(db)
        con.executemany("INSERT INTO t_users (username, password, role_id, active) VALUES (?, ?, 3, 1)",
                        [(f"bench{i:04d}", shared_hash) for i in range(ACCOUNTS)])
        # A full audit trail (AUDIT_EVENTS, default its bound of 10,000): the storm's refusals are
        # recorded on top of it, each trimming the oldest.
        has_audit = con.execute("SELECT 1 FROM sqlite_master WHERE name = 't_audit_events'").fetchone()
        if has_audit and AUDIT_EVENTS > 0:
            con.executemany("INSERT INTO t_audit_events (time, actor, address, category, action, target, result, "
                            "detail) VALUES (?, 'admin', '127.0.0.99', 'network', 'interface-toggled', 'eth0', "
                            "'success', '')", [(1766000000 + i,) for i in range(AUDIT_EVENTS)])
        con.commit()
        con.close()
        (work / "wrong.txt").write_text("".join(
            json.dumps({"username": f"bench{i:04d}", "password": "wrong-pass"}) + "\n" for i in range(ACCOUNTS)))

        login = json.dumps({"username": "admin", "password": PASSWORD})

        def start(name, cpus=None):
            """The product program on SERVER_CPU (or `cpus`), and the cookies of a signed-in administrator."""
            cpus = cpus or SERVER_CPU
            srv = Server(work / name, modules=["auth", "system", "gps"], variant="monitor", db=db)
            # Started on its CPUs, so it sizes itself (one I/O thread per CPU) for the CPUs it has.
            mine = os.sched_getaffinity(0)
            os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
            try:
                srv.start()
            finally:
                os.sched_setaffinity(0, mine)
            pin(srv.proc.pid, cpus)
            say(f"taviro-web pid {srv.proc.pid} on port {srv.port}, CPU {cpus}; loadgen on CPU "
                f"{CLIENT_CPU if cpus == SERVER_CPU else cpus}")
            st, _, cookies = http(srv.port, "POST", "/api/auth/login", login)
            assert st == 200, st
            return srv, srv.proc.pid, srv.port, "; ".join(cookies)

        def stop(srv):
            srv.stop()
            if srv.proc.returncode != 0:
                raise RuntimeError(f"taviro-web exited with {srv.proc.returncode}")

        srv, pid, port, cookie = start("server")
        st, card, _ = http(port, "GET", CARD, cookie=cookie)
        assert st == 200, (st, card)
        for _ in range(60):  # the limiter answer of an exhausted address
            st, refused, _ = http(port, "GET", "/login.html", source="127.0.0.98")
        assert st == 429, st
        login_page = (srv.web / "login.html").read_bytes()
        ngx_port = port + 500  # clear of the ports the harness gives the programs
        ngx_files = {"login.html": login_page, "card.json": card, "429.json": refused}
        ngx = nginx_start(work, ngx_files, ngx_port)
        procs.append(ngx)
        ngx_pid = ngx.watch

        def compare(key, label, shape, ngx_path, path, cookie=None, ports=None, cpus=None):
            """One load on nginx, then on taviro-web; rows and results[key] = (ours, nginx's)."""
            (n_port, n_watch), (o_port, o_pid) = ports or ((ngx_port, ngx_pid), (port, pid))
            ref = load(n_port, ["--path", ngx_path] + shape, n_watch, cpus)
            ours = load(o_port, ["--path", path] + (["--cookie", cookie] if cookie else []) + shape, o_pid, cpus)
            row(label, "nginx", ref)
            row(label, "taviro-web", ours, ref)
            results[key] = (ours, ref)

        report.append("| measurement | server | requests/s | p50 ms | p90 ms | p99 ms | x nginx | CPU s / 10k req | "
                      "statuses | errors |")
        report.append("|---|---|---|---|---|---|---|---|---|---|")
        results = {}
        # 2,048 keep-alive connections, each renewed from a fresh address after 45 answers (of 16,384 in
        # turn), so the server's 50 requests per 5 s per address answer none of them 429.
        closed = ["-c", "2048", "--sources", "16384", "--renew", "45", "-d", d, "--warmup", "2"]
        keep64 = KEEP64 + ["-d", d, "--warmup", "2"]

        if want("static"):
            say(f"\nstatic file /login.html ({len(login_page)} bytes), closed loop, 2048 connections renewed from fresh "
                "addresses after 45 answers")
            ref = load(ngx_port, ["--path", "/login.html"] + closed, ngx_pid)
            ours = load(port, ["--path", "/login.html"] + closed, pid)
            row("static file, closed loop", "nginx", ref)
            row("static file, closed loop", "taviro-web", ours, ref)
            results["static"] = (ours, ref)

        if want("card"):
            say(f"\nguarded card {CARD} ({len(card)} bytes), signed in, closed loop, 2048 connections renewed from "
                "fresh addresses after 45 answers")
            ref = load(ngx_port, ["--path", "/card.json"] + closed, ngx_pid)
            ours = load(port, ["--path", CARD, "--cookie", cookie] + closed, pid)
            row("guarded card, closed loop", "nginx", ref)
            row("guarded card, closed loop", "taviro-web", ours, ref)
            results["card"] = (ours, ref)
            paced = ["-c", "1024", "--sources", "1024", "--rate", "2", "-d", d, "--warmup", "2"]
            say("guarded card paced: 1024 connections x 2 requests/s")
            ref = load(ngx_port, ["--path", "/card.json"] + paced, ngx_pid)
            ours = load(port, ["--path", CARD, "--cookie", cookie] + paced, pid)
            row("guarded card, 1024 x 2/s", "nginx", ref)
            row("guarded card, 1024 x 2/s", "taviro-web", ours, ref)
            results["card_paced"] = (ours, ref)

        if want("keep64"):
            say("\n64 keep-alive connections, each renewed from a fresh address after 45 answers, closed loop: "
                "the guarded card (nginx: the same bytes as card.json) and the static file")
            compare("card64", "guarded card, 64 keep-alive", keep64, "/card.json", CARD, cookie)
            compare("static64", "static file, 64 keep-alive", keep64, "/login.html", "/login.html")

        if want("keepalive"):
            say("\none keep-alive connection from one address, 9 requests/s: the guarded card against nginx's "
                "card.json")
            one = ["-c", "1", "--sources", "1", "--source-base", "127.120", "--rate", "9", "-d", d, "--warmup", "1"]
            ref = load(ngx_port, ["--path", "/card.json"] + one, ngx_pid)
            ours = load(port, ["--path", CARD, "--cookie", cookie] + one, pid)
            row("one keep-alive connection, 9/s: guarded card", "nginx", ref)
            row("one keep-alive connection, 9/s: guarded card", "taviro-web", ours, ref)
            results["keepalive"] = (ours, ref)

        if want("429"):
            say(f"\n429 answer ({len(refused)} bytes): 1024 connections from 32 exhausted addresses, closed loop")
            exhausted = ["-c", "1024", "--sources", "32", "--source-base", "127.50", "-d", d, "--warmup", "2"]
            ref = load(ngx_port, ["--path", "/429.json"] + exhausted, ngx_pid)
            ours = load(port, ["--path", CARD] + exhausted, pid)
            row("429 of exhausted addresses, closed loop", "nginx", ref)
            row("429 of exhausted addresses, closed loop", "taviro-web", ours, ref)
            results["429"] = (ours, ref)

        if want("signin"):
            say("\nsign-in (right password, bcrypt cost 10): 20 clients, closed loop")
            signin = load(port, ["--method", "POST", "--path", "/api/auth/login", "--header",
                                 "Content-Type: application/json", "--body", login, "-c", "20", "--sources", "20",
                                 "--source-base", "127.60", "-d", d, "--warmup", "1", "--timeout", "60"], pid)
            row("sign-in, 20 clients", "taviro-web", signin)
            results["signin"] = signin

        # One polling client: five connections from five addresses at 8 requests/s each.
        poll = ["--path", CARD, "--cookie", cookie, "-c", "5", "--sources", "5", "--source-base", "127.70",
                "--rate", "8", "-d", d, "--warmup", "1"]
        if want("storm"):
            say("\npolling client alone: 5 connections x 8 requests/s on the guarded card")
            alone = load(port, poll, pid)
            row("poller alone, 5 x 8/s", "taviro-web", alone)
            say("polling client while 20 clients sign in with wrong passwords (2000 accounts in rotation)")
            storm = Load(port, ["--method", "POST", "--path", "/api/auth/login", "--header",
                                "Content-Type: application/json", "--body-file", work / "wrong.txt", "-c", "20",
                                "--sources", "20", "--source-base", "127.80", "-d", DURATION + 3, "--warmup", "1",
                                "--timeout", "60"])
            time.sleep(1.5)
            during = load(port, poll, pid)
            storm_r = storm.wait()
            row("poller during the sign-in storm", "taviro-web", during)
            row("the storm: wrong-password sign-ins", "taviro-web", storm_r)
            results["storm"] = (during, storm_r, alone)

        if want("mixed"):
            say(f"\nmixed dashboard: {BROWSERS} browsers, each one connection polling {len(DASHBOARD)} cards "
                "at their refresh rates")
            mixed_args = ["--cookie", cookie, "-c", BROWSERS, "--sources", BROWSERS, "--source-base", "127.90",
                          "-d", max(DURATION * 2, 15), "--warmup", "5"]
            for path, period in DASHBOARD:
                mixed_args += ["--poll", f"{path}@{period}"]
            mixed = load(port, mixed_args, pid)
            row(f"dashboard, {BROWSERS} browsers", "taviro-web", mixed)
            results["mixed"] = mixed

        hwm = status_kib(pid, "VmHWM")
        threads = len(os.listdir(f"/proc/{pid}/task"))
        say(f"\npeak VmRSS (VmHWM) of taviro-web over the loads above {mib(hwm):.1f} MiB, {threads} threads")
        results["hwm"] = hwm
        stop(srv)

        if want("cores"):
            ncpu = len(ALL_CPUS.split(","))
            say(f"\nevery CPU ({ALL_CPUS}): taviro-web with one I/O thread per CPU, nginx with {ncpu} workers; "
                "the load generator (one thread) shares the same CPUs")
            csrv, cpid, cport, ccookie = start("cores", ALL_CPUS)
            cngx_dir = work / "nginx-cores"
            cngx_dir.mkdir()
            cngx = nginx_start(cngx_dir, ngx_files, cport + 510, workers=ncpu, cpus=ALL_CPUS)
            procs.append(cngx)
            ports = ((cport + 510, cngx.watch), (cport, cpid))
            for shape_key, shape_label, shape in (("", "2048 connections", closed), ("64", "64 keep-alive", keep64)):
                compare(f"card{shape_key}_all", f"every CPU: guarded card, {shape_label}", shape, "/card.json", CARD,
                        ccookie, ports, ALL_CPUS)
                compare(f"static{shape_key}_all", f"every CPU: static file, {shape_label}", shape, "/login.html",
                        "/login.html", None, ports, ALL_CPUS)
            results["cores_hwm"] = status_kib(cpid, "VmHWM")
            cngx.terminate()
            cngx.wait()
            stop(csrv)

        # The attacks of one requester or a few on the shared pools, each on a fresh program, while a
        # client polls the card from other addresses and another address signs in every second.
        attacks = [
            ("budget", "12 addresses x 50 sign-ins declaring 64 KiB, each stopping after 1 KiB",
             lambda p: Flood(p, "bodies", 50, [f"127.131.0.{i}" for i in range(1, 13)], path="/api/auth/login",
                             declared=65536, send=1024)),
            ("slots", "16 addresses x 256 connections that never send a request",
             lambda p: Flood(p, "held", 256, [f"127.132.0.{i}" for i in range(1, 17)])),
            ("signinq", "8 addresses x 40 wrong-password sign-ins in flight, within the rate limit",
             lambda p: Load(p, ["--method", "POST", "--path", "/api/auth/login", "--header",
                                "Content-Type: application/json", "--body-file", work / "wrong.txt", "-c", "320",
                                "--sources", "8", "--source-base", "127.133", "--rate", "0.2", "-d", DURATION + 4,
                                "--warmup", "0", "--timeout", "60"])),
        ]
        for kind, label, make in attacks:
            if not want(kind):
                continue
            say(f"\n{label}, on a fresh program, while a client polls the guarded card from other addresses and "
                "another address signs in every second")
            srv, pid, port, cookie = start(kind)
            poll = ["--path", CARD, "--cookie", cookie] + poll[4:]
            attacker = make(port)
            procs.append(attacker)
            time.sleep(2)
            probe = SignIns(port, login)
            during = load(port, poll, pid)
            probe.stop()
            if isinstance(attacker, Load):
                got = attacker.wait()
                kinds = next((x.strip() for x in attacker.lines if x.startswith("errors")), "")
                answers = f"[{statuses_text(got['statuses'])}] {kinds}"
            else:
                attacker.stop()
                answers = (f"[{statuses_text(attacker.statuses)}] (0: closed unanswered), {attacker.opened} opened, "
                           f"at most {attacker.most_open} open")
            hwm = status_kib(pid, "VmHWM")
            worst, codes = probe.summary()
            row(f"poller beside {label}", "taviro-web", during)
            say(f"  another address's sign-ins: [{statuses_text(codes)}], slowest {worst:.2f} s; the attack's answers "
                f"{answers}; peak VmRSS {mib(hwm):.1f} MiB")
            # Reported rather than raised, so the phases after it still run: a program that does not
            # end within the harness's 30 s of SIGTERM is killed (-9).
            code = srv.stop()
            if code != 0:
                say(f"  taviro-web exited with {code}")
            results["attack_" + kind] = (during, worst, codes, hwm, label, answers + (f"; exit {code}" if code else ""))

        if want("hostile"):
            say(f"\nhostile clients, on a fresh program: {HOSTILE} idle keep-alive connections, then {HOSTILE} "
                "sending headers a byte at a time, while a client polls the guarded card")
            srv, pid, port, cookie = start("hostile")
            poll = ["--path", CARD, "--cookie", cookie] + poll[4:]
            rss_before = status_kib(pid, "VmRSS")
            idle = Load(port, ["--path", "/login.html", "--once", "-c", HOSTILE, "--sources", HOSTILE,
                               "--source-base", "127.100", "-d", DURATION + 20, "--warmup", "0"])
            procs.append(idle)
            if not idle.ready.wait(60):
                raise RuntimeError("the idle connections did not all get their answer")
            time.sleep(1)
            rss_idle = status_kib(pid, "VmRSS")
            say(f"  VmRSS {mib(rss_before):.1f} MiB before, {mib(rss_idle):.1f} MiB with {HOSTILE} idle keep-alive "
                "connections")
            trickle = Load(port, ["--path", "/login.html", "--trickle", "100", "-c", HOSTILE, "--sources", HOSTILE,
                                  "--source-base", "127.110", "-d", DURATION + 6, "--warmup", "1", "--timeout", "60"])
            procs.append(trickle)
            if not trickle.ready.wait(60):
                raise RuntimeError("the slow connections did not all connect")
            time.sleep(2)
            hostile = load(port, poll, pid)
            rss_hostile = status_kib(pid, "VmRSS")
            trickle_r = trickle.wait()
            idle_r = idle.wait()
            row(f"poller with {HOSTILE} idle + {HOSTILE} byte-at-a-time", "taviro-web", hostile)
            row("the byte-at-a-time clients' own answers", "taviro-web", trickle_r)
            say(f"  idle keep-alive connections the server closed meanwhile: {idle_r['closed']} of {HOSTILE}")
            results["hostile"] = (hostile, trickle_r, rss_idle, rss_hostile, idle_r)
            say(f"  VmRSS {mib(rss_hostile):.1f} MiB during")
            stop(srv)

        floods = [("bodies", 250, f"250 half-sent 4 MiB bodies from one address (no session)"),
                  ("held", 4100, "4100 held connections from one address")]
        for kind, n, label in floods:
            if not want(kind):
                continue
            say(f"\n{label}, on a fresh program, re-opened as the server closes them, while a client polls the "
                "guarded card from other addresses")
            srv, pid, port, cookie = start(kind)
            poll = ["--path", CARD, "--cookie", cookie] + poll[4:]
            flood = Flood(port, kind, n, "127.130.0.1")
            procs.append(flood)
            time.sleep(2)
            during = load(port, poll, pid)
            rss_during = status_kib(pid, "VmRSS")
            flood.stop()
            hwm = status_kib(pid, "VmHWM")
            row(f"poller beside {label}", "taviro-web", during)
            say(f"  the flood: {flood.opened} connections opened, at most {flood.most_open} open at once, "
                f"{flood.closed} ended by the server [{statuses_text(flood.statuses)}] (0: closed unanswered); "
                f"VmRSS {mib(rss_during):.1f} MiB during, peak {mib(hwm):.1f} MiB")
            results[kind] = (during, flood, hwm, label)
            stop(srv)

        if want("streams"):
            n_streams, span = 200, max(DURATION * 4, 30)
            say(f"\nevent streams, on a fresh program: the program with none, then with {n_streams} open "
                f"(4 per session, one address each, every frame read), {span:g} s each")
            con = sqlite3.connect(db)
            sessions = n_streams // 4
            con.executemany("INSERT OR IGNORE INTO t_users (username, password, role_id, active) VALUES (?, ?, 3, 1)",
                            [(f"stream{i:03d}", shared_hash) for i in range(sessions)])
            con.commit()
            con.close()
            srv, pid, port, cookie = start("streams")

            def span_figures():
                before, t0 = cpu_ticks(pid), time.monotonic()
                time.sleep(span)
                used = (cpu_ticks(pid) - before) / HZ
                return used * 60 / (time.monotonic() - t0), status_kib(pid, "VmRSS")

            time.sleep(2)
            cpu_none, rss_none = span_figures()
            cookies = []
            for i in range(sessions):
                st, _, c = http(port, "POST", "/api/auth/login",
                                json.dumps({"username": f"stream{i:03d}", "password": "right-pass"}),
                                source=f"127.140.{i // 250}.{i % 250 + 1}")
                assert st == 200, st
                cookies.append("; ".join(c))
            sel, socks, got = selectors.DefaultSelector(), [], {"bytes": 0, "stats": 0, "ended": 0}
            for i in range(n_streams):
                s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                             source_address=(f"127.141.{i // 250}.{i % 250 + 1}", 0))
                s.sendall(f"GET /api/events HTTP/1.1\r\nHost: t\r\nCookie: {cookies[i // 4]}\r\n\r\n".encode())
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ)
                socks.append(s)
            stop_reading = threading.Event()

            def read_all():
                while not stop_reading.is_set():
                    for key, _ in sel.select(0.2):
                        try:
                            data = key.fileobj.recv(65536)
                        except (BlockingIOError, InterruptedError):
                            continue
                        except OSError:
                            data = b""
                        if not data:
                            sel.unregister(key.fileobj)
                            got["ended"] += 1
                            continue
                        got["bytes"] += len(data)
                        got["stats"] += data.count(b"event: stats")

            reader = threading.Thread(target=read_all, daemon=True)
            reader.start()
            time.sleep(2)
            cpu_open, rss_open = span_figures()
            stop_reading.set()
            reader.join(10)
            for s in socks:
                s.close()
            sel.close()
            say(f"  none open: VmRSS {mib(rss_none):.1f} MiB, CPU {cpu_none:.3f} s/min")
            say(f"  {n_streams} open: VmRSS {mib(rss_open):.1f} MiB, CPU {cpu_open:.3f} s/min; read "
                f"{got['stats']} stats frames, {got['bytes']} bytes; streams ended by the server {got['ended']}")
            report.append("")
            report.append("| event streams | VmRSS MiB | server CPU s / min |")
            report.append("|---|---|---|")
            report.append(f"| none open | {mib(rss_none):.1f} | {cpu_none:.3f} |")
            report.append(f"| {n_streams} open (50 sessions x 4, every frame read; {got['ended']} ended early) | "
                          f"{mib(rss_open):.1f} | {cpu_open:.3f} |")
            stop(srv)

        if want("tls"):
            say("\nTLS handshakes (openssl s_time, one client on CLIENT_CPU), ECDSA P-256 certificate, both servers")
            tdir = work / "tls"
            tdir.mkdir()
            cert, key = tdir / "cert.pem", tdir / "key.pem"
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-sha256", "-days", "2", "-nodes", "-subj", "/CN=localhost", "-addext",
                            "subjectAltName=DNS:localhost", "-keyout", str(key), "-out", str(cert)],
                           check=True, capture_output=True)
            tsrv = Server(work / "tls-server", modules=["auth", "system", "gps"], variant="monitor", db=db,
                          https={"cert_file": str(cert), "key_file": str(key)})
            mine = os.sched_getaffinity(0)
            os.sched_setaffinity(0, {int(SERVER_CPU)})
            try:
                tsrv.start()
            finally:
                os.sched_setaffinity(0, mine)
            pin(tsrv.proc.pid, SERVER_CPU)
            tngx_dir = work / "nginx-tls"
            tngx_dir.mkdir()
            tngx = nginx_start(tngx_dir, {"login.html": login_page, "card.json": card}, tsrv.port + 501, (cert, key))
            procs.append(tngx)
            results["tls"] = {}
            report.append("")
            report.append("| TLS measurement | server | handshakes/s | x nginx | server CPU s / 1k handshakes |")
            report.append("|---|---|---|---|---|")
            for version in ("-tls1_3", "-tls1_2"):
                for kind, label in (("-new", "full handshakes"), ("-reuse", "resumed handshakes")):
                    text = f"{version[1:].replace('_', '.')} {label}"
                    ref = s_time(tsrv.port + 501, [kind, version], tngx.pid)
                    ours = s_time(tsrv.port, [kind, version], tsrv.proc.pid)
                    tls_row(text, "nginx", ref)
                    tls_row(text, "taviro-web", ours, ref)
                    results["tls"][text] = (ours, ref)
            say("guarded card over TLS keep-alive: 64 connections renewed after 45 answers, each resuming the "
                "session of the one before by its ticket")
            st, _, tcookies = http(tsrv.port, "POST", "/api/auth/login", login, tls=True)
            assert st == 200, st
            report.append("")
            report.append("| measurement | server | requests/s | p50 ms | p90 ms | p99 ms | x nginx | CPU s / 10k req | "
                          "statuses | errors |")
            report.append("|---|---|---|---|---|---|---|---|---|---|")
            tls_keep = ["--tls"] + keep64
            ref = load(tsrv.port + 501, ["--path", "/card.json"] + tls_keep, tngx.pid)
            ours = load(tsrv.port, ["--path", CARD, "--cookie", "; ".join(tcookies)] + tls_keep, tsrv.proc.pid)
            row("guarded card over TLS, 64 keep-alive", "nginx", ref)
            row("guarded card over TLS, 64 keep-alive", "taviro-web", ours, ref)
            say(f"  TLS handshakes in the span, resumed: nginx {ref['resumed']} of {ref['handshakes']}, taviro-web "
                f"{ours['resumed']} of {ours['handshakes']}")
            results["tlscard"] = (ours, ref)
            tngx.terminate()
            tngx.wait()
            tsrv.stop()

        idle_rss = idle_private = idle_used = idle_cpu = idle_size = None
        device = Path(os.environ.get("DEVICE_BUILD", ROOT / "build" / "device"))
        if not (device / "taviro-web").exists():
            device = BUILD
        if os.environ.get("SKIP_IDLE") != "1":
            say(f"\nidle program of {device}: bench/idle.sh and bench/idle_cpu.sh")
            env = dict(os.environ, RUNS="3", WINDOW="30", SETTLE="5")
            out = subprocess.run([str(ROOT / "bench" / "idle.sh"), str(device)], env=env, capture_output=True,
                                 text=True, check=True).stdout
            say(out.rstrip())
            idle_rss = float(re.search(r"idle VmRSS:\s+median ([\d.]+) MiB", out).group(1))
            idle_private = float(re.search(r"idle private memory:\s+median ([\d.]+) MiB", out).group(1))
            idle_used = float(re.search(r"VmRSS after a session:\s+median ([\d.]+) MiB", out).group(1))
            idle_size = float(re.search(r"stripped program:\s+([\d.]+) MiB", out).group(1))
            out = subprocess.run([str(ROOT / "bench" / "idle_cpu.sh"), str(device)], env=env, capture_output=True,
                                 text=True, check=True).stdout
            say(out.rstrip())
            idle_cpu = float(re.search(r"= ([\d.]+) % of one core", out).group(1))
        results["idle"] = (idle_rss, idle_private, idle_used, idle_cpu, idle_size, device)
        arm64 = Path(os.environ.get("ARM64_BUILD", ROOT / "build" / "device-arm64")) / "taviro-web"
        if arm64.exists() and shutil.which("aarch64-linux-gnu-strip"):
            stripped = work / "arm64.stripped"
            subprocess.run(["aarch64-linux-gnu-strip", "-o", str(stripped), str(arm64)], check=True)
            results["arm64"] = (stripped.stat().st_size, arm64)
        write_report(results)
    finally:
        for p in procs:
            if isinstance(p, (Load, Flood)):
                p.stop()
            elif p.poll() is None:
                p.terminate()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


def goal(met):
    return "met" if met else "**not met**"


def ratio(r, key="rps"):
    ours, ref = r
    return ours[key] / ref[key] if ref[key] else float("inf")


def write_report(r):
    lines = list(report)
    lines += ["", "Goals of the request path, HTTPS and fair shares (each measured above in this run):", "",
              "| goal | figure | |", "|---|---|---|"]

    def add(text, figure, met):
        lines.append(f"| {text} | {figure} | {goal(met) if met is not None else ''} |")

    cards = [("card", "one CPU, 2048 connections", 1.0), ("card64", "one CPU, 64 keep-alive", 1.0),
             ("card_all", "every CPU, 2048 connections", 0.9), ("card64_all", "every CPU, 64 keep-alive", 0.9)]
    for key, text, want_ratio in cards:
        if key in r:
            ours, ref = r[key]
            add(f"guarded card at least {want_ratio:.1f} x nginx, {text}",
                f"{ratio(r[key]):.2f} x ({ours['rps']:.0f}/s, of them 200: {ours['statuses'].get(200, 0)}; "
                f"nginx {ref['rps']:.0f}/s)", ratio(r[key]) >= want_ratio)
    for key, text, _ in cards:
        if key in r and "cpu_10k" in r[key][0] and "cpu_10k" in r[key][1]:
            cpu = ratio(r[key], "cpu_10k")
            add(f"guarded card CPU per request at most 1.5 x nginx's, {text}",
                f"{cpu:.2f} x ({r[key][0]['cpu_10k']:.2f} against {r[key][1]['cpu_10k']:.2f} s / 10k)", cpu <= 1.5)
    for key, text in (("static_all", "every CPU, 2048 connections"), ("static64_all", "every CPU, 64 keep-alive"),
                      ("static", "(one CPU, 2048 connections)"), ("static64", "(one CPU, 64 keep-alive)")):
        if key in r:
            met = ratio(r[key]) >= 1.0 if "all" in key else None
            add(f"static file at least 1.0 x nginx, {text}", f"{ratio(r[key]):.2f} x "
                f"(CPU per request {ratio(r[key], 'cpu_10k'):.2f} x nginx's)", met)
    for key, text in (("card64", "one CPU, 64 keep-alive"), ("card64_all", "every CPU, 64 keep-alive"),
                      ("card_paced", "one CPU, 1024 connections x 2/s"), ("card", "(one CPU, 2048 closed loop)"),
                      ("card_all", "(every CPU, 2048 closed loop)")):
        if key in r:
            ours, ref = r[key]
            p99 = ours["p99"] / ref["p99"] if ref["p99"] else float("inf")
            add(f"card p99 under load at most 1.25 x nginx's, {text}",
                f"{ours['p99']:.2f} ms against {ref['p99']:.2f} ms ({p99:.2f} x)",
                p99 <= 1.25 if not text.startswith("(") else None)
    if "keepalive" in r:
        one, one_ref = r["keepalive"]
        add("one keep-alive connection: card p50 at most 1.25 x nginx's (card.json)",
            f"{one['p50']:.3f} ms against {one_ref['p50']:.3f} ms ({one['p50'] / one_ref['p50']:.2f} x)",
            one["p50"] <= 1.25 * one_ref["p50"])
    for text, (ours, ref) in r.get("tls", {}).items():
        add(f"TLS {text} per second at least 0.9 x nginx (P-256)",
            f"{ours['hs'] / ref['hs']:.2f} x ({ours['hs']:.0f} against {ref['hs']:.0f}; server CPU per 1k "
            f"{ours['cpu_1k']:.2f} against {ref['cpu_1k']:.2f} s)", ours["hs"] >= 0.9 * ref["hs"])
    if "tlscard" in r:
        ours, ref = r["tlscard"]
        add("(guarded card over TLS, 64 keep-alive, one CPU)",
            f"{ratio(r['tlscard']):.2f} x nginx, CPU per request {ratio(r['tlscard'], 'cpu_10k'):.2f} x; resumed "
            f"handshakes {ours['resumed']} of {ours['handshakes']} (nginx {ref['resumed']} of {ref['handshakes']})",
            None)
    for kind in ("budget", "slots", "signinq"):
        if "attack_" + kind in r:
            during, worst, codes, hwm, label, answers = r["attack_" + kind]
            ok = set(codes) == {200} and worst <= 1.0
            add(f"{label}: another address's sign-ins 200 within 1 s, its card p99 under 100 ms, RSS under 64 MiB",
                f"sign-ins [{statuses_text(codes)}] slowest {worst:.2f} s; card p99 {during['p99']:.2f} ms "
                f"[{statuses_text(during['statuses'])}]; peak {mib(hwm):.1f} MiB; the attack's answers {answers}",
                ok and during["p99"] < 100 and not during["errors"] and mib(hwm) < 64)
    for kind in ("bodies", "held"):
        if kind in r:
            during, flood, hwm, label = r[kind]
            add(f"{label}: another address's p99 under 100 ms and peak RSS under 64 MiB",
                f"p99 {during['p99']:.2f} ms, peak {mib(hwm):.1f} MiB; flood answers "
                f"[{statuses_text(flood.statuses)}], at most {flood.most_open} open",
                during["p99"] < 100 and mib(hwm) < 64 and not during["errors"])
    for key, text in (("hwm", "over the loads on one CPU"), ("cores_hwm", "over the loads on every CPU")):
        if key in r:
            add(f"peak RSS {text} under 64 MiB", f"{mib(r[key]):.1f} MiB", mib(r[key]) < 64)
    idle_rss, idle_private, idle_used, idle_cpu, idle_size, device = r["idle"]
    if idle_rss is not None:
        where = f"`{Path(device).name}` build, bench/idle.sh, median of 3"
        add(f"idle RSS at most 8 MiB ({where})", f"{idle_rss:.2f} MiB, of which private {idle_private:.2f} MiB",
            idle_rss <= 8)
        add("RSS after one sign-in and one card at most 10 MiB", f"{idle_used:.2f} MiB", idle_used <= 10)
        add(f"stripped program at most 4 MiB ({Path(device).name}, x86-64)", f"{idle_size:.2f} MiB", idle_size <= 4)
        add("idle CPU under 0.5 % of a core (bench/idle_cpu.sh, 30 s)", f"{idle_cpu:.3f} %", idle_cpu < 0.5)
    if "arm64" in r:
        size, path = r["arm64"]
        add(f"stripped program at most 4 MiB on arm64 ({path.parent.name})", f"{size / 1048576:.2f} MiB "
            f"({size:,} bytes)", size <= 4 * 1048576)
    if "hostile" in r:
        hostile, trickle, rss_idle, rss_hostile, idle_r = r["hostile"]
        add(f"(earlier goal) poller p99 under 50 ms with {HOSTILE} idle + {HOSTILE} byte-at-a-time clients",
            f"{hostile['p99']:.2f} ms", hostile["p99"] < 50)
        add(f"(earlier goal) RSS with {HOSTILE} idle keep-alive connections at most 32 MiB",
            f"{mib(rss_idle):.1f} MiB (with the slow ones too: {mib(rss_hostile):.1f} MiB; idle ones closed "
            f"meanwhile: {idle_r['closed']})", mib(rss_idle) <= 32)
    if "429" in r:
        add("(earlier goal) 429 answer at least 0.9 x nginx requests/s", f"{ratio(r['429']):.2f} x "
            f"(CPU per request {ratio(r['429'], 'cpu_10k'):.2f} x nginx's)", ratio(r["429"]) >= 0.9)
    if "storm" in r:
        during, storm, alone = r["storm"]
        add("(earlier goal) poller p99 under 20 ms while 20 clients sign in with wrong passwords",
            f"{during['p99']:.2f} ms (alone {alone['p99']:.2f} ms)", during["p99"] < 20)
    lines += ["", "With the server on every CPU the load generator runs on the same CPUs (the machine has "
              f"{len(ALL_CPUS.split(','))}): it takes CPU from both servers alike, so the ratios hold but the rates "
              "are lower than a separate client machine would show."]
    if opts.micro and Path(opts.micro).exists():
        lines += ["", "In process (bench/micro, Google Benchmark):", "",
                  "| benchmark | wall ns | CPU ns |", "|---|---|---|"]
        for b in json.loads(Path(opts.micro).read_text())["benchmarks"]:
            lines.append(f"| {b['name']} | {b['real_time']:.0f} | {b['cpu_time']:.0f} |")
    text = "\n".join(lines) + "\n"
    Path(opts.out).write_text(text)
    say("\n" + text)


main()
