"""The network routes against the device's own systemd-networkd: networkd runs in this file's network
namespace on a private bus and reads the directory the server writes, `networkctl` and `ip` are the
real programs (recorded on the way), and eth1's far end has a DHCP server (dnsmasq) announcing the
router 192.0.2.1. What counts is what networkd then does to the link."""

from contextlib import ExitStack

import pytest

from harness import Client, Server
from networkd import IP, NETWORK_DIR, Networkd, addresses, default_gateway, in_pool, wait_until
from sandbox import FakePrograms, sh

LINK = "eth1"
FILE = NETWORK_DIR / "10-eth1.network"
DHCP_FILE = "[Match]\nName=eth1\n\n[Network]\nDHCP=yes\n"
POOL = ("192.0.2.100", "192.0.2.150")
INVALID = (400, {"error": "invalid request"})


def leased():
    """eth1's one address, when it is one from the DHCP server's pool and the lease's default route
    is there too."""
    now = addresses(LINK)
    return now if len(now) == 1 and in_pool(now[0], *POOL) and default_gateway(LINK) == "192.0.2.1" else None


def wait_for_lease(message):
    # A DHCP client retries with growing pauses; a minute covers a lost first exchange.
    wait_until(leased, message, timeout=60, show=lambda: (addresses(LINK), default_gateway(LINK)))


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("networkd")
    with Networkd(tmp) as nd:
        fp = FakePrograms(tmp)
        for prog in ("networkctl", "ip"):
            fp.passthrough(prog)
        srv = Server(tmp / "srv", modules=["auth", "network", "ethernet"], variant="full",
                     path_prepend=[fp.bin], env={**nd.bus.env(), "FAKE_DIR": str(fp.dir)})
        with srv:
            yield nd, srv, fp


@pytest.fixture
def device(world, tmp_path):
    """start(content): eth1 made afresh (with its DHCP server) after networkd has loaded `content`
    as eth1's file; nothing recorded. Gives the signed-in client."""
    nd, srv, fp = world
    with ExitStack() as stack:
        def start(content):
            nd.load({FILE.name: content})
            stack.enter_context(nd.link(LINK, "192.0.2.1/24", POOL, log_dir=tmp_path))
            fp.clear()
            c = Client(srv)
            c.login()
            return c
        yield start, nd, fp


def test_dhcp_to_static_with_gateway_and_back(device):
    start, nd, fp = device
    c = start(DHCP_FILE)
    wait_for_lease("eth1 got no lease")
    r = c.post("/api/network/config", json={"interface": LINK, "address": "192.0.2.20/24",
                                            "gateway": "192.0.2.1", "dns": ["192.0.2.53", "2001:db8::53"],
                                            "dhcp": False})
    assert (r.status, r.json()) == (200, {"status": "configured"})
    assert FILE.read_text() == ("[Match]\nName=eth1\n\n[Network]\nDHCP=no\n\nAddress=192.0.2.20/24\n"
                                "Gateway=192.0.2.1\nDNS=192.0.2.53 2001:db8::53")
    wait_until(lambda: addresses(LINK) == ["192.0.2.20/24"] and default_gateway(LINK) == "192.0.2.1",
               "no static address with a default route",
               show=lambda: (addresses(LINK), default_gateway(LINK)))
    # networkd took both servers for the link.
    status = nd.networkctl("status", LINK).stdout
    assert "192.0.2.53" in status and "2001:db8::53" in status, status

    # Back to DHCP: the static address goes, a lease comes.
    r = c.post("/api/network/config", json={"interface": LINK, "address": "", "dhcp": True})
    assert (r.status, r.json()) == (200, {"status": "configured"})
    assert "Address=" not in FILE.read_text()
    wait_for_lease("the static address stayed or no lease came")
    assert fp.calls("networkctl") == [["reload"], ["reload"]]


def test_addresses_networkd_would_refuse_are_refused(device):
    start, nd, fp = device
    c = start(DHCP_FILE)
    wait_for_lease("eth1 got no lease")
    before, link_before = FILE.read_text(), addresses(LINK)
    for path, body in [
        ("/api/network/config", {"interface": LINK, "address": "192.0.2.300/24", "dhcp": False}),
        ("/api/network/config", {"interface": LINK, "address": "192.0.2.20/33", "dhcp": False}),
        ("/api/network/config", {"interface": LINK, "address": "192.0.2.20/016", "dhcp": False}),
        ("/api/network/config", {"interface": LINK, "address": "abc", "dhcp": False}),
        ("/api/network/config", {"interface": LINK, "address": "192.0.2.20/24", "gateway": "192.0.2.1/24"}),
        ("/api/network/config", {"interface": LINK, "address": "192.0.2.20/24", "dns": ["192.0.2.53/24"]}),
        ("/api/network/config", {"interface": LINK, "address": "192.0.2.20/24", "dns": ["192.0.2.353"]}),
        ("/api/network/config", {"interface": LINK, "address": "192.0.2.20/24", "dns": "192.0.2.53"}),
        ("/api/ethernet/interface/config", {"interface": LINK, "address": "192.0.2.300/24", "dhcp": False}),
    ]:
        for headers in ({}, {"Confirm-Timeout": "60"}):
            r = c.post(path, json=body, headers=headers)
            assert (r.status, r.json()) == INVALID, (body, headers)
    assert c.get("/api/network/changes").json() is None
    assert FILE.read_text() == before
    assert fp.calls("networkctl") == [] and fp.calls("ip") == []
    assert addresses(LINK) == link_before


def test_a_spaced_static_file_switched_to_dhcp_loses_its_address(device):
    start, nd, fp = device
    c = start("[Match]\nName=eth1\n\n[Network]\nDHCP = no\nAddress = 192.0.2.30/24\n")
    wait_until(lambda: addresses(LINK) == ["192.0.2.30/24"], "the hand-written address was not set",
               show=lambda: addresses(LINK))
    (eth1,) = [i for i in c.get("/api/ethernet/interfaces").json() if i["name"] == LINK]
    assert eth1["config"] == {"dhcp": False, "staticIPs": ["192.0.2.30/24"]}

    r = c.post("/api/ethernet/interface/config", json={"interface": LINK, "dhcp": True, "address": ""})
    assert (r.status, r.json()) == (200, {"status": "configured"})
    assert FILE.read_text() == "[Match]\nName=eth1\n\n[Network]\nDHCP=yes\n"
    wait_for_lease("the old static address stayed beside the lease, or no lease came")


def test_the_reload_route_reapplies_an_unchanged_file(device):
    start, nd, fp = device
    c = start("[Match]\nName=eth1\n\n[Network]\nDHCP=no\nAddress=192.0.2.40/24\n")
    wait_until(lambda: addresses(LINK) == ["192.0.2.40/24"], "the static address was not set", show=lambda: addresses(LINK))
    # A stray address, and networkd's reload alone: the file did not change, so the link stays as
    # it is (the reload has finished when networkctl returns).
    sh(IP, "addr", "add", "198.51.100.7/24", "dev", LINK)
    nd.networkctl("reload")
    assert addresses(LINK) == ["192.0.2.40/24", "198.51.100.7/24"]

    r = c.post("/api/network/interface/reload", json={"interface": LINK})
    assert (r.status, r.json()) == (200, {"status": "success"})
    assert fp.calls("networkctl") == [["reload"], ["reconfigure", LINK]]
    wait_until(lambda: addresses(LINK) == ["192.0.2.40/24"], "the stray address stayed", show=lambda: addresses(LINK))

    # An interface networkd does not know is networkctl's failure; a name that is none is refused.
    fp.clear()
    r = c.post("/api/network/interface/reload", json={"interface": "eth9"})
    assert (r.status, r.json()) == (500, {"error": 'Failed to resolve interface "eth9": No such device'})
    r = c.post("/api/network/interface/reload", json={"interface": "eth1/x"})
    assert (r.status, r.json()) == INVALID
    assert fp.calls("networkctl") == [["reload"], ["reconfigure", "eth9"]]
