"""Shared pieces of the curve-editing and AI tests: the real editor inside a
real workspace window with a tiny volume and curve set installed, and a
recorder of the editor's redraw requests. Holds no tests."""
from __future__ import annotations

import numpy as np
import pytest

from tvx_testing import FLAGS, editor_module, open_workspace, set_flags  # noqa: F401  (re-exported to the AI tests)


def set_quietly(widget, setter, value):
    widget.blockSignals(True)
    try:
        getattr(widget, setter)(value)
    finally:
        widget.blockSignals(False)


class Env:
    def __init__(self, window, frames, rows, cols):
        from tarvex.utils.utilsDataProcessing import DataProcessing as dp

        self.w = window
        self.e = window.Stratify
        self.redraws = []
        rng = np.random.default_rng(7)
        self.oct = rng.random((frames, rows, cols)).astype(np.float32)
        cdd = dp.create_zero_curve_dict(*self.oct.shape)
        for i, arr in enumerate(cdd["None_012"]["curves"].values()):
            arr[...] = rng.uniform(2, rows - 2, arr.shape) + i
        window.oct_data = window.oct_data_raw = self.oct
        window.volume_size = self.oct.shape
        window.curve_data_dict = cdd
        window.gCurve_data = cdd["None_012"]
        ui = window.ui
        set_quietly(ui.spinBox_frameIdx, "setMaximum", frames)
        self.set_frame(0)

    @property
    def curves(self):
        return self.w.gCurve_data["curves"]

    def set_frame(self, frame0):
        set_quietly(self.w.ui.spinBox_frameIdx, "setValue", frame0 + 1)

    def set_flatten(self, text, offset=None):
        set_quietly(self.w.ui.comboBox_flatten, "setCurrentText", text)
        if offset is not None:
            self.w.gCurve_data["flatten_offset"] = offset

    def record_redraws(self, monkeypatch):
        def record(updateItems=None, browse_mode=False):
            self.redraws.append(set_flags(updateItems))

        monkeypatch.setattr(self.e, "_refreshGUI", record)
        return self.redraws


def drag_on_bframe_b(env, key, x0, x1, y):
    """A straight "Liner" drag of boundary `key` on B-frame B at depth `y`,
    over the frame B-frame B shows."""
    e = env.e
    e._refreshGUI(editor_module().UpdateUIItems(bframeB_curve=True))  # the plot holds the frame's curves
    plot = e.bframe_plot_b
    plot.setEditorType("Liner")
    plot.setCurveSelectionMode("manual")
    plot.selected_curve = list(env.curves).index(key)
    assert plot.begin_edit(x0, y)
    plot.drag_edit(x1, y)
    plot.finish_edit()


@pytest.fixture
def make_env(app_context, qtbot, monkeypatch):
    made = []

    def make(frames=6, rows=30, cols=8, record=True):
        w = open_workspace(qtbot, app_context)
        env = Env(w, frames, rows, cols)
        if record:
            env.record_redraws(monkeypatch)
        made.append(w)
        return env

    yield make
    for w in made:
        worker = getattr(w.Stratify, "_ai_seg_worker", None) if w.Stratify is not None else None
        if worker is not None:
            worker.requestInterruption()
            worker.wait(10000)
        w.close()


def tiny_layer_model(classes=15):
    """An ONNX model with NHWC grey input whose class scores peak at
    round(14 * mean over channels): a grey level of k/14 is labelled k."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, None, None, None])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, None, None, classes])
    ks = numpy_helper.from_array(np.arange(classes, dtype=np.float32).reshape(1, 1, 1, classes), "ks")
    scale = numpy_helper.from_array(np.array(14.0, dtype=np.float32), "scale")
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], axes=[3], keepdims=1),
             helper.make_node("Mul", ["m", "scale"], ["ms"]), helper.make_node("Sub", ["ms", "ks"], ["d"]),
             helper.make_node("Mul", ["d", "d"], ["d2"]), helper.make_node("Neg", ["d2"], ["y"])]
    graph = helper.make_graph(nodes, "tiny_layers", [x], [y], [ks, scale])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def package_model_key():
    import json
    from pathlib import Path

    import tarvex_ext_durivud_stratify as pkg

    return json.loads((Path(pkg.__file__).parent / "extension.json").read_text())["model_key"]
