"""Self-tests of the fake OpenStack cloud (standins/fake_cloud)."""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_DIR = os.path.join(HERE, "..", "..", "standins", "fake_cloud")
FAKE = os.path.join(FAKE_DIR, "fake_cloud.py")
MAKE_CA = os.path.join(FAKE_DIR, "make_test_ca.sh")


class FakeCloud:
    """Runs fake_cloud.py in a child process and talks to it."""

    def __init__(self, https_dir=None, extra_args=()):
        self.tmp = tempfile.TemporaryDirectory()
        self.port_file = os.path.join(self.tmp.name, "ports.json")
        cmd = [sys.executable, FAKE, "--port-file", self.port_file, "--http-port", "0"]
        cmd += list(extra_args)
        if https_dir:
            cmd += ["--https-port", "0", "--cert", os.path.join(https_dir, "server.pem"),
                    "--key", os.path.join(https_dir, "server.key")]
        self.stderr = open(os.path.join(self.tmp.name, "stderr.log"), "w+")
        self.proc = subprocess.Popen(cmd, stderr=self.stderr)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("fake cloud did not start")
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.ports = json.load(f)
        self.https_dir = https_dir

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self.stderr.close()
        self.tmp.cleanup()

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def connection(self, scheme="http"):
        if scheme == "https":
            ctx = ssl.create_default_context(cafile=os.path.join(self.https_dir, "ca.pem"))
            return http.client.HTTPSConnection("127.0.0.1", self.ports["https"], context=ctx,
                                               timeout=10)
        return http.client.HTTPConnection("127.0.0.1", self.ports["http"], timeout=10)

    def request(self, method, path, body=None, token=None, scheme="http", headers=None):
        """Returns (status, headers as list of pairs, body text, parsed JSON or None)."""
        conn = self.connection(scheme)
        hdrs = dict(headers or {})
        if token is not None:
            hdrs["X-Auth-Token"] = token
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        text = resp.read().decode()
        conn.close()
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        return resp.status, resp.getheaders(), text, parsed

    def ok(self, method, path, body=None, token=None, expect=(200,)):
        status, _, text, parsed = self.request(method, path, body, token)
        if status not in expect:
            raise AssertionError("%s %s -> %d %s" % (method, path, status, text))
        return parsed

    def control(self, method, name, body=None):
        return self.ok(method, "/_fake/" + name, body)

    def state(self):
        return self.control("GET", "state")

    def login(self, user="demo", password=None, project=None):
        st = self.state()
        body = auth_body(user, password or user + "-secret",
                         {"id": st["projects"][project or "demo"]})
        status, headers, text, _ = self.request("POST", "/identity/v3/auth/tokens", body)
        if status != 201:
            raise AssertionError("login failed: %d %s" % (status, text))
        return dict(headers)["X-Subject-Token"]


def auth_body(user, password, project_scope=None, domain="Default"):
    body = {"auth": {"identity": {"methods": ["password"], "password": {"user": {
        "name": user, "domain": {"name": domain}, "password": password}}}}}
    if project_scope is not None:
        body["auth"]["scope"] = {"project": project_scope}
    return body


def module_token(raw_response):
    """The token as the module's client cuts it from the raw answer: the text
    after "X-Subject-Token: " up to "Vary: X-Auth-Token" (both matched without
    case), last character dropped, white space trimmed and runs collapsed."""
    low = raw_response.lower()
    start = low.find("x-subject-token: ")
    if start < 0:
        return ""
    rest = raw_response[start + len("x-subject-token: "):]
    nxt = rest.lower().find("x-subject-token: ")
    if nxt >= 0:
        rest = rest[:nxt]
    vary = rest.lower().find("vary: x-auth-token")
    if vary >= 0:
        rest = rest[:vary]
    return " ".join(rest[:-1].split())


def raw_exchange(port, request_bytes, text=True):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request_bytes)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    answer = b"".join(chunks)
    return answer.decode() if text else answer


class SharedCloudTest(unittest.TestCase):
    """One fake cloud for the class, reset before every test."""

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()

    @classmethod
    def tearDownClass(cls):
        cls.cloud.stop()

    def setUp(self):
        self.cloud.control("POST", "reset")
        st = self.cloud.state()
        self.project = st["projects"]["demo"]
        self.kvm = st["kestrel_vm_id"]
        self.vol = "/volume/v3/%s" % self.project
        self.comp = "/compute/v2.1"


class StartStopTest(unittest.TestCase):
    def test_http_and_https_with_versions_and_sigterm(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["sh", MAKE_CA, d], check=True)
            for name in ("ca.pem", "server.pem", "server.key"):
                self.assertTrue(os.path.exists(os.path.join(d, name)))
            cloud = FakeCloud(https_dir=d)
            try:
                self.assertEqual(cloud.ports["pid"], cloud.proc.pid)
                self.assertNotEqual(cloud.ports["http"], cloud.ports["https"])
                for scheme in ("http", "https"):
                    base = "%s://127.0.0.1:%d" % (scheme, cloud.ports[scheme])
                    status, hdrs, _, doc = cloud.request("GET", "/identity/", scheme=scheme)
                    self.assertEqual(status, 300)
                    values = doc["versions"]["values"]
                    self.assertEqual([v["status"] for v in values], ["stable"])
                    self.assertEqual(values[0]["links"][0]["href"], base + "/identity/v3/")
                    self.assertEqual(dict(hdrs)["Location"], base + "/identity/v3/")
                    status, _, _, doc = cloud.request("GET", "/identity/v3", scheme=scheme)
                    self.assertEqual((status, doc["version"]["status"]), (200, "stable"))
                    status, _, _, doc = cloud.request("GET", "/compute/", scheme=scheme)
                    current = [v for v in doc["versions"] if v["status"] == "CURRENT"]
                    self.assertEqual(current[0]["links"][0]["href"], base + "/compute/v2.1/")
                    status, _, _, doc = cloud.request("GET", "/compute/v2.1/", scheme=scheme)
                    self.assertEqual((status, doc["version"]["id"]), (200, "v2.1"))
                    status, _, _, doc = cloud.request("GET", "/volume/", scheme=scheme)
                    self.assertEqual((status, doc["versions"][0]["status"]), (300, "CURRENT"))
                    # a URL with a port is stripped to scheme://host:port by the module
                    status, _, _, doc = cloud.request("GET", "/", scheme=scheme)
                    self.assertEqual(doc["versions"]["values"][0]["links"][0]["href"],
                                     base + "/v3/")
                    token = cloud.login()
                    self.assertEqual(cloud.request("GET", "/compute/v2.1/servers",
                                                   token=token, scheme=scheme)[0], 200)
                # the /v3 alias reaches the identity service
                st = cloud.state()
                status = cloud.request("POST", "/v3/auth/tokens", auth_body(
                    "demo", "demo-secret", {"id": st["projects"]["demo"]}))[0]
                self.assertEqual(status, 201)
            finally:
                cloud.proc.send_signal(signal.SIGTERM)
                self.assertEqual(cloud.proc.wait(10), 0)
                log = cloud.stderr_text()
                cloud.stop()
            self.assertIn("POST /v3/auth/tokens", log)
            self.assertNotIn("demo-secret", log)

    def test_refuses_non_loopback_host(self):
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([sys.executable, FAKE, "--port-file", os.path.join(d, "p"),
                                "--host", "0.0.0.0"], capture_output=True, timeout=30)
            self.assertNotEqual(r.returncode, 0)
            self.assertFalse(os.path.exists(os.path.join(d, "p")))


class IdentityTest(SharedCloudTest):
    def test_login_body_and_catalog(self):
        body = auth_body("demo", "demo-secret", {"id": self.project})
        status, hdrs, _, doc = self.cloud.request("POST", "/identity/v3/auth/tokens", body)
        self.assertEqual(status, 201)
        token = doc["token"]
        self.assertRegex(token["expires_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000000Z$")
        self.assertRegex(token["issued_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000000Z$")
        self.assertEqual(token["project"]["id"], self.project)
        self.assertEqual(token["user"]["name"], "demo")
        urls = {e["type"]: [p["url"] for p in e["endpoints"] if p["interface"] == "public"][0]
                for e in token["catalog"]}
        base = "http://127.0.0.1:%d" % self.cloud.ports["http"]
        self.assertEqual(urls["compute"], base + "/compute/v2.1")
        self.assertEqual(urls["volumev3"], base + "/volume/v3/" + self.project)
        self.assertEqual(urls["block-storage"], urls["volumev3"])
        self.assertNotRegex(dict(hdrs)["X-Subject-Token"], r"\s")

    def test_scopes_and_wrong_credentials(self):
        admin_project = self.cloud.state()["projects"]["admin"]
        cases = [
            ("demo ok", auth_body("demo", "demo-secret", {"id": self.project}), 201),
            ("unscoped", auth_body("demo", "demo-secret"), 201),
            ("admin by project name", auth_body(
                "admin", "admin-secret", {"name": "admin", "domain": {"name": "Default"}}), 201),
            ("admin in demo project", auth_body("admin", "admin-secret",
                                                {"id": self.project}), 201),
            ("region inside project ignored", auth_body(
                "demo", "demo-secret", {"id": self.project, "region": "RegionOne"}), 201),
            ("wrong password", auth_body("demo", "nope", {"id": self.project}), 401),
            ("unknown user", auth_body("ghost", "demo-secret", {"id": self.project}), 401),
            ("wrong domain", auth_body("demo", "demo-secret", {"id": self.project},
                                       domain="Other"), 401),
            ("no role in project", auth_body("demo", "demo-secret", {"id": admin_project}), 401),
            ("unknown project", auth_body("demo", "demo-secret", {"id": "0" * 32}), 401),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                status, hdrs, _, doc = self.cloud.request("POST", "/identity/v3/auth/tokens",
                                                          body)
                self.assertEqual(status, expected)
                if expected == 401:
                    self.assertEqual(doc, {"error": {
                        "code": 401, "title": "Unauthorized",
                        "message": "The request you have made requires authentication."}})
                    self.assertIn("WWW-Authenticate", dict(hdrs))
        # a body the module builds from a password with a double quote
        status = self.cloud.request("POST", "/identity/v3/auth/tokens",
                                    '{ "auth": {"password": "a"b"}}')[0]
        self.assertEqual(status, 400)

    def test_application_credentials(self):
        token = self.cloud.login()
        # the owner's id is in its token answer
        status, _, _, doc = self.cloud.request("GET", "/identity/v3/auth/tokens", token=token,
                                               headers={"X-Subject-Token": token})
        self.assertEqual(status, 200)
        demo_id = doc["token"]["user"]["id"]
        path = "/identity/v3/users/%s/application_credentials" % demo_id
        made = self.cloud.ok("POST", path, {"application_credential": {"name": "kestrel"}},
                             token=token, expect=(201,))["application_credential"]
        self.assertEqual(made["project_id"], self.project)
        self.assertEqual(self.cloud.request("POST", path, {"application_credential": {
            "name": "kestrel"}}, token=token)[0], 409)
        self.assertEqual(self.cloud.request("POST", path, {"application_credential": {
            "name": "other"}})[0], 401)

        def cred(ref):
            return {"auth": {"identity": {"methods": ["application_credential"],
                                          "application_credential": ref}}}
        by_name = {"name": "kestrel", "secret": made["secret"],
                   "user": {"name": "demo", "domain": {"name": "Default"}}}
        cases = [
            ("by id", cred({"id": made["id"], "secret": made["secret"]}), 201),
            ("by name and owner", cred(by_name), 201),
            ("wrong secret", cred({"id": made["id"], "secret": "nope"}), 401),
            ("name of another user", cred(dict(by_name, user={
                "name": "admin", "domain": {"name": "Default"}})), 401),
            ("scope beside it", {"auth": dict(cred({"id": made["id"], "secret": made["secret"]})[
                "auth"], scope={"project": {"id": self.project}})}, 401),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                status, hdrs, _, doc = self.cloud.request("POST", "/identity/v3/auth/tokens", body)
                self.assertEqual(status, expected)
                if expected == 201:
                    self.assertEqual(doc["token"]["methods"], ["application_credential"])
                    self.assertEqual(doc["token"]["project"]["id"], self.project)
                    types = {e["type"] for e in doc["token"]["catalog"]}
                    self.assertLessEqual({"compute", "volumev3", "block-storage", "image"}, types)
                    self.cloud.ok("GET", "/compute/v2.1/servers", token=dict(hdrs)["X-Subject-Token"])
        logged = json.dumps(self.cloud.control("GET", "requests"))
        self.assertNotIn(made["secret"], logged.replace('"secret": "%s"' % made["secret"], ""))
        self.assertIn('\\"secret\\": \\"***\\"', logged)

    def test_catalog_regions_and_left_out_services(self):
        self.cloud.control("POST", "config", {"catalog_without": ["block-storage"]})
        status, _, _, doc = self.cloud.request("POST", "/identity/v3/auth/tokens", auth_body(
            "demo", "demo-secret", {"id": self.project}))
        catalog = {e["type"]: e["endpoints"] for e in doc["token"]["catalog"]}
        self.assertNotIn("block-storage", catalog)
        self.assertEqual({(e["region_id"], e["interface"]) for e in catalog["volumev3"]},
                         {(r, i) for r in ("RegionOne", "RegionTwo")
                          for i in ("public", "internal", "admin")})

    def test_api_requests_need_a_valid_unexpired_token(self):
        token = self.cloud.login()
        for bad in (None, "", "garbage"):
            with self.subTest(token=bad):
                status, _, _, doc = self.cloud.request("GET", self.comp + "/servers/detail",
                                                       token=bad)
                self.assertEqual(status, 401)
                self.assertEqual(doc["error"]["code"], 401)
        self.assertEqual(self.cloud.request("GET", self.vol + "/volumes", token=token)[0], 200)
        self.cloud.control("POST", "config", {"token_lifetime": 1})
        short = self.cloud.login()
        status, _, _, doc = self.cloud.request("POST", "/identity/v3/auth/tokens",
                                               auth_body("demo", "demo-secret",
                                                         {"id": self.project}))
        self.assertEqual(doc["token"]["expires_at"] > doc["token"]["issued_at"], True)
        time.sleep(2.1)
        self.assertEqual(self.cloud.request("GET", self.vol + "/volumes", token=short)[0], 401)
        self.assertEqual(self.cloud.request("GET", self.vol + "/volumes", token=token)[0], 200)
        self.cloud.control("POST", "token", {"expire_all": True})
        self.assertEqual(self.cloud.request("GET", self.vol + "/volumes", token=token)[0], 401)

    def test_header_orders_as_the_module_reads_them(self):
        body = json.dumps(auth_body("demo", "demo-secret", {"id": self.project}))
        raw_request = ("POST /identity/v3/auth/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(body), body)).encode()
        cases = [  # order, case, header names in order, token usable by the module
            ("token_first", "canonical", ["X-Subject-Token", "Vary", "x-openstack-request-id"],
             True),
            ("token_first", "lower", ["x-subject-token", "vary", "x-openstack-request-id"],
             True),
            ("vary_first", "canonical", ["Vary", "x-openstack-request-id", "X-Subject-Token"],
             False),
            ("token_gap", "canonical", ["X-Subject-Token", "x-openstack-request-id", "Vary"],
             False),
        ]
        for order, case, names, usable in cases:
            with self.subTest(order=order, case=case):
                self.cloud.control("POST", "config", {"header_order": order, "header_case": case})
                raw = raw_exchange(self.cloud.ports["http"], raw_request)
                lines = raw.split("\r\n\r\n", 1)[0].split("\r\n")
                seen = [ln.split(":", 1)[0] for ln in lines[1:]
                        if ln.split(":", 1)[0].lower() in
                        ("x-subject-token", "vary", "x-openstack-request-id")]
                self.assertEqual(seen, names)
                token = module_token(raw)
                status = self.cloud.request("GET", self.comp + "/servers", token=token)[0]
                self.assertEqual(status, 200 if usable else 401)


class ComputeTest(SharedCloudTest):
    def test_kestrel_vm_and_admin_only_fields(self):
        demo, admin = self.cloud.login(), self.cloud.login("admin")
        listing = self.cloud.ok("GET", self.comp + "/servers/detail", token=demo)
        self.assertEqual([(s["id"], s["name"], s["status"]) for s in listing["servers"]],
                         [(self.kvm, "kestrel-vm", "ACTIVE")])
        self.assertEqual(list(listing), ["servers"])
        as_demo = self.cloud.ok("GET", self.comp + "/servers/" + self.kvm, token=demo)["server"]
        as_admin = self.cloud.ok("GET", self.comp + "/servers/" + self.kvm,
                                 token=admin)["server"]
        attr = ["OS-EXT-SRV-ATTR:host", "OS-EXT-SRV-ATTR:hypervisor_hostname",
                "OS-EXT-SRV-ATTR:instance_name"]
        for key in attr:
            self.assertNotIn(key, as_demo)
            self.assertIsInstance(as_admin[key], str)
        hyps = self.cloud.ok("GET", self.comp + "/os-hypervisors/detail",
                             token=admin)["hypervisors"]
        self.assertEqual(hyps[0]["hypervisor_hostname"],
                         as_admin["OS-EXT-SRV-ATTR:hypervisor_hostname"])
        status, _, _, doc = self.cloud.request("GET", self.comp + "/os-hypervisors/detail",
                                               token=demo)
        self.assertEqual((status, doc["forbidden"]["code"]), (403, 403))
        self.assertEqual(as_demo["addresses"]["private"][0]["addr"], "10.0.0.2")
        self.assertEqual(len(as_demo["os-extended-volumes:volumes_attached"]), 1)
        self.assertEqual(as_demo["key_name"], "default-key")
        self.assertEqual(as_demo["security_groups"], [{"name": "default"}])
        # listings the module reads
        zones = self.cloud.ok("GET", self.comp + "/os-availability-zone",
                              token=demo)["availabilityZoneInfo"]
        self.assertEqual([(z["zoneName"], z["zoneState"]["available"]) for z in zones],
                         [("nova", True)])
        kps = self.cloud.ok("GET", self.comp + "/os-keypairs", token=demo)["keypairs"]
        self.assertEqual(kps[0]["keypair"]["name"], "default-key")
        flavors = self.cloud.ok("GET", self.comp + "/flavors/detail", token=demo)["flavors"]
        self.assertTrue(all(isinstance(f["id"], str) for f in flavors))
        nets = self.cloud.ok("GET", self.comp + "/os-networks", token=demo)["networks"]
        self.assertEqual(sorted(n["label"] for n in nets), ["private", "public"])
        ifaces = self.cloud.ok("GET", self.comp + "/servers/%s/os-interface" % self.kvm,
                               token=demo)["interfaceAttachments"]
        self.assertEqual([i["net_id"] for i in ifaces],
                         [n["id"] for n in nets if n["label"] == "private"])

    def test_seeded_servers_and_reset(self):
        st = self.cloud.state()
        group = st["server_groups"][0]["id"]
        ids = self.cloud.control("POST", "seed", {"servers": [{
            "name": "web", "volumes": [{"size": 1, "bootable": True}, {"size": 2}],
            "networks": [{"name": "private", "fixed_ip": "10.0.0.5"}, {"name": "public"}],
            "key_name": None, "flavor": "2", "security_groups": [], "server_group": group,
            "metadata": {"role": "web"}}]})
        sid = ids["servers"][0]
        token = self.cloud.login()
        server = self.cloud.ok("GET", self.comp + "/servers/" + sid, token=token)["server"]
        self.assertEqual(server["addresses"]["private"][0]["addr"], "10.0.0.5")
        self.assertEqual(list(server["addresses"]), ["private", "public"])
        self.assertIsNone(server["key_name"])
        self.assertNotIn("security_groups", server)
        self.assertEqual(server["metadata"], {"role": "web"})
        self.assertEqual(server["flavor"]["id"], "2")
        vols = [v["id"] for v in server["os-extended-volumes:volumes_attached"]]
        sizes = [self.cloud.ok("GET", self.vol + "/volumes/" + v, token=token)["volume"]["size"]
                 for v in vols]
        self.assertEqual(sizes, [1, 2])
        groups = self.cloud.ok("GET", self.comp + "/os-server-groups", token=token)
        self.assertEqual(groups["server_groups"][0]["members"], [sid])
        # a refused seed changes nothing; reset forgets everything seeded
        seeded = self.cloud.state()
        for bad in ({"networks": [{"name": "private", "fixed_ip": "10.0.0.5"}],
                     "volumes": [{"size": 1}]},
                    {"volumes": [{"size": 1, "volume_type": "slow"}]},
                    {"networks": [{"name": "nowhere"}]}):
            with self.subTest(bad=bad), self.assertRaises(AssertionError):
                self.cloud.control("POST", "seed", {"servers": [bad]})
        after_refusals = self.cloud.state()
        for kind in ("servers", "volumes", "attachments"):
            self.assertEqual(len(after_refusals[kind]), len(seeded[kind]), kind)
        self.cloud.control("POST", "reset")
        after = self.cloud.state()
        self.assertEqual([s["id"] for s in after["servers"]], [self.kvm])
        self.assertEqual(after["projects"], st["projects"])
        self.assertEqual(self.cloud.request("GET", self.comp + "/servers", token=token)[0], 401)

    def test_servers_booted_from_an_image(self):
        # Nova's two shapes: "image" names the image of a server booted from
        # it, and its local root disk keeps /dev/vda, so data volumes start at
        # /dev/vdb; a server booted from a volume has "" and its volume at vda.
        image = self.cloud.state()["images"][0]["id"]
        ids = self.cloud.control("POST", "seed", {"servers": [
            {"name": "img-only", "image": image},
            {"name": "img-data", "image": image, "volumes": [{"size": 1}, {"size": 2}]},
            {"name": "bfv", "image": image, "volumes": [{"size": 1, "bootable": True}]}]})
        token = self.cloud.login()
        devices = {}
        for sid in ids["servers"]:
            server = self.cloud.ok("GET", self.comp + "/servers/" + sid, token=token)["server"]
            attachments = self.cloud.ok("GET", self.comp + "/servers/%s/os-volume_attachments" % sid,
                                        token=token)["volumeAttachments"]
            devices[server["name"]] = (server["image"] and server["image"]["id"],
                                       [a["device"] for a in attachments])
        self.assertEqual(devices, {"img-only": (image, []),
                                   "img-data": (image, ["/dev/vdb", "/dev/vdc"]),
                                   "bfv": ("", ["/dev/vda"])})
        # attached later, a volume still does not take the root disk's name
        vid = self.cloud.control("POST", "seed", {"volumes": [{"size": 1}]})["volumes"][0]
        att = self.cloud.ok("POST", self.comp + "/servers/%s/os-volume_attachments" % ids["servers"][0],
                            {"volumeAttachment": {"volumeId": vid, "device": None}}, token=token)
        self.assertEqual(att["volumeAttachment"]["device"], "/dev/vdb")

    def test_volume_creation_polls(self):
        self.cloud.control("POST", "config", {"transition_polls": 0, "volume_creation_polls": 3})
        token = self.cloud.login()
        vid = self.cloud.ok("POST", self.vol + "/volumes", {"volume": {"size": 1}}, token=token,
                            expect=(202,))["volume"]["id"]
        seen = [self.cloud.ok("GET", self.vol + "/volumes/" + vid, token=token)["volume"]["status"]
                for _ in range(4)]
        self.assertEqual(seen, ["creating"] * 3 + ["available"])

    def test_paging(self):
        self.cloud.control("POST", "seed", {"servers": [{"name": "s%d" % i} for i in range(4)]})
        self.cloud.control("POST", "config", {"page_size": 2})
        token = self.cloud.login()
        names, path, pages = [], self.comp + "/servers/detail", 0
        while path:
            doc = self.cloud.ok("GET", path, token=token)
            pages += 1
            names += [s["name"] for s in doc["servers"]]
            links = doc.get("servers_links")
            if links:
                self.assertEqual(links[0]["rel"], "next")
                self.assertIn("limit=2", links[0]["href"])
                self.assertIn("marker=" + doc["servers"][-1]["id"], links[0]["href"])
                path = links[0]["href"].split(str(self.cloud.ports["http"]), 1)[1]
            else:
                path = None
        self.assertEqual(names, ["kestrel-vm", "s0", "s1", "s2", "s3"])
        self.assertEqual(pages, 3)
        # an explicit smaller limit wins, an unknown marker is an error
        doc = self.cloud.ok("GET", self.comp + "/servers?limit=1", token=token)
        self.assertEqual(len(doc["servers"]), 1)
        self.assertEqual(self.cloud.request("GET", self.comp + "/servers?marker=nope",
                                            token=token)[0], 400)
        # server groups page by offset without links, as in Nova; hypervisors by marker
        self.cloud.control("POST", "seed", {"server_groups": [{"name": "g%d" % i} for i in range(2)],
                                            "hypervisors": [{"hypervisor_hostname": "c2"}]})
        doc = self.cloud.ok("GET", self.comp + "/os-server-groups", token=token)
        self.assertEqual(len(doc["server_groups"]), 2)
        self.assertNotIn("server_groups_links", doc)
        doc = self.cloud.ok("GET", self.comp + "/os-server-groups?offset=2", token=token)
        self.assertEqual([g["name"] for g in doc["server_groups"]], ["g1"])
        admin = self.cloud.login("admin")
        doc = self.cloud.ok("GET", self.comp + "/os-hypervisors/detail?limit=1", token=admin)
        self.assertEqual(len(doc["hypervisors"]), 1)
        self.assertIn("marker=1", doc["hypervisors_links"][0]["href"])


class FlowTest(SharedCloudTest):
    def poll(self, path, key, token, until, limit=10):
        seen = []
        for _ in range(limit):
            status, _, _, doc = self.cloud.request("GET", path, token=token)
            value = doc[key]["status"] if status == 200 else status
            seen.append(value)
            if value == until:
                return seen
        self.fail("%s never reached %s: %s" % (path, until, seen))

    def test_backup_like_flow_leaves_nothing(self):
        token = self.cloud.login()
        before = self.cloud.state()
        boot = before["volumes"][0]["id"]
        # snapshot an in-use volume: needs force
        status, _, _, doc = self.cloud.request("POST", self.vol + "/snapshots", {
            "snapshot": {"name": "snapshot-x", "description": "arch", "volume_id": boot}},
            token=token)
        self.assertEqual((status, list(doc)), (400, ["badRequest"]))
        snap = self.cloud.ok("POST", self.vol + "/snapshots", {"snapshot": {
            "name": "snapshot-x", "description": "arch", "volume_id": boot, "force": True}},
            token=token, expect=(202,))["snapshot"]
        self.assertEqual(snap["status"], "creating")
        self.assertEqual(self.poll(self.vol + "/snapshots/" + snap["id"], "snapshot", token,
                                   "available"), ["creating", "available"])
        # the body the module sends for a volume from a snapshot
        body = ('{"volume": {"size": 10, "availability_zone": "nova", "snapshot_id": "%s", '
                '"description": "Based on snapshot %s", "volume_type": "__DEFAULT__", '
                '"consistencygroup_id": null, "name": "kestrel-vm-boot"}}'
                % (snap["id"], snap["id"]))
        new = self.cloud.ok("POST", self.vol + "/volumes", body, token=token,
                            expect=(202,))["volume"]
        self.assertEqual((new["status"], new["bootable"], new["snapshot_id"]),
                         ("creating", "true", snap["id"]))
        self.assertIn("image_id", new["volume_image_metadata"])
        self.assertEqual(self.poll(self.vol + "/volumes/" + new["id"], "volume", token,
                                   "available"), ["creating", "available"])
        att = self.cloud.ok("POST", self.comp + "/servers/%s/os-volume_attachments" % self.kvm,
                            '{"volumeAttachment": {"volumeId": "%s", "device": null}}'
                            % new["id"], token=token)["volumeAttachment"]
        self.assertEqual((att["volumeId"], att["serverId"], att["device"]),
                         (new["id"], self.kvm, "/dev/vdb"))
        self.assertEqual(self.poll(self.vol + "/volumes/" + new["id"], "volume", token,
                                   "in-use"), ["attaching", "in-use"])
        kvm_atts = [a for a in self.cloud.state()["attachments"]
                    if a["kestrel_vm"] and a["volume_id"] == new["id"]]
        self.assertEqual(len(kvm_atts), 1)
        # the source volume cannot go while its snapshot exists
        self.assertEqual(self.cloud.request("DELETE", self.vol + "/volumes/" + new["id"],
                                            token=token)[0], 400)
        status, _, text, _ = self.cloud.request(
            "DELETE", self.comp + "/servers/%s/os-volume_attachments/%s" % (self.kvm, new["id"]),
            token=token)
        self.assertEqual((status, text), (202, ""))
        self.assertEqual(self.poll(self.vol + "/volumes/" + new["id"], "volume", token,
                                   "available"), ["detaching", "available"])
        for path, key in ((self.vol + "/volumes/" + new["id"], "volume"),
                          (self.vol + "/snapshots/" + snap["id"], "snapshot")):
            status, _, text, _ = self.cloud.request("DELETE", path, token=token)
            self.assertEqual((status, text), (202, ""))
            self.assertEqual(self.poll(path, key, token, 404), ["deleting", 404])
        status, _, _, doc = self.cloud.request("GET", self.vol + "/volumes/" + new["id"],
                                               token=token)
        self.assertIn("itemNotFound", doc)
        after = self.cloud.state()
        for kind in ("servers", "volumes", "snapshots", "attachments"):
            self.assertEqual(sorted(o["id"] for o in after[kind]),
                             sorted(o["id"] for o in before[kind]), kind)

    def test_restore_like_flow(self):
        self.cloud.control("POST", "config", {"transition_polls": 2})
        token = self.cloud.login()
        st = self.cloud.state()
        image = st["images"][0]["id"]
        private = [n["id"] for n in st["networks"] if n["label"] == "private"][0]
        group = st["server_groups"][0]["id"]
        boot = self.cloud.ok("POST", self.vol + "/volumes", {"volume": {
            "size": 1, "availability_zone": None, "imageRef": image, "description": None,
            "metadata": {}, "volume_type": "fast", "consistencygroup_id": None,
            "name": "boot"}}, token=token, expect=(202,))["volume"]
        self.assertEqual(self.poll(self.vol + "/volumes/" + boot["id"], "volume", token,
                                   "available"),
                         ["creating", "creating", "downloading", "downloading", "available"])
        self.assertEqual(boot["volume_type"], "fast")
        self.cloud.control("POST", "config", {"transition_polls": 0})
        body = ('{"server": {"name": "restored", "availability_zone": "nova", "flavorRef" : "1",'
                ' "key_name" : "default-key", "security_groups": [{"name": "default"}], '
                '"metadata": {"role": "db"},"networks": [{"uuid": "%s","fixed_ip": "10.0.0.9"}],'
                '"block_device_mapping_v2": [{"uuid": "%s", "source_type": "volume", '
                '"destination_type": "volume", "boot_index": 0, "delete_on_termination": false}]}'
                ', "OS-SCH-HNT:scheduler_hints": { "group": "%s"}}' % (private, boot["id"], group))
        status, hdrs, _, doc = self.cloud.request("POST", self.comp + "/servers", body,
                                                  token=token)
        self.assertEqual(status, 202)
        sid = doc["server"]["id"]
        self.assertTrue(dict(hdrs)["Location"].endswith("/servers/" + sid))
        server = self.cloud.ok("GET", self.comp + "/servers/" + sid, token=token)["server"]
        self.assertEqual(server["status"], "ACTIVE")
        self.assertEqual(server["image"], "")
        self.assertEqual(server["addresses"]["private"][0]["addr"], "10.0.0.9")
        self.assertEqual(server["os-extended-volumes:volumes_attached"], [{"id": boot["id"]}])
        groups = self.cloud.ok("GET", self.comp + "/os-server-groups/" + group, token=token)
        self.assertIn(sid, groups["server_group"]["members"])
        # a second server in the anti-affinity group finds no host
        other = self.cloud.control("POST", "seed", {"volumes": [{"size": 1, "bootable": True}]})
        doc = self.cloud.ok("POST", self.comp + "/servers", body.replace(
            boot["id"], other["volumes"][0]).replace("10.0.0.9", "10.0.0.10"), token=token,
            expect=(202,))
        crowded = self.cloud.ok("GET", self.comp + "/servers/" + doc["server"]["id"],
                                token=token)["server"]
        self.assertEqual(crowded["status"], "ERROR")
        self.assertIn("No valid host", crowded["fault"]["message"])
        # the boot volume is freed once the deletion is done; reading the
        # volume alone moves it on
        self.cloud.control("POST", "config", {"transition_polls": 1})
        status, _, text, _ = self.cloud.request("DELETE", self.comp + "/servers/" + sid,
                                                token=token)
        self.assertEqual((status, text), (204, ""))
        self.assertEqual(self.poll(self.vol + "/volumes/" + boot["id"], "volume", token,
                                   "available"), ["in-use", "available"])
        vol = self.cloud.ok("GET", self.vol + "/volumes/" + boot["id"], token=token)["volume"]
        self.assertEqual(vol["attachments"], [])
        status, _, _, doc = self.cloud.request("GET", self.comp + "/servers/" + sid, token=token)
        self.assertEqual((status, doc["itemNotFound"]["code"]), (404, 404))
        groups = self.cloud.ok("GET", self.comp + "/os-server-groups/" + group, token=token)
        self.assertNotIn(sid, groups["server_group"]["members"])

    def test_refused_requests(self):
        token = self.cloud.login()
        st = self.cloud.state()
        boot = st["volumes"][0]["id"]
        spare, bootable = self.cloud.control("POST", "seed", {"volumes": [
            {"size": 1}, {"size": 1, "bootable": True}]})["volumes"]
        base = {"name": "x", "flavorRef": "1", "networks": "none",
                "block_device_mapping_v2": [{"uuid": spare, "source_type": "volume",
                                             "destination_type": "volume", "boot_index": 0}]}
        cases = [  # name, method, path, body, status, fault name
            ("attach in-use volume", "POST",
             self.comp + "/servers/%s/os-volume_attachments" % self.kvm,
             {"volumeAttachment": {"volumeId": boot}}, 400, "badRequest"),
            ("attach unknown volume", "POST",
             self.comp + "/servers/%s/os-volume_attachments" % self.kvm,
             {"volumeAttachment": {"volumeId": "nope"}}, 404, "itemNotFound"),
            ("detach not attached", "DELETE",
             self.comp + "/servers/%s/os-volume_attachments/%s" % (self.kvm, spare), None, 404,
             "itemNotFound"),
            ("delete in-use volume", "DELETE", self.vol + "/volumes/" + boot, None, 400,
             "badRequest"),
            ("unknown server", "GET", self.comp + "/servers/nope", None, 404, "itemNotFound"),
            ("unknown server group", "GET", self.comp + "/os-server-groups/nope", None, 404,
             "itemNotFound"),
            ("unknown volume type", "POST", self.vol + "/volumes",
             {"volume": {"size": 1, "volume_type": "slow"}}, 404, "itemNotFound"),
            ("unknown zone", "POST", self.vol + "/volumes",
             {"volume": {"size": 1, "availability_zone": "mars"}}, 400, "badRequest"),
            ("snapshot not available", "POST", self.vol + "/volumes",
             {"volume": {"size": 1, "snapshot_id": "nope"}}, 404, "itemNotFound"),
            ("other project in URL", "GET", "/volume/v3/%s/volumes" % ("0" * 32), None, 400,
             "badRequest"),
            ("null flavor", "POST", self.comp + "/servers",
             {"server": dict(base, flavorRef=None)}, 400, "badRequest"),
            ("not bootable", "POST", self.comp + "/servers", {"server": base}, 400,
             "badRequest"),
            ("unknown group", "POST", self.comp + "/servers",
             {"server": dict(base, block_device_mapping_v2=[{
                 "uuid": bootable, "source_type": "volume", "destination_type": "volume",
                 "boot_index": 0}]), "OS-SCH-HNT:scheduler_hints": {"group": "nope"}}, 404,
             "itemNotFound"),
            ("malformed JSON", "POST", self.comp + "/servers", '{"server": ', 400, "badRequest"),
        ]
        for name, method, path, body, status, fault in cases:
            with self.subTest(name):
                got, _, text, doc = self.cloud.request(method, path, body, token=token)
                self.assertEqual(got, status, text)
                self.assertEqual(list(doc), [fault])
                self.assertEqual(doc[fault]["code"], status)
        self.assertEqual(self.cloud.state()["servers"], st["servers"])


class QuotaTest(SharedCloudTest):
    def test_quota_set_with_usage_counts_volumes_snapshots_and_their_gigabytes(self):
        token = self.cloud.login()
        boot = self.cloud.state()["volumes"][0]["id"]
        self.cloud.ok("POST", self.vol + "/snapshots", {"snapshot": {
            "name": "s", "volume_id": boot, "force": True}}, token=token, expect=(202,))
        self.cloud.control("POST", "config", {"quota_limits": {"volumes": 5, "gigabytes": 30}})
        path = self.vol + "/os-quota-sets/" + self.project
        quota = self.cloud.ok("GET", path + "?usage=true", token=token)["quota_set"]
        self.assertEqual(quota["id"], self.project)
        self.assertEqual(quota["volumes"], {"limit": 5, "in_use": 1, "reserved": 0, "allocated": 0})
        self.assertEqual(quota["snapshots"], {"limit": -1, "in_use": 1, "reserved": 0, "allocated": 0})
        self.assertEqual(quota["gigabytes"]["in_use"], 20)  # the 10 GB volume and its snapshot
        self.assertIn("gigabytes___DEFAULT__", quota)
        plain = self.cloud.ok("GET", path, token=token)["quota_set"]
        self.assertEqual((plain["volumes"], plain["gigabytes"], plain["snapshots"]), (5, 30, -1))

    def test_quota_forbidden_by_policy_and_for_other_projects(self):
        token = self.cloud.login()
        admin_project = self.cloud.state()["projects"]["admin"]
        status, _, _, doc = self.cloud.request(
            "GET", self.vol + "/os-quota-sets/" + admin_project + "?usage=true", token=token)
        self.assertEqual((status, list(doc)), (403, ["forbidden"]))  # another project's quota
        self.cloud.control("POST", "config", {"quota_forbidden": True})
        status, _, _, doc = self.cloud.request(
            "GET", self.vol + "/os-quota-sets/" + self.project + "?usage=true", token=token)
        self.assertEqual((status, list(doc)), (403, ["forbidden"]))


class FaultTest(SharedCloudTest):
    def test_injected_answers(self):
        token = self.cloud.login()
        self.cloud.control("POST", "fault", {"method": "GET", "path": r"/servers/detail$",
                                             "status": 500, "body": '{"broken": ',
                                             "headers": {"X-Fault": "yes"}, "times": 2})
        self.cloud.control("POST", "fault", {"path": r"/os-keypairs$", "status": 200,
                                             "json": {"keypairs": "oops"}, "times": -1})
        for _ in range(2):
            status, hdrs, text, _ = self.cloud.request("GET", self.comp + "/servers/detail",
                                                       token=token)
            self.assertEqual((status, text, dict(hdrs)["X-Fault"]), (500, '{"broken": ', "yes"))
        self.assertEqual(self.cloud.request("GET", self.comp + "/servers/detail",
                                            token=token)[0], 200)
        for _ in range(3):
            self.assertEqual(self.cloud.ok("GET", self.comp + "/os-keypairs", token=token),
                             {"keypairs": "oops"})
        # method filter: a POST does not consume a GET fault
        self.cloud.control("POST", "fault", {"method": "GET", "path": "/volumes", "status": 503})
        self.assertEqual(self.cloud.request("POST", self.vol + "/volumes",
                                            {"volume": {"size": 1}}, token=token)[0], 202)
        self.assertEqual(self.cloud.request("GET", self.vol + "/volumes", token=token)[0], 503)
        self.cloud.control("DELETE", "fault")
        self.assertEqual(self.cloud.ok("GET", self.comp + "/os-keypairs",
                                       token=token)["keypairs"][0]["keypair"]["name"],
                         "default-key")
        # a dropped connection gives the client no answer at all
        self.cloud.control("POST", "fault", {"path": "/flavors", "drop": True})
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.cloud.request("GET", self.comp + "/flavors", token=token)
        # a late answer: the snapshot is made at once, its id comes too late
        vol = self.cloud.control("POST", "seed", {"volumes": [{"size": 1}]})["volumes"][0]
        self.cloud.control("POST", "fault", {"method": "POST", "path": "/snapshots$",
                                             "delay_answer": 2})
        started = time.monotonic()
        answered = []

        def create():
            self.cloud.request("POST", self.vol + "/snapshots", {"snapshot": {"volume_id": vol}},
                               token=token)
            answered.append(time.monotonic() - started)
        client = threading.Thread(target=create, daemon=True)
        client.start()
        made = []
        while not made and time.monotonic() - started < 1.5:
            made = self.cloud.control("GET", "state")["snapshots"]
        self.assertEqual((len(made), answered), (1, []))
        client.join(10)
        self.assertGreaterEqual(answered[0], 2)

    def test_made_anyway_and_metadata_removal(self):
        token = self.cloud.login()
        # a proxy's 503 to a create the service carried out
        self.cloud.control("POST", "fault", {"method": "POST", "path": "/volumes$", "status": 503,
                                             "body": "busy", "made_anyway": True})
        status, _, text, _ = self.cloud.request(
            "POST", self.vol + "/volumes", {"volume": {"size": 1, "metadata": {"k": "v", "o": "x"}}},
            token=token)
        self.assertEqual((status, text), (503, "busy"))
        made = [v for v in self.cloud.state()["volumes"] if v["metadata"].get("k") == "v"]
        self.assertEqual(len(made), 1)
        item = "%s/volumes/%s/metadata/k" % (self.vol, made[0]["id"])
        self.assertEqual(self.cloud.request("DELETE", item, token=token)[:3:2], (200, ""))
        self.assertEqual(self.cloud.request("DELETE", item, token=token)[0], 404)
        left = [v for v in self.cloud.state()["volumes"] if v["id"] == made[0]["id"]]
        self.assertEqual(left[0]["metadata"], {"o": "x"})

    def test_stuck_objects(self):
        token = self.cloud.login()
        self.cloud.control("POST", "fault", [
            {"method": "POST", "path": r"/volumes$", "stuck": "creating"},
            {"method": "POST", "path": r"/volumes$", "stuck": "error"},
            {"method": "POST", "path": r"/servers$", "stuck": "ERROR",
             "fault_message": "No valid host was found. There are not enough hosts."}])
        stuck = self.cloud.ok("POST", self.vol + "/volumes", {"volume": {"size": 1}},
                              token=token, expect=(202,))["volume"]
        failed = self.cloud.ok("POST", self.vol + "/volumes", {"volume": {"size": 1}},
                               token=token, expect=(202,))["volume"]
        normal = self.cloud.ok("POST", self.vol + "/volumes", {"volume": {"size": 1}},
                               token=token, expect=(202,))["volume"]
        for _ in range(5):
            statuses = [self.cloud.ok("GET", self.vol + "/volumes/" + v["id"],
                                      token=token)["volume"]["status"]
                        for v in (stuck, failed, normal)]
        self.assertEqual(statuses, ["creating", "error", "available"])
        boot = self.cloud.control("POST", "seed", {"volumes": [{"size": 1, "bootable": True}]})
        sid = self.cloud.ok("POST", self.comp + "/servers", {"server": {
            "name": "doomed", "flavorRef": "1", "networks": "none",
            "block_device_mapping_v2": [{"uuid": boot["volumes"][0], "source_type": "volume",
                                         "destination_type": "volume", "boot_index": 0}]}},
            token=token, expect=(202,))["server"]["id"]
        admin = self.cloud.login("admin")
        server = self.cloud.ok("GET", self.comp + "/servers/" + sid, token=admin)["server"]
        self.assertEqual(server["status"], "ERROR")
        self.assertEqual(server["fault"]["message"],
                         "No valid host was found. There are not enough hosts.")
        self.assertIsNone(server["OS-EXT-SRV-ATTR:host"])

    def test_stuck_attachment_and_forced_status(self):
        token = self.cloud.login()
        vid = self.cloud.control("POST", "seed", {"volumes": [{"size": 1}]})["volumes"][0]
        self.cloud.control("POST", "fault", {"method": "POST", "path": "/os-volume_attachments$",
                                             "stuck": "attaching"})
        self.cloud.ok("POST", self.comp + "/servers/%s/os-volume_attachments" % self.kvm,
                      {"volumeAttachment": {"volumeId": vid}}, token=token)
        for _ in range(4):
            vol = self.cloud.ok("GET", self.vol + "/volumes/" + vid, token=token)["volume"]
        self.assertEqual(vol["status"], "attaching")
        self.cloud.control("POST", "status", {"kind": "volumes", "id": vid, "status": "in-use"})
        vol = self.cloud.ok("GET", self.vol + "/volumes/" + vid, token=token)["volume"]
        self.assertEqual(vol["status"], "in-use")


class ImageTest(SharedCloudTest):
    IMAGES = "/image/v2/images"

    def setUp(self):
        super().setUp()
        self.token = self.cloud.login()
        self.files = tempfile.TemporaryDirectory()
        self.addCleanup(self.files.cleanup)

    def exchange(self, method, path, body=None, headers=None):
        """Like request, with the body as bytes (image data is binary)."""
        conn = self.cloud.connection()
        try:
            conn.request(method, path, body=body,
                         headers=dict(headers or {}, **{"X-Auth-Token": self.token}))
            resp = conn.getresponse()
            return resp.status, resp, resp.read()
        finally:
            conn.close()

    def write_file(self, name, data):
        path = os.path.join(self.files.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def create(self, **fields):
        body = dict({"name": "img", "disk_format": "raw", "container_format": "bare"}, **fields)
        return self.cloud.ok("POST", self.IMAGES, body, token=self.token, expect=(201,))

    def show(self, iid):
        return self.cloud.ok("GET", "%s/%s" % (self.IMAGES, iid), token=self.token)

    def upload(self, iid, data, chunked=False):
        body = iter([data[:len(data) // 2], data[len(data) // 2:]]) if chunked else data
        headers = {"Content-Type": "application/octet-stream"}
        if chunked:
            headers["Transfer-Encoding"] = "chunked"
        conn = self.cloud.connection()
        try:
            conn.request("PUT", "%s/%s/file" % (self.IMAGES, iid), body=body,
                         headers=dict(headers, **{"X-Auth-Token": self.token}),
                         encode_chunked=chunked)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def data_of(self, iid):
        return self.exchange("GET", "%s/%s/file" % (self.IMAGES, iid))

    def in_state(self, iid):
        return next((i for i in self.cloud.state()["images"] if i["id"] == iid), None)

    def test_versions_and_token(self):
        status, _, _, doc = self.cloud.request("GET", "/image/")
        self.assertEqual(status, 300)
        current = [v for v in doc["versions"] if v["status"] == "CURRENT"]
        self.assertEqual(len(current), 1)
        self.assertTrue(current[0]["links"][0]["href"].endswith("/image/v2/"))
        self.assertEqual(self.cloud.request("GET", self.IMAGES)[0], 401)
        self.assertEqual(self.cloud.request("GET", self.IMAGES, token="nope")[0], 401)

    def test_upload_download_and_delete(self):
        img = self.create(name="disk", kestrel_task="t1", min_disk=3)
        self.assertEqual((img["status"], img["size"], img["checksum"], img["os_hash_value"],
                          img["kestrel_task"], img["min_disk"], img["self"], img["file"]),
                         ("queued", None, None, None, "t1", 3, "/v2/images/" + img["id"],
                          "/v2/images/%s/file" % img["id"]))
        # no data yet
        self.assertEqual(self.data_of(img["id"])[0], 204)
        data = os.urandom(3 * 1024 * 1024 + 17)
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                iid = img["id"] if not chunked else self.create()["id"]
                self.assertEqual(self.upload(iid, data, chunked)[0], 204)
                shown = self.show(iid)
                self.assertEqual((shown["status"], shown["size"], shown["checksum"],
                                  shown["os_hash_algo"], shown["os_hash_value"]),
                                 ("active", len(data), hashlib.md5(data).hexdigest(), "sha512",
                                  hashlib.sha512(data).hexdigest()))
                status, resp, got = self.data_of(iid)
                self.assertEqual((status, got, resp.getheader("Content-MD5"),
                                  resp.getheader("Content-Length")),
                                 (200, data, shown["checksum"], str(len(data))))
                # a second upload is refused, the data stays
                self.assertEqual(self.upload(iid, b"other")[0], 409)
        data_file = self.in_state(img["id"])["data_file"]
        with open(data_file, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.cloud.request("DELETE", "%s/%s" % (self.IMAGES, img["id"]),
                                            token=self.token)[0], 204)
        self.assertEqual(self.cloud.request("GET", "%s/%s" % (self.IMAGES, img["id"]),
                                            token=self.token)[0], 404)
        self.assertFalse(os.path.exists(data_file))
        self.assertIsNone(self.in_state(img["id"]))

    def test_refused_creations_and_uploads(self):
        for body, status in (({"status": "active"}, 403), ({"checksum": "0"}, 403),
                             ({"disk_format": "floppy"}, 400), ({"min_disk": -1}, 400),
                             ({"prop": 1}, 400), ({"visibility": "everyone"}, 400)):
            with self.subTest(body=body):
                self.assertEqual(self.cloud.request("POST", self.IMAGES, body,
                                                    token=self.token)[0], status)
        # an early answer to a large upload still reaches the client
        self.assertEqual(self.upload("nope", bytes(8 * 1024 * 1024))[0], 404)
        bare = self.cloud.ok("POST", self.IMAGES, {"name": "no formats"}, token=self.token,
                             expect=(201,))
        self.assertEqual(self.upload(bare["id"], b"x")[0], 400)
        self.assertEqual(self.show(bare["id"])["status"], "queued")
        protected = self.create(protected=True)
        self.assertEqual(self.cloud.request("DELETE", "%s/%s" % (self.IMAGES, protected["id"]),
                                            token=self.token)[0], 403)
        # another project's private image is not there for the demo user
        admin = self.cloud.login("admin", project="admin")
        other = self.cloud.ok("POST", self.IMAGES, {"name": "theirs", "visibility": "private"},
                              token=admin, expect=(201,))
        self.assertEqual(self.cloud.request("GET", "%s/%s" % (self.IMAGES, other["id"]),
                                            token=self.token)[0], 404)

    def test_list_filters_and_paging(self):
        made = [self.create(name="n%d" % i, kestrel_task="t%d" % (i % 2))["id"] for i in range(5)]
        listed = self.cloud.ok("GET", self.IMAGES + "?kestrel_task=t0", token=self.token)
        self.assertEqual([i["id"] for i in listed["images"]], [made[4], made[2], made[0]])
        for query, names in (("name=n3", ["n3"]), ("status=queued&kestrel_task=t1", ["n3", "n1"]),
                             ("status=active&kestrel_task=t1", []), ("kestrel_task=t9", [])):
            with self.subTest(query=query):
                doc = self.cloud.ok("GET", self.IMAGES + "?" + query, token=self.token)
                self.assertEqual([i["name"] for i in doc["images"]], names)
        ids, path = [], self.IMAGES + "?limit=2"
        while path:
            doc = self.cloud.ok("GET", path, token=self.token)
            ids += [i["id"] for i in doc["images"]]
            path = "/image" + doc["next"] if "next" in doc else None
        self.assertEqual(ids[:5], made[::-1])
        self.assertEqual(ids[5:], [self.cloud.state()["images"][0]["id"]])
        self.assertEqual(self.cloud.request("GET", self.IMAGES + "?marker=nope",
                                            token=self.token)[0], 400)

    def seed_image_server(self, root):
        base = self.cloud.control("POST", "seed", {"images": [
            {"name": "base", "disk_format": "qcow2", "min_ram": 64,
             "properties": {"os_distro": "cirros"}}]})["images"][0]
        sid = self.cloud.control("POST", "seed", {"servers": [
            {"name": "vm", "image": base, "flavor": "2",
             "root_disk_file": self.write_file("root", root)}]})["servers"][0]
        return base, sid

    def create_image(self, sid, version=None, metadata=None):
        headers = {"X-OpenStack-Nova-API-Version": version} if version else {}
        body = {"createImage": {"name": "snap", "metadata": metadata or {}}}
        result = self.cloud.request("POST", "%s/servers/%s/action" % (self.comp, sid), body,
                                    token=self.token, headers=headers)
        if result[0] == 202:
            self.task_states = self.captured(sid)
        return result

    def captured(self, sid):
        """The server's task states, read until Nova has captured its disk."""
        states = []
        while not states or states[-1] is not None:
            server = self.cloud.ok("GET", "%s/servers/%s" % (self.comp, sid), token=self.token)
            state = server["server"]["OS-EXT-STS:task_state"]
            if not states or states[-1] != state:
                states.append(state)
        return states

    def test_create_image_of_a_server(self):
        self.cloud.control("POST", "config", {"transition_polls": 1})
        root = os.urandom(2 * 1024 * 1024 + 5)
        base, sid = self.seed_image_server(root)
        status, headers, _, doc = self.create_image(sid, "2.45", {"kestrel_task": "t1"})
        self.assertEqual(status, 202)
        self.assertNotIn("location", {k.lower() for k, _ in headers})
        iid = doc["image_id"]
        self.assertEqual(self.task_states, ["image_pending_upload", "image_uploading", None])
        seen = [self.show(iid)["status"] for _ in range(3)]
        self.assertEqual(seen[:2], ["queued", "saving"])
        while seen[-1] == "saving":  # the copy runs in the background
            seen.append(self.show(iid)["status"])
        self.assertEqual(seen[-1], "active")
        img = self.show(iid)
        self.assertEqual((img["size"], img["os_hash_value"], img["disk_format"], img["min_disk"],
                          img["min_ram"], img["kestrel_task"], img["os_distro"],
                          img["base_image_ref"], img["instance_uuid"], img["image_type"]),
                         (len(root), hashlib.sha512(root).hexdigest(), "qcow2", 20, 64, "t1",
                          "cirros", base, sid, "snapshot"))
        self.assertEqual(self.data_of(iid)[2], root)
        # before 2.45 the image is named by a Location header only, as in Nova
        for version in (None, "2.44"):
            with self.subTest(version=version):
                status, headers, text, _ = self.create_image(sid, version)
                location = dict((k.lower(), v) for k, v in headers)["location"]
                self.assertEqual((status, text), (202, ""))
                self.assertEqual(self.show(location.rsplit("/", 1)[1])["name"], "snap")

    def test_create_image_in_the_snapshot_format(self):
        # libvirt writes the snapshot of a raw disk as qcow2; Glance reads its
        # virtual size from the header
        self.cloud.control("POST", "config", {"snapshot_image_format": "qcow2"})
        root = os.urandom(1024 * 1024 + 512)
        _, sid = self.seed_image_server(root)
        iid = self.create_image(sid, "2.45")[3]["image_id"]
        while self.show(iid)["status"] != "active":
            pass
        img = self.show(iid)
        data = self.data_of(iid)[2]
        self.assertEqual((img["disk_format"], img["virtual_size"], data[:4], img["size"]),
                         ("qcow2", len(root), b"QFI\xfb", len(data)))
        qcow2, raw = self.write_file("snap.qcow2", data), os.path.join(self.files.name, "snap.raw")
        subprocess.run(["qemu-img", "convert", "-f", "qcow2", "-O", "raw", qcow2, raw], check=True)
        with open(raw, "rb") as f:
            self.assertEqual(f.read(), root)

    def test_boot_from_an_image(self):
        data = os.urandom(1024 * 1024)
        iid = self.create()["id"]
        self.assertEqual(self.upload(iid, data)[0], 204)
        vid = self.cloud.control("POST", "seed", {"volumes": [{"size": 1}]})["volumes"][0]
        queued = self.create()["id"]
        request = {"server": {"name": "restored", "flavorRef": "1", "networks": "none",
                              "imageRef": iid, "block_device_mapping_v2": [
                                  {"uuid": vid, "source_type": "volume",
                                   "destination_type": "volume", "boot_index": 1}]}}
        self.assertEqual(self.cloud.request("POST", self.comp + "/servers", dict(
            request, server=dict(request["server"], imageRef=queued)), token=self.token)[0], 400)
        sid = self.cloud.ok("POST", self.comp + "/servers", request, token=self.token,
                            expect=(202,))["server"]["id"]
        server = self.cloud.ok("GET", self.comp + "/servers/" + sid, token=self.token)["server"]
        attachments = self.cloud.ok("GET", self.comp + "/servers/%s/os-volume_attachments" % sid,
                                    token=self.token)["volumeAttachments"]
        self.assertEqual((server["image"]["id"], [a["device"] for a in attachments]),
                         (iid, ["/dev/vdb"]))
        root = next(s for s in self.cloud.state()["servers"] if s["id"] == sid)["root_disk_file"]
        # the server's disk outlives its image and goes with the server
        self.cloud.ok("DELETE", "%s/%s" % (self.IMAGES, iid), token=self.token, expect=(204,))
        with open(root, "rb") as f:
            self.assertEqual(f.read(), data)
        snap = self.create_image(sid, "2.45")[3]["image_id"]
        while self.show(snap)["status"] != "active":
            pass
        self.assertEqual(self.data_of(snap)[2], data)
        self.cloud.ok("DELETE", self.comp + "/servers/" + sid, token=self.token, expect=(204,))
        while self.cloud.request("GET", self.comp + "/servers/" + sid, token=self.token)[0] == 200:
            pass
        self.assertFalse(os.path.exists(root))

    def test_upload_faults(self):
        data = os.urandom(1024 * 1024)
        wrong = {"message": "Error in store configuration."}
        cases = (  # fault, upload status, image status, whether data and hashes are right
            ({"final": "killed"}, 204, "killed", None),
            ({"bad_hash": True}, 204, "active", False),
            ({"status": 500, "json": wrong}, 500, "queued", None),
            ({}, 204, "active", True))
        for fault, status, final, hashes_right in cases:
            with self.subTest(fault=fault):
                iid = self.create()["id"]
                if fault:
                    self.cloud.control("POST", "fault", dict(fault, method="PUT", path="/file$"))
                self.assertEqual(self.upload(iid, data)[0], status)
                img = self.show(iid)
                self.assertEqual(img["status"], final)
                got = self.data_of(iid)
                if hashes_right is None:
                    self.assertEqual((got[0], img["size"], img["checksum"]), (204, None, None))
                    continue
                self.assertEqual((got[0], got[2]), (200, data))
                self.assertEqual(img["checksum"] == hashlib.md5(data).hexdigest(), hashes_right)
                self.assertEqual(img["os_hash_value"] == hashlib.sha512(data).hexdigest(),
                                 hashes_right)
        # the image of the failed upload takes a second one
        failed = self.cloud.state()["images"][-2]["id"]
        self.assertEqual(self.upload(failed, data)[0], 204)
        self.assertEqual(self.show(failed)["status"], "active")
        leftovers = [n for n in os.listdir(os.path.dirname(self.in_state(failed)["data_file"]))
                     if n.startswith("upload-")]
        self.assertEqual(leftovers, [])

    def test_create_image_of_a_volume_backed_server(self):
        """One request snapshots every volume at one moment of the counter
        guest; the image holds no data and maps them; the guest agent froze
        the guest around them."""
        sid = self.cloud.control("POST", "seed", {"servers": [
            {"name": "db", "counter_guest": True, "volumes": [
                {"bootable": True, "image_metadata": {"hw_qemu_guest_agent": "yes"}},
                {}, {}]}]})["servers"][0]
        status, _, _, doc = self.create_image(sid, "2.45", {"kestrel_task": "t1"})
        self.assertEqual((status, self.task_states), (202, [None]))
        img = self.show(doc["image_id"])
        self.assertEqual((img["status"], img["size"], img["kestrel_task"], img["bdm_v2"]),
                         ("active", 0, "t1", "True"))
        mapping = json.loads(img["block_device_mapping"])
        state = self.cloud.state()
        snaps = {s["id"]: s for s in state["snapshots"]}
        server = next(s for s in state["servers"] if s["id"] == sid)
        taken = [snaps[m["snapshot_id"]] for m in mapping]
        self.assertEqual([s["volume_id"] for s in taken], server["volumes_attached"])
        self.assertEqual([m["device_name"] for m in mapping], ["/dev/vda", "/dev/vdb", "/dev/vdc"])
        self.assertEqual(len({s["data"] for s in taken}), 1)
        self.assertEqual([s["metadata"] for s in taken], [{}, {}, {}])
        self.assertEqual(server["agent_events"], ["freeze", "thaw"])
        # a snapshot a request later holds a later count
        vol = server["volumes_attached"][1]
        later = self.cloud.request("POST", self.vol + "/snapshots", {"snapshot": {
            "volume_id": vol, "force": True}}, token=self.token)[3]["snapshot"]["id"]
        self.assertGreater(next(s for s in self.cloud.state()["snapshots"] if s["id"] == later)["data"],
                           taken[0]["data"])

    def test_create_image_faults(self):
        root = os.urandom(512 * 1024)
        _, sid = self.seed_image_server(root)
        action = {"method": "POST", "path": "/servers/[^/]+/action$"}
        finals = {}
        for fault in ({"final": "killed"}, {"bad_hash": True}):
            self.cloud.control("POST", "fault", dict(action, **fault))
            iid = self.create_image(sid, "2.45")[3]["image_id"]
            while self.show(iid)["status"] in ("queued", "saving"):
                pass
            finals[list(fault)[0]] = self.show(iid)
        killed, bad = finals["final"], finals["bad_hash"]
        self.assertEqual((killed["status"], killed["size"], self.data_of(killed["id"])[0]),
                         ("killed", None, 204))
        self.assertIsNone(self.in_state(killed["id"])["data_file"])
        self.assertEqual((bad["status"], self.data_of(bad["id"])[2]), ("active", root))
        self.assertNotEqual(bad["checksum"], hashlib.md5(root).hexdigest())
        self.assertNotEqual(bad["os_hash_value"], hashlib.sha512(root).hexdigest())
        self.assertEqual(len(bad["os_hash_value"]), 128)

    def test_patch_of_properties(self):
        img = self.create(kestrel_task="t1", kestrel_pid="7", role="db")
        path = "%s/%s" % (self.IMAGES, img["id"])
        patch = {"Content-Type": "application/openstack-images-v2.1-json-patch"}

        def send(changes, headers=patch):
            status, _, body = self.exchange("PATCH", path, json.dumps(changes).encode(), headers)
            return status, body
        remove = [{"op": "remove", "path": "/kestrel_task"}, {"op": "remove", "path": "/kestrel_pid"}]
        self.assertEqual(send(remove, {"Content-Type": "application/json"})[0], 415)
        # one missing property refuses the whole patch
        self.assertEqual(send(remove + [{"op": "remove", "path": "/absent"}])[0], 409)
        self.assertEqual(send([{"op": "remove", "path": "/status"}])[0], 403)
        self.assertEqual(self.show(img["id"])["kestrel_task"], "t1")
        status, body = send(remove + [{"op": "add", "path": "/name", "value": "renamed"}])
        self.assertEqual(status, 200)
        shown = json.loads(body)
        self.assertEqual((shown["name"], shown["role"], "kestrel_task" in shown, "kestrel_pid" in shown),
                         ("renamed", "db", False, False))
        self.assertEqual(self.in_state(img["id"])["properties"], {"role": "db"})

    def test_download_cut_short(self):
        data = os.urandom(1024 * 1024 + 1)
        iid = self.create()["id"]
        self.upload(iid, data)
        self.cloud.control("POST", "fault", {"method": "GET", "path": "/file$", "cut": True})
        answer = raw_exchange(self.cloud.ports["http"], (
            "GET %s/%s/file HTTP/1.1\r\nHost: x\r\nX-Auth-Token: %s\r\n\r\n"
            % (self.IMAGES, iid, self.token)).encode(), text=False)
        head, body = answer.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: %d" % len(data), head)
        self.assertEqual(body, data[:len(data) // 2])
        # one-shot: the next download is whole
        self.assertEqual(self.data_of(iid)[2], data)


class DataDirTest(unittest.TestCase):
    def test_data_dir_kept_apart_and_emptied(self):
        with tempfile.TemporaryDirectory() as work:
            data_dir = os.path.join(work, "data")
            source = os.path.join(work, "disk")
            with open(source, "wb") as f:
                f.write(b"disk bytes")
            cloud = FakeCloud(extra_args=["--data-dir", data_dir])
            try:
                os.makedirs(data_dir, exist_ok=True)
                with open(os.path.join(data_dir, "mine"), "w") as f:
                    f.write("not the fake's")
                iid = cloud.control("POST", "seed", {"images": [{"data_file": source}]})["images"][0]
                image = next(i for i in cloud.state()["images"] if i["id"] == iid)
                self.assertEqual(os.path.dirname(image["data_file"]), data_dir)
                self.assertEqual(image["size"], len(b"disk bytes"))
                cloud.control("POST", "reset")
                self.assertEqual(os.listdir(data_dir), ["mine"])
            finally:
                cloud.stop()
            self.assertTrue(os.path.exists(source))
        # by default a temporary directory, gone with the fake
        cloud = FakeCloud()
        try:
            source_dir = tempfile.mkdtemp()
            source = os.path.join(source_dir, "disk")
            with open(source, "wb") as f:
                f.write(b"x")
            iid = cloud.control("POST", "seed", {"images": [{"data_file": source}]})["images"][0]
            own_dir = os.path.dirname(next(i for i in cloud.state()["images"]
                                           if i["id"] == iid)["data_file"])
            self.assertTrue(os.path.isdir(own_dir))
        finally:
            cloud.stop()
            shutil.rmtree(source_dir, ignore_errors=True)
        self.assertFalse(os.path.exists(own_dir))


class RequestLogTest(SharedCloudTest):
    def test_bodies_kept_secrets_hidden(self):
        self.cloud.control("DELETE", "requests")
        login = ('{ "auth": {"identity": { "methods": ["password"],"password": {"user": '
                 '{ "name": "demo","domain": { "name": "Default" },"password": "demo-secret"}}},'
                 '"scope": { "project": { "id": "%s"}}}}' % self.project)
        status, hdrs, _, _ = self.cloud.request("POST", "/identity/v3/auth/tokens", login)
        token = dict(hdrs)["X-Subject-Token"]
        body = '{"snapshot": {"name": "snapshot-a", "description": "d",  "force": true}}'
        self.cloud.request("POST", self.vol + "/snapshots?x=1", body, token=token,
                           headers={"Accept": "application/json",
                                    "Content-Type": "application/json"})
        self.cloud.request("DELETE", self.vol + "/volumes/nope", token=token)
        log = self.cloud.control("GET", "requests")["requests"]
        self.assertEqual([(r["method"], r["path"]) for r in log], [
            ("POST", "/identity/v3/auth/tokens"), ("POST", self.vol + "/snapshots"),
            ("DELETE", self.vol + "/volumes/nope")])
        self.assertEqual(log[0]["body"], login.replace("demo-secret", "***"))
        self.assertEqual(log[1]["body"], body)
        self.assertEqual(log[1]["query"], "x=1")
        self.assertEqual(log[1]["token_user"], "demo")
        self.assertEqual(log[2]["body"], "")
        headers = {k.lower(): v for k, v in log[1]["headers"]}
        self.assertEqual(headers["x-auth-token"], "<redacted>")
        self.assertEqual(headers["accept"], "application/json")
        everything = json.dumps(log) + json.dumps(self.cloud.state()) + self.cloud.stderr_text()
        self.assertNotIn(token, everything)
        self.assertNotIn("demo-secret", everything)
        self.cloud.control("DELETE", "requests")
        self.assertEqual(self.cloud.control("GET", "requests")["requests"], [])


if __name__ == "__main__":
    unittest.main()
