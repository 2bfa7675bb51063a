"""`taviro-web initdb`: the account database of a fresh installation and the first password of `admin`,
which then signs in over HTTP; a second run and an existing database leave everything alone; a place it
cannot write leaves neither file behind."""

import json
import os
import re
import sqlite3
import stat
import subprocess

import pytest

from harness import BUILD, Client, Server, make_database

BINARY = str(BUILD / "taviro-web")
PASSWORD_FILE = "/etc/taviro/monitor/initial-admin-password"
# No 0/O/o, 1/l/I: read off a screen without doubt.
PASSWORD = re.compile(r"[2-9a-km-np-zA-HJ-NP-Z]{16,}\n")


@pytest.fixture
def place(tmp_path):
    etc = tmp_path / "etc"  # seen by the command as /etc/taviro/monitor
    etc.mkdir()
    db = tmp_path / "state" / "taviro.db"  # its directory does not exist yet
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"database": {"path": str(db)}}))
    return {"etc": etc, "db": db, "config": config, "password": etc / "initial-admin-password"}


def initdb(place, read_only=()):
    """Runs the command in a mount namespace of its own, with the test's directory over
    /etc/taviro/monitor and `read_only` directories made read-only there."""
    script = 'set -e\nmkdir -p /etc/taviro/monitor\nmount --bind "$1" /etc/taviro/monitor\nshift\n'
    for d in read_only:
        script += f'mount --bind "{d}" "{d}"\nmount -o remount,bind,ro "{d}"\n'
    script += 'exec "$@"\n'
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
                        str(place["etc"]), BINARY, "initdb"],
                       env={"PATH": os.environ["PATH"], "TAVIRO_CONFIG": str(place["config"])},
                       cwd=place["etc"].parent, capture_output=True, text=True, timeout=60)
    assert r.stderr == ""
    return r


def rows(db, sql):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def snapshot(*dirs):
    """Every file under the directories with its bytes and mode."""
    out = {}
    for d in dirs:
        for root, _, files in os.walk(d):
            for f in files:
                p = os.path.join(root, f)
                out[p] = (open(p, "rb").read(), os.stat(p).st_mode)
    return out


@pytest.mark.parametrize("before", ["absent", "empty file"])
def test_fresh_database_signs_in_and_a_second_run_leaves_it(place, tmp_path, before):
    if before == "empty file":  # what SQLite leaves where a server started before any database existed
        place["db"].parent.mkdir(mode=0o700)
        place["db"].touch()
    r = initdb(place)
    assert (r.returncode, r.stdout) == (0, f"Database {place['db']} created; the first password of the account "
                                           f"admin is in {PASSWORD_FILE}\n")

    st = os.stat(place["password"])
    assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o600, 0)
    secret = place["password"].read_text()
    assert PASSWORD.fullmatch(secret), secret
    password = secret.rstrip("\n")
    assert password not in r.stdout
    assert stat.S_IMODE(os.stat(place["db"]).st_mode) == 0o600
    if before == "absent":
        assert stat.S_IMODE(os.stat(place["db"].parent).st_mode) == 0o700
    assert sorted(os.listdir(place["db"].parent)) == ["taviro.db"]
    assert sorted(os.listdir(place["etc"])) == ["initial-admin-password"]

    # The seed's roles and permissions, one account of the administrators' role, nothing else.
    seed = make_database(tmp_path / "seed.db")
    for table in ("t_roles", "t_permissions", "t_role_permissions"):
        assert rows(place["db"], f"SELECT * FROM {table} ORDER BY 1, 2") == \
            rows(seed, f"SELECT * FROM {table} ORDER BY 1, 2"), table
    [(name, role, active, stored)] = rows(place["db"], "SELECT username, role_id, active, password FROM t_users")
    assert (name, role, active) == ("admin", 1, 1) and stored.startswith("$2b$10$") and password not in stored
    assert rows(place["db"], "PRAGMA integrity_check") == [("ok",)]

    with Server(tmp_path / "srv", modules=["auth", "users"], db=place["db"]) as srv:
        c = Client(srv)
        c.login("admin", password)
        assert c.get("/api/users").status == 200
        assert Client(srv).post("/api/auth/login", json={"username": "admin", "password": "admin"}).status == 401

    before_second = snapshot(place["etc"], place["db"].parent)
    r = initdb(place)
    assert (r.returncode, r.stdout) == (0, f"Database {place['db']} exists; left as it is\n")
    assert snapshot(place["etc"], place["db"].parent) == before_second


def test_existing_database_is_left_alone(place):
    place["db"].parent.mkdir()
    make_database(place["db"], [("operator", "operator-pass", 2)])
    place["password"].write_text("older\n")
    before = snapshot(place["etc"], place["db"].parent)
    r = initdb(place)
    assert (r.returncode, r.stdout) == (0, f"Database {place['db']} exists; left as it is\n")
    assert snapshot(place["etc"], place["db"].parent) == before


@pytest.mark.parametrize("read_only", ["database directory", "password directory"])
def test_unwritable_place_leaves_no_half(place, read_only):
    place["db"].parent.mkdir()
    target = place["db"].parent if read_only == "database directory" else "/etc/taviro/monitor"
    r = initdb(place, read_only=[target])
    assert r.returncode == 1
    assert r.stdout.startswith("Error creating database: ") and r.stdout.endswith(": read-only file system\n"), \
        r.stdout
    # Nothing at all: no database, no password file, no temporary file of either.
    assert os.listdir(place["db"].parent) == [] and os.listdir(place["etc"]) == []
