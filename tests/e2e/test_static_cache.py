"""The pages as installed (scripts/stamp-web): scripts, styles, fonts, data and images named with
their content's version, kept by browsers for good; pages, and files asked for without a version,
asked again every time."""

import hashlib
import re
import subprocess

import pytest

from harness import SOURCE, Client, Server

FOR_GOOD = "public, max-age=31536000, immutable"
REF = re.compile(r"""(?:src|href)="(/[^"]+\?v=[0-9a-f]{8})"|from '\./([^']+\?v=[0-9a-f]{8})'|'(/[^']+\?v=[0-9a-f]{8})'""")


def stamp(tmp_path):
    if not (SOURCE / "web" / "css" / "bootstrap.min.css").exists():
        pytest.skip("run scripts/web-deps first")
    subprocess.run([str(SOURCE / "scripts" / "stamp-web"), str(SOURCE / "web"), str(tmp_path / "web")], check=True)


def refs(text, base="/"):
    for page, module, literal in REF.findall(text):
        yield page or literal or base + module


def test_every_reference_is_versioned_and_kept_for_good(tmp_path):
    stamp(tmp_path)
    with Server(tmp_path) as srv:
        c = Client(srv)
        # Without a session: the sign-in page and its public files.
        page = c.get("/login.html")
        assert (page.status, page.header("Cache-Control")) == (200, "no-cache")
        public = list(refs(page.text))
        assert any(u.startswith("/css/style.css?v=") for u in public), public
        for url in public:
            r = c.get(url)
            assert (r.status, r.header("Cache-Control")) == (200, FOR_GOOD), url
        # The version is the content's: the first 8 hex digits of its SHA-256.
        r = c.get(public[0])
        assert public[0].endswith("?v=" + hashlib.sha256(r.body).hexdigest()[:8])

        # Signed in: the dashboard, then everything it names, following the scripts' imports.
        c.login()
        dashboard = c.get("/")
        assert (dashboard.status, dashboard.header("Cache-Control")) == (200, "no-cache")
        seen, todo = set(), list(refs(dashboard.text))
        while todo:
            url = todo.pop()
            if url in seen:
                continue
            seen.add(url)
            r = c.get(url)
            assert (r.status, r.header("Cache-Control")) == (200, FOR_GOOD), url
            assert r.header("Content-Encoding") is None, url
            assert url.endswith("?v=" + hashlib.sha256(r.body).hexdigest()[:8]), url
            if url.split("?")[0].endswith(".js"):
                todo += refs(r.text, url.rsplit("/", 1)[0] + "/")
        names = {u.split("?")[0] for u in seen}
        assert {"/js/dashboard.js", "/js/app.js", "/js/i18n.js", "/css/bootstrap.min.css",
                "/data/land-110m.json", "/images/logo_ulvane.png"} <= names, names
        # Unversioned, the same files are asked again every time.
        for name in ("/js/app.js", "/css/style.css"):
            assert c.get(name).header("Cache-Control") == "no-cache"


def test_a_change_gives_a_new_version(tmp_path):
    """A change of one module travels up to every file that imports it, and to the pages."""
    if not (SOURCE / "web" / "css" / "bootstrap.min.css").exists():
        pytest.skip("run scripts/web-deps first")
    src = tmp_path / "src"
    subprocess.run(["cp", "-r", str(SOURCE / "web"), str(src)], check=True)
    out = tmp_path / "out"
    run = lambda: subprocess.run([str(SOURCE / "scripts" / "stamp-web"), str(src), str(out)], check=True)
    run()
    before = (out / "index.html").read_text()
    with open(src / "js" / "i18n.js", "a") as f:
        f.write("\n// changed\n")
    run()
    after = (out / "index.html").read_text()
    version = lambda text, name: re.search(re.escape(name) + r"\?v=([0-9a-f]{8})", text).group(1)
    assert version(before, "/js/dashboard.js") != version(after, "/js/dashboard.js")
    assert version(before, "/css/style.css") == version(after, "/css/style.css")
    assert not (out.parent / "out.new").exists() and not (out.parent / "out.old").exists()
