"""An example of Kelvane under labgrid's pytest plugin: the box takes the
environment's firmware image and holds it (read back and compared), then an
Upload of the same area returns it. On a failure the test fails with the
end event's one line: result, reason, and the side that must act."""
import hashlib

import pytest


@pytest.fixture(scope="module")
def kelvane(target):
    return target.get_driver("KelvaneDriver")


@pytest.fixture(scope="module")
def firmware(target):
    return target.env.config.get_image_path("firmware")


def test_download_verified(target, kelvane, firmware):
    console = target.get_driver("SerialDriver")  # holds the port until the flash
    outcome = kelvane.download(firmware, kind="program")
    assert outcome.result == "completed"
    assert outcome.verify is not None and outcome.verify["result"] == "verified"
    assert target.get_active_driver("SerialDriver") is console  # the console is back


def test_upload_returns_the_image(kelvane, firmware, tmp_path):
    outcome = kelvane.upload("program", tmp_path / "Program.Dat")
    with open(firmware, "rb") as f:
        expected = hashlib.sha256(f.read()).hexdigest()
    assert outcome.sha256 == expected
    assert (tmp_path / "Program.Dat").read_bytes() == open(firmware, "rb").read()
