#!/usr/bin/env python3
"""Stateful stand-in for the OpenStack services the backup module talks to.

Identity (Keystone v3), compute (Nova v2.1 with its network/image proxies)
and block storage (Cinder v3) on loopback, over http and optionally https,
with a control API under /_fake/ for tests. Standard library only.
See README.md next to this file for the interface.
"""

import argparse
import copy
import hashlib
import datetime
import json
import os
import re
import secrets
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

IDENTITY_VERSION = "v3.14"
IMAGE_VERSION = "v2.16"
COMPUTE_MAX_VERSION = "2.93"
VOLUME_MAX_VERSION = "3.70"

DEFAULT_CONFIG = {
    "token_lifetime": 3600,
    "header_order": "token_first",
    "header_case": "canonical",
    "page_size": 0,
    "transition_polls": 1,
    "volume_creation_polls": None,  # "creating" of a new volume; None: transition_polls
    "snapshot_creation_polls": None,  # "creating" of a snapshot asked for; None: transition_polls
    "slow_seconds": 0,
    "root_document": "identity",
    "catalog_without": [],  # service types left out of the token's catalog
    # createImage's disk_format, as Nova's libvirt snapshot_image_format; None:
    # the server image's (the root disk's bytes as they are)
    "snapshot_image_format": None,
    # Block-storage quota limits by resource ("volumes", "snapshots",
    # "gigabytes", ...); a resource not named is unlimited (-1).
    "quota_limits": {},
    "quota_forbidden": False,  # os-quota-sets answers 403, as a restrictive policy does
}

# Header sequences of the token answer. "token_first" is what Keystone sends.
HEADER_ORDERS = {
    "token_first": ["X-Subject-Token", "Vary", "x-openstack-request-id"],
    "vary_first": ["Vary", "x-openstack-request-id", "X-Subject-Token"],
    "token_gap": ["X-Subject-Token", "x-openstack-request-id", "Vary"],
    "no_vary": ["X-Subject-Token", "x-openstack-request-id"],
}

UNAUTHORIZED_BODY = {"error": {"code": 401,
                               "message": "The request you have made requires authentication.",
                               "title": "Unauthorized"}}


class ApiError(Exception):
    """An OpenStack fault answer: {"<name>": {"code": .., "message": ..}}."""

    def __init__(self, status, name, message):
        super().__init__(message)
        self.status = status
        self.name = name
        self.message = message

    def body(self):
        return {self.name: {"code": self.status, "message": self.message}}


class GlanceError(ApiError):
    """An image service fault: an HTML page like the one Glance's web
    framework writes."""

    REASONS = {400: "Bad Request", 403: "Forbidden", 404: "Not Found",
               405: "Method Not Allowed", 409: "Conflict",
               410: "Gone", 413: "Request Entity Too Large"}

    def __init__(self, status, message):
        super().__init__(status, None, message)

    def raw(self):
        title = "%d %s" % (self.status, self.REASONS.get(self.status, "Error"))
        return ("<html>\n <head>\n  <title>%s</title>\n </head>\n <body>\n  <h1>%s</h1>\n"
                "  %s<br /><br />\n\n\n\n </body>\n</html>" % (title, title, self.message))


def not_found(message):
    return ApiError(404, "itemNotFound", message)


def bad_request(message):
    return ApiError(400, "badRequest", message)


def conflict(message):
    return ApiError(409, "conflictingRequest", message)


def forbidden(message):
    return ApiError(403, "forbidden", message)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def iso_z(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def iso_micro(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f")


def keystone_time(epoch):
    t = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.000000Z")


def new_id():
    return str(uuid.uuid4())


def redact_passwords(text):
    """Replaces the value of every "password" string member (JSON text that
    may be malformed, so a regex rather than a parser)."""
    return re.sub(r'("(?:password|secret)"\s*:\s*")((?:[^"\\]|\\.)*)(")', r"\1***\3", text)


CHUNK = 1 << 20


def file_chunks(path):
    with open(path, "rb") as f:
        while True:
            block = f.read(CHUNK)
            if not block:
                return
            yield block


def store_chunks(chunks, path):
    """Writes the byte blocks to a new file at path; returns (size, md5, sha512)
    as hex digests. The data never sits in memory as a whole."""
    md5, sha = hashlib.md5(), hashlib.sha512()
    size = 0
    with open(path, "wb") as out:
        for block in chunks:
            md5.update(block)
            sha.update(block)
            out.write(block)
            size += len(block)
    return size, md5.hexdigest(), sha.hexdigest()


def virtual_size_of(path, disk_format):
    """The disk size an image's data holds, as Glance's format inspector
    reads it: the length of raw data, the size field of a qcow2 header;
    None for other formats."""
    if disk_format == "raw":
        return os.path.getsize(path)
    if disk_format == "qcow2":
        with open(path, "rb") as f:
            header = f.read(32)
        if len(header) == 32 and header[:4] == b"QFI\xfb":
            return struct.unpack(">Q", header[24:32])[0]
    return None


def wrong_digest(hexdigest):
    """Another digest of the same length."""
    return hashlib.sha512(b"not " + hexdigest.encode()).hexdigest()[:len(hexdigest)]


class Cloud:
    """All objects of the fake cloud, guarded by one lock."""

    def __init__(self, data_dir):
        self.lock = threading.RLock()
        self._stable = {}
        self.requests = []
        self.data_dir = data_dir
        self.reset()

    def data_path(self, name):
        return os.path.join(self.data_dir, name)

    def owns_file(self, path):
        return bool(path) and os.path.dirname(os.path.abspath(path)) == \
            os.path.abspath(self.data_dir)

    def empty_data_dir(self):
        # only the files this fake made: the directory may be the caller's
        for name in os.listdir(self.data_dir):
            if not name.startswith(("image-", "upload-", "server-")):
                continue
            try:
                os.unlink(os.path.join(self.data_dir, name))
            except OSError:
                pass

    def stable_id(self, key, hex32=False):
        # Seeded objects keep their ids across resets for the life of the
        # process, so a test can write the module configuration once.
        if key not in self._stable:
            self._stable[key] = uuid.uuid4().hex if hex32 else new_id()
        return self._stable[key]

    # ------------------------------------------------------------------ seed
    def reset(self):
        with self.lock:
            self.config = dict(DEFAULT_CONFIG)
            self.faults = []
            self.tokens = {}
            self.domains = {"default": {"id": "default", "name": "Default"}}
            demo_id = self.stable_id("project:demo", True)
            admin_id = self.stable_id("project:admin", True)
            self.projects = {
                demo_id: {"id": demo_id, "name": "demo", "domain_id": "default"},
                admin_id: {"id": admin_id, "name": "admin", "domain_id": "default"},
            }
            self.roles = {
                "admin": self.stable_id("role:admin", True),
                "member": self.stable_id("role:member", True),
                "reader": self.stable_id("role:reader", True),
            }
            self.users = {}
            for name, password, grants in (
                    ("demo", "demo-secret", {demo_id: ["reader", "member"]}),
                    ("admin", "admin-secret", {admin_id: ["admin", "member", "reader"],
                                               demo_id: ["admin", "member", "reader"]})):
                uid = self.stable_id("user:" + name, True)
                self.users[uid] = {"id": uid, "name": name, "domain_id": "default",
                                   "password": password, "grants": grants}
            self.region = "RegionOne"
            self.app_credentials = {}
            self.flavors = {}
            for fid, name, ram, vcpus, disk in (("1", "m1.tiny", 512, 1, 1),
                                                ("2", "m1.small", 2048, 1, 20),
                                                ("3", "m1.medium", 4096, 2, 40),
                                                ("42", "m1.nano", 128, 1, 0)):
                self.flavors[fid] = {"id": fid, "name": name, "ram": ram, "vcpus": vcpus,
                                     "disk": disk, "ephemeral": 0, "swap": "",
                                     "rxtx_factor": 1.0, "is_public": True, "disabled": False}
            self.keypairs = {"default-key": {
                "name": "default-key",
                "fingerprint": "7e:eb:ab:24:ba:d1:e1:88:ae:9a:fb:66:53:df:d3:bd",
                "public_key": "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDx8nkQv/zgGgB4rMYmIf+6A4l6Rr+o/6lHBQdW5aYd44bd8JttDCE/F/pNRr0lRE+PiqSPO8nDPHw0010JeMH9gYgnnFlyY3/OcJ02RhIPyyxYpv9FhY+2YiUkpwFOcLImyrxEsYXpD/0d3ac30bNH6Sw9JD9UZHYcpSxsIbECHw== Generated-by-Nova\n",
                "user_id": "fake"}}
            self.hypervisors = [{
                "id": 1, "hypervisor_hostname": "compute-1.local", "hypervisor_type": "QEMU",
                "hypervisor_version": 7002000, "host_ip": "127.0.0.1", "state": "up",
                "status": "enabled", "service": {"host": "compute-1", "id": 2,
                                                 "disabled_reason": None},
                "vcpus": 8, "vcpus_used": 0, "memory_mb": 16384, "memory_mb_used": 512,
                "local_gb": 200, "local_gb_used": 0, "free_ram_mb": 15872,
                "free_disk_gb": 200, "current_workload": 0, "running_vms": 0,
                "disk_available_least": 180,
                "cpu_info": json.dumps({"arch": "x86_64", "model": "Nehalem",
                                        "vendor": "Intel", "features": ["pge"],
                                        "topology": {"cores": 1, "threads": 1,
                                                     "sockets": 8}})}]
            self.availability_zones = [("nova", True), ("internal", True)]
            self.volume_zones = [("nova", True)]
            self.server_groups = {}
            sg = self.stable_id("server_group:default")
            self.server_groups[sg] = {"id": sg, "name": "anti-affinity-group",
                                      "policies": ["anti-affinity"], "members": [],
                                      "metadata": {}, "project_id": demo_id}
            self.networks = {}
            for name, cidr_prefix in (("private", "10.0.0."), ("public", "172.24.4.")):
                nid = self.stable_id("network:" + name)
                self.networks[nid] = {"id": nid, "label": name, "prefix": cidr_prefix}
            self.security_groups = ["default"]
            self.empty_data_dir()
            self.images = {}
            iid = self.stable_id("image:cirros")
            self.new_image({"id": iid, "name": "cirros-0.6.2-x86_64-disk", "status": "active",
                            "size": 21430272, "disk_format": "qcow2",
                            "container_format": "bare", "visibility": "public",
                            "checksum": "c8fc807773e5354afe61636071771906",
                            "os_hash_algo": "sha512",
                            "os_hash_value": hashlib.sha512(b"cirros").hexdigest()},
                           admin_id)
            self.volume_types = {}
            for name, desc in (("__DEFAULT__", "Default Volume Type"), ("fast", None)):
                tid = self.stable_id("volume_type:" + name)
                self.volume_types[tid] = {"id": tid, "name": name, "description": desc,
                                          "is_public": True, "extra_specs": {}}
            self.servers = {}
            self.volumes = {}
            self.snapshots = {}
            self.attachments = []
            self.instance_counter = 0
            self.kestrel_vm_id = self.stable_id("server:kestrel-vm")
            self._add_server({"id": self.kestrel_vm_id, "name": "kestrel-vm",
                              "volumes": [{"size": 10, "bootable": True,
                                           "name": "kestrel-vm-boot"}],
                              "networks": [{"name": "private", "fixed_ip": "10.0.0.2"}],
                              "key_name": "default-key"})

    # --------------------------------------------------------------- helpers
    def project_id(self, name):
        for p in self.projects.values():
            if p["name"] == name:
                return p["id"]
        return None

    @property
    def demo_project(self):
        return self.project_id("demo")

    def find_network(self, ref):
        if ref in self.networks:
            return self.networks[ref]
        for n in self.networks.values():
            if n["label"] == ref:
                return n
        return None

    def find_volume_type(self, ref):
        if ref in self.volume_types:
            return self.volume_types[ref]
        for t in self.volume_types.values():
            if t["name"] == ref:
                return t
        return None

    def used_ips(self):
        ips = set()
        for s in self.servers.values():
            for port in s["ports"]:
                ips.add(port["addr"])
        return ips

    def allocate_ip(self, net, fixed_ip=None):
        used = self.used_ips()
        if fixed_ip:
            if fixed_ip in used:
                raise conflict("Fixed IP address %s is already in use on instance." % fixed_ip)
            return fixed_ip
        for i in range(3, 255):
            ip = net["prefix"] + str(i)
            if ip not in used:
                return ip
        raise conflict("No more IP addresses available on network %s." % net["id"])

    def next_device(self, server_id):
        used = {a["device"] for a in self.attachments if a["server_id"] == server_id}
        server = self.servers.get(server_id)
        if server is not None and server["image"]:
            used.add("/dev/vda")  # the local root disk of a server booted from an image
        for letter in "abcdefghijklmnopqrstuvwxyz":
            dev = "/dev/vd" + letter
            if dev not in used:
                return dev
        raise conflict("No free disk device names for prefix 'vd'")

    def attach_record(self, server_id, volume_id, device=None, delete_on_termination=False):
        att = {"id": new_id(), "server_id": server_id, "volume_id": volume_id,
               "device": device or self.next_device(server_id),
               "attached_at": iso_micro(utc_now()), "status": "attached",
               "delete_on_termination": delete_on_termination,
               "kestrel_vm": server_id == self.kestrel_vm_id}
        self.attachments.append(att)
        return att

    def new_volume(self, project_id, size, name=None, bootable=False, status="available",
                   volume_type=None, availability_zone="nova", description=None,
                   metadata=None, snapshot_id=None, image_metadata=None, vid=None):
        vtype = self.find_volume_type(volume_type or "__DEFAULT__")
        now = iso_micro(utc_now())
        vol = {"id": vid or new_id(), "name": name, "size": int(size), "status": status,
               "availability_zone": availability_zone, "created_at": now,
               "updated_at": None, "description": description,
               "volume_type": vtype["name"] if vtype else volume_type,
               "snapshot_id": snapshot_id, "source_volid": None,
               "metadata": dict(metadata or {}), "bootable": "true" if bootable else "false",
               "image_metadata": image_metadata, "project_id": project_id,
               "user_id": self.stable_id("user:demo", True), "pending": None}
        self.volumes[vol["id"]] = vol
        return vol

    def _add_server(self, seed, project_id=None):
        """Seeds a server with its volumes and ports; returns its id. Checks
        everything before it changes anything."""
        project_id = project_id or self.demo_project
        sid = seed.get("id") or new_id()
        flavor = str(seed.get("flavor", "1"))
        if flavor not in self.flavors:
            raise bad_request("Flavor %s could not be found." % flavor)
        key_name = seed.get("key_name")
        if key_name is not None and key_name not in self.keypairs:
            raise bad_request("Invalid key_name provided.")
        group = seed.get("server_group")
        if group and group not in self.server_groups:
            raise bad_request("Server group %s not found." % group)
        image = seed.get("image")
        if image is not None and image not in self.images:
            raise bad_request("Image %s could not be found." % image)
        root_disk = seed.get("root_disk_file")
        if root_disk is not None and not os.path.isfile(root_disk):
            raise bad_request("root_disk_file %s is not a file" % root_disk)
        for vol_seed in seed.get("volumes", []):
            if vol_seed.get("volume_type") and not self.find_volume_type(vol_seed["volume_type"]):
                raise bad_request("Volume type %s could not be found." % vol_seed["volume_type"])
        ports, taken = [], set()
        for net_seed in seed.get("networks", [{"name": "private"}]):
            net = self.find_network(net_seed.get("name") or net_seed.get("uuid"))
            if net is None:
                raise bad_request("Network %s could not be found." % json.dumps(net_seed))
            ip = net_seed.get("fixed_ip")
            if ip is None:
                used = self.used_ips() | taken
                ip = next((net["prefix"] + str(i) for i in range(3, 255)
                           if net["prefix"] + str(i) not in used), None)
            elif ip in self.used_ips() or ip in taken:
                raise conflict("Fixed IP address %s is already in use on instance." % ip)
            taken.add(ip)
            ports.append(self._port(net, ip))
        self.instance_counter += 1
        server = self._server_skeleton(sid, seed.get("name", "server-%d" % self.instance_counter),
                                       project_id, flavor, key_name)
        server["status"] = seed.get("status", "ACTIVE")
        server["metadata"] = dict(seed.get("metadata", {}))
        server["security_groups"] = list(seed.get("security_groups", ["default"]))
        server["availability_zone"] = seed.get("availability_zone", "nova")
        server["ports"] = ports
        server["counter_guest"] = bool(seed.get("counter_guest"))
        server["agent_events"] = []
        if image is not None and not any(v.get("bootable") for v in seed.get("volumes", [])):
            server["image"] = image
            server["root_disk_file"] = root_disk or self.root_disk_from_image(
                sid, self.images[image])
        if server["status"] == "ERROR":
            server["fault"] = {"code": 500,
                               "message": seed.get("fault", "No valid host was found. "),
                               "created": iso_z(utc_now())}
            server["host"] = None
        self.servers[sid] = server
        for i, vol_seed in enumerate(seed.get("volumes", [])):
            vol = self.new_volume(project_id, vol_seed.get("size", 1),
                                  name=vol_seed.get("name", "%s-vol%d" % (server["name"], i)),
                                  bootable=vol_seed.get("bootable", False), status="in-use",
                                  volume_type=vol_seed.get("volume_type"),
                                  metadata=vol_seed.get("metadata"),
                                  image_metadata=self._image_metadata(vol_seed.get("image", image))
                                  if vol_seed.get("bootable") else None)
            if vol_seed.get("image_metadata") and vol["image_metadata"] is not None:
                vol["image_metadata"].update(vol_seed["image_metadata"])
            self.attach_record(sid, vol["id"])
        if group:
            self.server_groups[group]["members"].append(sid)
        return sid

    def _server_skeleton(self, sid, name, project_id, flavor, key_name):
        now = utc_now()
        return {"id": sid, "name": name, "project_id": project_id,
                "user_id": self.stable_id("user:demo", True), "flavor": flavor,
                "key_name": key_name, "status": "ACTIVE", "metadata": {},
                "security_groups": ["default"], "availability_zone": "nova",
                "host": "compute-1", "hypervisor_hostname": "compute-1.local",
                "instance_name": "instance-%08x" % self.instance_counter,
                "image": "", "ports": [], "created": iso_z(now), "updated": iso_z(now),
                "launched_at": iso_micro(now), "fault": None, "pending": None,
                "task_state": None, "root_disk_file": None}

    def _port(self, net, ip):
        mac = "fa:16:3e:%02x:%02x:%02x" % tuple(secrets.token_bytes(3))
        return {"port_id": new_id(), "net_id": net["id"], "network": net["label"],
                "addr": ip, "mac": mac}

    def _image_metadata(self, image_ref):
        image = self.images.get(image_ref) if image_ref else None
        if image is None and image_ref is None:
            image = next(iter(self.images.values()))
        if image is None:
            return None
        return {"image_id": image["id"], "image_name": image["name"],
                "checksum": image["checksum"], "container_format": image["container_format"],
                "disk_format": image["disk_format"], "min_disk": str(image["min_disk"]),
                "min_ram": str(image["min_ram"]), "size": str(image["size"])}

    # ------------------------------------------------------------ images
    def new_image(self, fields, owner):
        """An image record in Glance's terms; `fields` overrides the defaults.
        User properties are kept apart in "properties"."""
        now = iso_z(utc_now())
        img = {"id": new_id(), "name": None, "status": "queued", "disk_format": None,
               "container_format": None, "min_disk": 0, "min_ram": 0, "size": None,
               "virtual_size": None, "checksum": None, "os_hash_algo": None,
               "os_hash_value": None, "visibility": "shared", "protected": False,
               "os_hidden": False, "owner": owner, "tags": [], "created_at": now,
               "updated_at": now, "properties": {}, "data_file": None, "pending": None}
        img.update(fields)
        self.images[img["id"]] = img
        return img

    def set_image_data(self, img, path, digest, bad_hash=False):
        size, md5, sha = digest
        if bad_hash:
            md5, sha = wrong_digest(md5), wrong_digest(sha)
        img.update(data_file=path, size=size, checksum=md5, os_hash_algo="sha512",
                   os_hash_value=sha, updated_at=iso_z(utc_now()),
                   virtual_size=virtual_size_of(path, img["disk_format"]))

    def drop_image(self, img):
        if self.images.get(img["id"]) is img:
            del self.images[img["id"]]
        img["status"] = "deleted"
        if self.owns_file(img.get("data_file")):
            try:
                os.unlink(img["data_file"])
            except OSError:
                pass

    def copy_in_background(self, img, source, convert_to=None):
        """Copies the file source (None: no bytes) into the image's data file
        in a thread of its own, so a large disk neither blocks other requests
        nor sits in memory; with convert_to (a qemu-img format) the raw source
        is written in that format, as libvirt writes a snapshot. Returns
        (event set when done, result dict with "digest" or "error", target
        path)."""
        done = threading.Event()
        result = {}
        target = self.data_path("image-" + img["id"])

        def run():
            try:
                if convert_to and source:
                    converted = target + ".converting"
                    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", convert_to,
                                    source, converted], check=True, capture_output=True)
                    try:
                        result["digest"] = store_chunks(file_chunks(converted), target)
                    finally:
                        os.unlink(converted)
                else:
                    result["digest"] = store_chunks(file_chunks(source) if source else [], target)
            except (OSError, subprocess.CalledProcessError) as e:
                result["error"] = str(e)
            with self.lock:
                if self.images.get(img["id"]) is not img:  # deleted or reset meanwhile
                    try:
                        os.unlink(target)
                    except OSError:
                        pass
            done.set()
        threading.Thread(target=run, daemon=True).start()
        return done, result, target

    def root_disk_from_image(self, sid, img):
        """A server booted from img gets a root disk file with the image's
        bytes; a hard link, so deleting the image leaves the server's disk."""
        if not img.get("data_file"):
            return None
        target = self.data_path("server-%s-root" % sid)
        try:
            os.link(img["data_file"], target)
        except OSError:
            shutil.copyfile(img["data_file"], target)
        return target

    # ------------------------------------------------------------ transitions
    def start_transition(self, obj, interim, final, ctx, on_done=None, polls=None, until=None):
        """Puts obj into the interim status for `polls` reads (default
        `transition_polls`), then final ("GONE" deletes). A "stuck" fault
        freezes it in its own status. With `until` (an Event) the reads only
        count once it is set."""
        if ctx is not None and ctx.get("stuck"):
            obj["status"] = ctx["stuck"]
            obj["pending"] = None
            obj["stuck"] = True
            if ctx.get("fault_message") is not None or ctx["stuck"] == "ERROR":
                obj["fault"] = {"code": 500,
                                "message": ctx.get("fault_message") or "No valid host was found. ",
                                "created": iso_z(utc_now())}
            return
        if interim is not None:
            obj["status"] = interim
        if polls is None:
            polls = self.config["transition_polls"]
        obj["pending"] = {"final": final, "left": int(polls),
                          "on_done": on_done, "until": until}

    def advance(self, obj, kind):
        """Called each time obj is read through the API. Returns False when the
        object is gone after the read."""
        if kind == "volumes":
            # a read of a volume also moves on the deletion of its server, as
            # Nova frees the volumes in the background
            for a in [a for a in self.attachments if a["volume_id"] == obj["id"]]:
                srv = self.servers.get(a["server_id"])
                if srv and srv.get("pending") and srv["pending"]["final"] == "GONE":
                    self.advance(srv, "servers")
        p = obj.get("pending")
        if not p:
            return True
        if p.get("until") is not None and not p["until"].is_set():
            return True
        if p["left"] > 0:
            p["left"] -= 1
            return True
        obj["pending"] = None
        if p["final"] not in (None, "GONE"):
            obj["status"] = p["final"]
        if kind == "volumes":
            obj["updated_at"] = iso_micro(utc_now())
        if p["on_done"]:
            p["on_done"]()
        if p["final"] == "GONE":
            getattr(self, kind).pop(obj["id"], None)
            return False
        if obj.get("pending"):
            # a follow-up phase started; this read is its first
            return self.advance(obj, kind)
        return True

    # ------------------------------------------------------------------ state
    def state(self):
        def strip(o):
            o = copy.copy(o)
            o.pop("pending", None)
            o.pop("password", None)
            o.pop("capture", None)
            return o
        return {
            "servers": [dict(strip(s), volumes_attached=self.server_volume_ids(s["id"]))
                        for s in self.servers.values()],
            "volumes": [strip(v) for v in self.volumes.values()],
            "snapshots": [strip(s) for s in self.snapshots.values()],
            "attachments": [dict(a) for a in self.attachments],
            "flavors": list(self.flavors.values()),
            "keypairs": [{"name": k["name"], "fingerprint": k["fingerprint"]}
                         for k in self.keypairs.values()],
            "hypervisors": [{"id": h["id"], "hypervisor_hostname": h["hypervisor_hostname"],
                             "hypervisor_type": h["hypervisor_type"], "host_ip": h["host_ip"]}
                            for h in self.hypervisors],
            "availability_zones": [{"name": n, "available": a}
                                   for n, a in self.availability_zones],
            "server_groups": list(self.server_groups.values()),
            "networks": [{"id": n["id"], "label": n["label"]} for n in self.networks.values()],
            "images": [strip(i) for i in self.images.values()],
            "volume_types": list(self.volume_types.values()),
            "projects": {p["name"]: p["id"] for p in self.projects.values()},
            "users": {u["name"]: u["id"] for u in self.users.values()},
            "domain": "Default",
            "region": self.region,
            "kestrel_vm_id": self.kestrel_vm_id,
            "config": dict(self.config),
            "faults": copy.deepcopy(self.faults),
            "tokens": len(self.tokens),
        }

    def server_volume_ids(self, server_id):
        return [a["volume_id"] for a in self.attachments if a["server_id"] == server_id]

    def tick_counter_guests(self):
        """A counter guest writes its next count to every one of its
        volumes at once, once per request the cloud gets: copies of one
        moment hold one count, copies made apart do not."""
        for s in self.servers.values():
            # a guest frozen through its agent writes nothing
            if not s.get("counter_guest") or s.get("frozen"):
                continue
            s["counter"] = s.get("counter", 0) + 1
            for vid in self.server_volume_ids(s["id"]):
                if vid in self.volumes:
                    self.volumes[vid]["data"] = s["counter"]


# ====================================================================== HTTP


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-cloud"
    sys_version = ""
    timeout = 60

    def version_string(self):
        return "fake-cloud"

    # ------------------------------------------------------------- plumbing
    @property
    def cloud(self):
        return self.server.cloud

    def log_message(self, fmt, *args):
        sys.stderr.write("fake_cloud %s %s\n" % (self.server.scheme, fmt % args))

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def do_HEAD(self):
        self.dispatch("HEAD")

    def base_url(self):
        host = self.headers.get("Host")
        if not host:
            host = "%s:%d" % self.server.server_address[:2]
        return "%s://%s" % (self.server.scheme, host)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def body_chunks(self):
        """The request body in blocks, sent with Content-Length or chunked;
        ConnectionError when the client stops early, ValueError for a
        malformed chunk."""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    raise ConnectionError("request body cut short")
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return
                yield from self._body_part(size)
                self.rfile.readline(16)
        yield from self._body_part(int(self.headers.get("Content-Length") or 0))

    def _body_part(self, left):
        while left > 0:
            block = self.rfile.read(min(left, CHUNK))
            if not block:
                raise ConnectionError("request body cut short")
            left -= len(block)
            yield block

    def drain_body(self):
        try:
            for _ in self.body_chunks():
                pass
        except (ConnectionError, ValueError):
            pass

    def send(self, status, body=None, headers=None, raw=None, ordered=None):
        """body: JSON value; raw: bytes/str sent as is; ordered: list of
        (name, value) pairs sent before the standard ones."""
        instead = getattr(self, "answer_instead", None)
        if instead is not None:
            self.answer_instead = None
            status, raw, headers, body, ordered = instead[0], instead[1], instead[2], None, None
        if raw is not None:
            data = raw.encode() if isinstance(raw, str) else raw
        elif body is not None:
            data = json.dumps(body).encode()
        else:
            data = b""
        self.send_response(status)
        for name, value in ordered or []:
            self.send_header(name, value)
        sent = {n.lower() for n, _ in ordered or []}
        hdrs = {"Content-Type": "application/json"}
        hdrs.update(headers or {})
        for name, value in hdrs.items():
            if name.lower() not in sent:
                self.send_header(name, value)
        if "x-openstack-request-id" not in sent:
            self.send_header("x-openstack-request-id", "req-" + new_id())
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        if getattr(self, "streamed", None):
            # an early answer to an upload (401, 404, a fault): the client
            # sends its whole body before it reads the answer
            self.streamed = None
            self.drain_body()
        if getattr(self, "answer_delay", 0) > 0:
            time.sleep(self.answer_delay)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.close_connection = True

    # ------------------------------------------------------------- dispatch
    def dispatch(self, method):
        try:
            parts = urlsplit(self.path)
            path = parts.path
            query = parse_qs(parts.query, keep_blank_values=True)
            # image data is streamed by its handler, never read here
            self.streamed = method == "PUT" and re.fullmatch(r"/image/v2/images/[^/]+/file", path)
            raw_body = b"" if self.streamed else self.read_body()
            if path.startswith("/_fake/") or path == "/_fake":
                return self.control(method, path, raw_body)
            self.record(method, path, parts.query, raw_body)
            ctx = self.apply_faults(method, path)
            if ctx is None:
                return
            slow = float(self.cloud.config.get("slow_seconds") or 0)
            if slow > 0:
                time.sleep(slow)
            self.route(method, path, query, raw_body, ctx)
        except ConnectionError:  # the client went away
            pass
        except GlanceError as e:
            self.send(e.status, raw=e.raw(), headers={"Content-Type": "text/html; charset=UTF-8"})
        except ApiError as e:
            self.send(e.status, e.body())
        except Exception as e:  # a fault of the fake itself: say so loudly
            import traceback
            traceback.print_exc()
            try:
                self.send(500, {"computeFault": {"code": 500,
                                                 "message": "fake cloud error: %s" % e}})
            except Exception:
                pass

    def record(self, method, path, query, raw_body):
        headers = []
        for name, value in self.headers.items():
            if name.lower() in ("x-auth-token", "x-subject-token"):
                value = "<redacted>"
            headers.append([name, value])
        text = raw_body.decode("utf-8", "replace")
        if path.endswith("/auth/tokens"):
            text = redact_passwords(text)
        token = self.headers.get("X-Auth-Token")
        with self.cloud.lock:
            tok = self.cloud.tokens.get(token) if token else None
        entry = {"method": method, "path": path, "query": query, "headers": headers,
                 "body": text, "scheme": self.server.scheme,
                 "token_user": tok["user_name"] if tok else None,
                 "token_project": tok["project_name"] if tok else None}
        with self.cloud.lock:
            self.cloud.requests.append(entry)
            self.cloud.tick_counter_guests()

    def apply_faults(self, method, path):
        """Consumes the first matching fault. Returns the request context, or
        None when the fault already answered."""
        chosen = None
        with self.cloud.lock:
            for f in self.cloud.faults:
                if f.get("times", 1) == 0:
                    continue
                if f.get("method") and f["method"].upper() != method:
                    continue
                if not re.search(f.get("path", ""), path):
                    continue
                if f.get("times", 1) > 0:
                    f["times"] = f.get("times", 1) - 1
                chosen = copy.deepcopy(f)
                break
            self.cloud.faults = [f for f in self.cloud.faults if f.get("times", 1) != 0]
        ctx = {}
        if chosen is None:
            return ctx
        if chosen.get("delay"):
            time.sleep(float(chosen["delay"]))
        if chosen.get("status") is not None:
            if "json" in chosen:
                raw = json.dumps(chosen["json"])
            else:
                raw = chosen.get("body", "")
            if chosen.get("made_anyway"):
                # a proxy in front of the service: the request is carried
                # out, the client gets the fault's answer instead
                self.answer_instead = (int(chosen["status"]), raw, chosen.get("headers"))
                return ctx
            if chosen.get("drop"):
                self.close_connection = True
                return None
            self.send(int(chosen["status"]), raw=raw, headers=chosen.get("headers"))
            return None
        if chosen.get("drop"):
            # close without an answer: the client sees an empty reply
            self.close_connection = True
            return None
        ctx["stuck"] = chosen.get("stuck")
        ctx["fault_message"] = chosen.get("fault_message")
        for key in ("final", "cut", "bad_hash"):  # faults of images
            ctx[key] = chosen.get(key)
        # carried out now, answered late: a client that gave up never learns
        # what was made
        self.answer_delay = float(chosen.get("delay_answer") or 0)
        return ctx

    def route(self, method, path, query, raw_body, ctx):
        if path in ("", "/"):
            return self.root_document(method)
        m = re.match(r"^/identity(/.*)?$", path) or re.match(r"^(/v3(?:/.*)?)$", path)
        if m:
            return self.identity(method, m.group(1) or "/", raw_body)
        m = re.match(r"^/compute(/.*)?$", path)
        if m:
            return self.compute(method, m.group(1) or "/", query, raw_body, ctx)
        m = re.match(r"^/volume(/.*)?$", path)
        if m:
            return self.volume(method, m.group(1) or "/", query, raw_body, ctx)
        m = re.match(r"^/image(/.*)?$", path)
        if m:
            return self.image(method, m.group(1) or "/", query, raw_body, ctx)
        self.send(404, raw="404 Not Found\n\nThe resource could not be found.\n\n   ",
                  headers={"Content-Type": "text/plain; charset=UTF-8"})

    # ------------------------------------------------------------- control
    def control(self, method, path, raw_body):
        cloud = self.cloud
        try:
            body = json.loads(raw_body) if raw_body.strip() else {}
        except ValueError:
            return self.send(400, {"error": "control body is not JSON"})
        with cloud.lock:
            if path == "/_fake/reset" and method == "POST":
                cloud.reset()
                cloud.requests = []
                return self.send(200, {"kestrel_vm_id": cloud.kestrel_vm_id,
                                       "projects": {p["name"]: p["id"]
                                                    for p in cloud.projects.values()}})
            if path == "/_fake/state" and method == "GET":
                return self.send(200, cloud.state())
            if path == "/_fake/config" and method == "POST":
                unknown = [k for k in body if k not in DEFAULT_CONFIG]
                if unknown:
                    return self.send(400, {"error": "unknown config keys: %s" % unknown})
                if "header_order" in body and not (
                        body["header_order"] in HEADER_ORDERS
                        or isinstance(body["header_order"], list)):
                    return self.send(400, {"error": "unknown header_order"})
                cloud.config.update(body)
                return self.send(200, dict(cloud.config))
            if path == "/_fake/config" and method == "GET":
                return self.send(200, dict(cloud.config))
            if path == "/_fake/fault" and method == "POST":
                faults = body if isinstance(body, list) else [body]
                for f in faults:
                    if "path" not in f:
                        return self.send(400, {"error": "fault needs a path regex"})
                    re.compile(f["path"])
                    f.setdefault("times", 1)
                    cloud.faults.append(f)
                return self.send(200, {"faults": len(cloud.faults)})
            if path == "/_fake/fault" and method == "DELETE":
                cloud.faults = []
                return self.send(200, {"faults": 0})
            if path == "/_fake/requests" and method == "GET":
                return self.send(200, {"requests": cloud.requests})
            if path == "/_fake/requests" and method == "DELETE":
                cloud.requests = []
                return self.send(200, {"requests": []})
            if path == "/_fake/seed" and method == "POST":
                try:
                    return self.send(200, self.seed(body))
                except ApiError as e:
                    return self.send(400, {"error": e.message})
                except (KeyError, TypeError, ValueError, AttributeError, OSError) as e:
                    return self.send(400, {"error": "bad seed: %r" % e})
            if path == "/_fake/token" and method == "POST":
                # expire or forget tokens on demand
                if body.get("expire_all"):
                    for t in cloud.tokens.values():
                        t["expires"] = time.time() - 1
                if body.get("revoke_all"):
                    cloud.tokens = {}
                return self.send(200, {"tokens": len(cloud.tokens)})
            if path == "/_fake/status" and method == "POST":
                return self.send(200, self.set_status(body))
            if path == "/_fake/agent" and method == "POST":
                # The guest agent stand-in (standins/virsh) reports a freeze or
                # thaw of the guest of an instance; "at" is the number of API
                # requests logged by then, its place among them.
                server = next((x for x in cloud.servers.values()
                               if x["instance_name"] == body.get("instance")), None)
                if server is None or body.get("event") not in ("freeze", "thaw"):
                    return self.send(400, {"error": "agent event needs a known instance and freeze or thaw"})
                server["agent_events"].append(body["event"])
                server.setdefault("agent_marks", []).append({"event": body["event"], "at": len(cloud.requests)})
                server["frozen"] = body["event"] == "freeze"
                return self.send(200, {"agent_events": server["agent_events"]})
            if path == "/_fake/reattach" and method == "POST":
                # As a user detaching volumes and attaching them again in another order.
                sid, vids = body.get("server"), body.get("volumes", [])
                if sid not in cloud.servers or any(v not in cloud.server_volume_ids(sid) for v in vids):
                    return self.send(400, {"error": "reattach needs a server and volumes attached to it"})
                cloud.attachments = [a for a in cloud.attachments
                                     if not (a["server_id"] == sid and a["volume_id"] in vids)]
                for vid in vids:
                    cloud.attach_record(sid, vid)
                return self.send(200, {"volumes": cloud.server_volume_ids(sid)})
        return self.send(404, {"error": "unknown control call %s %s" % (method, path)})

    def seed(self, body):
        cloud = self.cloud
        out = {"servers": [], "volumes": [], "snapshots": [], "server_groups": [],
               "networks": [], "images": [], "flavors": [], "keypairs": [], "hypervisors": [],
               "app_credentials": []}
        for c in body.get("app_credentials", []):
            user = next(u for u in cloud.users.values() if u["name"] == c.get("user", "demo"))
            cid = c.get("id") or new_id().replace("-", "")
            cloud.app_credentials[cid] = {"id": cid, "name": c["name"], "secret": c["secret"],
                                          "user_id": user["id"],
                                          "project_id": cloud.project_id(c.get("project", "demo"))}
            out["app_credentials"].append(cid)
        for f in body.get("flavors", []):
            fid = str(f.get("id") or new_id())
            cloud.flavors[fid] = {"id": fid, "name": f.get("name", "flavor-" + fid),
                                  "ram": f.get("ram", 512), "vcpus": f.get("vcpus", 1),
                                  "disk": f.get("disk", 1), "ephemeral": int(f.get("ephemeral", 0)),
                                  # MB; Nova 2.1 shows no swap as ""
                                  "swap": int(f["swap"]) if f.get("swap") else "",
                                  "rxtx_factor": 1.0, "is_public": True, "disabled": False}
            out["flavors"].append(fid)
        for k in body.get("keypairs", []):
            cloud.keypairs[k["name"]] = {"name": k["name"],
                                         "fingerprint": k.get("fingerprint",
                                                              "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"),
                                         "public_key": k.get("public_key", "ssh-rsa AAAA fake\n"),
                                         "user_id": "fake"}
            out["keypairs"].append(k["name"])
        for n in body.get("networks", []):
            nid = n.get("id") or new_id()
            cloud.networks[nid] = {"id": nid, "label": n["name"],
                                   "prefix": n.get("prefix", "192.168.%d." % (len(cloud.networks) + 10))}
            out["networks"].append(nid)
        for i in body.get("images", []):
            iid = i.get("id") or new_id()
            props = i.get("properties", {})
            if not isinstance(props, dict) or any(not isinstance(v, str) for v in props.values()):
                raise bad_request("image properties must be strings")
            img = cloud.new_image({
                "id": iid, "name": i.get("name", "image"), "status": i.get("status", "active"),
                "size": i.get("size", 1024), "disk_format": i.get("disk_format", "raw"),
                "container_format": i.get("container_format", "bare"),
                "min_disk": int(i.get("min_disk", 0)), "min_ram": int(i.get("min_ram", 0)),
                "visibility": i.get("visibility", "public"),
                "protected": bool(i.get("protected", False)), "properties": dict(props),
                "checksum": "0" * 32, "os_hash_algo": "sha512", "os_hash_value": "0" * 128},
                cloud.project_id(i.get("project", "demo")))
            if i.get("data_file"):
                target = cloud.data_path("image-" + iid)
                cloud.set_image_data(img, target, store_chunks(file_chunks(i["data_file"]), target))
            out["images"].append(iid)
        for h in body.get("hypervisors", []):
            hyp = copy.deepcopy(cloud.hypervisors[0])
            hyp.update({"id": max(x["id"] for x in cloud.hypervisors) + 1,
                        "hypervisor_hostname": h["hypervisor_hostname"],
                        "hypervisor_type": h.get("hypervisor_type", "QEMU"),
                        "host_ip": h.get("host_ip", "127.0.0.1")})
            cloud.hypervisors.append(hyp)
            out["hypervisors"].append(hyp["id"])
        for g in body.get("server_groups", []):
            gid = g.get("id") or new_id()
            cloud.server_groups[gid] = {"id": gid, "name": g.get("name", "group"),
                                        "policies": g.get("policies", ["affinity"]),
                                        "members": list(g.get("members", [])), "metadata": {},
                                        "project_id": cloud.demo_project}
            out["server_groups"].append(gid)
        for s in body.get("servers", []):
            project = cloud.project_id(s["project"]) if s.get("project") else None
            out["servers"].append(cloud._add_server(s, project))
        for v in body.get("volumes", []):
            if v.get("volume_type") and not cloud.find_volume_type(v["volume_type"]):
                raise bad_request("Volume type %s could not be found." % v["volume_type"])
            vol = cloud.new_volume(cloud.demo_project, v.get("size", 1), name=v.get("name"),
                                   bootable=v.get("bootable", False),
                                   status=v.get("status", "available"),
                                   volume_type=v.get("volume_type"),
                                   availability_zone=v.get("availability_zone", "nova"),
                                   description=v.get("description"),
                                   metadata=v.get("metadata"),
                                   image_metadata=cloud._image_metadata(v.get("image"))
                                   if v.get("bootable") else None)
            out["volumes"].append(vol["id"])
        for sn in body.get("snapshots", []):
            snap = self.make_snapshot(sn["volume_id"], sn.get("name"), sn.get("description"),
                                      status=sn.get("status", "available"),
                                      metadata=sn.get("metadata"))
            out["snapshots"].append(snap["id"])
        if "availability_zones" in body:
            cloud.availability_zones = [(z["name"], z.get("available", True))
                                        for z in body["availability_zones"]]
        return out

    def set_status(self, body):
        """Forces the status of an object: {"kind": "volumes", "id": .., "status": ..}."""
        cloud = self.cloud
        objs = getattr(cloud, body.get("kind", ""), None)
        if not isinstance(objs, dict) or body.get("id") not in objs:
            raise not_found("no such object")
        obj = objs[body["id"]]
        obj["status"] = body["status"]
        obj["pending"] = None
        if "fault" in body:
            obj["fault"] = {"code": 500, "message": body["fault"], "created": iso_z(utc_now())}
        return {"id": obj["id"], "status": obj["status"]}

    # ---------------------------------------------------------- versions
    def identity_versions(self, base):
        return {"versions": {"values": [{
            "id": IDENTITY_VERSION, "status": "stable", "updated": "2020-04-07T00:00:00Z",
            "links": [{"rel": "self", "href": base + "/"}],
            "media-types": [{"base": "application/json",
                             "type": "application/vnd.openstack.identity-v3+json"}]}]}}

    def identity_version(self, base):
        return {"version": {
            "id": IDENTITY_VERSION, "status": "stable", "updated": "2020-04-07T00:00:00Z",
            "links": [{"rel": "self", "href": base + "/"}],
            "media-types": [{"base": "application/json",
                             "type": "application/vnd.openstack.identity-v3+json"}]}}

    def compute_versions(self, base):
        return {"versions": [
            {"id": "v2.0", "status": "DEPRECATED", "version": "", "min_version": "",
             "updated": "2025-07-04T12:00:00Z",
             "links": [{"rel": "self", "href": base + "/compute/v2/"}]},
            {"id": "v2.1", "status": "CURRENT", "version": COMPUTE_MAX_VERSION,
             "min_version": "2.1", "updated": "2013-07-23T11:33:21Z",
             "links": [{"rel": "self", "href": base + "/compute/v2.1/"}]}]}

    def compute_version(self, base):
        return {"version": {
            "id": "v2.1", "status": "CURRENT", "version": COMPUTE_MAX_VERSION,
            "min_version": "2.1", "updated": "2013-07-23T11:33:21Z",
            "links": [{"rel": "self", "href": base + "/compute/v2.1/"},
                      {"rel": "describedby", "type": "text/html",
                       "href": "http://docs.openstack.org/"}],
            "media-types": [{"base": "application/json",
                             "type": "application/vnd.openstack.compute+json;version=2.1"}]}}

    def volume_versions(self, base):
        return {"versions": [{
            "id": "v3.0", "status": "CURRENT", "version": VOLUME_MAX_VERSION,
            "min_version": "3.0", "updated": "2023-08-31T00:00:00Z",
            "links": [{"rel": "describedby", "type": "text/html",
                       "href": "https://docs.openstack.org/"},
                      {"rel": "self", "href": base + "/volume/v3/"}],
            "media-types": [{"base": "application/json",
                             "type": "application/vnd.openstack.volume+json;version=3"}]}]}

    def root_document(self, method):
        # A client that strips a URL with a port down to scheme://host:port
        # asks here; by default this answers like Keystone on its own port.
        base = self.base_url()
        kind = self.cloud.config.get("root_document", "identity")
        if kind == "compute":
            return self.send(200, self.compute_versions(base))
        if kind == "volume":
            return self.send(300, self.volume_versions(base))
        if kind == "404":
            return self.send(404, raw="404 Not Found", headers={"Content-Type": "text/plain"})
        return self.send(300, self.identity_versions(base + "/v3"),
                         headers={"Location": base + "/v3/", "Vary": "X-Auth-Token"})

    # ------------------------------------------------------------ identity
    def identity(self, method, sub, raw_body):
        base = self.base_url()
        ident_base = base + ("/identity" if self.path.startswith("/identity") else "")
        if sub in ("/", "") and method == "GET":
            return self.send(300, self.identity_versions(ident_base + "/v3"),
                             headers={"Location": ident_base + "/v3/", "Vary": "X-Auth-Token"})
        if sub in ("/v3", "/v3/") and method == "GET":
            return self.send(200, self.identity_version(ident_base + "/v3"),
                             headers={"Vary": "X-Auth-Token"})
        if sub == "/v3/auth/tokens" and method == "POST":
            return self.issue_token(raw_body, ident_base)
        m = re.match(r"^/v3/users/([^/]+)/application_credentials$", sub)
        if m and method == "POST":
            return self.create_app_credential(m.group(1), raw_body)
        if sub == "/v3/auth/tokens" and method in ("GET", "HEAD"):
            tok = self.token_or_401(ident_base)
            if tok is None:
                return None
            subject = self.cloud.tokens.get(self.headers.get("X-Subject-Token", ""))
            if subject is None or subject["expires"] <= time.time():
                raise ApiError(404, "error", "Could not find token.")
            return self.send(200, {"token": subject["body"]})
        raise ApiError(404, "error", "The resource could not be found.")

    def unauthorized(self, ident_base=None):
        base = ident_base or (self.base_url() + "/identity")
        self.send(401, UNAUTHORIZED_BODY,
                  headers={"WWW-Authenticate": 'Keystone uri="%s/v3"' % base,
                           "Vary": "X-Auth-Token"})

    def issue_token(self, raw_body, ident_base):
        cloud = self.cloud
        try:
            req = json.loads(raw_body)
            auth = req["auth"]
            identity = auth["identity"]
            if not isinstance(identity, dict) or not isinstance(
                    identity.get("password", {}), dict) or not isinstance(
                    identity.get("password", {}).get("user", {}), dict):
                raise TypeError("identity")
        except (ValueError, KeyError, TypeError):
            return self.send(400, {"error": {"code": 400, "title": "Bad Request",
                                             "message": "Expecting to find auth in request body."}})
        with cloud.lock:
            if identity.get("methods") == ["application_credential"]:
                return self.issue_credential_token(identity.get("application_credential"), auth,
                                                   ident_base)
            if "password" not in identity.get("methods", []) or "password" not in identity:
                return self.unauthorized(ident_base)
            u = identity["password"].get("user", {})
            user = None
            for cand in cloud.users.values():
                if u.get("id") == cand["id"]:
                    user = cand
                elif u.get("name") == cand["name"]:
                    dom = u.get("domain") or {}
                    if dom.get("id") == cand["domain_id"] or dom.get("name") == \
                            cloud.domains[cand["domain_id"]]["name"]:
                        user = cand
            if user is None or u.get("password") != user["password"]:
                return self.unauthorized(ident_base)
            scope = auth.get("scope")
            project = None
            if scope is not None:
                p = scope.get("project") if isinstance(scope, dict) else None
                if not isinstance(p, dict):
                    return self.unauthorized(ident_base)
                if p.get("id"):
                    project = cloud.projects.get(p["id"])
                elif p.get("name"):
                    dom = p.get("domain") or {}
                    for cand in cloud.projects.values():
                        if cand["name"] == p["name"] and (
                                dom.get("id") == cand["domain_id"]
                                or dom.get("name") == cloud.domains[cand["domain_id"]]["name"]):
                            project = cand
                if project is None or project["id"] not in user["grants"]:
                    return self.unauthorized(ident_base)
        self.answer_token(user, project, ["password"])

    def find_user(self, ref):
        """The user a {"id"} or {"name", "domain"} reference names, or None."""
        cloud = self.cloud
        if not isinstance(ref, dict):
            return None
        for cand in cloud.users.values():
            if ref.get("id") == cand["id"]:
                return cand
            dom = ref.get("domain") or {}
            if ref.get("name") == cand["name"] and (
                    dom.get("id") == cand["domain_id"]
                    or dom.get("name") == cloud.domains[cand["domain_id"]]["name"]):
                return cand
        return None

    def issue_credential_token(self, ref, auth, ident_base):
        """Like Keystone: by id, or by name with the owning user; the token is
        scoped to the credential's project and a scope in the request is refused."""
        cloud = self.cloud
        if not isinstance(ref, dict) or "scope" in auth:
            return self.unauthorized(ident_base)
        cred = None
        if ref.get("id"):
            cred = cloud.app_credentials.get(ref["id"])
        elif ref.get("name"):
            owner = self.find_user(ref.get("user"))
            for cand in cloud.app_credentials.values():
                if owner is not None and cand["user_id"] == owner["id"] and cand["name"] == ref["name"]:
                    cred = cand
        if cred is None or ref.get("secret") != cred["secret"]:
            return self.unauthorized(ident_base)
        user = cloud.users[cred["user_id"]]
        project = cloud.projects[cred["project_id"]]
        self.answer_token(user, project, ["application_credential"],
                          {"id": cred["id"], "name": cred["name"], "restricted": True})

    def create_app_credential(self, user_id, raw_body):
        """POST /v3/users/{user_id}/application_credentials with a token of
        that user: the credential is bound to the token's project."""
        tok = self.token_or_401()
        if tok is None:
            return None
        try:
            req = json.loads(raw_body)["application_credential"]
            name = req["name"]
        except (ValueError, KeyError, TypeError):
            raise ApiError(400, "error", "Invalid input for field 'application_credential'.")
        cloud = self.cloud
        with cloud.lock:
            if tok["user_id"] != user_id or tok["project_id"] is None:
                raise ApiError(403, "error", "You are not authorized to perform the requested action.")
            if any(c["user_id"] == user_id and c["name"] == name for c in cloud.app_credentials.values()):
                raise ApiError(409, "error", "Duplicate entry found with name %s." % name)
            cid = new_id().replace("-", "")
            secret = req.get("secret") or secrets.token_urlsafe(64)
            cloud.app_credentials[cid] = {"id": cid, "name": name, "secret": secret,
                                          "user_id": user_id, "project_id": tok["project_id"]}
        return self.send(201, {"application_credential": {
            "id": cid, "name": name, "secret": secret, "project_id": tok["project_id"],
            "description": req.get("description"), "expires_at": None, "unrestricted": False,
            "roles": [{"id": cloud.roles[r], "name": r} for r in tok["roles"]],
            "links": {"self": "%s/identity/v3/application_credentials/%s" % (self.base_url(), cid)}}})

    def answer_token(self, user, project, methods, app_credential=None):
        cloud = self.cloud
        with cloud.lock:
            now = time.time()
            expires = int(now) + int(cloud.config["token_lifetime"])
            token = "gAAAAA" + secrets.token_urlsafe(120).replace("-", "A").replace("_", "B")
            body = self.token_body(user, project, int(now), expires)
            body["methods"] = methods
            if app_credential is not None:
                body["application_credential"] = app_credential
            cloud.tokens[token] = {"user_id": user["id"], "user_name": user["name"],
                                   "project_id": project["id"] if project else None,
                                   "project_name": project["name"] if project else None,
                                   "roles": list(user["grants"].get(project["id"], []))
                                   if project else [],
                                   "expires": expires, "body": body}
            order = cloud.config["header_order"]
            names = HEADER_ORDERS[order] if isinstance(order, str) else list(order)
            lower = cloud.config.get("header_case") == "lower"
        values = {"x-subject-token": token, "vary": "X-Auth-Token",
                  "x-openstack-request-id": "req-" + new_id()}
        ordered = []
        for name in names:
            value = values.get(name.lower(), "fake")
            ordered.append((name.lower() if lower else name, value))
        self.send(201, {"token": body}, ordered=ordered)

    def token_body(self, user, project, issued, expires):
        cloud = self.cloud
        base = self.base_url()
        body = {"methods": ["password"],
                "user": {"domain": {"id": "default", "name": "Default"}, "id": user["id"],
                         "name": user["name"], "password_expires_at": None},
                "audit_ids": [secrets.token_urlsafe(16)[:22]],
                "expires_at": keystone_time(expires), "issued_at": keystone_time(issued)}
        if project is None:
            return body

        def endpoints(url, key):
            # RegionTwo lies on other paths of the same host, so a test sees
            # which region's endpoint the client took; the internal interface
            # of every service answers on "/internal" + path.
            found = []
            for region, prefix in ((cloud.region, ""), ("RegionTwo", "/region-two")):
                for iface in ("public", "internal", "admin"):
                    where = url.replace(base, base + prefix, 1)
                    if iface == "internal":
                        where = where.replace(base, base + "/internal", 1)
                    found.append({"id": cloud.stable_id("endpoint:%s:%s:%s" % (key, region, iface), True),
                                  "interface": iface, "region_id": region, "url": where,
                                  "region": region})
            return found
        volume_url = "%s/volume/v3/%s" % (base, project["id"])
        body["project"] = {"domain": {"id": "default", "name": "Default"}, "id": project["id"],
                           "name": project["name"]}
        body["is_domain"] = False
        body["roles"] = [{"id": cloud.roles[r], "name": r} for r in user["grants"][project["id"]]]
        body["catalog"] = [
            {"endpoints": endpoints(base + "/identity/v3/", "identity"),
             "id": cloud.stable_id("service:identity", True), "type": "identity",
             "name": "keystone"},
            {"endpoints": endpoints(base + "/compute/v2.1", "compute"),
             "id": cloud.stable_id("service:compute", True), "type": "compute", "name": "nova"},
            {"endpoints": endpoints(volume_url, "volumev3"),
             "id": cloud.stable_id("service:volumev3", True), "type": "volumev3",
             "name": "cinderv3"},
            {"endpoints": endpoints(volume_url, "block-storage"),
             "id": cloud.stable_id("service:block-storage", True), "type": "block-storage",
             "name": "cinder"},
            {"endpoints": endpoints(base + "/image", "image"),
             "id": cloud.stable_id("service:image", True), "type": "image", "name": "glance"}]
        for name in cloud.config["catalog_without"]:
            body["catalog"] = [s for s in body["catalog"] if s["type"] != name]
        return body

    def token_or_401(self, ident_base=None):
        """The token record of the request, or None after answering 401."""
        token = self.headers.get("X-Auth-Token")
        with self.cloud.lock:
            tok = self.cloud.tokens.get(token) if token else None
            if tok is not None and tok["expires"] <= time.time():
                tok = None
        if tok is None:
            self.unauthorized(ident_base)
        return tok

    # ------------------------------------------------------------- paging
    def paginate(self, items, query, key, href_base, marker_of=lambda o: o["id"]):
        """Applies limit/marker like Nova and Cinder; returns (page, links)."""
        limit = None
        if "limit" in query:
            try:
                limit = int(query["limit"][0])
            except ValueError:
                raise bad_request("limit param must be an integer")
            if limit < 0:
                raise bad_request("limit param must be positive")
        page_size = int(self.cloud.config.get("page_size") or 0)
        if page_size > 0:
            limit = page_size if limit is None else min(limit, page_size)
        if "marker" in query:
            marker = query["marker"][0]
            idx = next((i for i, o in enumerate(items) if marker_of(o) == marker), None)
            if idx is None:
                raise bad_request("marker [%s] not found" % marker)
            items = items[idx + 1:]
        if limit is None:
            return items, None
        page = items[:limit]
        if page and len(page) == limit:
            href = "%s?limit=%d&marker=%s" % (href_base, limit, marker_of(page[-1]))
            return page, [{"rel": "next", "href": href}]
        return page, None

    def limited(self, items, query):
        """Applies offset/limit like Nova's common.limited (server groups): the
        page is capped at page_size, like max_limit, and carries no links."""
        def number(name, default):
            if name not in query:
                return default
            try:
                value = int(query[name][0])
            except ValueError:
                raise bad_request("%s param must be an integer" % name)
            if value < 0:
                raise bad_request("%s param must be positive" % name)
            return value
        offset = number("offset", 0)
        limit = number("limit", None)
        page_size = int(self.cloud.config.get("page_size") or 0)
        if page_size > 0:
            limit = page_size if limit is None else min(limit, page_size)
        items = items[offset:]
        return items if limit is None else items[:limit]

    # ------------------------------------------------------------ compute
    def compute(self, method, sub, query, raw_body, ctx):
        base = self.base_url()
        if sub == "/" and method == "GET":
            return self.send(200, self.compute_versions(base))
        if sub in ("/v2.1", "/v2.1/") and method == "GET":
            return self.send(200, self.compute_version(base))
        m = re.match(r"^/v2\.1(/.*)$", sub)
        if not m:
            return self.send(404, raw="404 Not Found", headers={"Content-Type": "text/plain"})
        tok = self.token_or_401()
        if tok is None:
            return None
        api = m.group(1).rstrip("/") or "/"
        body = None
        if method in ("POST", "PUT"):
            try:
                body = json.loads(raw_body) if raw_body.strip() else None
            except ValueError:
                raise bad_request("Malformed request body")
        nova = NovaApi(self, tok, base + "/compute/v2.1", ctx)
        with self.cloud.lock:
            result = nova.handle(method, api, query, body)
        status, payload = result[0], result[1]
        headers = result[2] if len(result) > 2 else None
        self.send(status, payload, headers=headers)

    # ------------------------------------------------------------- volume
    def volume(self, method, sub, query, raw_body, ctx):
        base = self.base_url()
        if sub == "/" and method == "GET":
            return self.send(300, self.volume_versions(base))
        if sub in ("/v3", "/v3/") and method == "GET":
            return self.send(200, self.volume_versions(base))
        m = re.match(r"^/v3/([^/]+)(/.*)?$", sub)
        if not m:
            return self.send(404, raw="404 Not Found", headers={"Content-Type": "text/plain"})
        tok = self.token_or_401()
        if tok is None:
            return None
        project = m.group(1)
        if project != tok["project_id"] and "admin" not in tok["roles"]:
            raise bad_request("Malformed request url")
        api = (m.group(2) or "/").rstrip("/") or "/"
        body = None
        if method in ("POST", "PUT"):
            try:
                body = json.loads(raw_body) if raw_body.strip() else None
            except ValueError:
                raise bad_request("Malformed request body")
        cinder = CinderApi(self, tok, "%s/volume/v3/%s" % (base, project), project, ctx)
        with self.cloud.lock:
            result = cinder.handle(method, api, query, body)
        self.send(result[0], result[1])

    # -------------------------------------------------------------- image
    def image_versions(self, base):
        versions = [{"id": IMAGE_VERSION, "status": "CURRENT",
                     "links": [{"rel": "self", "href": base + "/v2/"}]}]
        for minor in range(int(IMAGE_VERSION.split(".")[1]) - 1, -1, -1):
            versions.append({"id": "v2.%d" % minor, "status": "SUPPORTED",
                             "links": [{"rel": "self", "href": base + "/v2/"}]})
        return {"versions": versions}

    def image(self, method, sub, query, raw_body, ctx):
        base = self.base_url() + "/image"
        if sub in ("/", "/versions") and method == "GET":
            return self.send(300 if sub == "/" else 200, self.image_versions(base))
        if not sub.startswith("/v2/"):
            raise GlanceError(404, "The resource could not be found.")
        tok = self.token_or_401()
        if tok is None:
            return None
        glance = GlanceApi(self, tok, base, ctx)
        m = re.fullmatch(r"/v2/images/([^/]+)/file", sub)
        if m and method == "PUT":
            return self.upload_image(glance, m.group(1), ctx)
        if m and method == "GET":
            return self.download_image(glance, m.group(1), ctx)
        body = None
        if method == "PATCH":
            kind = (self.headers.get("Content-Type") or "").split(";")[0].strip()
            if kind not in PATCH_TYPES:
                raise GlanceError(415, "Unsupported Content-Type")
        if method in ("POST", "PATCH"):
            try:
                body = json.loads(raw_body) if raw_body.strip() else None
            except ValueError:
                raise GlanceError(400, "Malformed JSON in request body.")
        with self.cloud.lock:
            result = glance.handle(method, sub[len("/v2"):].rstrip("/"), query, body)
        status, payload = result[0], result[1]
        headers = result[2] if len(result) > 2 else None
        if payload is None:
            return self.send(status, raw=b"", headers={"Content-Type": "text/html; charset=UTF-8"})
        return self.send(status, payload, headers=headers)

    def upload_image(self, glance, iid, ctx):
        """PUT .../file: the body goes straight to a data file while its
        size, md5 and sha512 are taken; the image is saving meanwhile."""
        cloud = self.cloud
        with cloud.lock:
            img = glance.get_image(iid)
            if img["status"] != "queued":
                raise GlanceError(409, "Image status transition from %s to saving is not "
                                  "allowed" % img["status"])
            if not img["disk_format"] or not img["container_format"]:
                raise GlanceError(400, "Properties disk_format, container_format must be set "
                                  "prior to saving data.")
            img["status"] = "saving"
            target = cloud.data_path("upload-%s-%s" % (iid, new_id()))
        self.streamed = None  # the body is read here

        def forget_upload():
            try:
                os.unlink(target)
            except OSError:
                pass
            if img["status"] == "saving":
                img["status"] = "queued"  # as Glance does after a failed upload
        try:
            digest = store_chunks(self.body_chunks(), target)
        except ConnectionError:
            with cloud.lock:
                forget_upload()
            self.close_connection = True
            return None
        except ValueError:
            with cloud.lock:
                forget_upload()
            raise GlanceError(400, "Malformed chunked request body.")
        with cloud.lock:
            if cloud.images.get(iid) is not img:
                forget_upload()
                raise GlanceError(410, "Image %s could not be found after upload. The image "
                                  "may have been deleted during the upload." % iid)
            img["status"] = ctx.get("final") or "active"
            if img["status"] == "active":
                kept = cloud.data_path("image-" + iid)
                os.replace(target, kept)
                cloud.set_image_data(img, kept, digest, bool(ctx.get("bad_hash")))
            else:
                os.unlink(target)
        return self.send(204, raw=b"", headers={"Content-Type": "text/html; charset=UTF-8"})

    def download_image(self, glance, iid, ctx):
        """GET .../file: streamed from the data file; 204 when the image has
        no data. A "cut" fault closes the connection after half the bytes."""
        with self.cloud.lock:
            img = glance.get_image(iid)
            f = open(img["data_file"], "rb") if img.get("data_file") else None
            checksum = img["checksum"]
        if f is None:
            return self.send(204, raw=b"", headers={"Content-Type": "text/html; charset=UTF-8"})
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            if checksum:
                self.send_header("Content-MD5", checksum)
            self.send_header("x-openstack-request-id", "req-" + new_id())
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            # the kernel copies the file to the socket (plain loop on https)
            self.connection.sendfile(f, 0, size // 2 if ctx.get("cut") else size)
        self.close_connection = True
        return None

    def make_snapshot(self, volume_id, name, description, status="creating", ctx=None,
                      metadata=None):
        cloud = self.cloud
        vol = cloud.volumes.get(volume_id)
        if vol is None:
            raise not_found("Volume %s could not be found." % volume_id)
        snap = {"id": new_id(), "name": name, "description": description,
                "volume_id": volume_id, "size": vol["size"], "status": status,
                "metadata": dict(metadata or {}), "created_at": iso_micro(utc_now()),
                "updated_at": None, "project_id": vol["project_id"], "pending": None,
                "progress": "0%", "data": vol.get("data")}
        cloud.snapshots[snap["id"]] = snap
        return snap


# ---------------------------------------------------------------- Nova


class ServiceApi:
    """The request's handler, token, service root and fault context."""

    def __init__(self, handler, token, base, ctx):
        self.h = handler
        self.cloud = handler.cloud
        self.token = token
        self.base = base
        self.ctx = ctx
        self.admin = "admin" in token["roles"]


class NovaApi(ServiceApi):
    def handle(self, method, api, query, body):
        routes = [
            ("GET", r"/servers", self.list_servers, False),
            ("GET", r"/servers/detail", self.list_servers, True),
            ("POST", r"/servers", self.create_server),
            ("GET", r"/servers/([^/]+)", self.show_server),
            ("DELETE", r"/servers/([^/]+)", self.delete_server),
            ("POST", r"/servers/([^/]+)/action", self.server_action),
            ("DELETE", r"/servers/([^/]+)/metadata/([^/]+)", self.delete_server_metadata),
            ("GET", r"/servers/([^/]+)/os-interface", self.list_interfaces),
            ("GET", r"/servers/([^/]+)/os-volume_attachments", self.list_attachments),
            ("POST", r"/servers/([^/]+)/os-volume_attachments", self.attach),
            ("GET", r"/servers/([^/]+)/os-volume_attachments/([^/]+)", self.show_attachment),
            ("DELETE", r"/servers/([^/]+)/os-volume_attachments/([^/]+)", self.detach),
            ("GET", r"/flavors", self.list_flavors, False),
            ("GET", r"/flavors/detail", self.list_flavors, True),
            ("GET", r"/flavors/([^/]+)", self.show_flavor),
            ("GET", r"/os-keypairs", self.list_keypairs),
            ("GET", r"/os-keypairs/([^/]+)", self.show_keypair),
            ("GET", r"/os-hypervisors", self.list_hypervisors, False),
            ("GET", r"/os-hypervisors/detail", self.list_hypervisors, True),
            ("GET", r"/os-availability-zone", self.list_zones, False),
            ("GET", r"/os-availability-zone/detail", self.list_zones, True),
            ("GET", r"/os-server-groups", self.list_server_groups),
            ("GET", r"/os-server-groups/([^/]+)", self.show_server_group),
            ("GET", r"/os-networks", self.list_networks),
            ("GET", r"/os-networks/([^/]+)", self.show_network),
            ("GET", r"/images", self.list_images, False),
            ("GET", r"/images/detail", self.list_images, True),
            ("GET", r"/images/([^/]+)", self.show_image),
        ]
        path_matched = False
        for route in routes:
            m = re.fullmatch(route[1], api)
            if not m:
                continue
            path_matched = True
            if route[0] != method:
                continue
            extra = route[3:] if len(route) > 3 else ()
            return route[2](*m.groups(), *extra, query=query, body=body)
        if path_matched:
            return 405, {"badMethod": {"code": 405, "message": "The method specified is not allowed for this resource."}}
        raise not_found("The resource could not be found.")

    # ------------------------------------------------------------ servers
    def visible_servers(self):
        return [s for s in self.cloud.servers.values()
                if s["project_id"] == self.token["project_id"]]

    def get_server(self, sid):
        s = self.cloud.servers.get(sid)
        if s is None or (s["project_id"] != self.token["project_id"] and not self.admin):
            raise not_found("Instance %s could not be found." % sid)
        if not self.cloud.advance(s, "servers"):
            raise not_found("Instance %s could not be found." % sid)
        return s

    def links(self, kind, oid):
        root = self.base.rsplit("/v2.1", 1)[0]
        return [{"rel": "self", "href": "%s/%s/%s" % (self.base, kind, oid)},
                {"rel": "bookmark", "href": "%s/%s/%s" % (root, kind, oid)}]

    def render_server(self, s, detail=True):
        if not detail:
            return {"id": s["id"], "name": s["name"], "links": self.links("servers", s["id"])}
        addresses = {}
        for port in s["ports"]:
            addresses.setdefault(port["network"], []).append({
                "version": 4, "addr": port["addr"], "OS-EXT-IPS:type": "fixed",
                "OS-EXT-IPS-MAC:mac_addr": port["mac"]})
        vm_state = {"ACTIVE": "active", "BUILD": "building", "ERROR": "error",
                    "SHUTOFF": "stopped"}.get(s["status"], s["status"].lower())
        out = {
            "id": s["id"], "name": s["name"], "status": s["status"],
            "tenant_id": s["project_id"], "user_id": s["user_id"], "metadata": s["metadata"],
            "hostId": hashlib.sha224((s["project_id"] + s["host"]).encode()).hexdigest()
            if s["host"] else "",
            "image": s["image"] if not s["image"] else
            {"id": s["image"], "links": self.links("images", s["image"])[1:]},
            "flavor": self.server_flavor(s),
            "created": s["created"], "updated": s["updated"], "addresses": addresses,
            "accessIPv4": "", "accessIPv6": "", "links": self.links("servers", s["id"]),
            "OS-DCF:diskConfig": "MANUAL", "progress": 0,
            "OS-EXT-AZ:availability_zone": s["availability_zone"], "config_drive": "",
            "key_name": s["key_name"],
            "OS-SRV-USG:launched_at": s["launched_at"] if s["status"] != "BUILD" else None,
            "OS-SRV-USG:terminated_at": None,
        }
        if self.admin:
            out["OS-EXT-SRV-ATTR:host"] = s["host"]
            out["OS-EXT-SRV-ATTR:hypervisor_hostname"] = \
                s["hypervisor_hostname"] if s["host"] else None
            out["OS-EXT-SRV-ATTR:instance_name"] = s["instance_name"]
        out["OS-EXT-STS:task_state"] = s.get("task_state")
        out["OS-EXT-STS:vm_state"] = vm_state
        out["OS-EXT-STS:power_state"] = 1 if s["status"] == "ACTIVE" else 0
        out["os-extended-volumes:volumes_attached"] = [
            {"id": v} for v in self.cloud.server_volume_ids(s["id"])]
        if s["security_groups"]:
            out["security_groups"] = [{"name": g} for g in s["security_groups"]]
        if s["status"] == "ERROR" and s.get("fault"):
            out["fault"] = s["fault"]
        return out

    def server_flavor(self, s):
        """The server's flavor: its id and link, or from 2.47 on the flavor
        itself embedded (no id), as Nova shows them."""
        if self.microversion() < (2, 47):
            return {"id": s["flavor"], "links": self.links("flavors", s["flavor"])[1:]}
        f = self.cloud.flavors[s["flavor"]]
        return {"vcpus": f["vcpus"], "ram": f["ram"], "disk": f["disk"], "ephemeral": f["ephemeral"],
                "swap": f["swap"] or 0, "original_name": f["name"], "extra_specs": {}}

    def list_servers(self, detail, query, body):
        servers = list(self.visible_servers())
        for s in list(servers):
            if not self.cloud.advance(s, "servers"):
                servers.remove(s)
        if "name" in query:
            rx = re.compile(query["name"][0])
            servers = [s for s in servers if rx.search(s["name"])]
        if "status" in query:
            servers = [s for s in servers if s["status"] == query["status"][0].upper()]
        page, links = self.h.paginate(servers, query, "servers",
                                      self.base + ("/servers/detail" if detail else "/servers"))
        out = {"servers": [self.render_server(s, detail) for s in page]}
        if links:
            out["servers_links"] = links
        return 200, out

    def show_server(self, sid, query, body):
        s = self.get_server(sid)
        capture = s.get("capture")
        # each read moves the capture on a phase; it ends once the copy has
        if capture and (capture["until"] is None or capture["until"].is_set()
                        or len(capture["phases"]) > 1):
            s["task_state"] = capture["phases"].pop(0)
            if not capture["phases"]:
                s.pop("capture")
        return 200, {"server": self.render_server(s)}

    def create_server(self, query, body):
        cloud = self.cloud
        if not isinstance(body, dict) or not isinstance(body.get("server"), dict):
            raise bad_request("Invalid input for field/attribute server. Value: %s. "
                              "None is not of type 'object'" % json.dumps(body))
        request = body["server"]
        name = request.get("name")
        if not isinstance(name, str) or not name.strip():
            raise bad_request("Invalid input for field/attribute name. Value: %s." % name)
        flavor = request.get("flavorRef")
        if flavor is None:
            raise bad_request("Invalid input for field/attribute flavorRef. "
                              "Value: None. None is not of type 'string', 'integer'")
        flavor = str(flavor).rstrip("/").rsplit("/", 1)[-1]
        if flavor not in cloud.flavors:
            raise bad_request("Flavor %s could not be found." % flavor)
        zone = request.get("availability_zone")
        if zone is not None and zone not in [z for z, a in cloud.availability_zones if a]:
            raise bad_request("The requested availability zone is not available")
        key_name = request.get("key_name")
        if key_name is not None and key_name not in cloud.keypairs:
            raise bad_request("Invalid key_name provided.")
        groups = []
        for g in request.get("security_groups", [{"name": "default"}]) or []:
            gname = g.get("name") if isinstance(g, dict) else None
            if gname not in cloud.security_groups:
                raise bad_request("Security group %s not found for project %s."
                                  % (gname, self.token["project_id"]))
            groups.append(gname)
        # Nova puts a server without groups into "default"
        groups = groups or ["default"]
        metadata = request.get("metadata", {}) or {}
        if not isinstance(metadata, dict) or any(
                not isinstance(v, str) for v in metadata.values()):
            raise bad_request("Invalid input for field/attribute metadata.")
        networks = request.get("networks", "auto")
        net_specs = []
        if isinstance(networks, list):
            for n in networks:
                uuid_ = n.get("uuid") if isinstance(n, dict) else None
                net = cloud.networks.get(uuid_) if uuid_ else None
                if net is None:
                    raise bad_request("Network %s could not be found." % uuid_)
                fixed = n.get("fixed_ip")
                if fixed is not None and not re.fullmatch(r"\d+\.\d+\.\d+\.\d+", str(fixed)):
                    raise bad_request("Invalid input for field/attribute fixed_ip. "
                                      "Value: %s. '%s' is not a 'ipv4'" % (fixed, fixed))
                net_specs.append((net, fixed))
        elif networks == "auto":
            net_specs.append((cloud.find_network("private"), None))
        elif networks != "none":
            raise bad_request("Invalid input for field/attribute networks.")
        bdms = request.get("block_device_mapping_v2") or []
        boot = None
        image = request.get("imageRef") or ""
        vols = []
        for bdm in bdms:
            if bdm.get("source_type") == "volume":
                vol = cloud.volumes.get(bdm.get("uuid"))
                if vol is None:
                    raise bad_request("Block Device Mapping is Invalid: failed to get volume %s."
                                      % bdm.get("uuid"))
                if vol["status"] != "available":
                    raise bad_request("Invalid volume: volume '%s' status must be 'available'. "
                                      "Currently in '%s'" % (vol["id"], vol["status"]))
                if str(bdm.get("boot_index")) == "0":
                    boot = vol
                vols.append((vol, bool(bdm.get("delete_on_termination", False))))
        if boot is None and not image:
            raise bad_request("Block Device Mapping is Invalid: Boot sequence for the "
                              "instance and image/block device mapping combination is not valid.")
        if boot is not None and boot["bootable"] != "true":
            raise bad_request("Block Device Mapping is Invalid: Volume %s is not bootable."
                              % boot["id"])
        if image and image not in cloud.images:
            raise bad_request("Image %s could not be found." % image)
        if image and boot is None and cloud.images[image]["status"] != "active":
            raise bad_request("Image %s is not active." % image)
        hints = body.get("OS-SCH-HNT:scheduler_hints") or {}
        group = hints.get("group") if isinstance(hints, dict) else None
        if group is not None and group not in cloud.server_groups:
            raise not_found("Instance group %s could not be found." % group)
        ips = []
        for net, fixed in net_specs:
            ips.append((net, cloud.allocate_ip(net, fixed)))
        cloud.instance_counter += 1
        sid = new_id()
        s = cloud._server_skeleton(sid, name, self.token["project_id"], flavor, key_name)
        s["metadata"] = metadata
        s["security_groups"] = groups
        s["availability_zone"] = zone or "nova"
        s["image"] = "" if boot is not None else image
        if s["image"]:
            s["root_disk_file"] = cloud.root_disk_from_image(sid, cloud.images[image])
        s["ports"] = [cloud._port(net, ip) for net, ip in ips]
        cloud.servers[sid] = s
        for vol, dot in vols:
            vol["status"] = "in-use"
            cloud.attach_record(sid, vol["id"], delete_on_termination=dot)
        crowded = False
        if group:
            g = cloud.server_groups[group]
            # one hypervisor: an anti-affinity group holds at most one server
            crowded = "anti-affinity" in g["policies"] and any(
                m in cloud.servers for m in g["members"])
            g["members"].append(sid)
        s["task_state"] = "spawning"
        if crowded and not self.ctx.get("stuck"):
            self.ctx = dict(self.ctx, stuck="ERROR", fault_message=(
                "No valid host was found. There are not enough hosts available."))

        def active():
            s["task_state"] = None
            s["launched_at"] = iso_micro(utc_now())
        cloud.start_transition(s, "BUILD", "ACTIVE", self.ctx, on_done=active)
        if s.get("stuck"):
            s["task_state"] = None
            if s["status"] == "ERROR":
                s["host"] = None
        resp = {"server": {"id": sid, "links": self.links("servers", sid),
                           "OS-DCF:diskConfig": "MANUAL",
                           "security_groups": [{"name": g} for g in groups],
                           "adminPass": secrets.token_urlsafe(9)[:12]}}
        return 202, resp, {"Location": "%s/servers/%s" % (self.base, sid)}

    def delete_server_metadata(self, sid, key, query, body):
        s = self.get_server(sid)
        if key not in s["metadata"]:
            raise not_found("Metadata item was not found")
        del s["metadata"][key]
        return 204, None

    def delete_server(self, sid, query, body):
        cloud = self.cloud
        s = self.get_server(sid)
        if s.get("task_state") == "deleting":
            return 204, None

        def gone():
            for att in [a for a in cloud.attachments if a["server_id"] == sid]:
                cloud.attachments.remove(att)
                vol = cloud.volumes.get(att["volume_id"])
                if vol is None:
                    continue
                if att["delete_on_termination"]:
                    cloud.volumes.pop(vol["id"], None)
                else:
                    vol["status"] = "available"
                    vol["pending"] = None
            for g in cloud.server_groups.values():
                if sid in g["members"]:
                    g["members"].remove(sid)
            if cloud.owns_file(s.get("root_disk_file")):
                try:
                    os.unlink(s["root_disk_file"])
                except OSError:
                    pass
        s["task_state"] = "deleting"
        cloud.start_transition(s, None, "GONE", self.ctx, on_done=gone)
        if s.get("stuck"):
            s["task_state"] = None
        return 204, None

    def server_action(self, sid, query, body):
        s = self.get_server(sid)
        if not isinstance(body, dict) or not body:
            raise bad_request("Malformed request body")
        action = next(iter(body))
        if action == "os-stop":
            if s["status"] != "ACTIVE":
                raise conflict("Cannot 'stop' instance %s while it is in vm_state %s"
                               % (sid, s["status"].lower()))
            self.cloud.start_transition(s, None, "SHUTOFF", self.ctx)
            return 202, None
        if action == "os-start":
            if s["status"] != "SHUTOFF":
                raise conflict("Cannot 'start' instance %s while it is in vm_state %s"
                               % (sid, s["status"].lower()))
            self.cloud.start_transition(s, None, "ACTIVE", self.ctx)
            return 202, None
        if action == "createImage":
            return self.create_image(s, body[action])
        raise bad_request("There is no such action: %s" % action)

    def microversion(self):
        """The compute microversion the request asks for, as a tuple."""
        value = self.h.headers.get("X-OpenStack-Nova-API-Version")
        if value is None:
            header = self.h.headers.get("OpenStack-API-Version") or ""
            m = re.match(r"\s*compute\s+(\S+)", header)
            value = m.group(1) if m else None
        if value is None:
            return (2, 1)
        if value == "latest":
            value = COMPUTE_MAX_VERSION
        m = re.fullmatch(r"(\d+)\.(\d+)", value.strip())
        if not m:
            raise bad_request("Version %s is not supported by the API." % value)
        return int(m.group(1)), int(m.group(2))

    def create_image(self, s, args):
        """Like Nova's snapshot of a server booted from an image: the new
        image holds the bytes of the server's root disk (copied in the
        background) and goes queued -> saving -> active over reads."""
        cloud = self.cloud
        if not isinstance(args, dict) or not isinstance(args.get("name"), str) or \
                not args["name"].strip():
            raise bad_request("Invalid input for field/attribute name.")
        metadata = args.get("metadata") or {}
        if not isinstance(metadata, dict) or any(
                not isinstance(v, str) for v in metadata.values()):
            raise bad_request("Invalid input for field/attribute metadata.")
        if s["status"] not in ("ACTIVE", "SHUTOFF", "PAUSED", "SUSPENDED") or s["task_state"]:
            raise conflict("Cannot 'createImage' instance %s while it is in task_state %s"
                           % (s["id"], s["task_state"] or s["status"].lower()))
        # the server's image may be gone since it booted; its disk is not
        base = cloud.images.get(s["image"]) if s["image"] else None
        flavor = cloud.flavors[s["flavor"]]
        props = {"image_type": "snapshot", "instance_uuid": s["id"],
                 "user_id": self.token["user_id"], "owner_project_name":
                 self.token["project_name"], "owner_user_name": self.token["user_name"]}
        if s["image"]:
            props["base_image_ref"] = s["image"]
            props.update(base["properties"] if base else {})
        else:
            # a server booted from a volume: Nova records volume snapshots
            # in the image, which holds no bytes
            props.update({"bdm_v2": "True", "root_device_name": "/dev/vda"})
        props.update(metadata)
        snapshot_format = cloud.config.get("snapshot_image_format")
        if not s["image"]:
            return self.create_volume_backed_image(s, args["name"], props, flavor)
        img = cloud.new_image({
            "name": args["name"], "disk_format": snapshot_format or (
                base["disk_format"] if base else "raw"),
            "container_format": base["container_format"] if base else "bare",
            "min_disk": max(flavor["disk"], base["min_disk"] if base else 0),
            "min_ram": base["min_ram"] if base else 0, "visibility": "private",
            "properties": props}, s["project_id"])
        if s["image"] and not self.ctx.get("stuck"):
            source = s.get("root_disk_file") or (base or {}).get("data_file")
            # the server's disk is raw: other formats are written by qemu-img
            done, result, target = cloud.copy_in_background(
                img, source, snapshot_format if snapshot_format not in (None, "raw") else None)
        else:
            done, result, target = None, None, None
        final = self.ctx.get("final") or "active"
        bad_hash = bool(self.ctx.get("bad_hash"))

        def saved():
            if done is None:
                img["size"] = 0
                return
            if "error" in result:
                img["status"] = "killed"
            if img["status"] == "active" and cloud.images.get(img["id"]) is img:
                cloud.set_image_data(img, target, result["digest"], bad_hash)
            else:
                try:
                    os.unlink(target)
                except OSError:
                    pass
        cloud.start_transition(img, "queued", "saving", self.ctx,
                               on_done=lambda: cloud.start_transition(
                                   img, "saving", final, None, on_done=saved, until=done))
        # Nova's task states while it captures the disk; the answer comes first
        s["task_state"] = "image_snapshot"
        s["capture"] = {"phases": ["image_pending_upload", "image_uploading", None],
                        "until": done}
        if self.microversion() >= (2, 45):
            return 202, {"image_id": img["id"]}
        return 202, None, {"Location": "%s/image/images/%s"
                           % (self.base.rsplit("/compute/", 1)[0], img["id"])}

    def create_volume_backed_image(self, s, name, props, flavor):
        """As Nova's snapshot of a server booted from a volume: the guest is
        frozen through its agent when its image asks for it, every attached
        volume gets a snapshot within this one request, and an image without
        data maps them. The snapshots carry no metadata of the request."""
        cloud = self.cloud
        vids = cloud.server_volume_ids(s["id"])
        vols = [cloud.volumes[v] for v in vids if v in cloud.volumes]
        agent = any((v.get("image_metadata") or {}).get("hw_qemu_guest_agent", "").lower()
                    in ("yes", "true", "1") for v in vols if v["bootable"] == "true")
        if agent:
            s["agent_events"].append("freeze")
        mapping = []
        for vol in vols:
            snap = self.h.make_snapshot(vol["id"], "snapshot for %s" % name, "")
            cloud.start_transition(snap, "creating", "available", self.ctx)
            att = next(a for a in cloud.attachments
                       if a["server_id"] == s["id"] and a["volume_id"] == vol["id"])
            boot = att["device"] == "/dev/vda"
            mapping.append({"source_type": "snapshot", "destination_type": "volume",
                            "snapshot_id": snap["id"], "volume_id": None, "image_id": None,
                            "device_name": att["device"], "boot_index": 0 if boot else None,
                            "volume_size": vol["size"], "delete_on_termination": False,
                            "guest_format": None, "disk_bus": "virtio", "device_type": "disk",
                            "no_device": None, "tag": None, "volume_type": None})
        if agent:
            s["agent_events"].append("thaw")
        props["block_device_mapping"] = json.dumps(mapping)
        img = cloud.new_image({
            "name": name, "disk_format": "raw", "container_format": "bare",
            "min_disk": flavor["disk"], "min_ram": 0, "visibility": "private",
            "status": "active", "size": 0, "properties": props}, s["project_id"])
        if self.microversion() >= (2, 45):
            return 202, {"image_id": img["id"]}
        return 202, None, {"Location": "%s/image/images/%s"
                           % (self.base.rsplit("/compute/", 1)[0], img["id"])}

    def list_interfaces(self, sid, query, body):
        s = self.get_server(sid)
        out = []
        for port in s["ports"]:
            out.append({"port_state": "ACTIVE",
                        "fixed_ips": [{"subnet_id": self.cloud.stable_id(
                            "subnet:" + port["net_id"]), "ip_address": port["addr"]}],
                        "port_id": port["port_id"], "net_id": port["net_id"],
                        "mac_addr": port["mac"]})
        return 200, {"interfaceAttachments": out}

    def render_attachment(self, a):
        return {"id": a["volume_id"], "volumeId": a["volume_id"], "serverId": a["server_id"],
                "device": a["device"]}

    def list_attachments(self, sid, query, body):
        self.get_server(sid)
        atts = [a for a in self.cloud.attachments if a["server_id"] == sid]
        page, links = self.h.paginate(atts, query, "volumeAttachments",
                                      "%s/servers/%s/os-volume_attachments" % (self.base, sid),
                                      marker_of=lambda a: a["volume_id"])
        out = {"volumeAttachments": [self.render_attachment(a) for a in page]}
        return 200, out

    def show_attachment(self, sid, vid, query, body):
        self.get_server(sid)
        for a in self.cloud.attachments:
            if a["server_id"] == sid and a["volume_id"] == vid:
                return 200, {"volumeAttachment": self.render_attachment(a)}
        raise not_found("Volume %s is not attached to the instance %s" % (vid, sid))

    def attach(self, sid, query, body):
        cloud = self.cloud
        s = self.get_server(sid)
        if not isinstance(body, dict) or not isinstance(body.get("volumeAttachment"), dict):
            raise bad_request("Invalid input for field/attribute volumeAttachment.")
        request = body["volumeAttachment"]
        vid = request.get("volumeId")
        if not isinstance(vid, str):
            raise bad_request("Invalid input for field/attribute volumeId.")
        if s["status"] not in ("ACTIVE", "SHUTOFF", "PAUSED"):
            raise conflict("Cannot 'attach_volume' instance %s while it is in vm_state %s"
                           % (sid, s["status"].lower()))
        vol = cloud.volumes.get(vid)
        if vol is None or vol["project_id"] != s["project_id"]:
            raise not_found("Volume %s could not be found." % vid)
        if any(a["volume_id"] == vid for a in cloud.attachments):
            raise bad_request("Invalid volume: volume %s already attached" % vid)
        if vol["status"] != "available":
            raise bad_request("Invalid volume: volume '%s' status must be 'available'. "
                              "Currently in '%s'" % (vid, vol["status"]))
        att = cloud.attach_record(sid, vid, device=request.get("device") or None)
        att["status"] = "attaching"

        def done():
            att["status"] = "attached"
        cloud.start_transition(vol, "attaching", "in-use", self.ctx, on_done=done)
        return 200, {"volumeAttachment": self.render_attachment(att)}

    def detach(self, sid, vid, query, body):
        cloud = self.cloud
        self.get_server(sid)
        att = next((a for a in cloud.attachments
                    if a["server_id"] == sid and a["volume_id"] == vid), None)
        if att is None:
            raise not_found("Volume %s is not attached to the instance %s" % (vid, sid))
        vol = cloud.volumes.get(vid)
        if vol is not None and vol["status"] == "detaching":
            raise bad_request("Invalid volume: Unable to detach volume. Volume status must "
                              "be 'in-use' and attach_status must be 'attached' to detach.")
        att["status"] = "detaching"

        def done():
            if att in cloud.attachments:
                cloud.attachments.remove(att)
        if vol is None:
            done()
        else:
            cloud.start_transition(vol, "detaching", "available", self.ctx, on_done=done)
        return 202, None

    # ----------------------------------------------------------- others
    def render_flavor(self, f, detail):
        out = {"id": f["id"], "name": f["name"], "links": self.links("flavors", f["id"])}
        if detail:
            out.update({"ram": f["ram"], "disk": f["disk"], "vcpus": f["vcpus"],
                        "OS-FLV-EXT-DATA:ephemeral": f["ephemeral"], "swap": f["swap"],
                        "OS-FLV-DISABLED:disabled": f["disabled"],
                        "os-flavor-access:is_public": f["is_public"],
                        "rxtx_factor": f["rxtx_factor"]})
        return out

    def list_flavors(self, detail, query, body):
        flavors = sorted(self.cloud.flavors.values(), key=lambda f: (f["ram"], f["id"]))
        page, links = self.h.paginate(flavors, query, "flavors",
                                      self.base + ("/flavors/detail" if detail else "/flavors"))
        out = {"flavors": [self.render_flavor(f, detail) for f in page]}
        if links:
            out["flavors_links"] = links
        return 200, out

    def show_flavor(self, fid, query, body):
        f = self.cloud.flavors.get(fid)
        if f is None:
            raise not_found("Flavor %s could not be found." % fid)
        return 200, {"flavor": self.render_flavor(f, True)}

    def list_keypairs(self, query, body):
        kps = [{"keypair": {"name": k["name"], "fingerprint": k["fingerprint"],
                            "public_key": k["public_key"]}}
               for k in self.cloud.keypairs.values()]
        return 200, {"keypairs": kps}

    def show_keypair(self, name, query, body):
        k = self.cloud.keypairs.get(name)
        if k is None:
            raise not_found("Keypair %s not found for user %s" % (name, self.token["user_id"]))
        return 200, {"keypair": {"name": k["name"], "fingerprint": k["fingerprint"],
                                 "public_key": k["public_key"], "user_id": k["user_id"],
                                 "deleted": False, "created_at": "2026-01-01T00:00:00.000000",
                                 "updated_at": None, "deleted_at": None, "id": 1}}

    def list_hypervisors(self, detail, query, body):
        if not self.admin:
            raise forbidden("Policy doesn't allow os_compute_api:os-hypervisors:%s to be "
                            "performed." % ("list-detail" if detail else "list"))
        out = []
        page, links = self.h.paginate(self.cloud.hypervisors, query, "hypervisors",
                                      self.base + ("/os-hypervisors/detail" if detail
                                                   else "/os-hypervisors"),
                                      marker_of=lambda h: str(h["id"]))
        for h in page:
            if detail:
                item = copy.deepcopy(h)
                item["running_vms"] = len(self.cloud.servers)
            else:
                item = {"id": h["id"], "hypervisor_hostname": h["hypervisor_hostname"],
                        "state": h["state"], "status": h["status"]}
            out.append(item)
        answer = {"hypervisors": out}
        if links:
            answer["hypervisors_links"] = links
        return 200, answer

    def list_zones(self, detail, query, body):
        zones = []
        for name, avail in self.cloud.availability_zones:
            if name == "internal" and not detail:
                continue
            zones.append({"zoneName": name, "zoneState": {"available": avail},
                          "hosts": None if not detail else {
                              "compute-1": {"nova-compute": {
                                  "available": avail, "active": True, "updated_at": None}}}})
        return 200, {"availabilityZoneInfo": zones}

    def render_group(self, g):
        return {"id": g["id"], "name": g["name"], "policies": list(g["policies"]),
                "members": list(g["members"]), "metadata": dict(g["metadata"])}

    def list_server_groups(self, query, body):
        groups = [g for g in self.cloud.server_groups.values()
                  if g["project_id"] == self.token["project_id"] or
                  ("all_projects" in query and self.admin)]
        page = self.h.limited(groups, query)
        return 200, {"server_groups": [self.render_group(g) for g in page]}

    def show_server_group(self, gid, query, body):
        g = self.cloud.server_groups.get(gid)
        if g is None:
            raise not_found("Instance group %s could not be found." % gid)
        return 200, {"server_group": self.render_group(g)}

    def render_network(self, n):
        out = {k: None for k in (
            "bridge", "bridge_interface", "broadcast", "cidr_v6", "created_at", "deleted",
            "deleted_at", "dhcp_server", "dhcp_start", "dns1", "dns2", "enable_dhcp",
            "gateway", "gateway_v6", "host", "injected", "mtu", "multi_host", "netmask",
            "netmask_v6", "priority", "project_id", "rxtx_base", "share_address",
            "updated_at", "vlan", "vpn_private_address", "vpn_public_address",
            "vpn_public_port", "cidr")}
        out["id"] = n["id"]
        out["label"] = n["label"]
        return out

    def list_networks(self, query, body):
        return 200, {"networks": [self.render_network(n) for n in self.cloud.networks.values()]}

    def show_network(self, nid, query, body):
        n = self.cloud.networks.get(nid)
        if n is None:
            raise not_found("Network %s could not be found." % nid)
        return 200, {"network": self.render_network(n)}

    def render_image(self, i, detail):
        out = {"id": i["id"], "name": i["name"], "links": self.links("images", i["id"])}
        if detail:
            # Nova's names for Glance's statuses
            status = {"queued": "SAVING", "saving": "SAVING", "active": "ACTIVE",
                      "killed": "ERROR", "deleted": "DELETED"}.get(i["status"], "UNKNOWN")
            out.update({"status": status, "minDisk": i["min_disk"], "minRam": i["min_ram"],
                        "progress": 100 if status == "ACTIVE" else 25,
                        "OS-EXT-IMG-SIZE:size": i["size"],
                        "created": i["created_at"], "updated": i["updated_at"],
                        "metadata": dict(i["properties"])})
        return out

    def list_images(self, detail, query, body):
        images = list(self.cloud.images.values())
        page, links = self.h.paginate(images, query, "images",
                                      self.base + ("/images/detail" if detail else "/images"))
        out = {"images": [self.render_image(i, detail) for i in page]}
        if links:
            out["images_links"] = links
        return 200, out

    def show_image(self, iid, query, body):
        i = self.cloud.images.get(iid)
        if i is None or not self.cloud.advance(i, "images"):
            raise not_found("Image not found.")
        return 200, {"image": self.render_image(i, True)}


# -------------------------------------------------------------- Cinder


class CinderApi:
    def __init__(self, handler, token, base, project, ctx):
        self.h = handler
        self.cloud = handler.cloud
        self.token = token
        self.base = base
        self.project = project
        self.ctx = ctx
        self.admin = "admin" in token["roles"]

    def handle(self, method, api, query, body):
        routes = [
            ("GET", r"/volumes", self.list_volumes, False),
            ("GET", r"/volumes/detail", self.list_volumes, True),
            ("POST", r"/volumes", self.create_volume),
            ("GET", r"/volumes/([^/]+)", self.show_volume),
            ("DELETE", r"/volumes/([^/]+)", self.delete_volume),
            ("POST", r"/volumes/([^/]+)/action", self.volume_action),
            ("DELETE", r"/volumes/([^/]+)/metadata/([^/]+)", self.delete_volume_metadata),
            ("GET", r"/snapshots", self.list_snapshots, False),
            ("GET", r"/snapshots/detail", self.list_snapshots, True),
            ("POST", r"/snapshots", self.create_snapshot),
            ("GET", r"/snapshots/([^/]+)", self.show_snapshot),
            ("DELETE", r"/snapshots/([^/]+)", self.delete_snapshot),
            ("GET", r"/types", self.list_types),
            ("GET", r"/types/([^/]+)", self.show_type),
            ("GET", r"/os-availability-zone", self.list_zones),
            ("GET", r"/os-quota-sets/([^/]+)", self.show_quota),
        ]
        path_matched = False
        for route in routes:
            m = re.fullmatch(route[1], api)
            if not m:
                continue
            path_matched = True
            if route[0] != method:
                continue
            extra = route[3:] if len(route) > 3 else ()
            return route[2](*m.groups(), *extra, query=query, body=body)
        if path_matched:
            return 405, {"badMethod": {"code": 405, "message": "The method specified is not allowed for this resource."}}
        raise not_found("The resource could not be found.")

    def links(self, kind, oid):
        root = self.base.replace("/v3/", "/", 1)
        return [{"rel": "self", "href": "%s/%s/%s" % (self.base, kind, oid)},
                {"rel": "bookmark", "href": "%s/%s/%s" % (root, kind, oid)}]

    # ----------------------------------------------------------- volumes
    def get_volume(self, vid):
        v = self.cloud.volumes.get(vid)
        if v is None or v["project_id"] != self.project:
            raise not_found("Volume %s could not be found." % vid)
        if not self.cloud.advance(v, "volumes"):
            raise not_found("Volume %s could not be found." % vid)
        return v

    def render_volume(self, v, detail=True):
        if not detail:
            return {"id": v["id"], "name": v["name"], "links": self.links("volumes", v["id"])}
        atts = []
        for a in self.cloud.attachments:
            if a["volume_id"] == v["id"] and a["status"] != "attaching":
                atts.append({"id": v["id"], "attachment_id": a["id"], "volume_id": v["id"],
                             "server_id": a["server_id"], "host_name": None,
                             "device": a["device"], "attached_at": a["attached_at"]})
        out = {"id": v["id"], "status": v["status"], "size": v["size"],
               "availability_zone": v["availability_zone"], "created_at": v["created_at"],
               "updated_at": v["updated_at"], "name": v["name"],
               "description": v["description"], "volume_type": v["volume_type"],
               "snapshot_id": v["snapshot_id"], "source_volid": v["source_volid"],
               "metadata": v["metadata"], "links": self.links("volumes", v["id"]),
               "user_id": v["user_id"], "bootable": v["bootable"], "encrypted": False,
               "replication_status": None, "consistencygroup_id": None,
               "multiattach": False, "attachments": atts,
               "os-vol-tenant-attr:tenant_id": v["project_id"]}
        if v.get("image_metadata"):
            out["volume_image_metadata"] = dict(v["image_metadata"])
        if self.admin:
            out["os-vol-host-attr:host"] = "storage-1@lvm#lvm"
            out["os-vol-mig-status-attr:migstat"] = None
            out["os-vol-mig-status-attr:name_id"] = None
        return out

    def list_volumes(self, detail, query, body):
        vols = [v for v in self.cloud.volumes.values() if v["project_id"] == self.project]
        for v in list(vols):
            if not self.cloud.advance(v, "volumes"):
                vols.remove(v)
        if "name" in query:
            vols = [v for v in vols if v["name"] == query["name"][0]]
        if "status" in query:
            vols = [v for v in vols if v["status"] == query["status"][0]]
        page, links = self.h.paginate(vols, query, "volumes",
                                      self.base + ("/volumes/detail" if detail else "/volumes"))
        out = {"volumes": [self.render_volume(v, detail) for v in page]}
        if links:
            out["volumes_links"] = links
        return 200, out

    def show_volume(self, vid, query, body):
        return 200, {"volume": self.render_volume(self.get_volume(vid))}

    def create_volume(self, query, body):
        cloud = self.cloud
        if not isinstance(body, dict) or not isinstance(body.get("volume"), dict):
            raise bad_request("Missing required element 'volume' in request body.")
        request = body["volume"]
        snap_id = request.get("snapshot_id")
        snap = None
        size = request.get("size")
        if snap_id is not None:
            snap = cloud.snapshots.get(snap_id)
            if snap is None or snap["project_id"] != self.project:
                raise not_found("Snapshot %s could not be found." % snap_id)
            if snap["status"] != "available":
                raise bad_request("Invalid snapshot: Originating snapshot status must be one "
                                  "of 'available' values")
            if size is None:
                size = snap["size"]
        try:
            size = int(size)
            if size <= 0:
                raise ValueError
        except (TypeError, ValueError):
            raise bad_request("Invalid input for field/attribute size. Value: %s." % size)
        if snap is not None and size < snap["size"]:
            raise bad_request("Invalid input received: Volume size '%d'GB cannot be smaller "
                              "than the snapshot size %dGB. They must be >= original "
                              "snapshot size." % (size, snap["size"]))
        zone = request.get("availability_zone")
        if zone is not None and zone not in [z for z, a in cloud.volume_zones if a]:
            raise bad_request("Invalid input received: Availability zone '%s' is invalid."
                              % zone)
        vtype = request.get("volume_type")
        if vtype is not None and cloud.find_volume_type(vtype) is None:
            raise not_found("Volume type with name %s could not be found." % vtype)
        image_ref = request.get("imageRef")
        image_metadata = None
        bootable = False
        if image_ref is not None:
            if image_ref not in cloud.images:
                raise bad_request("Invalid image identifier or unable to access requested "
                                  "image.")
            image_metadata = cloud._image_metadata(image_ref)
            bootable = True
        metadata = request.get("metadata") or {}
        if not isinstance(metadata, dict) or any(
                not isinstance(v, str) for v in metadata.values()):
            raise bad_request("Invalid input for field/attribute metadata. Value: %s."
                              % json.dumps(metadata))
        if snap is not None:
            src = cloud.volumes.get(snap["volume_id"])
            if src is not None:
                bootable = src["bootable"] == "true"
                image_metadata = copy.deepcopy(src.get("image_metadata"))
                if vtype is None:
                    vtype = src["volume_type"]
        vol = cloud.new_volume(self.project, size, name=request.get("name"), bootable=bootable,
                               status="creating", volume_type=vtype,
                               availability_zone=zone or "nova",
                               description=request.get("description"), metadata=metadata,
                               snapshot_id=snap_id, image_metadata=image_metadata)
        vol["user_id"] = self.token["user_id"]
        if snap is not None:
            vol["data"] = snap.get("data")
        if image_ref is not None and snap is None:
            # Cinder copies the image in an extra "downloading" phase
            cloud.start_transition(vol, "creating", "downloading", self.ctx,
                                   on_done=lambda: cloud.start_transition(
                                       vol, "downloading", "available", None),
                                   polls=cloud.config["volume_creation_polls"])
        else:
            cloud.start_transition(vol, "creating", "available", self.ctx,
                                   polls=cloud.config["volume_creation_polls"])
        return 202, {"volume": self.render_volume(vol)}

    def delete_volume_metadata(self, vid, key, query, body):
        v = self.get_volume(vid)
        if key not in v["metadata"]:
            raise not_found("Metadata item was not found")
        del v["metadata"][key]
        return 200, None

    def delete_volume(self, vid, query, body):
        cloud = self.cloud
        v = self.get_volume(vid)
        if v["status"] not in ("available", "error", "error_restoring", "error_extending",
                               "error_managing") or \
                any(a["volume_id"] == vid for a in cloud.attachments) or \
                any(s["volume_id"] == vid for s in cloud.snapshots.values()):
            raise bad_request("Invalid volume: Volume status must be available or error or "
                              "error_restoring or error_extending or error_managing and must "
                              "not be migrating, attached, belong to a group, have snapshots, "
                              "awaiting a transfer, or be disassociated from snapshots after "
                              "volume transfer.")
        cloud.start_transition(v, "deleting", "GONE", self.ctx)
        return 202, None

    def volume_action(self, vid, query, body):
        v = self.get_volume(vid)
        if not isinstance(body, dict) or len(body) != 1:
            raise bad_request("Malformed request body")
        action, args = next(iter(body.items()))
        if action == "os-set_bootable":
            flag = (args or {}).get("bootable")
            if isinstance(flag, str):
                flag = flag.lower() in ("true", "1", "yes", "y", "t", "on")
            v["bootable"] = "true" if flag else "false"
            return 200, None
        if action == "os-reset_status":
            if not self.admin:
                raise forbidden("Policy doesn't allow volume_extension:volume_admin_actions:"
                                "reset_status to be performed.")
            v["status"] = (args or {}).get("status", v["status"])
            v["pending"] = None
            return 202, None
        if action == "os-extend":
            new = int((args or {}).get("new_size", 0))
            if new <= v["size"]:
                raise bad_request("Invalid input received: New size for extend must be "
                                  "greater than current size. (current: %d, extended: %d)."
                                  % (v["size"], new))
            v["size"] = new
            return 202, None
        raise bad_request("There is no such action: %s" % action)

    # --------------------------------------------------------- snapshots
    def get_snapshot(self, sid):
        s = self.cloud.snapshots.get(sid)
        if s is None or s["project_id"] != self.project:
            raise not_found("Snapshot %s could not be found." % sid)
        if not self.cloud.advance(s, "snapshots"):
            raise not_found("Snapshot %s could not be found." % sid)
        return s

    def render_snapshot(self, s):
        return {"id": s["id"], "created_at": s["created_at"], "updated_at": s["updated_at"],
                "name": s["name"], "description": s["description"],
                "volume_id": s["volume_id"], "status": s["status"], "size": s["size"],
                "metadata": s["metadata"],
                "os-extended-snapshot-attributes:project_id": s["project_id"],
                "os-extended-snapshot-attributes:progress":
                    "100%" if s["status"] == "available" else "0%"}

    def list_snapshots(self, detail, query, body):
        snaps = [s for s in self.cloud.snapshots.values() if s["project_id"] == self.project]
        for s in list(snaps):
            if not self.cloud.advance(s, "snapshots"):
                snaps.remove(s)
        page, links = self.h.paginate(snaps, query, "snapshots",
                                      self.base + ("/snapshots/detail" if detail else "/snapshots"))
        out = {"snapshots": [self.render_snapshot(s) for s in page]}
        if links:
            out["snapshots_links"] = links
        return 200, out

    def show_snapshot(self, sid, query, body):
        return 200, {"snapshot": self.render_snapshot(self.get_snapshot(sid))}

    def create_snapshot(self, query, body):
        cloud = self.cloud
        if not isinstance(body, dict) or not isinstance(body.get("snapshot"), dict):
            raise bad_request("Missing required element 'snapshot' in request body.")
        request = body["snapshot"]
        vid = request.get("volume_id")
        vol = cloud.volumes.get(vid) if isinstance(vid, str) else None
        if vol is None or vol["project_id"] != self.project:
            raise not_found("Volume %s could not be found." % vid)
        force = request.get("force", False)
        if isinstance(force, str):
            force = force.lower() in ("true", "1", "yes", "y", "t", "on")
        allowed = ("available", "in-use") if force else ("available",)
        if vol["status"] not in allowed:
            raise bad_request("Invalid volume: Volume %s status must be available, but "
                              "current status is: %s." % (vid, vol["status"]))
        snap = self.h.make_snapshot(vid, request.get("name"), request.get("description"),
                                    metadata=request.get("metadata"))
        snap["project_id"] = self.project

        def done():
            snap["updated_at"] = iso_micro(utc_now())
        cloud.start_transition(snap, "creating", "available", self.ctx, on_done=done,
                               polls=cloud.config["snapshot_creation_polls"])
        out = self.render_snapshot(snap)
        for k in ("os-extended-snapshot-attributes:project_id",
                  "os-extended-snapshot-attributes:progress"):
            out.pop(k)
        out["group_snapshot_id"] = None
        return 202, {"snapshot": out}

    def delete_snapshot(self, sid, query, body):
        s = self.get_snapshot(sid)
        if s["status"] not in ("available", "error"):
            raise bad_request("Invalid snapshot: Snapshot status must be available or error "
                              "and must not be part of a group.")
        self.cloud.start_transition(s, "deleting", "GONE", self.ctx)
        return 202, None

    # ------------------------------------------------------------- types
    def render_type(self, t):
        return {"id": t["id"], "name": t["name"], "is_public": t["is_public"],
                "description": t["description"], "extra_specs": t["extra_specs"],
                "os-volume-type-access:is_public": t["is_public"]}

    def list_types(self, query, body):
        return 200, {"volume_types": [self.render_type(t)
                                      for t in self.cloud.volume_types.values()]}

    def show_type(self, tid, query, body):
        t = self.cloud.find_volume_type(tid)
        if t is None:
            raise not_found("Volume type %s could not be found." % tid)
        return 200, {"volume_type": self.render_type(t)}

    def list_zones(self, query, body):
        return 200, {"availabilityZoneInfo": [
            {"zoneName": n, "zoneState": {"available": a}} for n, a in self.cloud.volume_zones]}

    # ------------------------------------------------------------ quotas
    QUOTA_RESOURCES = ("volumes", "snapshots", "gigabytes", "backups", "backup_gigabytes",
                       "groups", "per_volume_gigabytes")

    def show_quota(self, project, query, body):
        cloud = self.cloud
        if cloud.config.get("quota_forbidden"):
            raise forbidden("Policy doesn't allow volume_extension:quotas:show to be performed.")
        if project != self.project and not self.admin:
            raise forbidden("Policy doesn't allow volume_extension:quotas:show to be performed.")
        # An object being deleted counts no more (Cinder frees it once gone).
        volumes = [v for v in cloud.volumes.values()
                   if v["project_id"] == project and v["status"] != "deleting"]
        snapshots = [s for s in cloud.snapshots.values()
                     if s["project_id"] == project and s["status"] != "deleting"]
        # Snapshots count against the gigabytes, as Cinder counts them by default.
        in_use = {"volumes": len(volumes), "snapshots": len(snapshots),
                  "gigabytes": sum(v["size"] for v in volumes) + sum(s["size"] for s in snapshots)}
        limits = cloud.config.get("quota_limits") or {}
        quota_set = {"id": project}
        names = list(self.QUOTA_RESOURCES)
        # Per-type quotas, as Cinder lists them beside the totals.
        for t in cloud.volume_types.values():
            names += ["%s_%s" % (r, t["name"]) for r in ("volumes", "snapshots", "gigabytes")]
        usage = query.get("usage", ["false"])[0].lower() in ("true", "1", "yes")
        for name in names:
            limit = limits.get(name, -1)
            if usage:
                quota_set[name] = {"limit": limit, "in_use": in_use.get(name, 0),
                                   "reserved": 0, "allocated": 0}
            else:
                quota_set[name] = limit
        return 200, {"quota_set": quota_set}


# --------------------------------------------------------------- Glance


DISK_FORMATS = ["ami", "ari", "aki", "vhd", "vhdx", "vmdk", "raw", "qcow2", "vdi", "iso", "ploop"]
CONTAINER_FORMATS = ["ami", "ari", "aki", "bare", "ovf", "ova", "docker", "compressed"]
READ_ONLY = ["status", "size", "virtual_size", "checksum", "os_hash_algo", "os_hash_value",
             "created_at", "updated_at", "self", "file", "schema", "direct_url", "locations",
             "owner"]
# members an image shows itself; everything else is a user property
CORE = ["id", "name", "status", "disk_format", "container_format", "min_disk", "min_ram",
        "size", "virtual_size", "checksum", "os_hash_algo", "os_hash_value", "visibility",
        "protected", "os_hidden", "owner", "tags", "created_at", "updated_at"]
# content types of an image PATCH
PATCH_TYPES = ["application/openstack-images-v2.1-json-patch", "application/openstack-images-v2.0-json-patch"]
# list query members that are not property filters
LIST_PARAMS = ["limit", "marker", "sort", "sort_key", "sort_dir", "member_status", "tag",
               "size_min", "size_max", "created_at", "updated_at"]


class GlanceApi(ServiceApi):
    def handle(self, method, api, query, body):
        routes = [("GET", r"/images", self.list_images),
                  ("POST", r"/images", self.create_image),
                  ("GET", r"/images/([^/]+)", self.show_image),
                  ("PATCH", r"/images/([^/]+)", self.update_image),
                  ("DELETE", r"/images/([^/]+)", self.delete_image)]
        path_matched = False
        for verb, rx, fn in routes:
            m = re.fullmatch(rx, api)
            if not m:
                continue
            path_matched = True
            if verb == method:
                return fn(*m.groups(), query=query, body=body)
        if path_matched:
            raise GlanceError(405, "The method specified is not allowed for this resource.")
        raise GlanceError(404, "The resource could not be found.")

    def visible(self, img):
        return self.admin or img["owner"] == self.token["project_id"] or \
            img["visibility"] in ("public", "community")

    def get_image(self, iid):
        img = self.cloud.images.get(iid)
        if img is None or not self.visible(img) or not self.cloud.advance(img, "images"):
            raise GlanceError(404, "No image found with ID %s" % iid)
        return img

    def render(self, img):
        out = {k: v for k, v in img["properties"].items()}
        out.update({k: img[k] for k in CORE})
        out["tags"] = list(img["tags"])
        out["self"] = "/v2/images/" + img["id"]
        out["file"] = "/v2/images/%s/file" % img["id"]
        out["schema"] = "/v2/schemas/image"
        return out

    def list_images(self, query, body):
        images = [i for i in reversed(list(self.cloud.images.values()))  # newest first
                  if self.visible(i) and (i["visibility"] != "community" or
                                          i["owner"] == self.token["project_id"])]
        for i in list(images):
            if not self.cloud.advance(i, "images"):
                images.remove(i)
        for key, values in query.items():
            if key in LIST_PARAMS:
                continue
            want = values[0]
            if key in CORE:
                images = [i for i in images if (json.dumps(i[key]) if isinstance(
                    i[key], bool) else str(i[key])) == want]
            else:
                images = [i for i in images if i["properties"].get(key) == want]
        try:
            limit = int(query.get("limit", ["25"])[0])
            if limit < 0:
                raise ValueError
        except ValueError:
            raise GlanceError(400, "limit param must be positive")
        page_size = int(self.cloud.config.get("page_size") or 0)
        limit = min(limit, 1000, page_size or 1000)
        if "marker" in query:
            marker = query["marker"][0]
            idx = next((n for n, i in enumerate(images) if i["id"] == marker), None)
            if idx is None:
                raise GlanceError(400, "Invalid marker. Image %s could not be found." % marker)
            images = images[idx + 1:]
        page = images[:limit]
        out = {"images": [self.render(i) for i in page], "first": "/v2/images",
               "schema": "/v2/schemas/images"}
        if page and len(page) == limit:
            rest = [(k, v[0]) for k, v in query.items() if k not in ("marker", "limit")]
            rest += [("marker", page[-1]["id"]), ("limit", str(limit))]
            out["next"] = "/v2/images?" + urlencode(rest)
        return 200, out

    def show_image(self, iid, query, body):
        return 200, self.render(self.get_image(iid))

    def create_image(self, query, body):
        cloud = self.cloud
        if not isinstance(body, dict):
            raise GlanceError(400, "Request body must be a JSON object.")
        for key in READ_ONLY:
            if key in body:
                raise GlanceError(403, "Attribute '%s' is read-only." % key)
        checks = {"disk_format": lambda v: v is None or v in DISK_FORMATS,
                  "container_format": lambda v: v is None or v in CONTAINER_FORMATS,
                  "visibility": lambda v: v in ("public", "private", "shared", "community"),
                  "min_disk": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 0,
                  "min_ram": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 0,
                  "protected": lambda v: isinstance(v, bool),
                  "os_hidden": lambda v: isinstance(v, bool),
                  "name": lambda v: v is None or (isinstance(v, str) and len(v) <= 255),
                  "tags": lambda v: isinstance(v, list) and all(isinstance(t, str) for t in v),
                  "id": lambda v: isinstance(v, str) and re.fullmatch(
                      r"[0-9a-fA-F]{8}-?([0-9a-fA-F]{4}-?){3}[0-9a-fA-F]{12}", v)}
        fields, props = {}, {}
        for key, value in body.items():
            if key in checks:
                if not checks[key](value):
                    raise GlanceError(400, "Provided object does not match schema 'image': "
                                      "%s is not valid under the schema of '%s'"
                                      % (json.dumps(value), key))
                fields[key] = value
            elif isinstance(value, str):
                props[key] = value
            else:
                raise GlanceError(400, "Provided object does not match schema 'image': %s is "
                                  "not of type 'string'" % json.dumps(value))
        if fields.get("id") in cloud.images:
            raise GlanceError(409, "Image with identifier %s already exists!" % fields["id"])
        fields["properties"] = props
        img = cloud.new_image(fields, self.token["project_id"])
        return 201, self.render(img), {"Location": "%s/v2/images/%s" % (self.base, img["id"])}

    def update_image(self, iid, query, body):
        """JSON patch (v2.1): add, replace and remove of user properties
        and of "name"; applied whole or not at all, as Glance saves once."""
        img = self.get_image(iid)
        if img["owner"] != self.token["project_id"] and not self.admin:
            raise GlanceError(403, "You are not permitted to modify this image.")
        if not isinstance(body, list):
            raise GlanceError(400, "Request body must be a JSON array of operation objects.")
        props = dict(img["properties"])
        name = img["name"]
        for change in body:
            op = change.get("op") if isinstance(change, dict) else None
            path = change.get("path") if isinstance(change, dict) else None
            if op not in ("add", "replace", "remove") or not isinstance(path, str) or \
                    not path.startswith("/") or "/" in path[1:]:
                raise GlanceError(400, "Unable to find '%s' in JSON Schema change" % op)
            key = path[1:].replace("~1", "/").replace("~0", "~")
            if key in READ_ONLY:
                raise GlanceError(403, "Attribute '%s' is read-only." % key)
            if key in CORE and key != "name":
                raise GlanceError(403, "Attribute '%s' may not be changed here." % key)
            if op == "remove":
                if key == "name" or key not in props:
                    raise GlanceError(409, "Property %s does not exist." % key)
                del props[key]
                continue
            value = change.get("value")
            if not isinstance(value, str):
                raise GlanceError(400, "Provided object does not match schema 'image': %s is "
                                  "not of type 'string'" % json.dumps(value))
            if key == "name":
                name = value
            elif op == "replace" and key not in props:
                raise GlanceError(409, "Property %s does not exist." % key)
            else:
                props[key] = value
        img["properties"] = props
        img["name"] = name
        img["updated_at"] = iso_z(utc_now())
        return 200, self.render(img)

    def delete_image(self, iid, query, body):
        img = self.get_image(iid)
        if img["protected"]:
            raise GlanceError(403, "Image %s is protected and cannot be deleted." % iid)
        if img["owner"] != self.token["project_id"] and not self.admin:
            raise GlanceError(403, "You are not permitted to delete this image.")
        self.cloud.drop_image(img)
        return 204, None


# ================================================================= server


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, cloud, scheme):
        super().__init__(address, Handler)
        self.cloud = cloud
        self.scheme = scheme


def write_port_file(path, ports):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".fake_cloud_port.", dir=directory)
    with os.fdopen(fd, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Fake OpenStack cloud for tests")
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--https-port", type=int, default=None)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--data-dir", help="where image data and root disks are kept "
                    "(default: a temporary directory removed at exit)")
    args = ap.parse_args(argv)

    if args.host not in ("127.0.0.1", "localhost", "::1"):
        ap.error("--host must be a loopback address")
    if args.https_port is not None and not (args.cert and args.key):
        ap.error("--https-port needs --cert and --key")

    own_data_dir = args.data_dir is None
    data_dir = tempfile.mkdtemp(prefix="fake_cloud_data.") if own_data_dir else args.data_dir
    os.makedirs(data_dir, exist_ok=True)
    try:
        return serve(args, Cloud(data_dir))
    finally:
        if own_data_dir:
            shutil.rmtree(data_dir, ignore_errors=True)


def serve(args, cloud):
    servers = []
    http = Server((args.host, args.http_port), cloud, "http")
    servers.append(http)
    https = None
    if args.https_port is not None:
        https = Server((args.host, args.https_port), cloud, "https")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # handshake lazily in the request thread, so a stalled client cannot
        # block the accept loop
        https.socket = ctx.wrap_socket(https.socket, server_side=True,
                                       do_handshake_on_connect=False)
        servers.append(https)

    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    write_port_file(args.port_file, {"http": http.server_address[1],
                                     "https": https.server_address[1] if https else None,
                                     "pid": os.getpid()})
    sys.stderr.write("fake_cloud listening http=%d https=%s kestrel_vm=%s\n"
                     % (http.server_address[1],
                        https.server_address[1] if https else None, cloud.kestrel_vm_id))
    while not stop.wait(0.2):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
