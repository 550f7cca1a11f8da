#!/usr/bin/python3
"""make lab-check: Kelvane under the lab engines Debian ships, against the
simulated box behind the real ser2net on loopback.

LAVA: the device-type template of contrib/lava, with a device dictionary for
the box, rendered as lava-server renders it (beside the base.jinja2 of the
lava-server package, taken out of the package without installing it) and
checked with LAVA's own device schema; the example jobs checked with its job
schema; then lava-run (no server) runs the example jobs: a Download into a
good box (the job passes and the box holds the image), into a box that keeps
two bytes wrong (the job fails, its log has the verify event that finds
them), a Download followed by a console boot, and an Upload through the user
command. labgrid: the pytest example with the example environment pointed at
a good box (passes) and at the faulty box (fails, saying why).

Usage: lab-check.py BUILD_DIR (LAB_CHECK_KEEP=1 keeps the jobs' logs). Needs root (lava-run does). Every process it
starts it stops by its id; LAVA's working directory of each job is removed.
"""
import hashlib
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAVA_DIR = os.path.join(ROOT, "contrib", "lava")
LABGRID_DIR = os.path.join(ROOT, "contrib", "labgrid")
LAVA_TMP = "/var/lib/lava/dispatcher/tmp"  # lava-run's working directory of a job

# The end event's reason and side came with JSON schema 1: every failed end
# gives them, and the run event declares the schema.
REASONS_SINCE_SCHEMA = 1


class CheckFailed(Exception):
    pass


def fail(text):
    raise CheckFailed(text)


class Processes:
    """Everything started here, stopped by its own id."""

    def __init__(self):
        self.running = []

    def start(self, args, **kwargs):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kwargs)
        self.running.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.running.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.running)):
            self.stop(proc)


def listening(port):
    """Whether a socket listens on 127.0.0.1:port, from the kernel's table."""
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            local, state = row.split()[1], row.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            fail(f"{what} within {seconds} s")
        time.sleep(0.05)


class Bench:
    """One kelvane-box with a power switch, behind ser2net on a free port."""

    def __init__(self, procs, build, work, name, faults=()):
        self.procs, self.dir = procs, os.path.join(work, name)
        os.makedirs(self.dir)
        self.power = os.path.join(self.dir, "power")
        self.flash = os.path.join(self.dir, "flash.bin")
        box_out = os.path.join(self.dir, "box.out")
        args = [os.path.join(build, "kelvane-box"), "--signature", "030430", "--power-fifo", self.power,
                "--flash-out", self.flash]
        for f in faults:
            args += ["--fault", f]
        with open(box_out, "w") as out, open(os.path.join(self.dir, "box.err"), "w") as err:
            self.box = procs.start(args, stdout=out, stderr=err)
        wait_for(lambda: self.box.poll() is not None or "\n" in open(box_out).read(), 10,
                 f"{name}: kelvane-box did not name its line")
        if self.box.poll() is not None:
            fail(f"{name}: kelvane-box ended with status {self.box.returncode}")
        pty = open(box_out).read().split("\n")[0]
        # Another program may take the free port before ser2net does: then a new one.
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(self.dir, "ser2net.yaml")
            with open(config, "w") as f:
                f.write(f"connection: &box\n"
                        f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                        f"  connector: serialdev,{pty},9600n81,local\n"
                        f"  options:\n    max-connections: 1\n    chardelay: false\n")
            with open(os.path.join(self.dir, "ser2net.log"), "w") as log:
                self.ser2net = procs.start(["ser2net", "-n", "-c", config, "-P", os.path.join(self.dir, "ser2net.pid")],
                                           stdout=log, stderr=subprocess.STDOUT)
            wait_for(lambda: self.ser2net.poll() is not None or listening(self.port), 10,
                     f"{name}: ser2net did not listen")
            if listening(self.port):
                break
            procs.stop(self.ser2net)
        else:
            fail(f"{name}: ser2net found no free port")
        self.url = f"rfc2217://127.0.0.1:{self.port}"
        self.power_command = f"sh -c 'printf x > {self.power}'"

    def stop(self):
        self.procs.stop(self.ser2net)
        self.procs.stop(self.box)


# ---- the events in a log ----------------------------------------------------

def events_in(lines, where):
    """The JSON events among output lines; an event that shares its line with
    other output (a progress bar drawn on the same terminal) is a failure: a
    program reading the log line by line would lose it."""
    events = []
    for line in lines:
        text = line.rstrip("\r")
        if '{"' not in text:
            continue
        if not text.startswith("{"):
            fail(f"{where}: an event shares its line with other output: {text[:160]!r}")
        try:
            events.append(json.loads(text))
        except ValueError:
            fail(f"{where}: not one JSON object on the line: {text[:160]!r}")
    return events


def check_failure_reason(events, side, where):
    """A failed run's end event says why and who must act; an error message
    came before it."""
    run = next((e for e in events if e.get("event") == "run"), None)
    end = [e for e in events if e.get("event") == "end"]
    if len(end) != 1:
        fail(f"{where}: {len(end)} end events")
    end = end[0]
    if end.get("result") == "completed":
        fail(f"{where}: the end event says completed")
    schema = run.get("schema", 0) if run else 0
    if schema < REASONS_SINCE_SCHEMA:
        fail(f"{where}: the run event declares schema {schema}, not {REASONS_SINCE_SCHEMA} or later: {run}")
    if not isinstance(end.get("reason"), str) or not end["reason"]:
        fail(f"{where}: the failed end event gives no reason: {end}")
    if end.get("side") != side:
        fail(f"{where}: the end event's side is {end.get('side')!r}, not {side!r}: {end}")
    if not any(e.get("event") == "message" and e.get("level") == "error" for e in events):
        fail(f"{where}: no message event with level error before the end")
    return f"(reason {end['reason']}, side {end['side']})"


def split_command(command):
    """As LAVA splits a command line (and a POSIX shell its words)."""
    try:
        return shlex.split(command)
    except ValueError as exc:
        fail(f"a rendered command does not split: {exc}: {command}")


# ---- LAVA --------------------------------------------------------------------

def base_templates(cache):
    """lava-server's device-type templates, for the lava-dispatcher installed:
    apt-get download and dpkg-deb -x, without installing the server."""
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "lava-dispatcher"], check=True,
                             capture_output=True, text=True).stdout
    target = os.path.join(cache, f"lava-server-{version}")
    types = os.path.join(target, "usr", "share", "lava-server", "device-types")
    if os.path.exists(os.path.join(types, "base.jinja2")):
        return types
    download = tempfile.mkdtemp(dir=cache)
    try:
        got = subprocess.run(["apt-get", "download", "-q", f"lava-server={version}"], cwd=download,
                             capture_output=True, text=True)
        if got.returncode != 0:
            fail(f"apt-get download lava-server={version}: {got.stderr.strip()}")
        deb = [f for f in os.listdir(download) if f.endswith(".deb")]
        if len(deb) != 1:
            fail(f"apt-get download lava-server gave {deb}")
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", os.path.join(download, deb[0]), target], check=True)
    finally:
        shutil.rmtree(download)
    if not os.path.exists(os.path.join(types, "base.jinja2")):
        fail("the lava-server package holds no base.jinja2")
    return types


def render_device(devices_dir, name, base_types):
    """As lava-server renders a device dictionary, then LAVA's device schema."""
    from jinja2 import FileSystemLoader
    from jinja2.sandbox import SandboxedEnvironment
    from lava_common.schemas.device import validate

    env = SandboxedEnvironment(loader=FileSystemLoader([devices_dir, LAVA_DIR, base_types]),
                               autoescape=False, trim_blocks=True)
    text = env.get_template(f"{name}.jinja2").render()
    device = yaml.safe_load(text)
    try:
        validate(device)
    except Exception as exc:  # voluptuous' errors
        fail(f"device {name}: LAVA's schema refuses it: {exc}")
    return text, device


def example_job(name, image=None, sha256=None):
    from lava_common.schemas import validate

    with open(os.path.join(LAVA_DIR, "jobs", name)) as f:
        job = yaml.safe_load(f)
    try:
        validate(job)
    except Exception as exc:
        fail(f"job {name}: LAVA's schema refuses it: {exc}")
    for action in job["actions"]:
        images = action.get("deploy", {}).get("images", {})
        if images:
            images["image"]["url"] = "file://" + image
            if "sha256sum" in images["image"]:
                images["image"]["sha256sum"] = sha256
    return job


def lava_run(work, name, device_text, job):
    """lava-run with no server: (passed, log lines of kelvane-cli, log)."""
    job_id = f"kelvane-lab-check-{os.getpid()}-{name}"
    run_dir = os.path.join(work, "lava-" + name)
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, "device.yaml"), "w") as f:
        f.write(device_text)
    with open(os.path.join(run_dir, "job.yaml"), "w") as f:
        yaml.safe_dump(job, f)
    with open(os.path.join(run_dir, "job.log"), "w") as log:
        proc = subprocess.Popen(["lava-run", "--job-id", job_id, "--output-dir", os.path.join(run_dir, "output"),
                                 "--device", os.path.join(run_dir, "device.yaml"),
                                 os.path.join(run_dir, "job.yaml")],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            status = proc.wait(240)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGTERM)  # lava-run cancels the job and cleans up
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            fail(f"lava job {name}: lava-run still running after 240 s")
    leftover = os.path.join(LAVA_TMP, job_id)
    if os.path.exists(leftover):
        shutil.rmtree(leftover)
        fail(f"lava job {name}: lava-run left {leftover} behind")
    entries = []
    with open(os.path.join(run_dir, "job.log")) as f:
        for line in f:
            if line.startswith("{"):
                entries.append(yaml.safe_load(line))
    with open(os.path.join(run_dir, "output", "result.yaml")) as f:
        result = yaml.safe_load(f)
    if (status == 0) != (result.get("result") == "pass"):
        fail(f"lava job {name}: lava-run's status {status} and its result {result} disagree")
    output = [e["msg"][3:] for e in entries if isinstance(e.get("msg"), str) and e["msg"].startswith(">> ")]
    return status == 0, output, os.path.join(run_dir, "job.log"), result


# ---- the checks ----------------------------------------------------------------

def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    cli = os.path.join(build, "kelvane-cli")
    if os.geteuid() != 0:
        print("lab-check: lava-run needs root", file=sys.stderr)
        return 1
    cache = os.path.join(build, "lab")
    os.makedirs(cache, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kelvane-lab.")
    procs = Processes()
    passed = 0
    started = time.monotonic()

    def ok(text):
        nonlocal passed
        passed += 1
        print(f"lab-check: ok  {text}  [{time.monotonic() - started:.0f} s]", flush=True)

    try:
        # A program image of 20000 bytes, and its SHA-256 for LAVA's download check.
        image = os.path.join(work, "main.bin")
        data = bytearray(os.urandom(20000))
        data[19989] = 0x45
        with open(image, "wb") as f:
            f.write(data)
        sha256 = hashlib.sha256(data).hexdigest()

        base_types = base_templates(cache)
        example_dir = os.path.join(LAVA_DIR, "devices")
        for f in sorted(os.listdir(example_dir)):
            render_device(example_dir, f[: -len(".jinja2")], base_types)
        jobs = {name: example_job(name, image, sha256) for name in sorted(os.listdir(os.path.join(LAVA_DIR, "jobs")))}
        ok(f"the example device dictionaries and {len(jobs)} example jobs pass LAVA's schemas")

        # Values that a shell or shlex would take apart reach kelvane-cli as written.
        devices_dir = os.path.join(work, "devices")
        os.makedirs(devices_dir)
        awkward = {"port": "rfc2217://box's host:3001", "power": 'relay "all" $(id) \\ && echo; done',
                   "backups": "/srv/it's $HOME/backups"}
        with open(os.path.join(devices_dir, "awkward.jinja2"), "w") as f:
            f.write("{% extends 'kelvane.jinja2' %}\n"
                    f"{{% set kelvane_port = {awkward['port']!r} %}}\n"
                    f"{{% set hard_reset_command = {awkward['power']!r} %}}\n"
                    "{% set kelvane_upload_kinds = ['data'] %}\n"
                    f"{{% set kelvane_backup_dir = {awkward['backups']!r} %}}\n")
        _, device = render_device(devices_dir, "awkward", base_types)
        flash = split_command(device["actions"]["deploy"]["methods"]["flasher"]["commands"][0])
        if flash[flash.index("--port") + 1] != awkward["port"] or \
                flash[flash.index("--power-cmd") + 1] != awkward["power"] or flash[-1] != "{IMAGE}":
            fail(f"the rendered Download's arguments are not the values given: {flash}")
        upload = split_command(device["commands"]["users"]["kelvane-upload-data"]["do"])
        script = split_command(upload[2]) if upload[:2] == ["sh", "-c"] and len(upload) == 3 else []
        if not script or script[script.index("--power-cmd") + 1] != awkward["power"] or \
                not script[script.index("--output") + 1].startswith(awkward["backups"] + "/data-"):
            fail(f"the rendered Upload's arguments are not the values given: {upload}")
        ok("the template hands ports, power commands and folders with quotes and spaces over as written")

        good = Bench(procs, build, work, "good")
        bad = Bench(procs, build, work, "misstore", faults=["misstore:offset=1000,count=2,transfer=-1"])
        backups = os.path.join(work, "backups")
        rendered = {}
        # The good box once more, with a power switch that fails.
        for name, bench, power in (("good", good, good.power_command), ("misstore", bad, bad.power_command),
                                   ("power-fails", good, "/bin/false")):
            with open(os.path.join(devices_dir, name + ".jinja2"), "w") as f:
                f.write("{% extends 'kelvane.jinja2' %}\n"
                        f"{{% set kelvane_cli = {cli!r} %}}\n"
                        f"{{% set kelvane_port = {bench.url!r} %}}\n"
                        "{% set kelvane_wait = 20 %}\n"
                        f"{{% set hard_reset_command = {power!r} %}}\n"
                        "{% set power_off_command = '/bin/true' %}\n"
                        f"{{% set connection_command = 'telnet 127.0.0.1 {bench.port}' %}}\n"
                        "{% set kelvane_upload_kinds = ['program'] %}\n"
                        f"{{% set kelvane_backup_dir = {backups!r} %}}\n")
            rendered[name], device = render_device(devices_dir, name, base_types)
            command = device["actions"]["deploy"]["methods"]["flasher"]["commands"][0]
            if "--verify" not in command.split():
                fail(f"the rendered Download does not verify: {command}")
        ok("the template renders for each box and passes LAVA's device schema")

        # A good box: the job passes, the box holds the image, the log shows it read back.
        passed_job, output, log, result = lava_run(work, "good", rendered["good"], jobs["download-verify.yaml"])
        if not passed_job:
            fail(f"lava job good: failed ({result}); log {log}")
        with open(good.flash, "rb") as f:
            if f.read() != data:
                fail("lava job good: the box's flash differs from the image")
        events = events_in(output, "lava job good")
        verify = [e for e in events if e.get("event") == "verify"]
        if not verify or verify[-1].get("result") != "verified":
            fail(f"lava job good: no verify event saying verified in {log}")
        ok("LAVA: a Download with verify into a good box passes; the box holds the image")

        # A box that keeps two bytes wrong: the job fails, the log says where.
        passed_job, output, log, result = lava_run(work, "misstore", rendered["misstore"],
                                                   jobs["download-verify.yaml"])
        if passed_job:
            fail(f"lava job misstore: passed although the box keeps two bytes wrong; log {log}")
        if result.get("error_msg") != "Unable to flash the device":
            fail(f"lava job misstore: failed for another reason: {result}")
        events = events_in(output, "lava job misstore")
        verify = [e for e in events if e.get("event") == "verify"]
        if not verify or verify[-1].get("result") != "differs" or verify[-1].get("first_difference") != 1000:
            fail(f"lava job misstore: no verify event with differs from byte 1000 in {log}")
        note = check_failure_reason(events, "box", "lava job misstore")
        ok(f"LAVA: the box that keeps two bytes wrong fails the job; its log has the verify event {note}")

        # A power switch that fails: the job fails, and the log says it was the lab's.
        passed_job, output, log, result = lava_run(work, "power-fails", rendered["power-fails"],
                                                   jobs["download-verify.yaml"])
        if passed_job:
            fail(f"lava job power-fails: passed although the power command fails; log {log}")
        events = events_in(output, "lava job power-fails")
        if any(e.get("event") == "start" for e in events):
            fail(f"lava job power-fails: a transfer started without the box switched on; log {log}")
        note = check_failure_reason(events, "lab", "lava job power-fails")
        ok(f"LAVA: a power command that fails fails the job before any transfer {note}")

        # An Upload through the device's user command: the file stays in the backup folder.
        passed_job, output, log, result = lava_run(work, "upload", rendered["good"], {
            **jobs["upload.yaml"], "actions": [{"command": {"name": "kelvane-upload-program",
                                                            "timeout": {"minutes": 3}}}]})
        if not passed_job:
            fail(f"lava job upload: failed ({result}); log {log}")
        stored = os.listdir(backups) if os.path.isdir(backups) else []
        if len(stored) != 1 or not re.fullmatch(r"program-\d{8}T\d{6}Z\.Dat", stored[0]):
            fail(f"lava job upload: the backup folder holds {stored}")
        with open(os.path.join(backups, stored[0]), "rb") as f:
            if f.read() != data:
                fail("lava job upload: the stored area differs from what the box holds")
        end = [e for e in events_in(output, "lava job upload") if e.get("event") == "end"]
        if not end or end[-1].get("sha256") != sha256:
            fail(f"lava job upload: the log's end event does not give the file's SHA-256; log {log}")
        ok(f"LAVA: an Upload job keeps the box's area in the backup folder ({stored[0]})")

        # A Download, then the console: it connects once kelvane-cli has let the port go.
        passed_job, output, log, result = lava_run(work, "boot", rendered["good"], jobs["download-boot.yaml"])
        if not passed_job:
            fail(f"lava job boot: failed ({result}); log {log}")
        ok("LAVA: a Download followed by a console boot passes")

        # labgrid: the example environment pointed at each box, the example tests:
        # what each run's error must say (None: the tests pass).
        for name, bench, power, expect in (("good", good, good.power_command, None),
                                           ("misstore", bad, bad.power_command, "verify differs from byte 1000"),
                                           ("power-fails", good, "false", "the power driver failed (side lab)")):
            with open(os.path.join(LABGRID_DIR, "env.yaml")) as f:
                env = yaml.safe_load(f)
            target = env["targets"]["main"]
            target["resources"]["NetworkSerialPort"].update(host="127.0.0.1", port=bench.port)
            target["drivers"]["ExternalPowerDriver"] = {"cmd_on": power, "cmd_off": "true", "cmd_cycle": power}
            target["drivers"]["KelvaneDriver"].update(cli=cli, wait=20)
            env["images"] = {"firmware": image}
            env["imports"] = [os.path.join(LABGRID_DIR, "kelvane_labgrid.py")]
            run_dir = os.path.join(work, "labgrid-" + name)
            os.makedirs(run_dir)
            env_file = os.path.join(run_dir, "env.yaml")
            with open(env_file, "w") as f:
                yaml.safe_dump(env, f)
            # The runner's own report goes to a file: its closing line is not this check's.
            with open(os.path.join(run_dir, "pytest.log"), "w") as log:
                proc = procs.start([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-v",
                                    "--rootdir", run_dir, "--lg-env", env_file,
                                    os.path.join(LABGRID_DIR, "test_kelvane.py")],
                                   cwd=run_dir, stdout=log, stderr=subprocess.STDOUT,
                                   env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
                try:
                    status = proc.wait(240)
                except subprocess.TimeoutExpired:
                    fail(f"labgrid {name}: pytest still running after 240 s")
                finally:
                    procs.stop(proc)
            with open(os.path.join(run_dir, "pytest.log")) as f:
                report = f.read()
            if expect is None:
                if status != 0 or "2 passed" not in report:
                    print(report)
                    fail(f"labgrid {name}: the example did not pass (status {status})")
                ok("labgrid: the pytest example passes against a good box")
                continue
            why = re.search(r"KelvaneError: (.*)", report)
            if status != 1 or not why or expect not in why.group(1):
                print(report)
                fail(f"labgrid {name}: the example did not fail saying {expect!r} (status {status})")
            ok(f"labgrid: the example fails against the {name} box: {why.group(1)[:160]}")
        good.stop()
        bad.stop()
    except CheckFailed as exc:
        print(f"lab-check: FAILED: {exc}", file=sys.stderr)
        print(f"lab-check: {passed} passed, 1 failed (kept {work})")
        return 1
    finally:
        procs.stop_all()
    if os.environ.get("LAB_CHECK_KEEP"):
        print(f"lab-check: logs kept in {work}")
    else:
        shutil.rmtree(work)
    print(f"lab-check: {time.monotonic() - started:.0f} s")
    print(f"lab-check: {passed} passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
