"""En-face slab projection of the editor on a realistic volume.

Times the editor's whole projection refresh (slab surfaces from the boundary
curves, the host's projection, the square stretch and the image update) in
OCT ("Mean") and OCTA ("Maximum") mode, and prints each as a ratio against a
plain NumPy reference of the same projection measured in the same run (a
full-volume row mask, mean or maximum along depth).

    .venv/bin/python bench/bench_enface.py [frames rows cols]
"""
import sys

from bench_support import best_of, workspace_window  # noqa: E402  (also sets up the paths)

import numpy as np  # noqa: E402


def reference(vol, upper, lower, kind):
    rows = np.arange(vol.shape[1])[None, :, None]
    mask = (rows >= upper[:, None, :]) & (rows < lower[:, None, :])
    if kind == "Mean":
        return np.where(mask, vol, 0).sum(axis=1, dtype=np.float64) / np.maximum(mask.sum(axis=1), 1)
    return np.where(mask, vol, -np.inf).max(axis=1)


def main():
    frames, rows, cols = (int(v) for v in sys.argv[1:4]) if len(sys.argv) >= 4 else (256, 1024, 512)
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    _, window = workspace_window()
    editor = window.Stratify

    rng = np.random.default_rng(0)
    vol = rng.random((frames, rows, cols), dtype=np.float32)
    window.oct_data = window.octa_data = vol
    window.oct_data_range = window.octa_data_range = [0.0, 1.0]
    window.curve_data_dict = ws.dp.create_zero_curve_dict(frames, rows, cols)
    cd = window.gCurve_data = window.curve_data_dict["None_012"]
    ff, aa = np.meshgrid(np.arange(frames), np.arange(cols), indexing="ij")
    surface = 0.25 * rows + 0.05 * rows * np.sin(ff / 30.0) * np.cos(aa / 40.0)
    for i, key in enumerate(cd["curves"]):
        cd["curves"][key][...] = surface + i * rows * 0.04

    print(f"volume {frames} x {rows} x {cols} float32 ({vol.nbytes / 2**20:.0f} MiB)")
    for mode, kind in (("oct", "Mean"), ("octa", "Maximum")):
        while editor._enface_mode != mode:
            editor.onEnfaceModeButtonClicked()
        editor.ui.comboBox_enfaceA_Slab.setCurrentText("Whole")
        upper, lower = editor._enface_slab_boundaries(cd["curves"], rows, 0)
        t_editor = best_of(editor._refresh_enface_projection)
        t_ref = best_of(lambda: reference(vol, upper, lower, kind))
        got = editor._enface_proj_img
        ref = reference(vol, upper, lower, kind)
        ref = (ref - ref.min()) / (ref.max() - ref.min()) * 255.0
        assert np.allclose(got, ref, atol=1e-3), "projection differs from the reference"
        print(f"{kind:8s} editor refresh {t_editor * 1e3:8.1f} ms   NumPy reference {t_ref * 1e3:8.1f} ms   "
              f"ratio {t_editor / t_ref:5.2f}")
    window.close()


if __name__ == "__main__":
    main()
