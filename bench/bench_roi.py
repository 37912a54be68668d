"""Automatic region of interest of the workspace window on a realistic volume.

Times the window's `_calculate_roi_safe` (its checks of the volume, the clean
copy when non-finite values occur, and the host's `calculate_roi`) and prints
it as a ratio against the host's own `calculate_roi` on the same volume (with
NaN set to 0 where there are any), measured in the same run. Cases: a float32 volume as loaded, its left-right
view and another axis order, the same with a few untraced (NaN) A-scans, and an 8-bit volume.

    .venv/bin/python bench/bench_roi.py [frames rows cols]
"""
import sys

from bench_support import best_of  # noqa: E402  (also sets up the paths)

import numpy as np  # noqa: E402
from PySide6.QtWidgets import QApplication, QWidget  # noqa: E402


class FakeEditor(QWidget):
    def __init__(self, parentWindow=None, app_context=None, theme="dark"):
        super().__init__()
        self.LayerSegCtrlPanelWidget = QWidget()

    def reset_state(self):
        pass


def main():
    shape = tuple(int(v) for v in sys.argv[1:4]) if len(sys.argv) >= 4 else (100, 1000, 1000)
    app = QApplication.instance() or QApplication([])
    import tarvex_ext_durivud_stratify.DurivudStratify as ws
    from tarvex.core.app_context import AppContext

    ws.Stratify = FakeEditor
    window = ws.DurivudStratify(app_context=AppContext())
    rng = np.random.default_rng(0)
    volume = rng.random(shape, dtype=np.float32)
    volume[:, shape[1] // 3: shape[1] // 2] += 4.0
    holed = volume.copy()
    holed[::7, :, ::50] = np.nan
    cases = {
        "float32 as loaded": volume,
        "float32 left-right view": np.flip(volume, axis=2),
        "float32 axis order 0,2,1": volume.transpose(0, 2, 1),
        "float32 with NaN A-scans": holed,
        "uint8 as loaded": (volume * 50).astype(np.uint8),
    }
    print(f"volume {shape}, {volume.nbytes / 1e6:.0f} MB as float32")
    for name, vol in cases.items():
        # The host's own call on the same volume; with NaN it needs them gone first.
        clean = vol if np.isfinite(vol).all() else np.nan_to_num(vol, nan=0.0, posinf=0.0, neginf=0.0)
        host = best_of(lambda: ws.dp.calculate_roi(clean), 5)
        ours = best_of(lambda: window._calculate_roi_safe(vol), 5)
        assert tuple(window._calculate_roi_safe(vol)) == tuple(ws.dp.calculate_roi(clean))
        print(f"{name:28s} host {host * 1e3:7.1f} ms   _calculate_roi_safe {ours * 1e3:7.1f} ms   "
              f"ratio {ours / host:5.2f}")
    window.close()
    app.processEvents()


if __name__ == "__main__":
    main()
