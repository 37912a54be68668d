"""Window-side copies of editor operations, the flip text and the result bundle."""
import logging

import numpy as np
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tvx_testing import blocked_imports_prelude, run_guarded


@pytest.mark.parametrize("value, text", [("LeftRight", "Left-Right"), ("UpDown", "Up-Down"), ("None", "None"),
                                         ("Left-Right", "Left-Right"), ("Up-Down", "Up-Down"), (None, "None"),
                                         ("", "None"), ("Sideways", "Sideways")])
def test_ui_flip_text(value, text):
    assert ws.DurivudStratify._ui_flip_text(value) == text


def test_flip_text_moves_selector_only_for_listed_texts(make_window):
    window = make_window()
    combo = window.ui.comboBox_flip
    seen = []
    combo.currentTextChanged.connect(seen.append)
    combo.setCurrentText(window._ui_flip_text("Sideways"))
    assert combo.currentText() == "None" and seen == []
    combo.setCurrentText(window._ui_flip_text("UpDown"))
    assert combo.currentText() == "Up-Down" and seen == ["Up-Down"]


@pytest.mark.parametrize("flatten, offset, expected", [
    ("None", 7, [10.0, 11.0]),
    ("RPE-BM", 2, [8.0, 9.0]),
    ("RPE-BM", np.array([1.0, 3.0, 5.0]), [7.0, 8.0]),
])
def test_seg_data_edited(make_window, fake_editor, flatten, offset, expected):
    window = make_window()
    curves = ws.dp.create_zero_curve_dict(3, 20, 2)
    window.curve_data_dict, window.gCurve_data = curves, curves["None_012"]
    window.gCurve_data["flatten_offset"] = offset
    window.ui.comboBox_flatten.blockSignals(True)
    window.ui.comboBox_flatten.setCurrentText(flatten)
    window.ui.spinBox_frameIdx.setMaximum(3)
    window.ui.spinBox_frameIdx.blockSignals(True)
    window.ui.spinBox_frameIdx.setValue(2)
    window._on_SegData_Edited(1.7, np.array([10.0, 11.0]))
    key = list(window.gCurve_data["curves"])[1]
    np.testing.assert_array_equal(window.gCurve_data["curves"][key][1], expected)
    assert not window.gCurve_data["curves"][key][[0, 2]].any()
    calls = fake_editor[0].calls
    assert calls[0] == ("_set_slab_by_key", (key,), {})
    items = calls[1][1][0]
    assert (items.bframeA_curve, items.enfaceA_img, items.enfaceA_interp, items.enfaceB_img, items.bframeA_oct) == (
        True, True, True, True, False)
    with pytest.raises(TypeError, match="Argument 'idx' has incorrect type"):
        window._on_SegData_Edited("1", np.zeros(2))


def test_surface_from_image(make_window):
    window = make_window()
    img = np.array([[0, 1, 2], [3, 4, 5]], dtype=np.uint8)
    poly = window._create_surface_from_image(img)
    from vtkmodules.util.numpy_support import vtk_to_numpy

    points = vtk_to_numpy(poly.GetPoints().GetData())
    np.testing.assert_array_equal(points, [[0, 0, 0], [0, 1, 1], [0, 2, 2], [1, 0, 3], [1, 1, 4], [1, 2, 5]])
    assert poly.GetNumberOfCells() == 2
    # Same surface as the editor's: normals towards larger values.
    assert [poly.GetCell(0).GetPointId(i) for i in range(4)] == [0, 3, 4, 1]
    scalars = poly.GetPointData().GetScalars()
    assert scalars.GetName() == "Intensity"
    np.testing.assert_allclose(vtk_to_numpy(scalars), np.arange(6) / (5 + 1e-6), rtol=1e-6)
    assert window._create_surface_from_image(np.ones((1, 4))).GetNumberOfCells() == 0


def test_surface_without_vtk():
    out, logs = run_guarded(blocked_imports_prelude("vtkmodules"), (
        "import numpy as np\n"
        "import tarvex_ext_durivud_stratify.DurivudStratify as ws\n"
        "print(ws.DurivudStratify._create_surface_from_image(None, np.zeros((2, 2))))\n"
    ))
    assert out == ["None"]
    assert (ws.__name__, "VTK is not available. Cannot create surface from image.") in logs


def test_data_bundle_round_trip(make_window, tmp_path):
    from tarvex.core.tvximage import ext_results as er

    window = make_window()
    raw = np.arange(2 * 5 * 4, dtype=np.uint8).reshape(2, 5, 4)
    window.oct_data_raw, window.oct_data = raw, raw[:, :, ::-1]
    window.octa_data = np.ones((2, 5, 4), np.float32)
    curves = ws.dp.create_zero_curve_dict(2, 5, 4)
    window.gCurve_data = curves["None_012"]
    bundle = window._data_bundle()
    assert er.bundle_field(bundle, er.FIELD_OCT).payload is raw
    handed = er.bundle_field(bundle, er.FIELD_CURVE).payload
    assert handed == window.gCurve_data and handed is not window.gCurve_data  # a shallow copy
    assert handed["curves"] is window.gCurve_data["curves"]
    er.save_extension_data(bundle, str(tmp_path / "r.tvximage"), ext_id=ws.APP_ID)
    back = er.load_extension_data(str(tmp_path / "r.tvximage"))
    assert er.ext_id_of(back) == ws.APP_ID and er.shares_oct_layout(back, ws.APP_ID)
    np.testing.assert_array_equal(er.bundle_field(back, er.FIELD_OCT).payload, raw)
    np.testing.assert_array_equal(er.bundle_field(back, er.FIELD_OCTA).payload, window.octa_data)
    curve = er.bundle_field(back, er.FIELD_CURVE).payload
    assert curve["permute"] == "0,1,2"
    np.testing.assert_array_equal(curve["curves"]["RPEBM"], window.gCurve_data["curves"]["RPEBM"])


@pytest.mark.parametrize("curve", [None, {}, "not a dict"])
def test_data_bundle_without_data(make_window, curve):
    window = make_window()
    window.gCurve_data = curve
    with pytest.raises(ValueError, match="^no data to save$"):
        window._data_bundle()
