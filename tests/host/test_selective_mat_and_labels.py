import numpy as np
import pytest
from scipy.io import savemat

from tarvex.utils.fileIO import FileIO
from tarvex.utils.utilsDataProcessing import CURVE_KEYS, DataProcessing as dp


def test_selective_mat_read_decodes_only_named_variables(tmp_path):
    path = tmp_path / "s.mat"
    savemat(path, {"imgMat": np.ones((2, 3, 4), np.uint8), "big": np.zeros((5, 5)),
                   "meta": {"permute": "0,1,2", "inner": {"n": 3}}})
    seen = []
    got = FileIO._mat_load_selected(path, ("oct", "imgMat", "meta"), lambda p, t: seen.append(p))
    assert list(got) == ["imgMat", "meta"] and seen
    assert got["imgMat"].shape == (2, 3, 4)
    meta = FileIO._convert_matlab_struct_to_dict(got["meta"])
    assert meta == {"permute": "0,1,2", "inner": {"n": 3}}
    assert FileIO._mat_load_selected(path, ("oct",), None) == {}
    with pytest.raises(Exception):
        FileIO._mat_load_selected(tmp_path / "missing.mat", ("oct",), None)


def test_struct_conversion_keeps_plain_values():
    arr = np.arange(3)
    assert FileIO._convert_matlab_struct_to_dict(arr) is arr
    assert FileIO._convert_matlab_struct_to_dict("x") == "x"


def _labels():
    lab = np.zeros((2, 6, 3), np.uint8)  # frames, rows, cols
    lab[:, 2:, :] = 1
    lab[:, 5:, :] = 4
    lab[1, :, 0] = 1  # boundary at the top for one A-scan
    return lab


@pytest.mark.parametrize("value, reason", [
    (np.zeros((2, 2)), "2 dimensions"),
    ([[[0, 1]]], "list"),
    (np.zeros((1, 2, 2)), "single label"),
    (np.full((1, 1, 2), 0.5) + np.array([0, 1]), "whole-number"),
    (np.arange(16).reshape(1, 4, 4), "more than"),
    (np.zeros((1, 2, 2), bool), "not layer labels"),
])
def test_label_array_refusals(value, reason):
    assert reason in dp.layer_seg_array_error(value)


def test_label_array_to_curves():
    lab = _labels()
    assert dp.layer_seg_array_error(lab) is None and dp.curve_array_layer_count(lab) == 2
    curve = dp.convert_array_to_curve_dict(lab, 2, 6, 3)
    assert dp.validate_curve(curve) and curve["volume_size"] == (2, 6, 3)
    np.testing.assert_array_equal(curve["curves"][CURVE_KEYS[0]], [[2, 2, 2], [0, 2, 2]])
    np.testing.assert_array_equal(curve["curves"][CURVE_KEYS[1]], [[5, 5, 5], [6, 5, 5]])
    # another orientation: the labels are seen with frames and A-scans swapped
    turned = dp.convert_array_to_curve_dict(np.transpose(lab, (2, 1, 0)), 2, 6, 3, permute="2,1,0", flip="None")
    assert turned["permute"] == "2,1,0" and turned["curves"][CURVE_KEYS[0]].shape == (3, 2)
    # no volume: the labels give the size; a wrong size gives nothing
    assert dp.convert_array_to_curve_dict(lab, 1, 1, 1)["volume_size"] == (2, 6, 3)
    assert dp.convert_array_to_curve_dict(lab, 3, 6, 3) is None
    assert dp.curve_array_layer_count("text") == 0
