"""A short run of the product program as the device runs it: HTTPS with the device's configuration
layout, the static sign-in page, a sign-in, a guarded card read from a real "gps" telemetry segment,
then SIGTERM and a clean exit. scripts/cross-build runs this file against the arm64 build under
qemu (TAVIRO_BUILD_DIR and TAVIRO_SERVER_LAUNCHER), where char signedness, atomics and the segment
layout are the device's."""

import signal
import subprocess
import time

from harness import Client, Server
from telemetry import publish


def test_device_smoke(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "1", "-nodes",
                    "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    publish(tmp_path / "etc-dorvel" / "dorvel.d", "gps",
            {"latitude": 48.8584, "longitude": 2.2945, "numsat": 9.0, "lastdate": 1000.0, "lastvalid": 900.0})
    srv = Server(tmp_path / "srv", https={"cert_file": str(cert), "key_file": str(key)},
                 binds={"/etc/dorvel": str(tmp_path / "etc-dorvel")})
    with srv:
        c = Client(srv)
        page = c.get("/login.html")
        assert page.status == 200 and page.body == (srv.web / "login.html").read_bytes()
        assert c.get("/api/widgets/gps/location").status == 401

        c.login()
        deadline = time.time() + 20
        while True:
            r = c.get("/api/widgets/gps/location")
            assert r.status == 200, r
            if r.json()["satellites"] or time.time() > deadline:
                break
            time.sleep(0.1)
        assert r.json() == {"latitude": 48.8584, "longitude": 2.2945, "satellites": 9, "fix": True,
                            "last_update": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(900))}
        assert srv.stop(signal.SIGTERM) == 0
    assert f"Server running on https://localhost:{srv.port}" in srv.log_text()
    assert srv.log_text().rstrip().endswith("Shutting down server...")
