"""Host data-processing helpers of the AI run: resizing, the layer crop,
undoing a flattening and resizing curve sets."""
import numpy as np
import pytest

from tarvex.utils.utilsDataProcessing import DataProcessing as dp


def test_resize_3d_nearest_keeps_values_and_type():
    vol = np.arange(4 * 2 * 6, dtype=np.uint8).reshape(4, 2, 6)
    out = dp.resize_3d(vol, [2, 2, 3], order=0)
    assert out.shape == (2, 2, 3) and out.dtype == np.uint8
    assert set(np.unique(out)) <= set(np.unique(vol))
    np.testing.assert_array_equal(dp.resize_3d(out, [2, 2, 3]), out)
    assert dp.resize_3d(np.ones((4, 4)), [2, 8]).shape == (2, 8)
    with pytest.raises(ValueError):
        dp.resize_3d(vol, [2, 2])


@pytest.mark.parametrize("rows, min_height, expected", [(30, 416, (0, 30)), (600, 416, None)])
def test_layer_crop_is_at_least_min_height(rows, min_height, expected):
    vol = np.zeros((2, rows, 5))
    vol[:, rows // 2: rows // 2 + 10] = 1.0
    crop, (top, bottom) = dp.cropping_data_for_layerSegment(vol, min_height=min_height, is_flatten=True,
                                                            flatten_baseline=-1, flatten_offset=0)
    if expected:
        assert (top, bottom) == expected
    assert bottom - top == min(min_height, rows) and 0 <= top and bottom <= rows
    assert top <= rows // 2 and bottom >= rows // 2 + 10
    np.testing.assert_array_equal(crop, vol[:, top:bottom])


def test_roll_inverse_undoes_the_flattening():
    rng = np.random.default_rng(1)
    vol = rng.random((3, 12, 4))
    offset = rng.integers(-3, 4, (3, 4))
    flat = dp.shift_volume(vol, offset)
    back = dp.roll_volume_inverse(flat, offset)
    keep = np.ones_like(vol, dtype=bool)
    for f in range(3):
        for c in range(4):
            o = offset[f, c]
            rows = np.arange(12)
            keep[f, :, c] = (rows + o >= 0) & (rows + o < 12)
    np.testing.assert_array_equal(back[keep], vol[keep])
    np.testing.assert_array_equal(dp.roll_volume_inverse(np.eye(3)[None], 0), np.eye(3)[None])


def test_resize_curve_data_keeps_depths():
    curve = {"curves": {"ILM": np.array([[1.0, 2.0], [3.0, 4.0]])}, "volume_size": (4, 9, 4)}
    out = dp.resize_curve_data(curve, (4, 9, 4))
    assert out["curves"]["ILM"].shape == (4, 4) and out["volume_size"] == (4, 9, 4)
    assert set(np.unique(out["curves"]["ILM"])) == {1.0, 2.0, 3.0, 4.0}
    assert curve["curves"]["ILM"].shape == (2, 2)
