"""Kelvane for labgrid: a driver that moves an image into a set-top box, or
an area out of it, by running kelvane-cli --json on the box's serial port.

Load it from the environment file (imports: [.../kelvane_labgrid.py]) and
give the target a serial port (RawSerialPort, USBSerialPort, or a
NetworkSerialPort of ser2net speaking rfc2217) and, optionally, a power
driver: the box is switched off and on again (the power driver's cycle())
each time kelvane-cli says it waits for the box, and left as it is without
one (someone switches it on within `wait` seconds).

    kelvane = target.get_driver("KelvaneDriver")
    outcome = kelvane.download(image)            # raises KelvaneError on failure
    outcome = kelvane.upload("data", "Data.Dat") # outcome.file, outcome.sha256

A failure raises KelvaneError, a labgrid ExecutionError whose message is one
line (result, reason, side, the error messages) and which carries the `end`
event and every event of the run. Works with labgrid 0.4.1 (Debian 12).
"""
import json
import logging
import os
import signal
import subprocess
import threading

import attr

from labgrid.binding import BindingState
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import PowerProtocol
from labgrid.resource.base import SerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager

__all__ = ["KelvaneDriver", "KelvaneError", "KelvaneOutcome"]


@attr.s(eq=False)
class KelvaneError(ExecutionError):
    """A run that did not complete. `end` is its end event (a dict, with
    result, reason, side, exit; None when kelvane-cli left none), `events`
    all of its events, `side` who must act (box, line, lab, pc, operator):
    the end event's, or lab when the power driver failed."""
    end = attr.ib(default=None)
    events = attr.ib(default=attr.Factory(list))
    side = attr.ib(default=None)

    def __str__(self):
        return self.msg


@attr.s(eq=False, frozen=True)
class KelvaneOutcome:
    """A completed run: the end event's fields, the verify event if there was
    one, and every event in order."""
    result = attr.ib()
    exit = attr.ib()
    bytes = attr.ib()
    seconds = attr.ib()
    file = attr.ib(default=None)
    sha256 = attr.ib(default=None)
    verify = attr.ib(default=None)
    end = attr.ib(default=None)
    events = attr.ib(default=attr.Factory(list))


def _describe(end, events, status):
    """One line a person and a script can read: what ended, why, who acts."""
    errors = [e.get("text", "").replace("\n", " ") for e in events
              if e.get("event") == "message" and e.get("level") == "error"]
    verify = next((e for e in reversed(events) if e.get("event") == "verify"), None)
    if end is None:
        line = f"kelvane-cli ended with status {status} and no end event"
    else:
        line = (f"{end.get('result')} on {end.get('port')}: reason {end.get('reason') or 'not given'}, "
                f"side {end.get('side') or 'not given'}, exit {end.get('exit')}")
    if verify is not None and verify.get("result") != "verified":
        line += f"; verify {verify.get('result')}"
        if "first_difference" in verify:
            line += f" from byte {verify['first_difference']} ({verify.get('differing_bytes')} bytes)"
    if errors:
        line += "; " + "; ".join(errors)
    return line


@target_factory.reg_driver
@attr.s(eq=False)
class KelvaneDriver(Driver):
    """Runs kelvane-cli on the target's serial port.

    Args:
        cli (str): the front end (default kelvane-cli, found on PATH)
        speed (int): bit/s of the transfer (default 115200)
        wait (int): seconds to wait for the box to announce itself (60)
        verify (bool): a Download is read back and compared, an Upload read
            twice (default True)
        extra_args (list): further options of kelvane-cli
    """
    bindings = {
        "port": {"SerialPort", "NetworkSerialPort"},
        "power": {PowerProtocol, None},
    }
    cli = attr.ib(default="kelvane-cli", validator=attr.validators.instance_of(str))
    speed = attr.ib(default=115200, validator=attr.validators.instance_of(int))
    wait = attr.ib(default=60, validator=attr.validators.instance_of((int, float)))
    verify = attr.ib(default=True, validator=attr.validators.instance_of(bool))
    extra_args = attr.ib(default=attr.Factory(list), validator=attr.validators.instance_of(list))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}:{self.target}")

    def _port_name(self):
        if isinstance(self.port, SerialPort):
            if not self.port.port:
                raise ExecutionError(f"{self.port} names no device")
            return self.port.port
        if self.port.protocol != "rfc2217":
            # A raw TCP port cannot switch the line's speed.
            raise ExecutionError(f"{self.port} speaks {self.port.protocol}: kelvane-cli needs rfc2217")
        host, port = proxymanager.get_host_and_port(self.port)
        if ":" in host:
            host = f"[{host}]"
        return f"rfc2217://{host}:{port}"

    @Driver.check_active
    @step(args=["image", "kind"], result=True)
    def download(self, image, kind=None):
        """Sends the file `image` into the box (kind: as kelvane-cli
        preselects it, unless given). Returns a KelvaneOutcome."""
        args = ["--kind", kind] if kind else []
        return self._run(args + [os.fspath(image)])

    @Driver.check_active
    @step(args=["kind", "output"], result=True)
    def upload(self, kind, output):
        """Reads the box's area of `kind` into the file `output`; an earlier
        file there is replaced only when the Upload completes. Returns a
        KelvaneOutcome whose file and sha256 name what was stored."""
        return self._run(["--upload", "--kind", kind, "--output", os.fspath(output)])

    def _run(self, args):
        cmd = [self.cli, "--port", self._port_name(), "--speed", str(self.speed),
               "--wait", str(self.wait), "--json"]
        if self.verify:
            cmd.append("--verify")
        cmd += self.extra_args + args
        self.logger.debug("running %s", " ".join(cmd))
        # A console on the same port (a SerialDriver) holds it open: it is let
        # go while kelvane-cli runs, and taken again afterwards.
        holders = [d for d in self.target.drivers
                   if d is not self and d.state is BindingState.active and self.port in d.suppliers]
        for driver in holders:
            self.target.deactivate(driver)
        try:
            return self._run_cli(cmd)
        finally:
            for driver in holders:
                self.target.activate(driver)

    def _run_cli(self, cmd):
        try:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, errors="replace")
        except OSError as exc:
            raise KelvaneError(f"{self.cli} could not be run (side pc): {exc}", side="pc") from exc
        stderr = []
        reader = threading.Thread(target=self._read_stderr, args=(proc.stderr, stderr), daemon=True)
        reader.start()
        events, stdout, power_error = [], [], None
        try:
            for line in proc.stdout:
                stdout.append(line.rstrip("\n"))
                try:
                    event = json.loads(line)
                except ValueError:
                    self.logger.warning("not an event: %s", line.rstrip())
                    continue
                events.append(event)
                self.logger.info("%s", line.rstrip())
                if event.get("event") == "waiting" and power_error is None:
                    power_error = self._switch_on()
                    if power_error is not None:
                        # As Ctrl-C would: the front end cancels and ends.
                        proc.send_signal(signal.SIGINT)
        except BaseException:
            # Ctrl-C in the test, say: the front end cancels and cleans up too.
            proc.send_signal(signal.SIGINT)
            raise
        finally:
            status = proc.wait()
            reader.join()
        end = next((e for e in reversed(events) if e.get("event") == "end"), None)
        if power_error is not None:
            # kelvane-cli only saw itself interrupted: the lab's switch is to blame.
            raise KelvaneError(f"the power driver failed (side lab): {power_error}; kelvane-cli was stopped: "
                               + _describe(end, events, status), stdout=stdout, stderr=stderr,
                               end=end, events=events, side="lab")
        if status != 0 or end is None or end.get("result") != "completed":
            raise KelvaneError(_describe(end, events, status), stdout=stdout, stderr=stderr,
                               end=end, events=events, side=end.get("side") if end else None)
        verify = next((e for e in reversed(events) if e.get("event") == "verify"), None)
        return KelvaneOutcome(result=end["result"], exit=end.get("exit"), bytes=end.get("bytes"),
                              seconds=end.get("seconds"), file=end.get("file"), sha256=end.get("sha256"),
                              verify=verify, end=end, events=events)

    def _read_stderr(self, pipe, lines):
        for line in pipe:
            lines.append(line.rstrip("\n"))
            self.logger.info("%s", line.rstrip("\n"))

    def _switch_on(self):
        """Switches the box off and on again; returns what went wrong, or None."""
        if self.power is None:
            self.logger.info("switch the box on now")
            return None
        try:
            self.target.activate(self.power)
            self.power.cycle()
        except Exception as exc:  # pylint: disable=broad-except
            return str(exc) or exc.__class__.__name__
        return None
