import numpy as np
import pytest

from tarvex.utils.utilsDataProcessing import CURVE_KEYS, DataProcessing as dp

ALL_PERMUTES = ["0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"]


@pytest.mark.parametrize("permute, flip, key", [
    ("0,1,2", "None", "None_012"),
    ("012", None, "None_012"),
    ((0, 1, 2), "", "None_012"),
    ("1,0,2", "Left-Right", "LeftRight_102"),
    ("1, 0, 2", "LeftRight", "LeftRight_102"),
    ([2, 1, 0], "Up-Down", "UpDown_210"),
    ("2,1,0", "UpDown", "UpDown_210"),
])
def test_curve_dict_key(permute, flip, key):
    assert dp.generate_curve_dict_key(permute, flip) == key


@pytest.mark.parametrize("permute, flip", [("0,1,1", "None"), ("0,1", "None"), ("0,1,2", "Diagonal")])
def test_curve_dict_key_rejects_bad_input(permute, flip):
    with pytest.raises(ValueError):
        dp.generate_curve_dict_key(permute, flip)


def test_zero_curve_dict_covers_every_orientation():
    shape = (3, 10, 5)
    d = dp.create_zero_curve_dict(3, 10, 5)
    with pytest.raises(TypeError):  # three sizes, not one shape
        dp.create_zero_curve_dict(shape)
    assert d["volume_size"] == shape
    keys = {dp.generate_curve_dict_key(p, f) for p in ALL_PERMUTES for f in ("None", "LeftRight", "UpDown")}
    assert set(d) == keys | {"volume_size"}
    for p in ALL_PERMUTES:
        perm = [int(c) for c in p.split(",")]
        for flip in ("None", "LeftRight", "UpDown"):
            entry = d[dp.generate_curve_dict_key(p, flip)]
            assert (entry["permute"], entry["flip"]) == (p, flip)
            assert entry["volume_size"] == shape
            assert (entry["flatten_offset"], entry["flatten_baseline"]) == (0, -1)
            assert list(entry["curves"]) == list(CURVE_KEYS)
            for arr in entry["curves"].values():
                assert arr.shape == (shape[perm[0]], shape[perm[2]])
                assert arr.dtype.kind == "f" and not arr.any()
            # the frame count of an orientation is read as volume_size[permute[0]]
            assert entry["volume_size"][perm[0]] == entry["curves"]["ILM"].shape[0]
            assert dp.validate_curve(entry)
    # orientations must not share arrays: editing one leaves the others alone
    d["None_012"]["curves"]["ILM"][0, 0] = 4.0
    assert d["LeftRight_012"]["curves"]["ILM"][0, 0] == 0.0


def _curve(shape=(2, 3), **extra):
    return {"curves": {"ILM": np.zeros(shape), "RPEBM": np.ones(shape)}, **extra}


@pytest.mark.parametrize("value, ok", [
    (_curve(), True),
    (_curve(volume_size=(2, 9, 3)), True),
    (_curve(volume_size=None), True),
    (_curve((3, 2), volume_size=(2, 9, 3), permute="2,1,0"), True),
    (_curve(volume_size=(2, 9, 4)), False),
    (_curve(volume_size=(2, 9)), False),
    ({"curves": {"ILM": np.zeros((2, 3)), "RPEBM": np.zeros((2, 4))}}, False),
    ({"curves": {"ILM": np.zeros(3)}}, False),
    ({"curves": {"ILM": np.array([["a"]])}}, False),
    ({"curves": {"ILM": np.zeros((2, 2), bool)}}, False),
    ({"curves": {}}, False),
    ({"curves": [np.zeros((2, 2))]}, False),
    (np.zeros((2, 2)), False),
    (None, False),
])
def test_validate_curve(value, ok):
    assert dp.validate_curve(value) is ok


@pytest.mark.parametrize("text, expected", [
    ("oct_1", "oct_1"),
    ("my oct-scan", "my_oct_scan"),
    ("3d", "_3d"),
    ("class", "class_"),
    ("", "oct_data"),
    ("   ", "oct_data"),
    (None, "oct_data"),
    ("é", "_"),
    ("match", "match"),
])
def test_validate_variable_name(text, expected):
    out = dp.validate_variable_name(text, "oct_data")
    assert out == expected and out.isidentifier()


def _layered(frames=3, rows=24, cols=5, surface=None):
    """Volume with one bright row per A-scan at `surface` (frames x cols)."""
    vol = np.full((frames, rows, cols), 10, np.uint8)
    if surface is None:
        surface = 8 + np.arange(cols)[None, :] + np.arange(frames)[:, None]
    f, c = np.meshgrid(np.arange(frames), np.arange(cols), indexing="ij")
    vol[f, surface, c] = 250
    return vol, surface


@pytest.mark.parametrize("method", ["RPE-BM", "Fitting"])
@pytest.mark.parametrize("use_reference", [True, False])
def test_flatten_puts_reference_on_baseline(method, use_reference):
    vol, surface = _layered()
    octa = vol.astype(np.float32) * 2
    ref = surface.astype(float) if use_reference else None
    oct_flat, octa_flat, offset, baseline, perm = dp.flatten_oct_octa(
        vol, octa, permute="auto", method=method, reference_curve=ref)
    assert perm == (0, 1, 2)
    assert baseline != -1 and baseline == int(np.median(surface))
    assert offset.shape == surface.shape
    assert oct_flat.shape == vol.shape and oct_flat.dtype == vol.dtype
    # the reference is a plane, so the fitted surface matches it exactly
    np.testing.assert_array_equal(np.argmax(oct_flat, axis=1), baseline)
    np.testing.assert_array_equal(surface + offset, baseline)
    np.testing.assert_array_equal(octa_flat, oct_flat.astype(np.float32) * 2 * (oct_flat > 0))


def test_flatten_shifts_whole_a_scans_and_zero_fills():
    vol = np.arange(1, 2 * 6 * 2 + 1, dtype=np.int16).reshape(2, 6, 2)
    ref = np.array([[1.0, 3.0], [2.0, 2.0]])
    out, none, offset, baseline, _ = dp.flatten_oct_octa(vol, None, method="RPE-BM", reference_curve=ref)
    assert none is None and baseline == 2
    np.testing.assert_array_equal(offset, [[1, -1], [0, 0]])
    np.testing.assert_array_equal(out[0, :, 0], np.r_[0, vol[0, :5, 0]])
    np.testing.assert_array_equal(out[0, :, 1], np.r_[vol[0, 1:, 1], 0])
    np.testing.assert_array_equal(out[1], vol[1])


def test_flatten_rpe_bm_follows_a_bumpy_reference_but_fitting_smooths_it():
    surface = np.full((3, 7), 10)
    surface[1, 3] = 14  # a single bump the fit cannot follow
    vol, _ = _layered(rows=24, cols=7, surface=surface)
    exact, _, off_exact, _, _ = dp.flatten_oct_octa(vol, None, method="RPE-BM", reference_curve=surface)
    fitted, _, off_fit, _, _ = dp.flatten_oct_octa(vol, None, method="Fitting", reference_curve=surface)
    assert np.all(np.argmax(exact, axis=1) == 10)
    assert off_exact[1, 3] == -4 and abs(off_fit[1, 3]) < 4


@pytest.mark.parametrize("reference", [None, "zeros", "nan", "wrong_shape"])
def test_flatten_falls_back_to_brightest_row(reference):
    vol, surface = _layered()
    ref = {None: None, "zeros": np.zeros(surface.shape), "nan": np.full(surface.shape, np.nan),
           "wrong_shape": np.ones((1, 1))}[reference]
    out, _, offset, baseline, _ = dp.flatten_oct_octa(vol, None, method="RPE-BM", reference_curve=ref)
    np.testing.assert_array_equal(surface + offset, baseline)


def test_flatten_octa_only_and_errors():
    vol, surface = _layered()
    none, out, offset, baseline, _ = dp.flatten_oct_octa(None, vol, reference_curve=surface)
    assert none is None and np.all(np.argmax(out, axis=1) == baseline)
    with pytest.raises(ValueError):
        dp.flatten_oct_octa(None, None)
    with pytest.raises(ValueError):
        dp.flatten_oct_octa(vol, vol[:, :, :2])
    with pytest.raises(ValueError):
        dp.flatten_oct_octa(vol, None, method="Magic")


def test_flatten_with_explicit_axis_order_returns_loaded_order():
    vol, surface = _layered(frames=5, cols=3)  # flatten along depth with frames and A-scans swapped
    out, _, offset, baseline, perm = dp.flatten_oct_octa(vol, None, permute="2,1,0", method="RPE-BM",
                                                        reference_curve=surface.T)
    assert perm == (2, 1, 0) and out.shape == vol.shape and offset.shape == (3, 5)
    np.testing.assert_array_equal(surface.T + offset, baseline)
    assert np.all(np.argmax(out, axis=1) == baseline)


def test_add_flatten_parameters_carries_offset_into_orientations():
    d = dp.create_zero_curve_dict(2, 10, 3)
    shown = d["None_012"]
    offset = np.array([[1, 2, 3], [4, 5, 6]])
    out = dp.add_flatten_parameters_in_curve_dict(d, offset, 6, (0, 1, 2))
    assert out is not d and set(out) == set(d)
    assert out["volume_size"] == (2, 10, 3)
    assert out["None_012"] is shown  # the shown CurveDict stays the same object
    np.testing.assert_array_equal(shown["flatten_offset"], offset)
    assert shown["flatten_baseline"] == 6
    np.testing.assert_array_equal(out["LeftRight_012"]["flatten_offset"], offset[:, ::-1])
    np.testing.assert_array_equal(out["None_210"]["flatten_offset"], offset.T)
    np.testing.assert_array_equal(out["UpDown_012"]["flatten_offset"], -offset)
    assert out["UpDown_012"]["flatten_baseline"] == 10 - 1 - 6
    assert out["None_102"]["flatten_offset"] == 0  # depth is no longer the row axis
    for key, entry in out.items():
        if key != "volume_size":
            assert np.shape(entry["flatten_offset"]) in ((), entry["curves"]["ILM"].shape)
            assert entry["flatten_baseline"] != -1


def test_add_flatten_parameters_keeps_extra_keys_and_scalar_offset():
    d = {"volume_size": (2, 10, 3), "None_012": dp.create_zero_curve(2, 10, 3), "note": "x"}
    out = dp.add_flatten_parameters_in_curve_dict(d, 0, 4, (0, 1, 2))
    assert out["note"] == "x" and out["None_012"]["flatten_offset"] == 0
    assert out["None_012"]["flatten_baseline"] == 4


@pytest.mark.parametrize("shape, band, expected", [
    ((3, 40, 4), (10, 20), (8, 22)),
    ((3, 40, 4), (2, 6), (0, 8)),
    ((40, 4), (30, 38), (28, 40)),
])
def test_calculate_roi(shape, band, expected):
    vol = np.full(shape, 5.0, np.float32)
    vol[..., band[0]:band[1], :] = 100.0
    top, bottom = dp.calculate_roi(vol)
    assert (top, bottom) == expected and all(type(v) is int for v in (top, bottom))


@pytest.mark.parametrize("vol", [np.zeros((0, 4, 4)), np.full((2, 6, 3), 7.0), np.zeros(5)])
def test_calculate_roi_rejects_volumes_without_signal(vol):
    with pytest.raises(ValueError):
        dp.calculate_roi(vol)
