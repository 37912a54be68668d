"""The demo's AI run end to end: the launcher's window loads a synthetic scan
through Load Data, the stand-in model comes as chunks in a model cache, and
"Run AI Segmentation" joins, checks and deciphers it, runs it on ONNX Runtime
and puts the 14 curves into the window, close to the scan's true boundaries."""
import json
from pathlib import Path

import numpy as np
import pytest
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication

import launcher
import tarvex_ext_durivud_stratify as pkg
import tarvex_ext_durivud_stratify.utils.model_rejoin as mr
from tarvex.utils.fileIO import FileIO
from tarvex_ext_durivud_stratify.ResolutionHelper import CalculateResolution
from tarvex_demo.layer_model import MODEL_NAME, chunked_model, package_key
from tarvex_demo.oct_sample import BOUNDARIES, make_oct_sample

SHAPE = (2, 400, 256)


def test_shipped_metadata_is_the_stand_in_models():
    """The package's chunk metadata describes exactly what the demo builds."""
    shipped = json.loads((Path(pkg.__file__).parent / "model" / "chunks" / f"{MODEL_NAME}.meta.json").read_text())
    built, chunks = chunked_model(package_key())
    assert shipped == built and len(chunks) > 1


@pytest.fixture
def demo_window(qtbot, tmp_path, monkeypatch):
    import tarvex_extension_sdk as sdk

    monkeypatch.setattr(sdk, "_registry", dict(sdk._registry))
    monkeypatch.setattr(sdk, "_app_context", sdk._app_context)
    monkeypatch.setenv("TARVEX_EXT_MODEL_CACHE_DIR", str(tmp_path / "unused"))
    monkeypatch.delenv("TARVEX_EXT_MODEL_URL", raising=False)
    monkeypatch.setattr(mr.ModelFileManager, "_instance", None)
    launcher.provide_sample_model(str(tmp_path))
    window, _ext = launcher.build_main_window(launcher.parse_args([]))
    qtbot.addWidget(window)
    widget = window.workspace_widget
    qtbot.waitUntil(lambda: widget.Stratify is not None)
    yield window
    editor = widget.Stratify
    worker = getattr(editor, "_ai_seg_worker", None) if editor is not None else None
    if worker is not None:
        worker.requestInterruption()
        worker.wait(10000)
    window.close()


def test_run_ai_segmentation_traces_the_sample(qtbot, tmp_path, demo_window, capsys):
    sample = make_oct_sample(*SHAPE, seed=3)
    path = tmp_path / "scan.foct"
    FileIO.write_volume_file(path, sample.volume)
    widget = demo_window.workspace_widget
    # The scan-resolution calculator that follows a load is closed as a user would.
    closer = QTimer()
    closer.timeout.connect(lambda: isinstance(QApplication.activeModalWidget(), CalculateResolution)
                           and QApplication.activeModalWidget().close())
    closer.start(20)
    launcher.open_in_workspace(widget, str(path))
    # Loaded and applied: the automatic region of interest is set.
    qtbot.waitUntil(lambda: launcher.loading_done(widget) and widget.oct_data is not None
                    and widget.ui.spinBox_roi_bot.value() > 0 and QApplication.activeModalWidget() is None,
                    timeout=20000)
    closer.stop()
    assert tuple(widget.oct_data.shape) == SHAPE

    editor = widget.Stratify
    editor.controlPanel.pushButton_ai_seg.click()
    qtbot.waitUntil(lambda: editor._ai_seg_worker is None and editor.controlPanel.pushButton_ai_seg.isEnabled(),
                    timeout=60000)

    cache = Path(tmp_path) / "model_cache" / MODEL_NAME
    assert (cache / f"{MODEL_NAME}.enc").is_file()
    assert not list((Path(pkg.__file__).parent / "model").rglob("*.enc*"))  # the package is only read
    curves = widget.gCurve_data["curves"]
    for name in BOUNDARIES:
        err = np.abs(np.asarray(curves[name], float) - sample.truth[name])
        assert np.mean(err <= 3) >= 0.9, (name, np.mean(err <= 3))
    assert widget.gCurve_data["volume_size"] == SHAPE


def test_sample_layers_lie_in_order_inside_the_scan():
    a, b = make_oct_sample(2, 300, 40, seed=1), make_oct_sample(2, 300, 40, seed=1)
    np.testing.assert_array_equal(a.volume, b.volume)
    assert a.volume.dtype == np.uint8 and a.volume.shape == (2, 300, 40)
    rows = np.stack([a.truth[name] for name in BOUNDARIES])
    assert (np.diff(rows, axis=0) >= 1).all() and rows.min() > 0 and rows.max() < 300
    with pytest.raises(ValueError, match="cannot hold"):
        make_oct_sample(1, 120, 8)
