"""The AI segmentation run, its worker and its results, on the real editor
inside a real workspace window with a tiny enciphered model."""
import gc
import logging
import re
import threading
import weakref

import numpy as np
import pytest
from PySide6.QtWidgets import QApplication, QMessageBox

from ai_edit_support import (drag_on_bframe_b, editor_module, make_env, package_model_key, set_quietly,  # noqa: F401
                             tiny_layer_model)
from tvx_testing import MessageBoxes

ed = editor_module()


class Box(MessageBoxes):
    """Stands in for QMessageBox; answers Yes and records questions as
    (title, text, default) and warnings as (title, text)."""

    def __init__(self):
        super().__init__(answer=QMessageBox.StandardButton.Yes)

    @property
    def questions(self):
        return [(b.title, b.text, b.default_button) for b in self.opened if b.kind == "question"]

    @property
    def warnings(self):
        return [(b.title, b.text) for b in self.opened if b.kind == "warning"]


@pytest.fixture
def box(monkeypatch):
    b = Box()
    monkeypatch.setattr(ed, "QMessageBox", b)
    return b


@pytest.fixture
def model_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "layersegmodel.enc"
    ed.utils.encipherModel(tiny_layer_model(), str(path), key=package_model_key())
    return path


@pytest.fixture
def status(make_env):
    return []


def setup(make_env, monkeypatch, box, model_file, frames=3, rows=30, cols=8, zero_curves=True):
    env = make_env(frames=frames, rows=rows, cols=cols)
    vol = np.zeros((frames, rows, cols), np.float32)
    vol[:, 10:] = 1 / 14
    vol[:, 20:] = 1.0
    env.w.oct_data = env.w.oct_data_raw = vol
    if zero_curves:
        for arr in env.curves.values():
            arr[...] = 0
    for name in ("spinBox_roi_top", "spinBox_roi_bot"):
        set_quietly(getattr(env.w.ui, name), "setMaximum", rows)
    env.status = []
    monkeypatch.setattr(env.w.ui.statusbar, "showMessage", lambda *a: env.status.append(a))
    env.model_paths = []
    monkeypatch.setattr(ed, "get_model_file_path", lambda: env.model_paths.append(1) or model_file)
    return env


def wait_run_end(qtbot, env):
    qtbot.waitUntil(lambda: env.e._ai_seg_worker is None, timeout=20000)


def test_run_stores_curves_and_labels_and_keeps_the_session(make_env, monkeypatch, box, model_file, qtbot):
    env = setup(make_env, monkeypatch, box, model_file)
    e, w = env.e, env.w
    e.controlPanel.pushButton_ai_seg.click()
    assert not e.controlPanel.pushButton_ai_seg.isEnabled()
    wait_run_end(qtbot, env)
    key = "None_012"
    assert w.gCurve_data is w.curve_data_dict[key] and e._ai_seg_keys == key
    curves = w.gCurve_data["curves"]
    np.testing.assert_array_equal(curves["PVD"], np.full((3, 8), 10.0))
    np.testing.assert_array_equal(curves["ILM"], np.full((3, 8), 20.0))
    assert w.gCurve_data["volume_size"] == (3, 30, 8) and w.gCurve_data["flatten_offset"] == 0
    assert w.gRF_labelVolume is e.all_fluid_data and e.all_fluid_data.shape == (3, 30, 8)
    assert (w.ui.spinBox_roi_top.value(), w.ui.spinBox_roi_bot.value()) == (0, 30)
    assert e.controlPanel.pushButton_ai_seg.isEnabled() and e._ai_seg_progress is None
    from ai_edit_support import FLAGS
    assert env.redraws[-1] == set(FLAGS)
    assert ("Loading AI model...", 5000) in env.status and ("AI model Loaded", 5000) in env.status
    assert ("Running segmentation...",) in env.status and ("Generating layer boundaries...",) in env.status
    done = [a for a in env.status if a[0].startswith("Segmentation Done in ")]
    assert len(done) == 1 and re.fullmatch(r"Segmentation Done in \d+\.\d{4} seconds", done[0][0]) and done[0][1] == 5000
    assert env.status[-1] == done[0]  # the outcome is the last word
    session = e.ort_session
    assert session is not None and box.questions == []
    # second run: the curves are not zero now, so the question comes; the session is reused
    env.status.clear()
    e.on_AISeg()
    wait_run_end(qtbot, env)
    assert e.ort_session is session and len(env.model_paths) == 1
    assert len(box.questions) == 1 and box.questions[0][:2] == ("AI Segmentation",
                                                                "Do you want to cover the current curve data?")
    assert box.questions[0][2] == QMessageBox.StandardButton.No
    assert ("Loading AI model...", 5000) not in env.status and "Preparing data\u2026" in [a[0] for a in env.status]


def test_refusals_change_nothing(make_env, monkeypatch, box, model_file):
    env = setup(make_env, monkeypatch, box, model_file)
    e = env.e

    class Running:
        def isRunning(self):
            return True

    made = []
    monkeypatch.setattr(e, "_create_progress_dialog", lambda *a: made.append(a))
    e._ai_seg_worker = Running()
    e.on_AISeg()
    assert env.status == [("AI segmentation already running\u2026", 3000)]
    e._ai_seg_worker = None
    env.w.oct_data = None
    e.on_AISeg()
    assert env.status[-1] == ("No OCT data to segment", 5000)
    assert made == [] and e.controlPanel.pushButton_ai_seg.isEnabled()


@pytest.mark.parametrize("key, value", [("ILM", 3.0), ("RPEBM", np.nan)])
def test_answer_no_keeps_the_current_curves(make_env, monkeypatch, box, model_file, key, value):
    env = setup(make_env, monkeypatch, box, model_file)
    env.curves[key][1, 2] = value
    box.answer = QMessageBox.StandardButton.No
    made = []
    monkeypatch.setattr(env.e, "_create_progress_dialog", lambda *a: made.append(a))
    g = env.w.gCurve_data
    env.e.on_AISeg()
    assert len(box.questions) == 1 and made == [] and env.w.gCurve_data is g and env.status == []


@pytest.mark.parametrize("drop, missing", [(["RPEBM"], "RPEBM"), (["ILM"], "ILM"), (["RPEBM", "ILM"], "RPEBM and ILM"),
                                           (["curves"], "RPEBM and ILM")])
def test_curve_set_without_the_reference_boundaries_is_refused_with_the_reason(
        make_env, monkeypatch, box, model_file, drop, missing):
    env = setup(make_env, monkeypatch, box, model_file)
    g = env.w.gCurve_data
    for key in drop:
        (g if key == "curves" else g["curves"]).pop(key)
    made = []
    monkeypatch.setattr(env.e, "_create_progress_dialog", lambda *a: made.append(a))
    env.e.controlPanel.pushButton_ai_seg.click()
    text = f"The current curve set has no {missing} boundary; AI segmentation needs both RPEBM and ILM."
    assert box.warnings == [("AI Segmentation", text)] and box.questions == []
    assert env.status == [("AI segmentation not started: " + text, 8000)]
    assert made == [] and env.e._ai_seg_worker is None and env.e.controlPanel.pushButton_ai_seg.isEnabled()


class FakeUtils:
    """The package's model utility with the model run and the curve making
    replaced: records what the worker hands them; the rest is the real one."""

    def __init__(self, values=3, gate=None):
        self.values, self.gate, self.calls = values, gate, []

    def __getattr__(self, name):
        return getattr(REAL_UTILS, name)

    def runModel(self, session, crop, input_shape=None):
        self.calls.append(("run", session, crop.shape, input_shape))
        if self.gate is not None:
            # a model run honours a stop request between its batches, as the real one does
            from PySide6.QtCore import QThread
            while not self.gate.wait(0.005) and not QThread.currentThread().isInterruptionRequested():
                pass
        return np.ones(crop.shape, np.uint8)

    def generateCurve(self, output, *args):
        self.calls.append(("curve", args))
        curve = {"curves": {"ILM": np.full((output.shape[0], output.shape[2]), 5.0)}}
        return (curve, output, None, None)[:self.values]


REAL_UTILS = ed.utils


@pytest.fixture
def fake_model(monkeypatch):
    """The real worker runs with a recording stand-in of the model."""
    utils = FakeUtils()
    monkeypatch.setattr(ed, "utils", utils)
    monkeypatch.setattr(ed, "create_onnx_session", lambda model, **kw: "session")
    return utils


@pytest.mark.parametrize("index, device_id, prefer_gpu", [(0, 0, True), (1, 5, False), (2, 1, True)])
def test_device_choice_builds_the_session(make_env, monkeypatch, box, model_file, fake_model, qtbot, caplog,
                                          index, device_id, prefer_gpu):
    env = setup(make_env, monkeypatch, box, model_file)
    e = env.e
    e.available_devices = [{"name": "CPU", "provider": "CPUExecutionProvider", "device_id": 5},
                           {"name": "CUDA GPU 1", "provider": "CUDAExecutionProvider", "device_id": 1}]
    gpu = e.controlPanel.comboBox_gpu
    gpu.blockSignals(True)
    gpu.clear()
    gpu.addItems(["AUTO", "CPU", "CUDA GPU 1"])
    gpu.setCurrentIndex(index)
    gpu.blockSignals(False)
    built = []
    monkeypatch.setattr(ed, "create_onnx_session", lambda model, **kw: built.append((model, kw)) or "session")
    with caplog.at_level(logging.INFO, logger=ed.__name__):
        e.on_AISeg()
        wait_run_end(qtbot, env)
    assert built[0][0] == tiny_layer_model().SerializeToString()
    assert built[0][1] == {"device_id": device_id, "prefer_gpu": prefer_gpu, "optimization_level": "basic"}
    assert e.ort_session == "session" and fake_model.calls[0][:2] == ("run", "session")
    logs = [r.getMessage() for r in caplog.records]
    if index == 0:
        assert "Using AUTO device selection - best available device will be chosen" in logs
    else:
        entry = e.available_devices[index - 1]
        assert f"Using device: {entry['name']} (provider: {entry['provider']}, device_id: {device_id})" in logs
    assert package_model_key() not in " ".join(logs)


def test_missing_model_file_fails_the_load_and_retries(make_env, monkeypatch, box, model_file, caplog):
    env = setup(make_env, monkeypatch, box, model_file)
    monkeypatch.setattr(ed, "get_model_file_path", lambda: env.model_paths.append(1))
    labels = []
    real_update = env.e._update_progress_dialog
    monkeypatch.setattr(env.e, "_update_progress_dialog",
                        lambda d, v, t=None: labels.append((v, t)) or real_update(d, v, t))
    with caplog.at_level(logging.ERROR, logger=ed.__name__):
        env.e.on_AISeg()
    assert labels == [(10, "Loading AI model..."), (100, "Load AI model failed!")]
    assert env.status[-1] == ("Failed to load AI Model", 5000)
    assert env.e.controlPanel.pushButton_ai_seg.isEnabled() and env.e.ort_session is None
    rec = [r for r in caplog.records if r.getMessage() == "Failed to load AI model"]
    assert rec and "reassembled from chunks" in str(rec[0].exc_info[1])
    env.e.on_AISeg()
    assert len(env.model_paths) == 2 and box.warnings == []


def test_sparse_mode_takes_the_package_model(make_env, monkeypatch, box, model_file, fake_model, qtbot):
    env = setup(make_env, monkeypatch, box, model_file)
    loaded = []
    fake_model.loadDLModel = lambda path, key: loaded.append((path, key)) or b""
    env.e.controlPanel.checkBox_sparse.setChecked(True)
    env.e.on_AISeg()
    wait_run_end(qtbot, env)
    import tarvex_ext_durivud_stratify as pkg
    from pathlib import Path
    assert loaded == [(str(Path(pkg.__file__).parent / "model" / "layersegmodel_sparse.enc"), package_model_key())]
    # the sparse model takes one grey channel
    assert env.model_paths == [] and fake_model.calls[0] == ("run", "session", (3, 30, 8), [None, None, 1])


@pytest.mark.parametrize("shape, offset, halved", [
    ((640, 4, 640), 0, True),
    ((640, 4, 640), "array", True),
    ((639, 4, 640), "array", False),
    ((640, 4, 639), 0, False),
])
def test_large_volumes_run_halved_and_come_back_at_their_size(make_env, monkeypatch, box, model_file, fake_model,
                                                               qtbot, shape, offset, halved):
    env = setup(make_env, monkeypatch, box, model_file, frames=shape[0], rows=4, cols=shape[2])
    env.w.oct_data = env.w.oct_data_raw = np.random.default_rng(3).random(shape).astype(np.float32)
    if isinstance(offset, str):
        offset = np.zeros((shape[0], shape[2]), np.int32)
    env.w.flatten_offset = offset
    env.e.on_AISeg()
    wait_run_end(qtbot, env)
    model_size = (shape[0] // 2, 4, shape[2] // 2) if halved else shape
    run, (_, curve_args) = fake_model.calls
    assert run == ("run", "session", model_size, [None, None, 3])
    # the curve maker gets the offset at the model's size, never the window's own
    given = curve_args[2]
    if isinstance(offset, int):
        assert given == 0
    else:
        assert given.shape == (model_size[0], model_size[2]) and given is not offset
    # the result comes back at the volume's size
    assert env.w.gCurve_data["curves"]["ILM"].shape == (shape[0], shape[2])
    assert env.e.all_fluid_data.shape == shape and env.w.gCurve_data["volume_size"] == shape
    assert env.w.gCurve_data["flatten_offset"] is offset and box.warnings == []


def test_set_region_of_interest_is_used_as_it_is(make_env, monkeypatch, box, model_file, fake_model, qtbot):
    env = setup(make_env, monkeypatch, box, model_file)
    ui = env.w.ui
    ui.spinBox_roi_top.setValue(5)
    ui.spinBox_roi_bot.setValue(12)
    env.e.on_AISeg()
    wait_run_end(qtbot, env)
    (_, _, crop_shape, _), (_, curve_args) = fake_model.calls
    assert crop_shape == (3, 7, 8)
    # curves are made in the volume's rows, without flattening, in the shown orientation
    assert curve_args == ("0,1,2", "None", 0, -1, False, 5)
    labels = env.e.all_fluid_data
    assert labels.shape == (3, 30, 8) and labels[:, 5:12].all() and not labels[:, :5].any()
    assert not labels[:, 12:].any() and (ui.spinBox_roi_top.value(), ui.spinBox_roi_bot.value()) == (5, 12)


def test_preparation_failure_is_reported(make_env, monkeypatch, box, model_file, fake_model):
    env = setup(make_env, monkeypatch, box, model_file)
    del env.w.curve_data_dict["None_012"]["volume_size"]
    env.e.on_AISeg()
    assert env.status[-1][0].startswith("AI segmentation failed: ") and env.status[-1][1] == 8000
    assert "volume_size" in env.status[-1][0]
    assert box.warnings == [("AI Segmentation", "AI segmentation failed:\n" + env.status[-1][0][24:])]
    assert env.e.controlPanel.pushButton_ai_seg.isEnabled() and env.e._ai_seg_worker is None
    assert fake_model.calls == []


# ------------------------------------------------------------------ worker

def worker_for(crop_rows=(3, 20), raw=(2, 30, 4), flatten=False, resized=False, existing=None, offset=0,
               parent_offset=0):
    top, bottom = crop_rows
    # a resized run hands the model a volume of half the frames and A-scans
    frames, cols = (raw[0] // 2, raw[2] // 2) if resized else (raw[0], raw[2])
    crop = np.zeros((frames, bottom - top, cols), np.float32)
    return ed.AISegWorker("session", crop, 3, "0,1,2", "None", offset, -1, flatten, top, bottom, raw, resized,
                          parent_offset, existing_volume_size=existing)


def run_worker(qtbot, worker):
    seen = []
    worker.progress.connect(lambda v, t: seen.append(("progress", v, t)))
    worker.finished_ok.connect(lambda c, l, t: seen.append(("ok", c, l, t)))
    worker.failed.connect(lambda m: seen.append(("failed", m)))
    with qtbot.waitSignals([worker.finished], timeout=20000):
        worker.start()
    qtbot.waitUntil(lambda: bool(seen) and seen[-1][0] in ("ok", "failed"))
    worker.wait()
    return seen


@pytest.mark.parametrize("flatten, existing", [(False, None), (True, (9, 9, 9))])
def test_worker_pads_labels_back_to_the_volume(qtbot, monkeypatch, flatten, existing):
    utils = FakeUtils()
    monkeypatch.setattr(ed, "utils", utils)
    rolled = []
    real_roll = ed.dp.roll_volume_inverse
    monkeypatch.setattr(ed.dp, "roll_volume_inverse", lambda v, o: rolled.append(o) or real_roll(v, o))
    parent_offset = np.zeros((2, 4))
    seen = run_worker(qtbot, worker_for(flatten=flatten, existing=existing, offset=1, parent_offset=parent_offset))
    assert [s[1] for s in seen if s[0] == "progress"] == [40, 90]
    kind, curve, labels, elapsed = seen[-1]
    assert kind == "ok" and isinstance(elapsed, float) and elapsed >= 0
    assert labels.shape == (2, 30, 4)
    if flatten:
        assert rolled == [1]
        np.testing.assert_array_equal(labels.sum(axis=1), np.full((2, 4), 17))
    else:
        assert rolled == []
        assert not labels[:, :3].any() and labels[:, 3:20].all() and not labels[:, 20:].any()
    assert curve["volume_size"] == (existing or (2, 30, 4)) and curve["flatten_offset"] is parent_offset
    assert utils.calls[0] == ("run", "session", (2, 17, 4), [None, None, 3])
    assert utils.calls[1] == ("curve", ("0,1,2", "None", 1, -1, flatten, 3))


def test_worker_resizes_back_to_the_raw_size(qtbot, monkeypatch):
    monkeypatch.setattr(ed, "utils", FakeUtils())
    seen = run_worker(qtbot, worker_for(raw=(4, 30, 8), crop_rows=(3, 20), resized=True))
    kind, curve, labels, _ = seen[-1]
    assert kind == "ok" and labels.shape == (4, 30, 8) and curve["curves"]["ILM"].shape == (4, 8)
    # nearest-neighbour: the model's rows 3..20 stay where they were
    assert labels[:, 3:20].all() and not labels[:, :3].any() and not labels[:, 20:].any()


@pytest.mark.parametrize("values", [2, 4])
def test_worker_refuses_a_wrong_result_count(qtbot, monkeypatch, caplog, values):
    monkeypatch.setattr(ed, "utils", FakeUtils(values=values))
    with caplog.at_level(logging.ERROR, logger=ed.__name__):
        seen = run_worker(qtbot, worker_for())
    assert seen[-1][0] == "failed" and "expected 3" in seen[-1][1]
    assert [s[0] for s in seen].count("ok") == 0
    assert any(r.getMessage() == "AI segmentation worker failed" and r.exc_info for r in caplog.records)


def test_worker_constructor_checks_its_arguments():
    with pytest.raises(TypeError):
        ed.AISegWorker("s", np.zeros((1, 1, 1)), 3, "0,1,2", "None", 0, -1, False, 0, 1, [1, 1, 1], False, 0)
    with pytest.raises(TypeError):
        ed.AISegWorker("s", np.zeros((1, 1, 1)), "3", "0,1,2", "None", 0, -1, False, 0, 1, (1, 1, 1), False, 0)
    w = ed.AISegWorker("s", np.zeros((1, 1, 1)), 3.0, "0,1,2", "None", 0, -1, 1, 0.0, 1, (1, 1, 1), [], 0)
    assert (w.input_channels, w.top, w.is_flatten, w.resized) == (3, 0, True, False)


def start_blocked_run(make_env, monkeypatch, box, model_file, qtbot):
    env = setup(make_env, monkeypatch, box, model_file)
    utils = FakeUtils(gate=threading.Event())
    utils.validate_oct_volume = staticmethod(lambda v, context=None: True)
    utils.loadDLModel = staticmethod(lambda path, key: b"")
    monkeypatch.setattr(ed, "utils", utils)
    monkeypatch.setattr(ed, "create_onnx_session", lambda model, **kw: "session")
    env.e.on_AISeg()
    qtbot.waitUntil(lambda: bool(utils.calls))
    return env, env.e._ai_seg_worker


def test_stop_request_ends_a_running_worker(make_env, monkeypatch, box, model_file, qtbot):
    env, worker = start_blocked_run(make_env, monkeypatch, box, model_file, qtbot)
    env.e.on_AISeg()
    assert env.status[-1] == ("AI segmentation already running\u2026", 3000)
    assert env.e._ai_seg_worker is worker
    worker.requestInterruption()
    assert worker.wait(10000)
    qtbot.waitUntil(lambda: env.e._ai_seg_worker is None)
    assert box.warnings == [("AI Segmentation", "AI segmentation failed:\nAI segmentation was cancelled")]
    assert env.e.controlPanel.pushButton_ai_seg.isEnabled()


@pytest.mark.parametrize("end", ["stopped", "prepared badly"])
def test_a_failed_run_lets_go_of_the_volume_a_later_load_replaces(make_env, monkeypatch, box, model_file, qtbot, end):
    if end == "stopped":
        env, worker = start_blocked_run(make_env, monkeypatch, box, model_file, qtbot)
        worker.requestInterruption()
        assert worker.wait(10000)
        wait_run_end(qtbot, env)
        del worker
    else:
        env = setup(make_env, monkeypatch, box, model_file)
        monkeypatch.setattr(ed, "create_onnx_session", lambda model, **kw: "session")
        monkeypatch.setattr(ed, "AISegWorker", lambda *a, **kw: (_ for _ in ()).throw(RuntimeError("no thread")))
        env.e.on_AISeg()
    assert env.status[-1][0].startswith("AI segmentation failed")
    w = env.w
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    old = weakref.ref(w.oct_data_raw)
    w._apply_loadData_result({"oct": np.full((3, 30, 8), 0.5, np.float32)}, {"has_oct": True})
    gc.collect()
    assert old() is None


def test_closing_while_the_worker_runs_survives(make_env, monkeypatch, box, model_file, qtbot):
    env, worker = start_blocked_run(make_env, monkeypatch, box, model_file, qtbot)
    env.w.close()
    env.e.close()
    assert worker.wait(10000) and not worker.isRunning()
    QApplication.processEvents()  # a late end signal finds the closed editor


# ------------------------------------------------------------------ results

def test_finished_result_takes_the_stored_volume_size(make_env, monkeypatch, box, model_file):
    env = setup(make_env, monkeypatch, box, model_file)
    e, w = env.e, env.w
    e._ai_seg_keys = "None_012"
    stored_size = w.curve_data_dict["None_012"]["volume_size"]
    labels = np.zeros((3, 30, 8), np.uint8)
    monkeypatch.delattr(type(w), "_update_data_status_bar", raising=False)
    result = {"curves": {}}
    e._ai_seg_source = (w.oct_data_raw, w.curve_data_dict)
    e._on_ai_seg_finished(result, labels, 3.0)
    assert result["volume_size"] == stored_size and w.gCurve_data is result
    assert w.curve_data_dict["None_012"] is result and w.gRF_labelVolume is labels
    assert ("Segmentation Done in 3.0000 seconds", 5000) in env.status
    own = {"curves": {}, "volume_size": (1, 2, 3)}
    e._ai_seg_source = (w.oct_data_raw, w.curve_data_dict)
    e._on_ai_seg_finished(own, labels, 12.3456789)
    assert own["volume_size"] == (1, 2, 3) and ("Segmentation Done in 12.3457 seconds", 5000) in env.status


def test_result_for_a_volume_replaced_while_it_ran_is_dropped(make_env, monkeypatch, box, model_file, qtbot):
    env = setup(make_env, monkeypatch, box, model_file)
    e, w = env.e, env.w
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    other = np.full((3, 30, 8), 0.5, np.float32)
    real_worker = ed.AISegWorker

    def worker_then_load(*a, **kw):
        worker = real_worker(*a, **kw)
        # a load of another volume lands while the model runs
        w._apply_loadData_result({"oct": other}, {"has_oct": True})
        return worker

    monkeypatch.setattr(ed, "AISegWorker", worker_then_load)
    e.controlPanel.pushButton_ai_seg.click()
    wait_run_end(qtbot, env)
    held = w.curve_data_dict
    assert w.oct_data_raw is other and w.gCurve_data is held["None_012"]
    assert not any(a.any() for a in held["None_012"]["curves"].values())
    assert ("AI segmentation result dropped: the volume changed while it ran", 8000) in env.status
    assert not [a for a in env.status if a[0].startswith("Segmentation Done")]
    assert e.controlPanel.pushButton_ai_seg.isEnabled() and e._ai_seg_source is None


def test_failed_result_is_reported_and_keeps_curves(make_env, monkeypatch, box, model_file):
    env = setup(make_env, monkeypatch, box, model_file)
    e = env.e
    g = env.w.gCurve_data
    e._ai_seg_worker = object()
    e.controlPanel.pushButton_ai_seg.setEnabled(False)
    e._on_ai_seg_failed("boom")
    assert env.status[-1] == ("AI segmentation failed: boom", 8000)
    assert box.warnings == [("AI Segmentation", "AI segmentation failed:\nboom")]
    assert e._ai_seg_worker is None and e.controlPanel.pushButton_ai_seg.isEnabled() and env.w.gCurve_data is g


def test_progress_goes_to_dialog_and_status(make_env, monkeypatch, box, model_file):
    env = setup(make_env, monkeypatch, box, model_file)
    dlg = env.e._create_progress_dialog("t", "x")
    env.e._ai_seg_progress = dlg
    env.e._on_ai_seg_progress(60, "Halfway")
    assert dlg.value() == 60 and dlg.labelText() == "Halfway" and env.status[-1] == ("Halfway",)
    env.e._on_ai_seg_progress(100, "Done")
    assert not dlg.isVisible()
    env.e._ai_seg_progress = None  # the run has ended: a late progress changes nothing
    env.e._on_ai_seg_progress(90, "Late")
    assert env.status[-1] == ("Done",)


def test_device_or_mode_change_drops_the_session(make_env, monkeypatch, box, model_file, caplog):
    env = setup(make_env, monkeypatch, box, model_file)
    e = env.e
    gpu = e.controlPanel.comboBox_gpu
    e.ort_session = "s"
    with caplog.at_level(logging.INFO, logger=ed.__name__):
        gpu.setCurrentIndex(gpu.count() - 1)
    assert e.ort_session is None
    assert f"Device selection changed to: {gpu.currentText()}" in [r.getMessage() for r in caplog.records]
    e.ort_session = "s"
    e.controlPanel.checkBox_sparse.click()
    assert e.ort_session is None


# ------------------------------------------------------------------ gaps

def gap_volume():
    """3 frames x 30 rows x 8 A-scans; grey k/14 is labelled k. Region of
    interest rows 5..24. Per A-scan: 0 PVD at 10, the rest at 20 (as 5..7);
    1 nothing; 2 PVD and ILM passed above the region, the rest at 20; 3 only
    PVD (10); 4 PVD at 10, the rest below the region (27)."""
    vol = np.zeros((3, 30, 8), np.float32)
    vol[:, 10:] = 1 / 14
    vol[:, 20:] = 1.0
    vol[:, :, 1] = 0
    vol[:, :, 2] = 0
    vol[:, 3:, 2] = 2 / 14
    vol[:, 20:, 2] = 1.0
    vol[:, 20:, 3] = 1 / 14
    vol[:, 20:, 4] = 1 / 14
    vol[:, 27:, 4] = 1.0
    return vol


GAP_PVD = [10, np.nan, np.nan, 10, 10, 10, 10, 10]
GAP_ILM = [20, np.nan, np.nan, np.nan, np.nan, 20, 20, 20]
GAP_NFLGCL = [20, np.nan, 20, np.nan, np.nan, 20, 20, 20]


def gap_run(make_env, monkeypatch, box, model_file, qtbot):
    env = setup(make_env, monkeypatch, box, model_file)
    env.w.oct_data = env.w.oct_data_raw = gap_volume()
    env.w.ui.spinBox_roi_top.setValue(5)
    env.w.ui.spinBox_roi_bot.setValue(25)
    env.e.on_AISeg()
    wait_run_end(qtbot, env)
    return env


def test_boundaries_the_model_does_not_find_are_stored_as_gaps(make_env, monkeypatch, box, model_file, qtbot):
    env = gap_run(make_env, monkeypatch, box, model_file, qtbot)
    curves = env.w.gCurve_data["curves"]
    for key, row in (("PVD", GAP_PVD), ("ILM", GAP_ILM), ("NFLGCL", GAP_NFLGCL), ("CHOROID", GAP_NFLGCL)):
        np.testing.assert_array_equal(curves[key], np.tile(row, (3, 1)), err_msg=key)


@pytest.fixture
def drawn(make_env, monkeypatch, box, model_file, qtbot):
    """The gap run's result drawn by the real dispatcher."""
    env = make_env(frames=3, rows=30, cols=8, record=False)
    monkeypatch.setattr(env.e, "_refreshGUI", lambda *a, **k: None)  # the run's own redraw comes next, for real
    env = gap_run(lambda **kw: env, monkeypatch, box, model_file, qtbot)
    monkeypatch.undo()
    env.e._refreshGUI(ed.UpdateUIItems(all=True))
    return env


def test_gaps_are_drawn_as_gaps_on_both_bframes(drawn):
    e = drawn.e
    ilm = list(drawn.curves).index("ILM")
    for plot in (e.bframe_plot_a, e.bframe_plot_b):
        np.testing.assert_array_equal(plot.current_curves()[ilm], GAP_ILM)


def test_gaps_stay_gaps_on_the_enface_and_the_surface(drawn):
    e = drawn.e
    assert e._enface_mode == "layer" and e._get_slab_key() == "ILM"
    image = e.imgItem_enface.image  # 3 frames x 8 A-scans, stretched to 8 x 8
    assert image.shape == (8, 8)
    gap = np.isnan(np.asarray(GAP_ILM))
    assert (np.isnan(image) == gap[None, :]).all()
    e.ui.pushButton_enface_mode.click()  # the OCT projection of the slab ILM..CHOROID
    assert e._enface_mode == "oct" and e._get_enface_slab_preset() == "Whole"
    projection = e.imgItem_enface.image
    assert (np.isnan(projection) == gap[None, :]).all()  # no slab where ILM is a gap
    np.testing.assert_array_equal(projection[:, ~gap], 0.0)  # the same slab 20..29 everywhere else
    if e.curve_vtk_mapper is not None:
        from vtkmodules.util import numpy_support

        poly = e.curve_vtk_mapper.GetInput()
        heights = numpy_support.vtk_to_numpy(poly.GetPoints().GetData())[:, 2].reshape(8, 8)
        assert (np.isnan(heights) == gap[None, :]).all()
        first = drawn.w.gCurve_data["volume_size"][0]  # heights are this size minus the depth
        np.testing.assert_array_equal(heights[:, ~gap], first - 20)
        camera = e.vtkRender.GetActiveCamera()
        assert np.isfinite(camera.GetPosition()).all() and np.isfinite(camera.GetFocalPoint()).all()
        colour = numpy_support.vtk_to_numpy(poly.GetPointData().GetScalars()).reshape(8, 8)
        assert (np.isnan(colour) == gap[None, :]).all()  # gap points stay uncoloured


def test_interpolation_keeps_gaps_out_of_traced_frames(drawn):
    e = drawn.e
    e.controlPanel.spinBox_Interp_step.setValue(10)
    e.onSwitchInterpolation()
    drawn.set_frame(0)
    drag_on_bframe_b(drawn, "ILM", 0, 7, 15.0)  # drawn over the gaps too
    drawn.set_frame(2)
    drag_on_bframe_b(drawn, "ILM", 5, 7, 25.0)
    gap = np.nan
    np.testing.assert_allclose(drawn.curves["ILM"], [
        [15] * 8,
        [17.5, gap, gap, gap, gap, 20, 20, 20],  # a gap at an anchor is no line: the column keeps its values
        [20, gap, gap, gap, gap, 25, 25, 25],
    ], atol=1e-9)


class SaveDialog:
    def __init__(self, path, chosen):
        self.answer = (str(path), chosen)

    def getSaveFileName(self, *args):
        return self.answer


@pytest.mark.parametrize("name, chosen", [("seg.tvx", "TVX Files (*.tvx)"), ("seg.mat", "MAT Files (*.mat)")])
def test_gaps_come_back_from_a_saved_file(drawn, monkeypatch, qtbot, tmp_path, name, chosen):
    import tarvex_ext_durivud_stratify.DurivudStratify as ws
    from tarvex.utils.fileIO import FileIO
    from tvx_testing import load_data

    w = drawn.w
    saved = {k: v.copy() for k, v in w.gCurve_data["curves"].items()}
    monkeypatch.setattr(ws, "QFileDialog", SaveDialog(tmp_path / name, chosen))
    w.on_saveData()
    assert (tmp_path / name).exists()
    FileIO.write_volume_file(tmp_path / "scan.foct", gap_volume())
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    assert load_data(qtbot, w, oct=tmp_path / "scan.foct", seg=tmp_path / name) == "Data Loaded"
    back = w.gCurve_data["curves"]
    for key, arr in saved.items():
        np.testing.assert_array_equal(back[key], arr, err_msg=key)
    np.testing.assert_array_equal(back["ILM"][0], GAP_ILM)


def test_runs_leave_no_progress_dialog_behind(make_env, monkeypatch, box, model_file, qtbot):
    from PySide6.QtCore import QCoreApplication, QEvent
    from PySide6.QtWidgets import QProgressDialog

    env = setup(make_env, monkeypatch, box, model_file)
    e = env.e
    e.controlPanel.pushButton_ai_seg.click()
    wait_run_end(qtbot, env)
    e.on_AISeg()  # covers the curves: the question is answered No
    e.on_AISeg()
    wait_run_end(qtbot, env)
    del env.w.curve_data_dict["None_012"]["volume_size"]
    e.on_AISeg()  # fails while preparing
    assert env.status[-1][0].startswith("AI segmentation failed: ")
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    assert e.findChildren(QProgressDialog) == []
