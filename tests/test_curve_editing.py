"""Curve edits on B-frame B, key-frame interpolation and the boundary display
controls, on the real editor inside a real workspace window."""
import numpy as np
import pytest

from ai_edit_support import drag_on_bframe_b, editor_module, make_env  # noqa: F401

ed = editor_module()

EDIT_FLAGS = {"bframeA_curve", "enfaceA_img", "enfaceA_interp", "enfaceB_img"}
KEYS = ["PVD", "ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL", "ELM", "EZ", "EZIZ", "IZRPE", "RPEBM",
        "SATHAL", "CHOROID"]


# ---------------------------------------------------------------- write-back

@pytest.mark.parametrize("flatten, offset, frame, expected_shift", [
    ("None", 12.0, 2, 0.0),
    ("Fitting", 12.0, 2, 12.0),
    ("RPE-BM", np.int64(5), 0, 5.0),
    ("Fitting", "per-frame", 3, "row"),
])
def test_edited_row_is_stored_without_the_offset(make_env, flatten, offset, frame, expected_shift):
    env = make_env()
    if isinstance(offset, str):
        offset = np.arange(6 * 8, dtype=float).reshape(6, 8)
        expected_shift = offset[frame]
    env.set_flatten(flatten, offset)
    env.set_frame(frame)
    ilm = env.curves["ILM"]
    before = ilm.copy()
    edited = np.full(8, 100.0)
    env.e._on_SegData_Edited(1, edited)
    assert env.curves["ILM"] is ilm
    np.testing.assert_allclose(ilm[frame], 100.0 - np.asarray(expected_shift))
    others = np.delete(np.arange(6), frame)
    np.testing.assert_array_equal(ilm[others], before[others])
    assert env.redraws[-1] == EDIT_FLAGS


def test_edit_at_idx_selects_the_boundary_when_it_is_listed(make_env):
    env = make_env()
    env.e._on_SegData_Edited(3, np.full(8, 7.0))
    assert np.all(env.curves["GCLIPL"][0] == 7.0)
    assert env.e._get_slab_key() == "ILM"  # GCLIPL is hidden: the selection stays
    env.e.controlPanel.checkBox_gclipl.setChecked(True)
    env.e._on_SegData_Edited(3, np.full(8, 9.0))
    assert env.e._get_slab_key() == "GCLIPL"
    assert np.all(env.curves["GCLIPL"][0] == 9.0)


def test_plot_signal_reaches_the_write_back(make_env):
    env = make_env()
    env.set_frame(4)
    env.e.bframe_plot_b.sigCurveChanged.emit(11, np.arange(8, dtype=float))
    np.testing.assert_array_equal(env.curves["RPEBM"][4], np.arange(8))


@pytest.mark.parametrize("idx, curve, error", [
    (14, np.zeros(8), IndexError),        # past the key list
    (1, np.zeros(5), ValueError),         # does not fit the row
    ("1", np.zeros(8), TypeError),        # not a number
])
def test_failed_edit_changes_no_curve(make_env, idx, curve, error):
    env = make_env()
    before = {k: v.copy() for k, v in env.curves.items()}
    with pytest.raises(error):
        env.e._on_SegData_Edited(idx, curve)
    for k, v in env.curves.items():
        np.testing.assert_array_equal(v, before[k])
    assert EDIT_FLAGS not in env.redraws


def test_per_frame_offset_without_the_current_frame_fails_before_changes(make_env):
    env = make_env()
    env.set_flatten("Fitting", np.zeros((2, 8)))
    env.set_frame(4)
    before = env.curves["ILM"].copy()
    with pytest.raises(IndexError):
        env.e._on_SegData_Edited(1, np.zeros(8))
    np.testing.assert_array_equal(env.curves["ILM"], before)


def test_range_report_goes_to_interpolation_only_while_on(make_env, monkeypatch):
    env = make_env()
    calls = []
    monkeypatch.setattr(env.e, "_update_interp_regions", calls.append)
    env.set_frame(3)
    env.e._on_CurveEdit_range_changed(0, [10.4, 19.6])
    assert calls == [] and env.redraws == []
    env.e.enableInterpolation = True
    env.e._on_CurveEdit_range_changed(11, [10.4, 19.6])
    # the edited boundary, not the en-face slab's
    assert env.e._get_slab_key() == "ILM" and calls == [["RPEBM", 3, 10.4, 19.6]]
    class Bounds(list):
        pass

    env.e._on_CurveEdit_range_changed(0, Bounds([2, 5]))  # a list subclass is a list
    assert calls[-1] == ["PVD", 3, 2, 5]
    with pytest.raises(IndexError):
        env.e._on_CurveEdit_range_changed(0, [1])
    for wrong in (None, (10.4, 19.6)):
        with pytest.raises(TypeError, match="Argument 'bounds' has incorrect type"):
            env.e._on_CurveEdit_range_changed(0, wrong)
    assert len(calls) == 2


@pytest.mark.parametrize("editor_type, shown", [
    ("anchors", "Anchors"), ("LIVEWIRE", "Livewire"), ("liner", "Liner"), ("bogus", "None"),
])
def test_plot_editor_type_is_shown_without_sending_it_back(make_env, monkeypatch, editor_type, shown):
    env = make_env()
    sent = []
    monkeypatch.setattr(env.e.bframe_plot_b, "setEditorType", sent.append)
    env.e._on_CurveEditorType_Changed(editor_type)
    box = env.e.controlPanel.comboBox_corrector
    assert box.currentText() == shown and not box.signalsBlocked()
    assert sent == []


# ------------------------------------------------------------- interpolation

@pytest.mark.parametrize("arr, v, d, expected", [
    ([2, 5, 9, 20], 7, 3, [5, 7, 9]),
    ([2, 5, 9, 20], 7, 1, [7]),
    ([7], 7, 3, [7]),
    ([4, 10], 7, 3, [4, 7, 10]),
    ([4, 12], 7, 3, [4, 7]),
    ([1, 9, 20], 7, 3, [7, 9]),
    ([], 7, 3, [7]),
])
def test_get_closest_within(make_env, arr, v, d, expected):
    assert make_env(record=False).e.get_closest_within(arr, v, d) == expected


def zero_masks_like(curves):
    return {k: (v.shape, v.dtype, int(np.count_nonzero(v))) for k, v in curves.items()}


def test_switch_toggles_state_masks_and_buttons(make_env):
    env = make_env()
    e, panel = env.e, env.e.controlPanel
    e.onSwitchInterpolation()
    assert e.enableInterpolation is True
    assert list(e.interp_key_curve_ranges) == KEYS
    assert zero_masks_like(e.interp_key_curve_ranges) == {k: ((6, 8), np.dtype(np.uint8), 0) for k in KEYS}
    assert panel.pushButton_Switch_Interp.text() == "Interpolation: ON"
    assert panel.pushButton_Restart_Interp.isEnabled() and not panel.spinBox_Interp_step.isEnabled()
    assert env.redraws == [{"enfaceA_interp"}]
    e.interp_key_curve_ranges["ILM"][2, 3] = 1
    e.onSwitchInterpolation()
    assert e.enableInterpolation is False
    assert not any(np.any(m) for m in e.interp_key_curve_ranges.values())
    assert panel.pushButton_Switch_Interp.text() == "Interpolation: OFF"
    assert not panel.pushButton_Restart_Interp.isEnabled() and panel.spinBox_Interp_step.isEnabled()


def test_switch_without_curves_keeps_masks(make_env):
    env = make_env()
    env.w.gCurve_data = None
    env.e.onSwitchInterpolation()
    assert env.e.enableInterpolation is True and env.e.interp_key_curve_ranges is None
    env.e.onRunInterpolation()
    assert env.e.interp_key_curve_ranges is None and env.redraws == [{"enfaceA_interp"}] * 2


def test_restart_clears_key_regions_only_while_on(make_env):
    env = make_env()
    e = env.e
    e.onSwitchInterpolation()
    e.onSwitchInterpolation()  # off: zero masks
    masks = e.interp_key_curve_ranges
    e.onRunInterpolation()
    assert e.interp_key_curve_ranges is masks
    e.onSwitchInterpolation()
    e.interp_key_curve_ranges["ILM"][1, 1] = 1
    e.onRunInterpolation()
    assert not np.any(e.interp_key_curve_ranges["ILM"])
    assert env.redraws[-1] == {"enfaceA_interp"}


def interp_env(make_env, frames=40, cols=20, step=10):
    env = make_env(frames=frames, cols=cols)
    env.e.controlPanel.spinBox_Interp_step.setValue(step)
    env.e.onSwitchInterpolation()
    env.redraws.clear()
    return env


def edit(env, frame, low, high, key="ILM"):
    env.e._update_interp_regions([key, frame, low, high])


def test_first_key_region_marks_only(make_env):
    env = interp_env(make_env)
    before = env.curves["ILM"].copy()
    edit(env, 10, 5, 15)
    mask = env.e.interp_key_curve_ranges["ILM"]
    assert set(zip(*np.nonzero(mask))) == {(10, c) for c in range(5, 15)}
    np.testing.assert_array_equal(env.curves["ILM"], before)
    assert env.redraws == [{"enfaceA_interp", "enfaceA_img", "enfaceB_img"}]


def assert_linear(work, p, q, cols, before):
    for c in cols:
        expected = np.linspace(before[p, c], before[q, c], q - p + 1)
        np.testing.assert_allclose(work[p:q + 1, c], expected, rtol=1e-12, atol=1e-9)


def test_edit_within_step_fills_frames_linearly(make_env):
    env = interp_env(make_env)
    edit(env, 10, 5, 15)
    before = env.curves["ILM"].copy()
    edit(env, 16, 8, 12)
    after = env.curves["ILM"]
    assert_linear(after, 10, 16, range(5, 15), before)
    changed = np.zeros_like(before, dtype=bool)
    changed[11:16, 5:15] = True
    # anchors are rewritten by the interpolator, equal up to rounding
    np.testing.assert_allclose(after[~changed], before[~changed], rtol=0, atol=1e-9)
    np.testing.assert_array_equal(np.delete(after, [10, 16], axis=0), np.delete(np.where(changed, after, before), [10, 16], axis=0))
    assert np.count_nonzero(env.e.interp_key_curve_ranges["ILM"][16]) == 4


def test_edit_beyond_step_only_marks(make_env):
    env = interp_env(make_env)
    edit(env, 10, 5, 15)
    before = env.curves["ILM"].copy()
    edit(env, 21, 8, 12)
    np.testing.assert_array_equal(env.curves["ILM"], before)
    assert np.count_nonzero(env.e.interp_key_curve_ranges["ILM"][21]) == 4


def test_key_frames_on_both_sides_fill_two_segments(make_env):
    env = interp_env(make_env)
    edit(env, 10, 0, 20)
    edit(env, 30, 0, 20)
    before = env.curves["ILM"].copy()
    edit(env, 20, 4, 6)
    after = env.curves["ILM"]
    assert_linear(after, 10, 20, range(20), before)
    assert_linear(after, 20, 30, range(20), before)
    np.testing.assert_array_equal(after[:10], before[:10])
    np.testing.assert_array_equal(after[31:], before[31:])
    # other boundaries are untouched
    assert np.all(env.e.interp_key_curve_ranges["RPEBM"] == 0)


def test_edge_frames_fill_one_side(make_env):
    env = interp_env(make_env, frames=12)
    edit(env, 5, 0, 20)
    before = env.curves["ILM"].copy()
    edit(env, 0, 0, 20)
    assert_linear(env.curves["ILM"], 0, 5, range(20), before)
    np.testing.assert_array_equal(env.curves["ILM"][6:], before[6:])


@pytest.mark.parametrize("low, high, marked", [
    (10.4, 19.6, range(10, 20)),
    (10, 20, range(10, 20)),
    (-5, 27, range(0, 20)),
    (21, 23, range(0)),
    (15, 10, range(0)),
])
def test_bounds_are_rounded_outward_and_clamped(make_env, low, high, marked):
    env = interp_env(make_env)
    edit(env, 7.5, low, high)  # 7.5 rounds to the even frame 8
    mask = env.e.interp_key_curve_ranges["ILM"]
    assert set(zip(*np.nonzero(mask))) == {(8, c) for c in marked}
    assert len(env.redraws) == 1  # the pass still ran


def test_flattened_pass_stores_a_new_unflattened_array(make_env):
    env = interp_env(make_env)
    env.set_flatten("Fitting", 12.0)
    edit(env, 10, 5, 15)
    old = env.curves["ILM"]
    before = old.copy()
    edit(env, 14, 5, 15)
    after = env.curves["ILM"]
    assert after is not old
    assert_linear(after, 10, 14, range(5, 15), before)
    outside = np.ones_like(before, dtype=bool)
    outside[11:14, 5:15] = False
    np.testing.assert_allclose(after[outside], before[outside], rtol=0, atol=1e-9)


def test_unflattened_pass_changes_the_array_in_place(make_env):
    env = interp_env(make_env)
    arr = env.curves["ILM"]
    edit(env, 10, 5, 15)
    edit(env, 14, 5, 15)
    assert env.curves["ILM"] is arr


def test_pass_ends_early_without_masks_or_mask_of_the_key(make_env):
    env = make_env()
    env.e._update_interp_regions(["ILM", 1, 0, 4])  # masks None
    env.e.onSwitchInterpolation()
    del env.e.interp_key_curve_ranges["ILM"]
    env.redraws.clear()
    before = env.curves["ILM"].copy()
    env.e._update_interp_regions(["ILM", 1, 0, 4])
    assert env.redraws == []
    np.testing.assert_array_equal(env.curves["ILM"], before)
    with pytest.raises(TypeError):
        env.e._update_interp_regions(("ILM", 1, 0, 4))


def test_non_finite_anchor_leaves_its_column(make_env):
    env = interp_env(make_env)
    edit(env, 10, 0, 20)
    env.curves["ILM"][14, 3] = np.nan
    before = env.curves["ILM"].copy()
    edit(env, 14, 0, 20)
    after = env.curves["ILM"]
    np.testing.assert_array_equal(after[:, 3], before[:, 3])  # finite frame-10 value kept
    assert_linear(after, 10, 14, [0, 1, 2, 4], before)


def test_masks_of_another_shape_are_started_again(make_env):
    env = interp_env(make_env)
    env.e.interp_key_curve_ranges["ILM"] = np.ones((3, 3), np.uint8)
    before = env.curves["ILM"].copy()
    edit(env, 10, 5, 15)
    mask = env.e.interp_key_curve_ranges["ILM"]
    assert mask.shape == (40, 20) and np.count_nonzero(mask) == 10
    np.testing.assert_array_equal(env.curves["ILM"], before)


def test_plot_edit_with_interpolation_on_marks_and_fills(make_env):
    env = interp_env(make_env)
    env.set_frame(10)
    env.e.bframe_plot_b.sigControlPointChanged.emit(1, [0, 20])
    before = env.curves["ILM"].copy()
    env.set_frame(13)
    env.e.bframe_plot_b.sigControlPointChanged.emit(1, [0, 20])
    assert_linear(env.curves["ILM"], 10, 13, range(20), before)


@pytest.mark.parametrize("x0, x1, marked", [(15, 15, [15]), (5, 12, list(range(5, 13))), (12, 19, list(range(12, 20)))])
def test_a_drag_on_bframe_b_marks_every_edited_ascan(make_env, x0, x1, marked):
    env = make_env(frames=40, cols=20, record=False)
    e = env.e
    e.controlPanel.spinBox_Interp_step.setValue(10)
    e.onSwitchInterpolation()
    env.set_frame(10)
    e._refreshGUI(ed.UpdateUIItems(bframeB_curve=True))  # the plot holds the frame's curves
    plot = e.bframe_plot_b
    plot.setEditorType("Liner")
    plot.setCurveSelectionMode("manual")
    ilm = list(env.curves).index("ILM")
    plot.selected_curve = ilm
    assert plot.begin_edit(x0, 3.0)
    plot.drag_edit(x1, 3.0)
    plot.finish_edit()
    assert e._get_slab_key() == "ILM"
    assert np.flatnonzero(e.interp_key_curve_ranges["ILM"][10]).tolist() == marked
    assert np.count_nonzero(e.interp_key_curve_ranges["ILM"]) == len(marked)
    np.testing.assert_allclose(env.curves["ILM"][10, marked], 3.0)


@pytest.mark.parametrize("mode_clicks, mode", [(1, "oct"), (2, "octa")])
def test_interpolation_follows_the_edited_boundary_not_the_enface_slab(make_env, mode_clicks, mode):
    env = make_env(frames=20, cols=8, record=False)
    e = env.e
    e.controlPanel.spinBox_Interp_step.setValue(10)
    e.onSwitchInterpolation()
    for _ in range(mode_clicks):
        e.ui.pushButton_enface_mode.click()
    assert e._enface_mode == mode and e._get_slab_key() == "ILM"
    ilm_before, rpe_before = env.curves["ILM"].copy(), env.curves["RPEBM"].copy()
    env.set_frame(10)
    drag_on_bframe_b(env, "RPEBM", 2, 5, 6.0)
    env.set_frame(16)
    drag_on_bframe_b(env, "RPEBM", 2, 5, 12.0)
    masks = e.interp_key_curve_ranges
    assert not masks["ILM"].any()
    assert sorted(zip(*np.nonzero(masks["RPEBM"]))) == [(f, c) for f in (10, 16) for c in range(2, 6)]
    np.testing.assert_array_equal(env.curves["ILM"], ilm_before)
    rpe = env.curves["RPEBM"]
    # frames 10..16 of A-scans 2..5 on the line from 6 to 12: one row per frame
    np.testing.assert_allclose(rpe[10:17, 2:6], np.repeat(np.arange(6.0, 13.0)[:, None], 4, axis=1), atol=1e-9)
    untouched = np.ones(rpe.shape, bool)
    untouched[10:17, 2:6] = False
    np.testing.assert_array_equal(rpe[untouched], rpe_before[untouched])


@pytest.mark.parametrize("flatten, offset", [
    ("Fitting", "per-frame"),
    ("RPE-BM", 7.0),
])
def test_first_edit_under_flattening_keeps_the_untouched_ascans(make_env, flatten, offset):
    env = make_env(frames=6, cols=8, record=False)
    for arr in env.curves.values():
        arr[...] = 0  # no segmentation yet
    if isinstance(offset, str):
        offset = np.array([[0, -2, -3, -4, -4, -4, -3, -1]] * 6, float) + np.arange(6)[:, None]
    env.set_flatten(flatten, offset)
    env.set_frame(2)
    ilm = list(env.curves).index("ILM")
    e = env.e
    drag_on_bframe_b(env, "ILM", 3, 5, 20.0)
    # the untouched A-scans keep their zeros; the dragged ones are positions
    # on the flattened image, stored without its offset
    row_offset = np.broadcast_to(np.asarray(offset, float), (6, 8))[2]
    expected = np.zeros((6, 8))
    expected[2, 3:6] = 20.0 - row_offset[3:6]
    np.testing.assert_array_equal(env.curves["ILM"], expected)
    # a second drag on the same frame, before B-frame B is drawn again
    plot = e.bframe_plot_b
    assert plot.begin_edit(6, 25.0)
    plot.drag_edit(6, 25.0)
    plot.finish_edit()
    expected[2, 6] = 25.0 - row_offset[6]
    np.testing.assert_array_equal(env.curves["ILM"], expected)
    # drawn again, the traced row shows the stretch where it was drawn
    e._refreshGUI(ed.UpdateUIItems(bframeB_curve=True))
    np.testing.assert_allclose(e.bframe_plot_b.current_curves()[ilm][3:7], [20.0, 20.0, 20.0, 25.0])
    # a frame never edited is drawn where it is stored, not at the offset
    env.set_frame(4)
    e._refreshGUI(ed.UpdateUIItems(bframeA_curve=True, bframeB_curve=True))
    for plot in (e.bframe_plot_a, e.bframe_plot_b):
        np.testing.assert_array_equal(plot.current_curves()[ilm], np.zeros(8))
    # the unflattened view shows the stored row: zeros and the drawn stretch
    env.set_flatten("None")
    env.set_frame(2)
    e._refreshGUI(ed.UpdateUIItems(bframeA_curve=True, bframeB_curve=True))
    for plot in (e.bframe_plot_a, e.bframe_plot_b):
        np.testing.assert_array_equal(plot.current_curves()[ilm], expected[2])


def test_edit_of_a_traced_row_under_flattening_takes_the_offset_off(make_env):
    env = make_env(frames=6, cols=8, record=False)
    offset = np.arange(48, dtype=float).reshape(6, 8)
    env.set_flatten("Fitting", offset)
    env.set_frame(3)
    before = env.curves["ILM"].copy()
    drag_on_bframe_b(env, "ILM", 3, 5, 80.0)
    expected = before.copy()
    expected[3, 3:6] = 80.0 - offset[3, 3:6]
    np.testing.assert_allclose(env.curves["ILM"], expected, atol=1e-12)


# ---------------------------------------------------------- display controls

def test_select_all_sets_every_box_with_one_redraw(make_env, monkeypatch):
    env = make_env()
    syncs = []
    real_sync = env.e._sync_enface_slab_combobox
    monkeypatch.setattr(env.e, "_sync_enface_slab_combobox", lambda: syncs.append(1) or real_sync())
    env.e.controlPanel.checkBox_all.setChecked(True)
    assert all(row["visible"].isChecked() for row in env.e.curve_ui_mapping.values())
    assert len(syncs) == 1 and len(env.redraws) == 1
    assert {"bframeA_curve", "bframeB_curve"} <= env.redraws[0]
    assert env.e.ui.comboBox_enfaceA_Slab.count() == 14
    env.e.controlPanel.checkBox_all.setChecked(False)
    assert not any(row["visible"].isChecked() for row in env.e.curve_ui_mapping.values())
    assert len(env.redraws) == 2


@pytest.mark.parametrize("box, enface_redrawn", [("checkBox_ilm", True), ("checkBox_nflgcl", False)])
def test_hiding_a_boundary_redraws_enface_only_when_the_slab_changes(make_env, box, enface_redrawn):
    env = make_env()
    assert env.e._get_slab_key() == "ILM"
    env.redraws.clear()
    getattr(env.e.controlPanel, box).setChecked(False)
    enface = {"enfaceA_img", "enfaceA_interp", "enfaceB_img"}
    expected = {"bframeA_curve", "bframeB_curve"} | (enface if enface_redrawn else set())
    assert env.redraws[-1] == expected


def test_line_style_redraws_bframe_curves(make_env):
    env = make_env()
    env.redraws.clear()
    box = env.e.controlPanel.comboBox_ilm_line
    box.setCurrentIndex(1 - box.currentIndex())
    assert env.redraws == [{"bframeA_curve", "bframeB_curve"}]


def test_colour_change_redraws_bframe_curves(make_env):
    env = make_env()
    env.redraws.clear()
    env.e.ui_pushButton_ez_color.setColor((1, 2, 3))
    assert env.redraws == [{"bframeA_curve", "bframeB_curve"}]


def test_corrector_choice_reaches_the_plot(make_env, monkeypatch):
    env = make_env()
    sent = []
    monkeypatch.setattr(env.e.bframe_plot_b, "setEditorType", sent.append)
    env.e.controlPanel.comboBox_corrector.setCurrentText("Livewire")
    assert sent == ["Livewire"]
    with pytest.raises(TypeError):
        env.e.onCorrector_changed(3)
