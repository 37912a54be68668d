"""Shared set-up of the benchmarks: offscreen Qt, the package and the host
stand-in on the path, the browse budget and a per-call timer."""
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
ROOT = Path(__file__).resolve().parent.parent
for p in (ROOT, ROOT / "host"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

BUDGET_MS = 16.0


def workspace_window():
    """(app, window): a workspace window with its editor, as the host makes it."""
    import tempfile

    import tarvex_ext_durivud_stratify.DurivudStratify as ws
    from PySide6.QtWidgets import QApplication
    from tarvex.core.app_context import AppContext

    app = QApplication.instance() or QApplication([])
    window = ws.DurivudStratify(parentWindow=object(), app_context=AppContext(root_path=tempfile.mkdtemp()))
    while window.Stratify is None:
        app.processEvents()
    return app, window


def window_with_volume(shape, seed):
    """(editor module, app, window, volume): a workspace window holding a
    random 8-bit volume and an empty curve set of that shape, without a load."""
    import numpy as np
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    app, window = workspace_window()
    volume = np.random.default_rng(seed).integers(0, 255, size=shape, dtype=np.uint8)
    window.oct_data = window.oct_data_raw = volume
    window.oct_data_range = [0, 254]
    window.volume_size = shape
    window.curve_data_dict = ws.dp.create_zero_curve_dict(*shape)
    window.gCurve_data = window.curve_data_dict["None_012"]
    return sys.modules["tarvex_ext_durivud_stratify.Stratify.Stratify"], app, window, volume


def best_of(fn, repeat=3):
    """The shortest of `repeat` timed calls, in seconds."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def per_call_ms(fn, count):
    start = time.perf_counter()
    for i in range(count):
        fn(i)
    return (time.perf_counter() - start) * 1000.0 / count
