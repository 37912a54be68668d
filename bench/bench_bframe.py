"""The editor's B-frame display path on a realistic volume.

Builds the real workspace window with the real editor, puts a uint8 volume
(256 x 1024 x 512 by default) with zero curves into its state and times, per
frame change:

- the GUI-thread share of a browse tick (`_refreshBrowseFrame`: curves and
  indicator drawn at once, the image job built and handed to the worker);
- a browse tick up to the moment its images are shown (worker round trip);
- the synchronous redraw of both B-frames with curves (`_refreshGUI`);
- showing a finished answer (`_on_bframe_result`).

Each is printed in ms, as a fraction of the 16 ms browse budget and as a ratio
against a reference measured in the same run: plain NumPy windowing of one
B-frame to 8-bit display values.

    .venv/bin/python bench/bench_bframe.py [frames rows cols]
"""
import sys

from bench_support import BUDGET_MS, per_call_ms, window_with_volume  # noqa: E402

import numpy as np  # noqa: E402

def main():
    shape = tuple(int(v) for v in sys.argv[1:4]) if len(sys.argv) >= 4 else (256, 1024, 512)
    ed, app, window, volume = window_with_volume(shape, 0)
    editor = window.Stratify
    for i, curve in enumerate(window.gCurve_data["curves"].values()):
        curve[:] = 100 + 40 * i  # traced boundaries: every row is shifted and drawn
    spin = window.ui.spinBox_frameIdx
    spin.blockSignals(True)
    spin.setMaximum(shape[0])
    spin.blockSignals(False)
    frames = shape[0]
    rounds = max(200, frames)

    def goto(i):
        spin.blockSignals(True)
        spin.setValue(1 + (i % frames))
        spin.blockSignals(False)

    lo, hi = 0.0, 254.0
    ref_ms = per_call_ms(
        lambda i: (np.clip((volume[i % frames].astype(np.float64) - lo) / (hi - lo), 0.0, 1.0) * 255.0
                   ).astype(np.uint8), rounds)

    editor._refreshGUI(ed.UpdateUIItems(all=True))  # binds the volume, sets up the en-face indicator
    app.processEvents()

    def tick(i):
        goto(i)
        editor._refreshBrowseFrame()

    tick_ms = per_call_ms(tick, rounds)
    worker = editor._bframe_worker
    while worker.isRunning() or worker.pending_count():
        app.processEvents()

    def shown_round_trip(i):
        goto(i)
        before = editor.imgItem_bframe_oct_a.image
        editor._refreshBrowseFrame()
        while editor.imgItem_bframe_oct_a.image is before:
            app.processEvents()

    trip_ms = per_call_ms(shown_round_trip, rounds)

    items = ed.UpdateUIItems(bframeA_oct=True, bframeA_curve=True, bframeB_oct=True, bframeB_curve=True)

    def sync(i):
        goto(i)
        editor._refreshGUI(items)

    sync_ms = per_call_ms(sync, rounds)

    answer = {"a_oct": volume[0].copy()}
    editor._bframe_b_reuse_a = True

    def apply(i):
        answer["a_oct"] = volume[i % frames]
        editor._on_bframe_result(editor._bframe_token, answer, None)

    apply_ms = per_call_ms(apply, rounds)

    print(f"volume {shape} {volume.dtype}, {rounds} frame changes each")
    print(f"reference: NumPy windowing of one B-frame    {ref_ms:8.3f} ms")
    rows = [
        ("browse tick, GUI-thread share", tick_ms),
        ("browse tick until its images are shown", trip_ms),
        ("synchronous redraw of both B-frames", sync_ms),
        ("showing a finished answer", apply_ms),
    ]
    for label, ms in rows:
        print(f"{label:44s}{ms:8.3f} ms = {ms / BUDGET_MS:6.3f} of 16 ms = {ms / ref_ms:6.2f} x reference")
    window.close()


if __name__ == "__main__":
    main()
