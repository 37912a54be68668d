"""Frame browsing of the workspace window on a realistic volume.

Drives the window's browse path (frame spin box -> onFrameIdx_changed ->
browse or full refresh -> editor call -> status bar) with a fake editor that
does nothing, so what is timed is the window's own cost per frame. Prints it
in ms, as a fraction of the 16 ms browse budget, and as a ratio against a
reference measured in the same run: copying one B-frame of the volume (the
least an editor must do to show a frame).

    .venv/bin/python bench/bench_browse.py [frames rows cols]
"""
import sys

from bench_support import BUDGET_MS, per_call_ms  # noqa: E402  (sets up the paths)

import numpy as np  # noqa: E402
from PySide6.QtCore import Qt  # noqa: E402
from PySide6.QtWidgets import QApplication, QWidget  # noqa: E402

class FakeEditor(QWidget):
    """The editor's side of browsing, doing nothing but counting."""

    def __init__(self, parentWindow=None, app_context=None, theme="dark"):
        super().__init__()
        self.parentWindow = parentWindow
        self.LayerSegCtrlPanelWidget = QWidget()
        self._last_browse_frame_idx = -1
        self.browse = self.full = 0

    def _refreshBrowseFrame(self):
        self.browse += 1

    def request_bframe_refresh(self, updateItems=None, browse_mode=False):
        self.full += 1

    def _refreshGUI(self, updateItems=None, browse_mode=False):
        pass

    def onTabChanged(self, autoRange=False, roi_update=False):
        pass

    def reset_state(self):
        pass


class Keys:
    held = Qt.KeyboardModifier.NoModifier

    @staticmethod
    def keyboardModifiers():
        return Keys.held


def main():
    shape = tuple(int(v) for v in sys.argv[1:4]) if len(sys.argv) >= 4 else (256, 1024, 512)
    app = QApplication.instance() or QApplication([])
    import tarvex_ext_durivud_stratify.DurivudStratify as ws
    from tarvex.core.app_context import AppContext

    ws.Stratify = FakeEditor
    ws.QApplication = Keys
    window = ws.DurivudStratify(app_context=AppContext())
    while window.Stratify is None:
        app.processEvents()
    editor = window.Stratify

    volume = np.random.default_rng(0).integers(0, 255, size=shape, dtype=np.uint8)
    window.oct_data = window.oct_data_raw = volume
    window.volume_size = shape
    window.curve_data_dict = ws.dp.create_zero_curve_dict(*shape)
    window.gCurve_data = window.curve_data_dict["None_012"]
    # permute and flip must hand out views, not copies
    window._calculate_roi_safe = lambda v: (0, v.shape[1])
    window.ui.comboBox_flip.setCurrentText("Left-Right")
    window.ui.comboBox_permute.setCurrentText("0,2,1")
    assert np.shares_memory(window.oct_data, volume) and window.oct_data.base is not None
    window.ui.comboBox_permute.setCurrentText("0,1,2")
    window.ui.comboBox_flip.setCurrentText("None")

    spin, timer = window.ui.spinBox_frameIdx, window._frame_browse_timer
    frames = shape[0]
    spin.setMaximum(frames)
    rounds = max(2000, 4 * frames)

    def browse_step(i):
        spin.setValue(1 + (i % frames))
        timer.stop()  # every change takes the light path in full, not only one per tick

    def throttled_step(i):
        spin.setValue(1 + (i % frames))  # timer left running: requests collapse into the tick

    def full_step(i):
        spin.setValue(1 + (i % frames))

    Keys.held = Qt.KeyboardModifier.ControlModifier
    browse_ms = per_call_ms(browse_step, rounds)
    browse_calls = editor.browse
    throttled_ms = per_call_ms(throttled_step, rounds)
    window._finishFrameBrowse(full_refresh=False)
    Keys.held = Qt.KeyboardModifier.NoModifier
    editor.full = 0
    full_ms = per_call_ms(full_step, rounds)

    scratch = np.empty(shape[1:], dtype=volume.dtype)
    ref_ms = per_call_ms(lambda i: np.copyto(scratch, volume[i % frames]), rounds)

    print(f"volume {shape} {volume.dtype}, {rounds} frame changes each")
    print(f"reference: one B-frame copy                 {ref_ms * 1000:8.1f} us")
    rows = [
        ("Ctrl browse, light refresh per change", browse_ms),
        ("Ctrl browse, requests within one tick", throttled_ms),
        ("plain change, full frame refresh", full_ms),
    ]
    for label, ms in rows:
        print(f"{label:44s}{ms * 1000:8.1f} us  = {ms / BUDGET_MS:7.4f} of 16 ms  "
              f"= {ms / ref_ms:6.2f} x reference")
    print(f"light refreshes asked of the editor: {browse_calls}; full refreshes: {editor.full}")
    window.close()


if __name__ == "__main__":
    main()
