#!/usr/bin/env bash
# CPU use of the idle product program (taviro-web, every module enabled, no requests) while its
# background tasks run: the statistics samplers (1 s, 5 s, 60 s), the telemetry readers and the
# rate limiter's sweeper. utime + stime from /proc/PID/stat over a window, as a share of one core.
#
#   bench/idle_cpu.sh [BUILD_DIR]      default build/release;  env: WINDOW=60 SETTLE=5
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 - "$PWD" "${1:-${TAVIRO_BUILD_DIR:-build/release}}" "${WINDOW:-60}" "${SETTLE:-5}" <<'PY'
import json, os, shutil, socket, sqlite3, subprocess, sys, tempfile, time
root, build, window, settle = sys.argv[1], os.path.abspath(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
work = tempfile.mkdtemp(prefix="taviro-idle-cpu.")
try:
    con = sqlite3.connect(f"{work}/taviro.db")
    for name in ("schema.sql", "seed.sql"):
        con.executescript(open(f"{root}/db/{name}").read())
    con.commit(); con.close()
    mods = ["alerts", "auth", "cellular", "dashboard", "ethernet", "gps", "logs", "network", "reboot",
            "system", "users", "widgets", "wifi"]
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    cfg = {"server": {"port": str(port)}, "database": {"path": f"{work}/taviro.db"},
           "web": {"path": f"{root}/web"}, "log": {"path": f"{work}/taviro.log"},
           "modules": {m: {"enabled": True} for m in mods}}
    json.dump(cfg, open(f"{work}/config.json", "w"))
    p = subprocess.Popen([f"{build}/taviro-web"], cwd=work, env=dict(os.environ, TAVIRO_CONFIG=f"{work}/config.json"),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        if p.poll() is not None:
            sys.exit(f"idle_cpu.sh: the server exited with {p.returncode}")
        def ticks():
            fields = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)
        t0, c0 = time.monotonic(), ticks()
        time.sleep(window)
        t1, c1 = time.monotonic(), ticks()
        hz = os.sysconf("SC_CLK_TCK")
        share = (c1 - c0) / hz / (t1 - t0) * 100
        threads = len(os.listdir(f"/proc/{p.pid}/task"))
        print(f"taviro-web idle, every module enabled, {t1 - t0:.1f} s window after {settle:.0f} s: "
              f"{c1 - c0} ticks of {hz}/s = {share:.3f} % of one core ({threads} threads)")
    finally:
        p.terminate(); p.wait()
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
