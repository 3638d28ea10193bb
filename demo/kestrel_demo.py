#!/usr/bin/env python3
"""The main job of ks_module_openstack, end to end, on the bundled local cloud.

    kestrel_demo.py --program PATH --ksfd PATH [--keep]

Under a temporary KESTREL_ROOT it starts the fake OpenStack cloud
(standins/fake_cloud) with a running server "web" of two volumes holding known
bytes, puts the ksfd stand-in in the root, writes the module configuration
from its template, puts the default logger configuration in place (as an
installation does) and runs the real program: the client check (-t), the
server listing (-L), a full backup of "web" with scripts before and after the
snapshots over ssh (to an OpenSSH server on loopback with a generated key,
when one can be started here) and a restore of that backup as
"web-restored". It then prints a summary and removes everything it made.

Volumes reach the module as loop devices over files of the temporary
directory, seen as /dev/vd* only inside a private mount namespace
(standins/devtools/run_in_devns.sh); no real disk is ever touched. All network
traffic stays on 127.0.0.1.

Exit status: 0 when every step worked, 1 when one failed, 77 when this machine
cannot show loop devices to the module (not root, no loop devices, no mount
namespaces), 128 + signal number when interrupted.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
FAKE_CLOUD = REPO / "standins" / "fake_cloud" / "fake_cloud.py"
RUN_IN_DEVNS = REPO / "standins" / "devtools" / "run_in_devns.sh"
CONF_TEMPLATE = REPO / "openstack_module" / "ks_module_openstack.conf.template"
LOGGER_CONFIG = REPO / "logging" / "ks_logger.config.template"

SERVER_NAME = "web"
RESTORED_NAME = "web-restored"
ARCHIVE_NAME = "full1"
# Bytes shown to the module for each volume of the server; the cloud's sizes
# (GB) differ so that the two volumes cannot be mistaken for each other.
VOLUME_BYTES = 256 * 1024
STEP_TIMEOUT = 300


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__("interrupted by signal %d" % signum)
        self.signum = signum


class StepFailed(Exception):
    pass


def say(text=""):
    print(text, flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()[:16]


# ---------------------------------------------------------------- processes

class Children:
    """Every process the demo started, so that one clean-up path ends them."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kwargs):
        # A session of its own: a Ctrl-C reaches only the demo, which then
        # ends each child in order (the module first, while the cloud it
        # releases its objects in still answers).
        proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL,
                                start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    @staticmethod
    def stop(proc, grace=15.0, group=True):
        """SIGTERM to the child (with `group`, to its whole process group),
        SIGKILL to the group after `grace` seconds."""
        if proc.poll() is not None:
            return proc.returncode
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
            try:
                if group or sig == signal.SIGKILL:
                    os.killpg(proc.pid, sig)
                else:
                    os.kill(proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                return proc.wait(wait)
            except subprocess.TimeoutExpired:
                continue
        return proc.poll()

    def stop_all(self):
        for proc in reversed(self.procs):
            self.stop(proc)


def tail(path, lines=40):
    try:
        text = Path(path).read_text(errors="replace").splitlines()
    except OSError:
        return ""
    return "\n".join("      | " + line for line in text[-lines:])


# ---------------------------------------------------------------- fake cloud

# Requests to the local cloud never go through a proxy of the environment.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Cloud:
    def __init__(self, children, work):
        self.dir = work / "cloud"
        self.dir.mkdir()
        port_file = self.dir / "port.json"
        self.log = self.dir / "fake_cloud.log"
        with open(self.log, "wb") as log:
            self.proc = children.start([sys.executable, FAKE_CLOUD, "--port-file", port_file, "--http-port", "0"],
                                       stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not port_file.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise StepFailed("the fake cloud did not start:\n" + tail(self.log))
            time.sleep(0.05)
        self.port = json.loads(port_file.read_text())["http"]
        self.base = "http://127.0.0.1:%d" % self.port

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with _opener.open(request, timeout=30) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def state(self):
        return self.call("GET", "/_fake/state")


def by_id(items):
    return {item["id"]: item for item in items}


# ---------------------------------------------------------------- devices

class DeviceWatch:
    """Lists, for the lsblk/udevadm stand-ins, each volume the cloud shows
    attached to the Kestrel VM, under its device name with the serial the
    proxy VM's kernel would give it (the first 20 characters of the id)."""

    def __init__(self, cloud, state_dir):
        self.cloud = cloud
        self.state_dir = state_dir
        self.seen = {}  # device name -> volume id
        self.sources = {}  # device name -> volume the copy was made from
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.is_set():
            try:
                self._poll()
            except Exception:  # the cloud may be busy; the next poll tries again
                pass
            self._stop.wait(0.02)

    def _poll(self):
        state = self.cloud.state()
        volumes = by_id(state["volumes"])
        snapshots = by_id(state["snapshots"])
        added = False
        for attachment in state["attachments"]:
            if not attachment["kestrel_vm"]:
                continue
            name = attachment["device"].rsplit("/", 1)[-1]
            if name == "vda" or name in self.seen:
                continue
            volume_id = attachment["volume_id"]
            volume = volumes.get(volume_id, {})
            snapshot = snapshots.get(volume.get("snapshot_id") or "", {})
            self.seen[name] = volume_id
            self.sources[name] = snapshot.get("volume_id")
            added = True
        if added:
            lines = "".join("%s\t%s\tdisk\t%dG\n" % (name, vid[:20], volumes.get(vid, {}).get("size", 1))
                            for name, vid in self.seen.items())
            temp = self.state_dir / ".devices.tmp"
            temp.write_text(lines)
            temp.replace(self.state_dir / "devices")


def make_disks(directory, contents):
    """Writes one backing file per disk name; returns {name: path}."""
    directory.mkdir(parents=True)
    disks = {}
    for name, data in contents.items():
        path = directory / (name + ".img")
        path.write_bytes(data)
        disks[name] = path
    return disks


def detach_loops(files):
    """Detaches any loop device still over one of our files (the harness does
    it itself; this covers a harness that was killed)."""
    for path in files:
        try:
            out = subprocess.run(["losetup", "-j", str(path)], capture_output=True, text=True, timeout=30).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        for line in out.splitlines():
            loop = line.split(":", 1)[0]
            if loop.startswith("/dev/loop"):
                subprocess.run(["losetup", "-d", loop], capture_output=True, timeout=30)
                say("  detached %s left over %s" % (loop, path))


def devices_unavailable():
    """Why loop devices cannot be shown to the module here (empty: they can)."""
    if os.geteuid() != 0:
        return "needs root (loop devices, mount namespaces)"
    if not Path("/dev/loop-control").exists():
        return "no loop devices here (/dev/loop-control missing)"
    for tool in ("losetup", "unshare", "mount", "mknod"):
        if shutil.which(tool) is None:
            return tool + " not found"
    try:
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True,
                               text=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        return "cannot run unshare: %s" % e
    if probe.returncode != 0:
        return "no private mount namespaces here: " + probe.stderr.strip()
    return ""


# ---------------------------------------------------------------- ssh

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Ssh:
    """An OpenSSH server on loopback for the scripts "inside the VM", and the
    directory whose `ssh` the module runs. That `ssh` is the system's client
    with the demo's client settings (server port, known-hosts file, key
    only), as an operator's ssh configuration would give them; without a
    server it refuses every connection, so nothing but loopback is reached."""

    def __init__(self, children, work):
        self.dir = work / "ssh"
        self.bin = self.dir / "bin"
        self.guest = work / "guest"
        self.bin.mkdir(parents=True)
        self.guest.mkdir()
        self.key = self.dir / "id_ed25519"
        self.script = self.guest / "kestrel-demo-script.sh"
        self.script_log = self.guest / "script.log"
        self.reason = self._start(children)
        if self.reason:
            wrapper = "#!/bin/sh\necho 'ssh: not available in this demo' >&2\nexit 255\n"
        else:
            wrapper = "#!/bin/sh\nexec /usr/bin/ssh -F '%s' \"$@\"\n" % (self.dir / "ssh_config")
        self._write(self.bin / "ssh", wrapper, 0o755)

    @staticmethod
    def _write(path, text, mode=0o600):
        path.write_text(text)
        path.chmod(mode)

    def _start(self, children):
        for tool in ("/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"):
            if not Path(tool).exists():
                return tool + " is not installed (scripts/install-deps.sh installs openssh-server and -client)"
        if os.geteuid() != 0:
            return "the OpenSSH server needs root"
        for key in ("host_key", "id_ed25519"):
            made = subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kestrel-demo",
                                   "-f", str(self.dir / key)], capture_output=True, text=True)
            if made.returncode != 0:
                return "ssh-keygen failed: " + made.stderr.strip()
        shutil.copyfile(self.dir / "id_ed25519.pub", self.dir / "authorized_keys")
        self.port = free_port()
        self._write(self.dir / "sshd_config",
                    "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nAuthorizedKeysFile %s\n"
                    "PidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nAllowUsers root\n"
                    "X11Forwarding no\nAllowTcpForwarding no\nLogLevel VERBOSE\n"
                    % (self.port, self.dir / "host_key", self.dir / "authorized_keys"))
        self._write(self.dir / "ssh_config",
                    "Host 127.0.0.1\n  Port %d\nHost *\n  UserKnownHostsFile %s\n  GlobalKnownHostsFile /dev/null\n"
                    "  IdentitiesOnly yes\n  IdentityAgent none\n  ProxyCommand none\n"
                    % (self.port, self.dir / "known_hosts"))
        self.log = self.dir / "sshd.log"
        # sshd wants its privilege separation directory under /run: a private
        # tmpfs in a mount namespace of its own leaves the machine's /run alone.
        with open(self.log, "wb") as log:
            self.proc = children.start(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs kestrel-demo-run /run && mkdir -m 755 /run/sshd && "
                 "exec /usr/sbin/sshd -D -e -f \"$0\"", self.dir / "sshd_config"],
                stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while not accepts(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                last = [line for line in self.log.read_text(errors="replace").splitlines() if line.strip()]
                return "sshd did not start: " + (last[-1] if last else "no output")
            time.sleep(0.05)
        # What the module runs "inside the VM": note each phase it is called for.
        self._write(self.script, "#!/bin/sh\nprintf '%%s %%s\\n' \"$1\" \"$(date +%%H:%%M:%%S.%%N)\" >> '%s'\n"
                    % self.script_log, 0o755)
        return ""


# ---------------------------------------------------------------- the demo

def known_bytes(index, size):
    """Recognisable bytes of a volume: a header, then seeded noise."""
    head = ("kestrel demo volume %d\n" % index).encode()
    return (head + random.Random(index).randbytes(size))[:size]


def write_module_config(template, path, settings):
    """The configuration template with our values in place of its examples."""
    lines, done = [], set()
    for line in template.read_text().splitlines():
        # A key the template shows commented out ("#key value") is set in its place.
        words = line.lstrip("#").split(None, 1) if not line.startswith("# ") else []
        key = words[0] if words else None
        if key in settings and key not in done:
            line = "%s %s" % (key, settings[key])
            done.add(key)
        lines.append(line)
    lines += ["%s %s" % (k, v) for k, v in settings.items() if k not in done]
    path.write_text("\n".join(lines) + "\n")
    path.chmod(0o600)  # it holds the cloud's passwords


def read_archive(path):
    """Entries of a ksfd stand-in archive: [(name, bytes)]."""
    entries = []
    with open(path, "rb") as f:
        if f.readline().rstrip(b"\n") != b"KSFD-STANDIN-ARCHIVE 1":
            raise StepFailed("%s is not a ksfd stand-in archive" % path)
        while True:
            line = f.readline()
            if not line or line == b"END\n":
                return entries
            tag, size, name = line.rstrip(b"\n").split(b" ", 2)
            data = f.read(int(size))
            f.read(1)
            entries.append((name.decode(), data))


class Demo:
    def __init__(self, args, work, children):
        self.args = args
        self.work = work
        self.children = children
        self.root = work / "root"
        self.results = []  # (step, exit code, wanted)
        self.disk_files = []
        self.running = None

    # One program run, inside the device namespace when `disks` are given.
    def run(self, step, argv, disks=None, watch_dir=None, wanted=0):
        log = self.work / ("%s.out" % step.replace(" ", "_"))
        command = [self.args.program] + argv
        if disks is not None:
            line = [RUN_IN_DEVNS, "--state", watch_dir]
            for name, path in disks.items():
                line += ["--disk", name, path, ""]
            command = line + ["--"] + command
        say("\n== %s: ks_module_openstack %s" % (step, " ".join(argv)))
        with open(log, "wb") as out:
            self.running = self.children.start(command, stdout=out, stderr=subprocess.STDOUT, env=self.env)
        try:
            code = self.running.wait(STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            say("   timed out after %d s" % STEP_TIMEOUT)
            code = Children.stop(self.running, group=False)
        self.running = None
        output = log.read_text(errors="replace")
        # Log lines start with "[date]"; the rest is what the client agent reads.
        for text in output.splitlines():
            if text and not text.startswith("[") and not text.startswith("  "):
                say("   " + text)
        self.results.append((step, code, wanted))
        say("   exit %s" % code)
        if code != wanted:
            say("   the program's output ends with:\n" + tail(log))
            raise StepFailed("%s: exit %s, expected %d" % (step, code, wanted))
        return output

    def main(self):
        for folder in ("etc", "bin", "log", "var/tasks", "var/kestrel-modules", "work", "restore", "media"):
            (self.root / folder).mkdir(parents=True, exist_ok=True)
        shutil.copy(self.args.ksfd, self.root / "bin" / "ksfd")
        shutil.copy(LOGGER_CONFIG, self.root / "etc" / "ks_logger.config")
        say("KESTREL_ROOT: %s" % self.root)

        cloud = Cloud(self.children, self.work)
        self.cloud = cloud
        say("fake cloud: %s" % cloud.base)
        ssh = Ssh(self.children, self.work)
        if ssh.reason:
            say("scripts over ssh: skipped (%s)" % ssh.reason)
        else:
            say("scripts over ssh: OpenSSH server on 127.0.0.1:%d, key %s" % (ssh.port, ssh.key))

        # A running server with two volumes on a loopback network, so that the
        # module's ssh to the VM's address stays on this machine.
        seeded = cloud.call("POST", "/_fake/seed", {
            "networks": [{"name": "loopback", "prefix": "127.0.0."}],
            "servers": [{"name": SERVER_NAME, "status": "ACTIVE", "flavor": "1", "key_name": "default-key",
                         "security_groups": ["default"],
                         "networks": [{"name": "loopback", "fixed_ip": "127.0.0.1"}],
                         "volumes": [{"size": 1, "bootable": True}, {"size": 2}]}]})
        server_id = seeded["servers"][0]
        state = cloud.state()
        original = by_id(state["servers"])[server_id]
        sources = original["volumes_attached"]
        original_bytes = {vid: known_bytes(i, VOLUME_BYTES) for i, vid in enumerate(sources)}
        say("server %s (%s): volumes %s" % (SERVER_NAME, server_id, ", ".join(sources)))

        settings = {
            "identity_url": cloud.base + "/identity/v3",
            "compute_url": cloud.base + "/compute/v2.1",
            "volume_url": "%s/volume/v3/%s" % (cloud.base, state["projects"]["demo"]),
            "project_id": state["projects"]["demo"],
            "username": "demo", "password": "demo-secret",
            "admin_name": "admin", "admin_password": "admin-secret",
            "domain": "Default",
            "kestrel-vm-id": state["kestrel_vm_id"],
            "timeout": 10,
            "enable_ssl": "yes",
            "script_transport": "ssh",
            "ssh_user": "root",
            "ssh_connection_timeout": 5,
            "ssh_key_file": ssh.key,
        }
        if ssh.reason:
            # The module checks that the key file exists; this one is never used.
            ssh.key.write_text("")
            ssh.key.chmod(0o600)
        write_module_config(CONF_TEMPLATE, self.root / "etc" / "ks_module_openstack.conf", settings)

        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "ssh_auth_sock")}
        env.update({"KESTREL_ROOT": str(self.root), "KSFD_STANDIN_MEDIA": str(self.root / "media"),
                    "PATH": "%s:%s" % (ssh.bin, env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")),
                    "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost"})
        self.env = env

        self.run("client check", ["-t"])
        listing = self.run("server listing", ["-L"])
        if not any(line.startswith(server_id + "|") for line in listing.splitlines()):
            raise StepFailed("the listing does not show the server " + server_id)

        # Backup: the copies of the volumes appear as vdb and vdc, in the
        # order of the server's volumes; each file holds that volume's bytes.
        work = self.root / "work"
        backup_disks = make_disks(self.work / "backup-disks",
                                  {"vd" + chr(ord("b") + i): original_bytes[vid] for i, vid in enumerate(sources)})
        self.disk_files += backup_disks.values()
        specials = [] if ssh.reason else ["script_before_snapshot:%s" % ssh.script,
                                          "script_after_snapshot:%s" % ssh.script,
                                          "execution_script_timeout:30"]
        backup_argv = ["-1", "-b", server_id, "--autonomous", "-d", str(work), "-n", ARCHIVE_NAME]
        if specials:
            backup_argv += ["-e", ",".join(specials)]
        state_dir = self.work / "backup-disks" / "state"
        state_dir.mkdir()
        with DeviceWatch(cloud, state_dir) as watch:
            self.run("full backup", backup_argv, backup_disks, state_dir)
        for i, name in enumerate(backup_disks):
            if watch.sources.get(name) != sources[i]:
                raise StepFailed("/dev/%s held a copy of %s, not of %s" % (name, watch.sources.get(name), sources[i]))

        archive = work / (ARCHIVE_NAME + ".ksfd")
        entries = read_archive(archive)
        say("\n== archive %s" % archive)
        for name, data in entries:
            match = next((vid for vid, b in original_bytes.items() if b == data), None)
            say("   %-50s %8d bytes%s" % (name, len(data), "  = bytes of volume " + match if match else ""))
        for vid in sources:
            if not any(data == original_bytes[vid] for _, data in entries):
                raise StepFailed("the archive holds no exact image of volume " + vid)

        # Restore under a new name onto blank disks; the original stays.
        restore_disks = make_disks(self.work / "restore-disks",
                                   {"vd" + chr(ord("b") + i): bytes(VOLUME_BYTES) for i in range(len(sources))})
        self.disk_files += restore_disks.values()
        state_dir = self.work / "restore-disks" / "state"
        state_dir.mkdir()
        with DeviceWatch(cloud, state_dir) as watch:
            self.run("restore", ["-r", ARCHIVE_NAME, "--client-archive", str(archive), "--autonomous",
                                 "-e", "last:true,new_name:" + RESTORED_NAME, "-d", str(self.root / "restore"),
                                 "-M", str(work / (ARCHIVE_NAME + ".snap"))], restore_disks, state_dir)
        written = {vid: restore_disks[name] for name, vid in watch.seen.items()}
        return self.summary(server_id, sources, original_bytes, written, ssh)

    def print_steps(self):
        """The exit code of each step run so far; whether all were as wanted."""
        for step, code, wanted in self.results:
            say("   %s %-15s exit %s" % ("ok  " if code == wanted else "FAIL", step, code))
        return all(code == wanted for _, code, wanted in self.results)

    def summary(self, server_id, sources, original_bytes, written, ssh):
        state = self.cloud.state()
        servers = by_id(state["servers"])
        volumes = by_id(state["volumes"])
        restored = [s for s in servers.values() if s["name"] == RESTORED_NAME]
        ok = True

        def check(good, text):
            nonlocal ok
            ok = ok and good
            say("   %s %s" % ("ok  " if good else "FAIL", text))

        say("\n== summary")
        ok = self.print_steps()
        if ssh.reason:
            say("   skip scripts inside the VM over ssh: %s" % ssh.reason)
        else:
            phases = [line.split()[0] for line in ssh.script_log.read_text().splitlines()] \
                if ssh.script_log.exists() else []
            check(phases == ["before", "after"], "scripts inside the VM over ssh ran: %s" % (", ".join(phases) or "none"))
        check(servers.get(server_id, {}).get("status") == "ACTIVE",
              "original server %s still %s" % (SERVER_NAME, servers.get(server_id, {}).get("status")))
        if len(restored) != 1:
            check(False, "restored server %s: %d found" % (RESTORED_NAME, len(restored)))
            return ok
        server = restored[0]
        addresses = ", ".join("%s %s" % (port["network"], port["addr"]) for port in server.get("ports", []))
        check(server["status"] == "ACTIVE",
              "restored server %s (%s): %s, flavor %s, key %s, network %s" %
              (server["name"], server["id"], server["status"], server["flavor"], server.get("key_name"),
               addresses or "none"))
        attached = server["volumes_attached"]
        check(len(attached) == len(sources), "restored server has %d volumes" % len(attached))
        for original_id, new_id in zip(sources, attached):
            expected = original_bytes[original_id]
            path = written.get(new_id)
            data = path.read_bytes()[:len(expected)] if path else b""
            size = "%s GB" % volumes.get(new_id, {}).get("size")
            check(data == expected,
                  "volume %s (%s) = volume %s: sha256 %s %s %s" %
                  (new_id, size, original_id, sha(data) if data else "(never written)",
                   "==" if data == expected else "!=", sha(expected)))
        leftovers = [a["volume_id"] for a in state["attachments"] if a["kestrel_vm"] and a["device"] != "/dev/vda"]
        leftovers += [s["id"] for s in state["snapshots"] if s["status"] != "deleting"]
        check(not leftovers, "no temporary volume or snapshot left in the cloud%s" %
              (": " + ", ".join(leftovers) if leftovers else ""))
        return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, type=Path, help="the ks_module_openstack program")
    parser.add_argument("--ksfd", required=True, type=Path, help="the ksfd stand-in (standins/ksfd)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory for a look")
    args = parser.parse_args()
    args.program = args.program.resolve()
    args.ksfd = args.ksfd.resolve()
    for path in (args.program, args.ksfd):
        if not os.access(path, os.X_OK):
            say("kestrel demo: %s is not an executable program" % path)
            return 2

    why = devices_unavailable()
    if why:
        say("kestrel demo: skipped: volumes are shown to the module as loop devices, which %s" %
            (why if why.startswith("needs") else "fails here: " + why))
        return 77

    def on_signal(signum, frame):
        raise Interrupted(signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    children = Children()
    work = Path(tempfile.mkdtemp(prefix="kestrel-demo."))
    demo = Demo(args, work, children)
    status = 1
    try:
        status = 0 if demo.main() else 1
    except Interrupted as e:
        say("\nkestrel demo: %s; cleaning up" % e)
        status = 128 + e.signum
    except (StepFailed, Exception) as e:
        say("\nkestrel demo: FAILED: %s" % (e if isinstance(e, StepFailed) else "%s: %s" % (type(e).__name__, e)))
        demo.print_steps()
    finally:
        # One clean-up for success, failure and signals; a second Ctrl-C must
        # not leave loop devices behind, so signals wait until it is done.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if demo.running is not None:
            # SIGTERM makes the module release what it made in the cloud.
            # The harness passes it on to the module and then detaches the loop devices.
            say("   the running step ended with exit %s" % Children.stop(demo.running, grace=30, group=False))
        children.stop_all()
        detach_loops(demo.disk_files)
        if args.keep:
            say("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    say("\nkestrel demo: %s" % ("everything worked" if status == 0 else "exit %d" % status))
    return status


if __name__ == "__main__":
    sys.exit(main())
