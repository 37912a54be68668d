import contextlib
import json
import logging
import os

import numpy as np
import pytest

from tarvex.utils.dataDict import DataDict
from tarvex.utils.last_folder import last_folder, remember_file
from tarvex.utils.utilsCommon import Utils


def test_datadict_attribute_access_and_from_dict():
    d = DataDict({"curves": {"ILM": 1}, "flip": "None"})
    assert d.flip == "None" and isinstance(d, dict)
    d.permute = "0,1,2"
    assert d["permute"] == "0,1,2"
    del d.permute
    with pytest.raises(AttributeError):
        d.permute
    arr = np.zeros(2)
    nested = DataDict.from_dict({"curves": {"ILM": arr}, "v": (1, 2)})
    assert isinstance(nested.curves, DataDict) and nested.curves.ILM is arr
    assert nested.to_dict() == {"curves": {"ILM": arr}, "v": (1, 2)}
    with pytest.raises(TypeError):
        DataDict.from_dict([1])


def test_last_folder_memory(tmp_path, tarvex_home):
    data = tmp_path / "scans"
    data.mkdir()
    scan = data / "a.oct"
    scan.write_bytes(b"")
    assert last_folder("ext", "fallback") == "fallback"
    assert remember_file("ext", str(scan)) == str(data)
    assert last_folder("ext", "") == str(data)
    assert last_folder("other", "") == ""
    assert remember_file("ext", str(tmp_path)) == str(tmp_path)  # a folder records itself
    assert json.loads((tarvex_home / "last_folders.json").read_text()) == {"ext": str(tmp_path)}


@pytest.mark.parametrize("path", ["", None, "/no/such/dir/file.oct"])
def test_remember_file_ignores_unusable_paths(path):
    assert remember_file("ext", path) == ""
    assert last_folder("ext", "fb") == "fb"


def test_last_folder_survives_corrupt_store_and_vanished_folder(tmp_path, tarvex_home):
    tarvex_home.mkdir()
    (tarvex_home / "last_folders.json").write_text("{broken")
    assert last_folder("ext", "fb") == "fb"
    gone = tmp_path / "gone"
    gone.mkdir()
    assert remember_file("ext", str(gone)) == str(gone)
    os.rmdir(gone)
    assert last_folder("ext", "fb") == "fb"


REMEMBER_AT_ONCE = r"""
import json, logging, os, sys, threading
from tarvex.utils.last_folder import remember_file

folder, me, writers = sys.argv[1], sys.argv[2], int(sys.argv[3])
logged = []
handler = logging.Handler()
handler.emit = lambda record: logged.append(record.getMessage())
logging.getLogger("tarvex.utils.last_folder").addHandler(handler)
mine = os.path.join(folder, me)
os.mkdir(mine)
# every writer starts once all of them are there
ready = os.path.join(folder, "ready")
open(os.path.join(ready, me), "w").close()
while len(os.listdir(ready)) < writers:
    threading.Event().wait(0.001)
stored = sum(remember_file("ext", mine) == mine for _ in range(300))
print(json.dumps({"stored": stored, "logged": logged[:3]}))
"""


def test_host_processes_sharing_a_home_all_store_their_folder(tmp_path):
    """Launchers of one user share $TARVEX_HOME: their writes of the folder
    memory may meet at any moment."""
    from concurrent.futures import ThreadPoolExecutor

    from tvx_testing import run_python

    writers, home = 4, tmp_path / "home"
    (tmp_path / "ready").mkdir()
    with ThreadPoolExecutor(writers) as pool:
        procs = list(pool.map(lambda i: run_python(REMEMBER_AT_ONCE, args=[tmp_path, f"w{i}", writers], timeout=60,
                                                   env={"TARVEX_HOME": str(home)}), range(writers)))
    for proc in procs:
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert json.loads(proc.stdout) == {"stored": 300, "logged": []}
    assert json.loads((home / "last_folders.json").read_text())["ext"] in {str(tmp_path / f"w{i}")
                                                                           for i in range(writers)}
    # no temporary left behind; the lock file stays, for this user alone
    assert sorted(os.listdir(home)) == ["last_folders.json", "last_folders.json.lock"]
    assert (home / "last_folders.json.lock").stat().st_mode & 0o077 == 0


RECORD_IN_ROUNDS = r"""
import json, os, sys, threading
from tarvex.utils.last_folder import remember_file

folder, me, writers, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
mine = os.path.join(folder, me)
os.mkdir(mine)
stored = []
for r in range(rounds):
    # each round starts once every writer has arrived at it
    ready = os.path.join(folder, f"ready{r}")
    os.makedirs(ready, exist_ok=True)
    open(os.path.join(ready, me), "w").close()
    while len(os.listdir(ready)) < writers:
        threading.Event().wait(0.0005)
    stored.append(remember_file(f"{me}-{r}", mine) == mine)
print(json.dumps(stored))
"""


@pytest.mark.timeout(240)
def test_host_processes_recording_at_once_all_keep_their_entry(tmp_path):
    """Each of several launchers records its own entry at the same moment,
    round after round: no entry recorded is lost to another's write."""
    from concurrent.futures import ThreadPoolExecutor

    from tvx_testing import run_python

    writers, rounds, home = 8, 8, tmp_path / "home"
    with ThreadPoolExecutor(writers) as pool:
        procs = list(pool.map(lambda i: run_python(RECORD_IN_ROUNDS, args=[tmp_path, f"w{i}", writers, rounds],
                                                   timeout=200, env={"TARVEX_HOME": str(home)}), range(writers)))
    for proc in procs:
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert json.loads(proc.stdout) == [True] * rounds
    stored = json.loads((home / "last_folders.json").read_text())
    lost = {r: [i for i in range(writers) if f"w{i}-{r}" not in stored] for r in range(rounds)}
    assert {r: gone for r, gone in lost.items() if gone} == {}
    assert all(stored[f"w{i}-{r}"] == str(tmp_path / f"w{i}") for i in range(writers) for r in range(rounds))


LOCK_HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def lock_held_by(holder, path):
    """The folder memory's lock held by another host process that was then
    stopped, or by another open of the lock file in this process (flock
    locks belong to the open file, so that one contends too)."""
    import fcntl
    import signal
    import subprocess
    import sys
    import threading

    if holder == "stopped host":
        proc = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "held\n"
        os.kill(proc.pid, signal.SIGSTOP)
        release = proc.kill
    else:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        once = threading.Lock()

        def release():
            if once.acquire(blocking=False):
                os.close(fd)

    # ends a recording that would otherwise wait for the holder for ever
    watchdog = threading.Timer(15, release)
    watchdog.start()
    try:
        yield
    finally:
        watchdog.cancel()
        release()
        if holder == "stopped host":
            proc.wait(timeout=30)
            proc.stdin.close()
            proc.stdout.close()


@pytest.mark.parametrize("holder", ["stopped host", "another open file"])
def test_a_held_lock_delays_recording_a_folder_only_for_a_while(tmp_path, tarvex_home, monkeypatch, caplog, holder):
    """A host process stopped while it holds the folder memory's lock does
    not freeze the others: their recording waits a bounded time, then
    stores without the lock and says so."""
    import tarvex.utils.last_folder as memory

    monkeypatch.setattr(memory, "_LOCK_WAIT_S", 0.05)
    tarvex_home.mkdir()
    with lock_held_by(holder, tarvex_home / "last_folders.json.lock"):
        with caplog.at_level(logging.WARNING, logger=memory.__name__):
            assert remember_file("ext", tmp_path) == str(tmp_path)
    assert json.loads((tarvex_home / "last_folders.json").read_text()) == {"ext": str(tmp_path)}
    assert [r.levelno for r in caplog.records] == [logging.WARNING]
    assert "stayed locked by another process" in caplog.text
    # once free again the lock is taken as before, and nothing is said
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=memory.__name__):
        assert remember_file("other", tmp_path) == str(tmp_path)
    assert caplog.records == []
    assert json.loads((tarvex_home / "last_folders.json").read_text()) == {"ext": str(tmp_path),
                                                                            "other": str(tmp_path)}


@pytest.mark.parametrize("name, expected", [("oct", 1), ("ws.oct", 1), ("scan.octa", 2), ("a.b", 3)])
def test_workspace_variable_lookup(name, expected):
    ws = {"oct": 1, "scan": {"octa": 2}, "a.b": 3}
    assert Utils.get_var_from_ws_with_var_name(ws, name) == expected
    assert Utils.get_workspace_variable(ws, name) == expected


@pytest.mark.parametrize("ws, name", [({"oct": 1}, "octa"), ({"oct": 1}, "oct.x"), (None, "oct")])
def test_workspace_variable_missing(ws, name):
    with pytest.raises(KeyError):
        Utils.get_var_from_ws_with_var_name(ws, name)
    assert Utils.get_workspace_variable(ws, name, "dflt") == "dflt"


def test_qt_helpers(qapp):
    from PySide6.QtCore import QObject, QTimer
    from PySide6.QtWidgets import QLabel
    from tarvex.utils.utilsPyside6 import pump_events_once, qt_alive

    import shiboken6
    parent = QLabel()
    child = QLabel(parent)
    assert qt_alive(child)
    shiboken6.delete(parent)  # deleting the parent takes the child's C++ object with it
    assert not qt_alive(child) and not qt_alive(parent)
    assert not qt_alive(None) and not qt_alive(object())

    fired = []
    QTimer.singleShot(0, lambda: fired.append(1))
    pump_events_once()
    assert fired == [1]
    assert qt_alive(QObject())


@pytest.fixture
def add_one_model(tmp_path):
    from onnx import TensorProto, helper
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, 3])
    one = helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])
    graph = helper.make_graph([helper.make_node("Add", ["x", "one"], ["y"])], "add_one", [x], [y], [one])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    path = tmp_path / "m.onnx"
    path.write_bytes(model.SerializeToString())
    return model, path


def test_onnx_devices_and_sessions(add_one_model):
    from tarvex.utils.utilsONNXProvider import create_onnx_session, get_available_devices
    devices = get_available_devices()
    assert {"name": "CPU", "provider": "CPUExecutionProvider", "device_id": 0} in devices
    assert all(set(d) == {"name", "provider", "device_id"} for d in devices)
    model, path = add_one_model
    x = np.array([[1, 2, 3]], np.float32)
    cpu = next(d for d in devices if d["provider"] == "CPUExecutionProvider")
    for source, kwargs in [(str(path), {}), (path, {"device": cpu}), (model.SerializeToString(), {"device": "CPU"}),
                           (model, {"device_id": 0, "prefer_gpu": True, "optimization_level": "all"})]:
        session = create_onnx_session(source, **kwargs)
        np.testing.assert_array_equal(session.run(None, {"x": x})[0], x + 1)
    with pytest.raises(ValueError):
        create_onnx_session(path, optimization_level="fast")
    with pytest.raises(TypeError):
        create_onnx_session(42)


@pytest.mark.parametrize("earlier, mode", [(0o600, 0o600), (0o640, 0o640), (None, 0o644)])
def test_the_folder_memory_is_never_written_wider_than_it_was(tmp_path, monkeypatch, earlier, mode):
    """The folders it names may name patients: a store the user made private
    stays so, also its temporary from the moment it is created."""
    home = tmp_path / "home"
    monkeypatch.setenv("TARVEX_HOME", str(home))
    store = home / "last_folders.json"
    if earlier is not None:
        home.mkdir()
        store.write_text("{}")
        store.chmod(earlier)
    created = []
    real_open = os.open

    def os_open(path, flags, *args, **kwargs):
        fd = real_open(path, flags, *args, **kwargs)
        if flags & os.O_CREAT and str(path).endswith(".tmp"):
            created.append(os.fstat(fd).st_mode & 0o777)
        return fd

    monkeypatch.setattr(os, "open", os_open)
    before = os.umask(0o022)
    try:
        assert remember_file("ext", tmp_path) == str(tmp_path)
    finally:
        os.umask(before)
    monkeypatch.undo()
    assert created == [mode] and store.stat().st_mode & 0o777 == mode
