"""Pointer read-out in the workspace status bar, Ctrl-scrubbing in Slow mode,
en-face frame indicator, slow-scan index and marker."""
import numpy as np
import pytest
from PySide6.QtCore import Qt

from editor_views_support import ed, editor, load, refreshes, window  # noqa: F401


def labels(window):  # noqa: F811
    return window.status_mouse_pos.text(), window.status_pixel_value_pos.text()


@pytest.fixture
def ctrl(monkeypatch):
    state = {"held": False}
    mods = Qt.KeyboardModifier

    monkeypatch.setattr(ed.QApplication, "keyboardModifiers",
                        staticmethod(lambda: mods.ControlModifier if state["held"] else mods.NoModifier))
    return state


def test_bframe_readout(window, editor):  # noqa: F811
    img = np.zeros((50, 130), np.uint8)
    img[46, 120] = 128
    editor.imgItem_bframe_oct_a.setImage(img)
    editor.onBframeAMousePos([120.4, 45.5])
    assert labels(window) == ("B-Frame A: 120x, 46y", "index: 128")
    editor.onBframeAMousePos([-0.4, 10])
    assert labels(window) == ("B-Frame A: 0x, 10y", "index: 0")
    editor.onBframeAMousePos([-0.6, 10])
    assert labels(window) == ("B-Frame A: -1x, 10y", "index: ")
    editor.onBframeAMousePos([130, 10])
    assert labels(window) == ("B-Frame A: 130x, 10y", "index: ")
    editor.onBframeBMousePos([3, 4])  # no image on B-frame B
    assert labels(window) == ("B-Frame B: 3x, 4y", "index: ")
    for pos in (None, [5.0]):
        editor.onBframeAMousePos([1, 1])
        editor.onBframeAMousePos(pos)
        assert labels(window) == ("x , y ", "index: ")
    editor.onBframeAMousePos([1, 1])
    editor.onPlotHoverLeft()
    assert labels(window) == ("x , y ", "index: ")


@pytest.mark.parametrize("image, text", [
    (np.array([[0.5]]), "index: 0.50"),
    (np.array([[np.nan]], np.float32), "index: nan"),
    (np.array([[[10, 20, 30, 255]]], np.uint8), "index: [10, 20, 30, 255]"),
    (np.array([[[0.5, 0.25, 1.0, 1.0]]]), "index: [0.5, 0.25, 1, 1]"),
    (np.array([[[7]]], np.int16), "index: [7]"),
    (np.array([[-3]], np.int32), "index: -3"),
])
def test_pixel_value_text(image, text):
    assert ed.Stratify._pixel_value_text(image, 0, 0) == text


def test_pixel_value_text_edges():
    img = np.zeros((2, 3))
    assert ed.Stratify._pixel_value_text(None, 0, 0) is None
    assert ed.Stratify._pixel_value_text(np.zeros(3), 0, 0) is None
    assert ed.Stratify._pixel_value_text(object(), 0, 0) is None
    assert [ed.Stratify._pixel_value_text(img, x, y) for x, y in ((3, 0), (0, 2), (-1, 0))] == [None] * 3
    assert ed.Stratify._pixel_value_text(img, 2.9, 1.7) == "index: 0.00"  # toward zero
    with pytest.raises(TypeError):
        ed.Stratify._pixel_value_text(img, "1", 0)


def test_readout_without_labels_or_with_bad_source(window, editor):  # noqa: F811
    with pytest.raises(TypeError):
        editor._update_mouse_status(b"B", None, [1, 1])
    window.status_pixel_value_pos = None
    window.status_mouse_pos.setText("kept")
    editor.onBframeAMousePos([1, 1])
    editor.onPlotHoverLeft()
    assert window.status_mouse_pos.text() == "x , y "


def test_enface_readout_in_volume_coordinates(window, editor):  # noqa: F811
    editor._update_enface_square_state(np.zeros((100, 400)))
    editor.imgItem_enface.setImage(np.full((400, 400), 3, np.uint8))
    editor.onEnfaceMousePos([37.2, 201.0])
    assert labels(window) == ("Enface: 37x, 50y", "index: 3")
    editor.isTranspose = True  # the horizontal axis runs along the frames
    editor.onEnfaceMousePos([201.0, 37.2])
    assert labels(window)[0] == "Enface: 50x, 37y"


def test_ctrl_scrubbing_in_slow_mode(window, editor, refreshes, ctrl):  # noqa: F811
    load(window, np.zeros((12, 5, 512), np.float32))
    editor.bframe_b_type = "Fast"
    ctrl["held"] = True
    editor.onBframeBMousePos([9.5, 0])
    editor.onBframeAMousePos([700, 0])
    assert window.ui.spinBox_frameIdx.value() == 1 and refreshes == []

    editor.bframe_b_type = "Slow"
    ctrl["held"] = False
    assert editor._isCtrlPressed() is False
    editor.onBframeAMousePos([700, 0])
    assert refreshes == []
    ctrl["held"] = True
    assert editor._isCtrlPressed() is True
    editor.onBframeAMousePos([700, 0])
    assert editor._bframe_b_slow_idx == 511
    assert refreshes == [("_refreshGUI", {"bframeB_oct", "bframeB_curve", "enfaceA_indicators"})]
    editor.onBframeAMousePos([700.2, 0])  # same column: no second redraw
    assert len(refreshes) == 1

    browse = []
    window._scheduleBrowseRefresh = lambda: browse.append(window.ui.spinBox_frameIdx.value())
    editor.onBframeBMousePos([9.5])  # one element still scrubs
    assert window.ui.spinBox_frameIdx.value() == 11 and browse == [11]


ODD = [float("nan"), float("inf"), -float("inf"), 1e300, -1e300, 1e19]


@pytest.mark.parametrize("odd", ODD)
def test_positions_without_a_whole_number_read_as_outside(window, editor, refreshes, ctrl, odd):  # noqa: F811
    load(window, np.zeros((12, 5, 16), np.float32))
    editor.imgItem_bframe_oct_a.setImage(np.zeros((5, 16), np.uint8))
    editor.bframe_b_type = "Slow"
    window._scheduleBrowseRefresh = lambda: None  # a Ctrl scrub of B-frame B draws nothing here
    spin = window.ui.spinBox_frameIdx
    for slot in (editor.onBframeAMousePos, editor.onBframeBMousePos, editor.onEnfaceMousePos):
        for pos in ([odd, 2.0], [2.0, odd], [odd]):
            ctrl["held"] = False
            slot([1.0, 1.0])
            before = (spin.value(), editor._bframe_b_slow_idx, len(refreshes))
            ctrl["held"] = True
            slot(pos)
            assert labels(window) == ("x , y ", "index: "), (slot.__name__, pos)
            if pos[0] is odd:  # the Ctrl scrub follows the column alone
                assert (spin.value(), editor._bframe_b_slow_idx, len(refreshes)) == before


@pytest.mark.parametrize("odd", ODD[:5])
def test_indicator_refuses_coordinates_without_a_whole_number(window, editor, refreshes, odd):  # noqa: F811
    load(window, np.zeros((100, 3, 400), np.float32))
    editor._update_enface_square_state(np.zeros((100, 400)))
    editor.bframe_b_type = "Slow"
    editor._bframe_b_slow_idx = 5
    for indx in ([odd, 8.0], [8.0, odd]):
        with pytest.raises((ValueError, OverflowError)):
            editor.onIndicatorChanged(indx)
    assert (window.ui.spinBox_frameIdx.value(), editor._bframe_b_slow_idx) == (1, 5) and refreshes == []


# ---- indicators


def test_indicator_moves_frame_and_slow_index(window, editor, refreshes):  # noqa: F811
    load(window, np.zeros((100, 3, 400), np.float32))
    editor._update_enface_square_state(np.zeros((100, 400)))
    spin = window.ui.spinBox_frameIdx
    slow = ("request_bframe_refresh", {"bframeB_oct", "bframeB_curve", "enfaceA_indicators"})
    editor._bframe_b_slow_idx = 5
    editor.onIndicatorChanged([37.0, 200.0])  # Fast: only the frame (the window redraws it)
    assert spin.value() == 50 and editor._bframe_b_slow_idx == 5 and slow not in refreshes

    editor.bframe_b_type = "Slow"
    refreshes.clear()
    editor.onIndicatorChanged([37.0, 200.0])  # same frame, new A-scan
    assert editor._bframe_b_slow_idx == 36 and refreshes == [slow]
    refreshes.clear()
    editor.onIndicatorChanged([37.0, 200.0])  # nothing changes
    assert refreshes == []
    editor.onIndicatorChanged([0.0, 10.0])  # frame 2.5 -> 2, A-scan -1 -> 0; the frame change redraws
    assert (spin.value(), editor._bframe_b_slow_idx) == (2, 0) and slow not in refreshes
    editor.onIndicatorChanged([5000.0, 8.0])
    assert editor._bframe_b_slow_idx == 399

    with pytest.raises(TypeError):
        editor.onIndicatorChanged((1.0, 2.0))
    with pytest.raises(IndexError):
        editor.onIndicatorChanged([1.0])
    assert (spin.value(), editor._bframe_b_slow_idx) == (2, 399)


def test_indicator_unscaled_and_transposed(window, editor, refreshes):  # noqa: F811
    load(window, np.zeros((20, 3, 20), np.float32))
    editor.bframe_b_type = "Slow"
    editor.onIndicatorChanged([12.0, 7.6])
    assert (window.ui.spinBox_frameIdx.value(), editor._bframe_b_slow_idx) == (7, 11)
    editor.indicatorDirection = 0
    editor.onIndicatorChanged([9.0, 3.0])
    assert (window.ui.spinBox_frameIdx.value(), editor._bframe_b_slow_idx) == (9, 2)
    editor.onIndicatorEnfaceAChanged([4.0, 13.9])
    assert window.ui.spinBox_frameIdx.value() == 13
    editor.indicatorDirection_enfaceB = 0
    editor.onIndicatorEnfaceBChanged([4.0, 13.9])
    assert window.ui.spinBox_frameIdx.value() == 4


def test_set_frame_idx_paths(window, editor):  # noqa: F811
    load(window, np.zeros((10, 3, 4), np.float32))
    spin = window.ui.spinBox_frameIdx
    seen, browse = [], []
    spin.valueChanged.connect(seen.append)
    window._scheduleBrowseRefresh = lambda: browse.append(spin.value())
    editor._setFrameIdxFromIndicator(1)  # unchanged
    editor._setFrameIdxFromIndicator(3.7)
    assert seen == [3] and browse == []
    window._isCtrlBrowseActive = lambda: True
    editor._setFrameIdxFromIndicator(5)
    assert spin.value() == 5 and seen == [3] and browse == [5] and not spin.signalsBlocked()


def test_slow_ascan_count_and_clamp(window, editor, refreshes):  # noqa: F811
    assert editor._slow_ascan_count() == 1
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    window.curve_data_dict = ws.dp.create_zero_curve_dict(64, 10, 512)
    window.gCurve_data = window.curve_data_dict["None_012"]
    assert editor._slow_ascan_count() == 512
    load(window, np.zeros((3, 4, 7), np.float32))
    assert editor._slow_ascan_count() == 7
    editor._bframe_b_slow_idx = 40
    editor._clamp_slow_scan_idx()
    assert editor._bframe_b_slow_idx == 6
    editor._bframe_b_slow_idx = -3
    editor._clamp_slow_scan_idx()
    assert editor._bframe_b_slow_idx == 0
    editor._setSlowScanIdx(4, refresh=False)
    assert editor._bframe_b_slow_idx == 4 and refreshes == []
    editor._setSlowScanIdx(2.9)
    assert editor._bframe_b_slow_idx == 2 and len(refreshes) == 1


def test_enface_indicator_items_and_marker(editor):  # noqa: F811
    base = [editor.imgItem_enface, editor.imgItem_enface_interp_line]
    assert editor._enface_indicator_items() == base
    editor.bframe_b_type = "Slow"
    editor._bframe_b_slow_idx = 9
    editor._enface_ascan_scale = 2.0
    editor._enface_display_side = 64
    items = editor._enface_indicator_items()
    assert items[:2] == base and items[2] is editor._enface_bframe_b_line
    x, y = editor._enface_bframe_b_line.getData()
    assert list(x) == [20.0, 20.0] and list(y) == [0.0, 64.0]
    editor.enface_plot.setPlotSize([100, 100])
    editor.isTranspose = True
    editor._enface_indicator_items()
    x, y = editor._enface_bframe_b_line.getData()
    assert list(x) == [0.0, 100.0] and list(y) == [20.0, 20.0]
    editor._bframe_b_slow_idx = 500
    editor._enface_indicator_items()
    assert list(editor._enface_bframe_b_line.getData()[1]) == [100.0, 100.0]
