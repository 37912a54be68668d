"""The process talks to nobody it was not told to: the ML runtime's
telemetry is off before the runtime is first imported, and the AI road of
the host stand-in makes no lookup and no connection off the machine."""
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from tvx_testing import ROOT, run_python

# The runtime's telemetry setting as the interpreter and as the C library see
# it when something first imports the runtime.
AT_FIRST_IMPORT = r"""
import ctypes, importlib, importlib.abc, json, os, sys

seen = []


class Watch(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "onnxruntime" and not seen:
            getenv = ctypes.CDLL(None).getenv
            getenv.restype = ctypes.c_char_p
            c_value = getenv(b"ORT_DISABLE_TELEMETRY")
            seen.append([os.environ.get("ORT_DISABLE_TELEMETRY"), c_value and c_value.decode()])
        return None


sys.meta_path.insert(0, Watch())
importlib.import_module(sys.argv[1])
print(json.dumps(seen))
"""


@pytest.mark.parametrize("host_value, expected", [(None, "1"), ("0", "0")])
@pytest.mark.parametrize("module", ["PluginEntry", "DurivudStratify", "Stratify"])
def test_telemetry_is_off_when_the_runtime_is_first_imported(monkeypatch, module, host_value, expected):
    """Whichever of the extension's modules the host imports first; a value
    the host chose itself stays."""
    monkeypatch.delenv("ORT_DISABLE_TELEMETRY", raising=False)
    env = {"QT_QPA_PLATFORM": "offscreen"}
    if host_value is not None:
        env["ORT_DISABLE_TELEMETRY"] = host_value
    proc = run_python(AT_FIRST_IMPORT, args=[f"tarvex_ext_durivud_stratify.{module}"], env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == [[expected, expected]]


# The README's road: the host window loads the sample, "Run AI Segmentation"
# runs the stand-in model to its end, and the window stays open a while.
AI_ROAD = r"""
import sys
import launcher
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication

folder, linger_ms = sys.argv[1], int(sys.argv[2])
app = QApplication([])
path = launcher.write_sample_volume(folder, shape=(4, 496, 512))
launcher.provide_sample_model(folder)
window, _ext = launcher.build_main_window(launcher.parse_args([]))
widget = window.workspace_widget
window.show()
launcher.open_in_workspace(widget, path)
pressed = []


def step():
    modal = QApplication.activeModalWidget()
    if modal is not None:  # the scan-resolution dialog after the load
        modal.close()
    elif not pressed:
        if widget.oct_data is not None and launcher.loading_done(widget):
            pressed.append(True)
            widget.Stratify.controlPanel.pushButton_ai_seg.click()
    elif widget.Stratify._ai_seg_worker is None and widget.Stratify.controlPanel.pushButton_ai_seg.isEnabled():
        print("AI:", widget.ui.statusbar.currentMessage(), flush=True)
        QTimer.singleShot(linger_ms, app.quit)
        return
    QTimer.singleShot(50, step)


QTimer.singleShot(0, step)
app.exec()
window.close()
window.deleteLater()
"""

# connect()/sendto()/sendmsg() with an address, as strace -f -e trace=network writes them
CALL = re.compile(r"^\d+\s+(connect|sendto|sendmsg|sendmmsg)\((.*)$")
INET = re.compile(r'sin6?_port=htons\((\d+)\).*?(?:inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, "([^"]+)")')
UNIX = re.compile(r'sun_path="([^"]+)"')


def lookups_and_connections(trace: str):
    """The name lookups (DNS over any address, or through the name service
    daemons' sockets) and the connections to addresses off this machine."""
    lookups, outside = [], []
    for line in trace.splitlines():
        call = CALL.match(line)
        if call is None or "resumed>" in line:
            continue
        inet = INET.search(call.group(2))
        if inet is not None:
            port, address = int(inet.group(1)), inet.group(2) or inet.group(3)
            if port == 53:
                lookups.append(line)
            elif not ipaddress.ip_address(address.split("%")[0]).is_loopback:
                outside.append(line)
            continue
        unix = UNIX.search(call.group(2))
        if unix is not None and ("nscd" in unix.group(1) or "systemd/resolve" in unix.group(1)):
            lookups.append(line)
    return lookups, outside


def strace_or_skip():
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is missing (scripts/setup installs it)")
    probe = subprocess.run([strace, "-f", "-qq", "-o", os.devnull, "true"], capture_output=True, text=True,
                           timeout=30)
    if probe.returncode != 0:
        pytest.skip(f"strace cannot trace here: {probe.stderr.strip()}")
    return strace


def test_traced_parser_finds_lookups_and_outside_connections():
    trace = "\n".join([
        '7 connect(8, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("10.1.2.3")}, 16) = 0',
        '7 sendto(8, "\\1"..., 50, MSG_NOSIGNAL, {sa_family=AF_INET, sin_port=htons(53), '
        'sin_addr=inet_addr("127.0.0.53")}, 16) = 50',
        '7 connect(9, {sa_family=AF_UNIX, sun_path="/var/run/nscd/socket"}, 110) = -1 ENOENT',
        '7 connect(9, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), '
        'inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, 28) = -1 ENETUNREACH',
        '7 connect(9, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("127.0.0.1")}, 16) = 0',
        '7 connect(4, {sa_family=AF_UNIX, sun_path=@"/tmp/.X11-unix/X0"}, 20) = 0',
        '7 <... connect resumed>) = 0',
    ])
    lookups, outside = lookups_and_connections(trace)
    assert len(lookups) == 3 and len(outside) == 1 and "2001:db8::1" in outside[0]


def traced(strace, log, code, args, timeout):
    """Runs `code` as run_python would, under strace writing the network
    calls of every thread and child to `log`; strace and what it traces are
    one process group, killed whole on the time-out."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
               PYTHONPATH=os.pathsep.join(str(p) for p in (ROOT, ROOT / "host", ROOT / "tests")))
    cmd = [strace, "-f", "-qq", "-e", "trace=network", "-o", str(log), sys.executable, "-c", code, *map(str, args)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


@pytest.mark.timeout(240)
def test_the_ai_road_makes_no_lookup_and_no_outside_connection(tmp_path, monkeypatch):
    """The runtime's collector is looked up some seconds after the model's
    first session, so the window stays open 15 s after the run."""
    strace = strace_or_skip()
    monkeypatch.delenv("ORT_DISABLE_TELEMETRY", raising=False)  # the extension's own setting is tested
    log = tmp_path / "network.trace"
    proc = traced(strace, log, AI_ROAD, [tmp_path, 15000], timeout=200)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "AI: Segmentation Done in" in proc.stdout, (proc.stdout, proc.stderr[-3000:])
    lookups, outside = lookups_and_connections(log.read_text())
    assert (lookups, outside) == ([], [])
