#!/usr/bin/env python3
"""Wall time of N full backups at once on one proxy VM against the same N
backups one after another, for N = 1, 2, 4, 8 by default.

    bench/concurrent_backups.py [--build-dir DIR] [--size-mb MB] [--counts 1,2,4,8] [--runs R]

Each backup is the real program (DIR/ks_module_openstack, with the ksfd
stand-in of DIR) backing up a server of the fake cloud with one volume of
MB megabytes (default 1024). All tasks of a run share one KESTREL_ROOT and
one private mount namespace (standins/devtools/run_in_devns.sh), whose disks
are loop devices over files of this script: a watcher lists each copy the
cloud attaches to the Kestrel VM as the next free disk, with the copy's
serial, as the proxy's kernel would. The disk files are filled once with
incompressible bytes before the first run; the archives are removed after
each run. Prints one markdown table (medians of R runs) on standard output,
progress on standard error. Needs root; exit 77 without root, loop devices or
mount namespaces, 1 when a backup fails.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def say(text):
    print("concurrent_backups.py: " + text, file=sys.stderr, flush=True)


class Cloud:
    """The fake cloud as a child process on loopback."""

    def __init__(self, work):
        port_file = os.path.join(work, "ports.json")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(REPO, "standins/fake_cloud/fake_cloud.py"), "--port-file", port_file,
             "--data-dir", os.path.join(work, "cloud")],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "cloud.log"), "w"))
        for _ in range(300):
            if os.path.exists(port_file):
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("the fake cloud did not start")
        self.base = "http://127.0.0.1:%d" % json.load(open(port_file))["http"]

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"null")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def module_conf(cloud, state):
    project = state["projects"]["demo"]
    return "".join("%s %s\n" % pair for pair in (
        ("identity_url", cloud.base + "/identity/v3"), ("compute_url", cloud.base + "/compute/v2.1"),
        ("volume_url", cloud.base + "/volume/v3/" + project), ("project_id", project),
        ("username", "demo"), ("password", "demo-secret"), ("admin_name", "admin"),
        ("admin_password", "admin-secret"), ("domain", "Default"), ("timeout", "10"),
        ("kestrel-vm-id", state["kestrel_vm_id"])))


class Watcher(threading.Thread):
    """Lists each new attachment to the Kestrel VM as the next free disk."""

    def __init__(self, cloud, devices_file, disks):
        super().__init__(daemon=True)
        self.cloud, self.devices_file, self.free = cloud, devices_file, list(disks)
        self.given, self.stopping, self.error = {}, threading.Event(), None

    def run(self):
        while not self.stopping.is_set():
            try:
                state = self.cloud.control("GET", "/_fake/state")
                for a in state["attachments"]:
                    if not a["kestrel_vm"] or a["device"] == "/dev/vda" or a["volume_id"] in self.given:
                        continue
                    if not self.free:
                        self.error = "more attachments than disks"
                        continue
                    self.given[a["volume_id"]] = self.free.pop(0)
                    lines = "".join("%s\t%s\tdisk\t1G\n" % (disk, volume[:20])
                                    for volume, disk in self.given.items())
                    temp = self.devices_file + ".new"
                    with open(temp, "w") as f:
                        f.write(lines)
                    os.replace(temp, self.devices_file)
            except (OSError, ValueError):
                pass  # a busy cloud: the next poll asks again
            time.sleep(0.02)


def run_tasks(args, root, state_dir, disk_files, servers, parallel):
    """Runs one backup per server, all at once or one after another, in one
    namespace; returns (wall seconds inside the namespace, CPU seconds of all
    processes)."""
    work = os.path.join(root, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    lines = []
    for i, server in enumerate(servers):
        command = " ".join([os.path.join(args.build_dir, "ks_module_openstack"), "-1", "-b", server, "--autonomous",
                            "-d", work, "-n", "b%d" % i, ">", os.path.join(root, "b%d.out" % i), "2>&1"])
        lines.append("( %s; echo $? > %s )%s" % (command, os.path.join(root, "b%d.status" % i),
                                                  " &" if parallel else ""))
    script = "start=$EPOCHREALTIME\n" + "\n".join(lines) + "\nwait\necho \"$start $EPOCHREALTIME\" > %s\n" % (
        os.path.join(root, "times"))
    command = [os.path.join(REPO, "standins/devtools/run_in_devns.sh"), "--state", state_dir]
    for name, path in disk_files:
        command += ["--disk", name, path, ""]
    command += ["--", "/bin/bash", "-c", script]
    env = dict(os.environ, KESTREL_ROOT=root, KSFD_STANDIN_MEDIA=os.path.join(root, "media"))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode == 77:
        say(result.stdout.decode(errors="replace").strip())
        sys.exit(77)
    for i in range(len(servers)):
        status = open(os.path.join(root, "b%d.status" % i)).read().strip()
        if status != "0":
            sys.stderr.write(open(os.path.join(root, "b%d.out" % i)).read()[-3000:])
            say("backup %d exited with %s" % (i, status))
            sys.exit(1)
    start, end = (float(x) for x in open(os.path.join(root, "times")).read().split())
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    shutil.rmtree(work, ignore_errors=True)
    return end - start, cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--counts", default="1,2,4,8")
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    if os.geteuid() != 0:
        say("needs root (loop devices, mount namespaces)")
        return 77
    for program in ("ks_module_openstack", "standins/ksfd"):
        if not os.access(os.path.join(args.build_dir, program), os.X_OK):
            say("%s missing in %s: build ks_module_openstack and ksfd" % (program, args.build_dir))
            return 1

    work = tempfile.mkdtemp(prefix="ks_bench_concurrent_")
    cloud = None
    try:
        cloud = Cloud(work)
        most = max(counts)
        seeded = cloud.control("POST", "/_fake/seed", {"servers": [
            {"name": "web%d" % i, "status": "SHUTOFF", "volumes": [{"size": 1, "bootable": True}]}
            for i in range(most)]})
        servers = seeded["servers"]
        state = cloud.control("GET", "/_fake/state")
        root = os.path.join(work, "root")
        for sub in ("etc", "log", "bin"):
            os.makedirs(os.path.join(root, sub))
        shutil.copy(os.path.join(args.build_dir, "standins/ksfd"), os.path.join(root, "bin/ksfd"))
        with open(os.path.join(root, "etc/ks_module_openstack.conf"), "w") as f:
            f.write(module_conf(cloud, state))

        say("filling %d disks of %d MB" % (most, args.size_mb))
        block = os.urandom(1 << 20)
        disk_files = []
        for i in range(most):
            name = "vd" + chr(ord("b") + i)
            path = os.path.join(work, name + ".img")
            with open(path, "wb") as f:
                for _ in range(args.size_mb):
                    f.write(block)
            disk_files.append((name, path))

        rows = []
        load_before = open("/proc/loadavg").read().split()[:3]
        for n in counts:
            figures = {True: [], False: []}
            for run in range(args.runs):
                for parallel in (False, True):
                    say("%d backup(s) %s, run %d of %d" % (n, "at once" if parallel else "one after another",
                                                          run + 1, args.runs))
                    state_dir = os.path.join(work, "devstate")
                    shutil.rmtree(state_dir, ignore_errors=True)
                    os.makedirs(state_dir)
                    watcher = Watcher(cloud, os.path.join(state_dir, "devices"), [d for d, _ in disk_files])
                    watcher.start()
                    try:
                        figures[parallel].append(run_tasks(args, root, state_dir, disk_files[:n], servers[:n],
                                                           parallel))
                    finally:
                        watcher.stopping.set()
                        watcher.join()
                    if watcher.error:
                        say(watcher.error)
                        return 1
            one_by_one = statistics.median(w for w, _ in figures[False])
            at_once = statistics.median(w for w, _ in figures[True])
            rows.append((n, one_by_one, at_once, statistics.median(c for _, c in figures[False]),
                         statistics.median(c for _, c in figures[True])))
        load_after = open("/proc/loadavg").read().split()[:3]

        print("Full backups of servers with one volume of %d MB on one proxy (fake cloud, ksfd stand-in), "
              "median of %d run(s); %d CPUs, load average %s before, %s after."
              % (args.size_mb, args.runs, os.cpu_count(), " ".join(load_before), " ".join(load_after)))
        print()
        print("| Backups | One after another (wall) | At once (wall) | At once / one after another "
              "| CPU, one after another | CPU, at once |")
        print("|---|---|---|---|---|---|")
        for n, serial, parallel, cpu_serial, cpu_parallel in rows:
            print("| %d | %.1f s | %.1f s | %.2f | %.1f s | %.1f s |"
                  % (n, serial, parallel, parallel / serial, cpu_serial, cpu_parallel))
        return 0
    finally:
        if cloud is not None:
            cloud.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
