# The bring-up check's set-up: the board (real or virtual), its console,
# the image's symbols, and one OpenOCD session whose Tcl port the checks
# talk to. Run through scripts/board.sh check-board.
import os
import re
import socket
import subprocess
import threading
import time

import pytest
import serial

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pytest_addoption(parser):
    parser.addoption("--target", default="real", choices=["real", "virtual"])
    parser.addoption("--port", default="5555", help="the virtual board's debug port")
    parser.addoption("--console", required=True, help="the board's serial console device")
    parser.addoption("--elf", default=os.path.join(ROOT, "build", "firmware", "Brenlow.elf"))


def board_sh(config, *args):
    return ["bash", os.path.join(ROOT, "scripts", "board.sh"), "--target", config.getoption("--target"),
            "--port", config.getoption("--port"), *args]


def openocd_setup(config):
    if config.getoption("--target") == "virtual":
        return ["-c", "set VBOARD_PORT " + config.getoption("--port"),
                "-f", os.path.join(ROOT, "tools", "openocd", "virtual-board.cfg")]
    return ["-f", os.path.join(ROOT, "tools", "openocd", "brenlow.cfg")]


class Console:
    """The board's console: lines as the firmware prints them."""

    def __init__(self, device):
        self.port = serial.Serial(device, 115200, timeout=0.2)
        self.text = ""

    def clear(self):
        self.port.reset_input_buffer()
        self.text = ""

    def wait_for(self, pattern, seconds=10.0, after=0):
        """The first match of `pattern` in what arrived since `after`; fails after `seconds`."""
        deadline = time.monotonic() + seconds
        regex = re.compile(pattern)
        while True:
            found = regex.search(self.text, after)
            if found:
                return found
            if time.monotonic() > deadline:
                pytest.fail(f"no console output matching {pattern!r} within {seconds} s; got:\n{self.text[after:]}")
            self.text += self.port.read(4096).decode("ascii", "replace")


class Symbols:
    """Addresses from the image's debug information (gdb reads them from the file, no target)."""

    def __init__(self, elf, expressions):
        args = ["gdb-multiarch", "-nx", "-batch", elf]
        for e in expressions:
            args += ["-ex", f"print/x &{e}"]
        out = subprocess.run(args, capture_output=True, text=True, timeout=60, check=True).stdout
        found = re.findall(r"0x([0-9a-f]+)\s*(?:<[^>]*>)?\s*$", out, re.M)
        assert len(found) == len(expressions), out
        self.address = {e: int(a, 16) for e, a in zip(expressions, found)}

    def __getitem__(self, expression):
        return self.address[expression]


class OpenOcd:
    """One OpenOCD session, driven through its Tcl port (commands end in 0x1a)."""

    def __init__(self, config):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.tcl_port = s.getsockname()[1]
        self.process = subprocess.Popen(
            ["openocd", *openocd_setup(config), "-c", f"tcl_port {self.tcl_port}", "-c", "gdb_port disabled",
             "-c", "telnet_port disabled", "-c", "init"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # OpenOCD says on stderr when its Tcl port listens; what it says
        # after that is drained, so it never blocks on a full pipe.
        self.log = []
        listening = threading.Event()

        def read_log():
            for line in self.process.stderr:
                self.log.append(line)
                if f"port {self.tcl_port} for tcl connections" in line:
                    listening.set()
            listening.set()  # ended: the check below says so

        threading.Thread(target=read_log, daemon=True).start()
        if not listening.wait(timeout=20):
            pytest.fail("OpenOCD's Tcl port did not open within 20 s:\n" + "".join(self.log))
        try:
            self.sock = socket.create_connection(("127.0.0.1", self.tcl_port), timeout=30)
        except OSError as e:
            pytest.fail(f"OpenOCD's Tcl port cannot be reached ({e}):\n" + "".join(self.log))

    def command(self, text):
        self.sock.sendall(text.encode() + b"\x1a")
        reply = b""
        while not reply.endswith(b"\x1a"):
            chunk = self.sock.recv(4096)
            if not chunk:
                pytest.fail(f"OpenOCD closed its Tcl port during {text!r}")
            reply += chunk
        return reply[:-1].decode()

    def read_word(self, address):
        return int(self.command(f"read_memory {address:#x} 32 1").strip(), 0)

    def write_word(self, address, value):
        self.command(f"write_memory {address:#x} 32 {value:#x}")

    def close(self):
        try:
            self.command("shutdown")
        except Exception:
            pass
        self.sock.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


FIELDS = ["SystemCoreClock", "g_dcdc_config.mode", "g_dcdc_config.pwm.test_duty_permille"]


@pytest.fixture(scope="session")
def symbols(pytestconfig):
    return Symbols(pytestconfig.getoption("--elf"), FIELDS)


@pytest.fixture(scope="session")
def console(pytestconfig):
    c = Console(pytestconfig.getoption("--console"))
    yield c
    c.port.close()


@pytest.fixture(scope="session")
def flashed(pytestconfig, console):
    """The image programmed, verified and started; the console from that reset on."""
    console.clear()
    done = subprocess.run(board_sh(pytestconfig, "flash", pytestconfig.getoption("--elf")),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "** Verified OK **" in done.stdout + done.stderr
    return console


@pytest.fixture(scope="session")
def ocd(pytestconfig, flashed):
    o = OpenOcd(pytestconfig)
    yield o
    o.close()
