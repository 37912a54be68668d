"""Built-in OCT, OCTA and segmentation readers and the volume clean-up."""
import logging

import numpy as np
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tarvex.utils.fileIO import FileIO
from tarvex.utils.utilsDataProcessing import DataProcessing as dp

W = ws.DurivudStratify


# ---- clean-up
def test_grayscale_of_images_and_stacks():
    img = np.zeros((512, 512), dtype=np.uint8)
    out = W._as_grayscale_volume(img)
    assert out.shape == (1, 512, 512) and out.dtype == np.uint8 and np.shares_memory(out, img)

    rgb = np.full((480, 640, 3), 255, dtype=np.uint8)
    rgb[0, 0] = (10, 20, 30)
    out = W._as_grayscale_volume(rgb)
    assert out.shape == (1, 480, 640) and out.dtype == np.uint8
    assert out[0, 0, 0] == 18 and out[0, 1, 1] == 255
    rgba = np.concatenate([rgb, np.zeros((480, 640, 1), np.uint8)], axis=-1)
    np.testing.assert_array_equal(W._as_grayscale_volume(rgba), out)

    for shape in ((3, 512, 512), (4, 4, 4), (2, 5, 3)):
        stack = np.zeros(shape, dtype=np.uint16)
        assert W._as_grayscale_volume(stack) is stack
    colour_stack = np.ones((10, 48, 64, 3), dtype=np.float32)
    out = W._as_grayscale_volume(colour_stack)
    assert out.shape == (10, 48, 64) and out.dtype == np.float32
    assert W._as_grayscale_volume(np.zeros(4)) is None and W._as_grayscale_volume(np.zeros((1,) * 5)) is None
    assert W._as_grayscale_volume(None) is None


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64, np.int8])
def test_clean_volumes_come_back_as_the_same_object(dtype):
    vol = np.arange(24, dtype=dtype).reshape(2, 3, 4)
    assert W._sanitize_float_volume(vol) is vol


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
def test_non_finite_values_become_zero_in_a_copy(dtype):
    vol = np.array([np.nan, 1.5, np.inf, -np.inf], dtype=dtype)
    out = W._sanitize_float_volume(vol)
    assert out is not vol and out.dtype == vol.dtype
    np.testing.assert_array_equal(out, [0.0, 1.5, 0.0, 0.0])
    assert np.isnan(vol[0])  # the input is left alone
    assert not W._sanitize_float_volume(np.full((2, 3), np.nan)).any()


def test_sanitize_of_big_and_strided_volumes_matches_numpy():
    rng = np.random.default_rng(1)
    big = rng.random((40, 300, 400), dtype=np.float32)  # spread over several threads
    big[7, 100, 3] = np.nan
    big[39, 299, 399] = -np.inf
    expected = np.nan_to_num(big, nan=0.0, posinf=0.0, neginf=0.0)
    np.testing.assert_array_equal(W._sanitize_float_volume(big), expected)
    strided = big[:, ::2, ::3]
    np.testing.assert_array_equal(W._sanitize_float_volume(strided), expected[:, ::2, ::3])
    fortran = np.asfortranarray(big)
    out = W._sanitize_float_volume(fortran)
    np.testing.assert_array_equal(out, expected)
    assert W._sanitize_float_volume(W._sanitize_float_volume(big)) is not big
    assert W._sanitize_float_volume(None) is None
    assert W._sanitize_float_volume([1, 2]).tolist() == [1, 2]


@pytest.mark.parametrize("data, expected", [
    (None, [0.0, 1.0]),
    (np.zeros((0, 3)), [0.0, 1.0]),
    (np.array([np.nan, 2, 5]), [2.0, 5.0]),
    (np.full((2, 2), 7.0, dtype=np.float32), [7.0, 8.0]),
    (np.full(3, np.nan), [0.0, 1.0]),
    (np.array([1.0, np.inf]), [0.0, 1.0]),
    (np.array([0, 255], dtype=np.uint8), [0.0, 255.0]),
    (np.array([-3, 9], dtype=np.int16), [-3.0, 9.0]),
    (np.array([True, False]), [0.0, 1.0]),
    (np.array([2.5, 4], dtype=">f8"), [2.5, 4.0]),
    ([[1, 4], [2, 3]], [1.0, 4.0]),
])
def test_intensity_range(data, expected):
    out = W._data_intensity_range(data)
    assert type(out) is list and out == expected and all(type(v) is float for v in out)


def test_intensity_range_of_a_big_volume_matches_numpy():
    rng = np.random.default_rng(2)
    big = rng.normal(size=(30, 256, 512)).astype(np.float32)
    big[3, 4, 5] = np.nan
    assert W._data_intensity_range(big) == [float(np.nanmin(big)), float(np.nanmax(big))]
    ints = rng.integers(-1000, 60000, size=(30, 256, 512), dtype=np.int64)
    assert W._data_intensity_range(ints) == [float(ints.min()), float(ints.max())]


def _numpy_clean(vol):
    if vol.dtype.kind == "f" and not np.isfinite(vol).all():
        return np.nan_to_num(vol, nan=0.0, posinf=0.0, neginf=0.0, copy=True)
    return vol


def _numpy_range(vol):
    if vol.size == 0:
        return [0.0, 1.0]
    with np.errstate(all="ignore"):
        lo, hi = float(np.nanmin(vol)), float(np.nanmax(vol))
    if not (np.isfinite(lo) and np.isfinite(hi)):
        return [0.0, 1.0]
    return [lo, hi if hi > lo else lo + 1.0]


def _volume(dtype, content, shape):
    rng = np.random.default_rng(5)
    vol = (rng.normal(size=shape) * 50 + 10).astype(np.dtype(dtype).newbyteorder("="))
    flat = vol.reshape(-1)
    if content == "nan":
        flat[[3, flat.size // 2, -1]] = np.nan
    elif content == "inf":
        flat[[0, flat.size // 3]] = [np.inf, -np.inf]
    elif content == "only non-finite":
        flat[:] = np.nan
        flat[::7] = np.inf
    elif content == "negative with nan":
        flat[:] = -np.abs(flat) - 5
        flat[1] = np.nan
    return vol.astype(dtype)  # a big-endian dtype swaps the bytes here


SMALL, THREADED = (3, 5, 7), (20, 300, 400)  # the second is split over several threads
FUSED_CASES = [(dt, c, SMALL) for dt in ("<f4", "<f8", ">f4", ">f8")
               for c in ("clean", "nan", "inf", "only non-finite", "negative with nan")]
FUSED_CASES += [(dt, "clean", SMALL) for dt in ("u1", "<i2", "<u2", ">u2", "<i8")]
FUSED_CASES += [(dt, c, THREADED) for dt in ("<f4", "<f8") for c in ("clean", "nan", "inf")]
FUSED_CASES += [(dt, "clean", THREADED) for dt in (">f4", "<i2")]


@pytest.mark.parametrize("dtype, content, shape", FUSED_CASES)
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_fused_clean_and_range_equal_the_numpy_formulas(dtype, content, shape, layout):
    # the clean-up's own pass gives the range of what it returns; a range of
    # any other array (or the same one again) is scanned anew, so all three agree
    vol = _volume(dtype, content, shape)
    if layout == "F":
        vol = np.asfortranarray(vol)
    elif layout == "strided":
        vol = vol[:, ::2, 1:]
    before = vol.copy()
    cleaned = W._sanitize_float_volume(vol)
    expected = _numpy_clean(vol)
    assert cleaned.dtype == vol.dtype and cleaned.shape == vol.shape
    np.testing.assert_array_equal(cleaned, expected)
    np.testing.assert_array_equal(vol, before)  # the input is left alone
    right_after = W._data_intensity_range(cleaned)
    again = W._data_intensity_range(cleaned)
    of_a_copy = W._data_intensity_range(cleaned.copy())
    assert right_after == again == of_a_copy == _numpy_range(expected)
    assert all(type(v) is float for v in right_after)


def test_a_range_after_a_clean_up_of_another_array_is_its_own():
    a = np.array([[1.0, np.nan, 4.0]], dtype=np.float32)
    b = np.array([[-2.0, 9.0]], dtype=np.float32)
    W._sanitize_float_volume(a)
    assert W._data_intensity_range(b) == [-2.0, 9.0]
    cleaned = W._sanitize_float_volume(a)
    assert W._data_intensity_range(None) == [0.0, 1.0]
    assert W._data_intensity_range(cleaned) == [0.0, 4.0]
    W._sanitize_float_volume(a)
    W._sanitize_float_volume(b)  # the later clean-up is the one remembered
    assert W._data_intensity_range(b) == [-2.0, 9.0] and W._data_intensity_range(cleaned) == [0.0, 4.0]


# ---- volume readers
class Recorder:
    """Stands in for the host's FileIO and records the calls."""

    def __init__(self, result=None):
        self.calls = []
        self.result = np.zeros((2, 3, 4)) if result is None else result

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result
        return call


@pytest.fixture
def fio(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(ws, "fio", rec)
    return rec


CB = object()


@pytest.mark.parametrize("reader, name, call", [
    ("loadOCTFile", "a.foct", ("read_foct_file", {"progress_callback": CB})),
    ("loadOCTFile", "A.OCT", ("read_foct_file", {"progress_callback": CB})),
    ("loadOCTFile", "a.ioct", ("read_ioct_file", {"progress_callback": CB})),
    ("loadOCTFile", "a.mat", ("read_mat_oct_file", {"progress_callback": CB})),
    ("loadOCTFile", "a.dcm", ("read_dicom_file", {"as_uint8": True, "color_mode": "gray"})),
    ("loadOCTFile", "a.img", None),
    ("loadOCTFile", "a.ssada", None),
    ("loadOCTFile", "a.tvx", None),
    ("loadOCTFile", "noext", None),
    ("loadOCTAFile", "a.ssada", ("read_ssada_file", {"progress_callback": CB})),
    ("loadOCTAFile", "a.Octa", ("read_octa_file", {"progress_callback": CB})),
    ("loadOCTAFile", "a.mat", ("read_mat_octa_file", {"progress_callback": CB})),
    ("loadOCTAFile", "a.dcm", ("read_dicom_file", {"as_uint8": True, "color_mode": "gray"})),
    ("loadOCTAFile", "a.img", None),
    ("loadOCTAFile", "a.tvx", None),
    ("loadOCTAFile", "a.foct", None),
    ("loadOCTAFile", "a.oct", None),
    ("loadOCTAFile", "a.ioct", None),
])
def test_volume_reader_choice_by_suffix(tmp_path, fio, reader, name, call):
    path = tmp_path / name
    path.write_bytes(b"")
    out = getattr(W, reader)(str(path), progress_callback=CB)
    if call is None:
        assert out is None and fio.calls == []
    else:
        assert out is fio.result and fio.calls == [(call[0], (str(path),), call[1])]


def test_missing_files_and_folders_give_none(tmp_path, fio):
    for reader in (W.loadOCTFile, W.loadOCTAFile, W.loadCurveFile):
        assert reader(str(tmp_path / "none.foct")) is None
        assert reader(str(tmp_path)) is None
    assert fio.calls == []
    with pytest.raises(TypeError, match="Argument 'filePath' has incorrect type"):
        W.loadOCTFile(tmp_path / "a.foct")


def test_two_dimensional_dicom_gains_a_frame_axis(tmp_path, monkeypatch):
    path = tmp_path / "a.dcm"
    path.write_bytes(b"")
    monkeypatch.setattr(ws, "fio", Recorder(np.zeros((512, 512), dtype=np.uint8)))
    assert W.loadOCTFile(str(path)).shape == (1, 512, 512)
    assert W.loadOCTAFile(str(path)).shape == (1, 512, 512)
    monkeypatch.setattr(ws, "fio", Recorder(np.zeros((3, 5, 5), dtype=np.uint8)))
    assert W.loadOCTFile(str(path)).shape == (3, 5, 5)


def test_real_files_through_the_host_readers(tmp_path):
    vol = np.arange(60, dtype=np.uint16).reshape(3, 4, 5)
    for name in ("a.foct", "b.oct", "c.ioct"):
        FileIO.write_volume_file(tmp_path / name, vol)
        np.testing.assert_array_equal(W.loadOCTFile(str(tmp_path / name)), vol)
    for name in ("d.ssada", "e.octa"):
        FileIO.write_volume_file(tmp_path / name, vol)
        np.testing.assert_array_equal(W.loadOCTAFile(str(tmp_path / name)), vol)
    FileIO.write_dicom_file(tmp_path / "f.dcm", vol.astype(np.uint8))
    np.testing.assert_array_equal(W.loadOCTFile(str(tmp_path / "f.dcm")), vol)
    FileIO.write_mat_file(tmp_path / "g.mat", {"octaMat": vol})
    np.testing.assert_array_equal(W.loadOCTAFile(str(tmp_path / "g.mat")), vol)
    stack = vol.astype(np.float32)
    stack[0, 0, 0] = np.nan
    FileIO.write_tiff_stack(tmp_path / "h.tif", stack)
    out = W.loadOCTFile(str(tmp_path / "h.tif"))
    assert out.dtype == np.float32 and out[0, 0, 0] == 0 and out[2, 3, 4] == 59
    rgb = np.zeros((20, 30, 3), dtype=np.uint8)
    rgb[..., 0] = 100
    FileIO.write_tiff_stack(tmp_path / "i.tiff", rgb)
    out = W.loadOCTAFile(str(tmp_path / "i.tiff"))
    assert out.shape == (1, 20, 30) and out[0, 0, 0] == 29
    (tmp_path / "bad.foct").write_bytes(b"FOCT\x01\x00")
    with pytest.raises(ValueError, match="too short"):
        W.loadOCTFile(str(tmp_path / "bad.foct"))


def test_tiff_reader_wants_exactly_three_items(monkeypatch):
    monkeypatch.setattr(ws, "fio", Recorder((np.zeros((2, 2)), None)))
    with pytest.raises(ValueError, match="expected 3 values"):
        W._load_tiff_volume("x.tif")


# ---- segmentation reader
def curve(shape=(3, 4, 5)):
    return dp.create_zero_curve(*shape)


class MatFio:
    def __init__(self, selective, whole=None, legacy="legacy"):
        self.selective, self.whole, self.legacy, self.calls = selective, whole, legacy, []

    def read_mat_file(self, path, variable_names=None, progress_callback=None):
        self.calls.append(("read_mat_file", variable_names))
        return self.selective if variable_names is not None else self.whole

    def read_curve_mat_file(self, path, progress_callback=None):
        self.calls.append(("read_curve_mat_file", None))
        return self.legacy


NAMES = ("curve", "volume_size", "permute", "flip")


@pytest.mark.parametrize("selective, whole, expected, calls", [
    ("wrapped", None, "wrapped", [("read_mat_file", NAMES)]),
    ({"volume_size": [3, 4, 5]}, "flat", "flat", [("read_mat_file", NAMES), ("read_mat_file", None)]),
    ({"volume_size": [3, 4, 5]}, {"x": 1}, "legacy",
     [("read_mat_file", NAMES), ("read_mat_file", None), ("read_curve_mat_file", None)]),
    ({"curve": "text"}, None, "legacy", [("read_mat_file", NAMES), ("read_curve_mat_file", None)]),
    ({}, None, "legacy", [("read_mat_file", NAMES), ("read_curve_mat_file", None)]),
])
def test_mat_segmentation_layouts(tmp_path, monkeypatch, selective, whole, expected, calls):
    c = curve()
    values = {"wrapped": {"curve": c}, "flat": c}
    sel = values.get(selective, selective) if isinstance(selective, str) else selective
    fake = MatFio(sel, values.get(whole, whole) if isinstance(whole, str) else whole)
    monkeypatch.setattr(ws, "fio", fake)
    path = tmp_path / "s.mat"
    path.write_bytes(b"")
    out = W.loadCurveFile(str(path))
    assert (out is c) if expected != "legacy" else out == "legacy"
    assert fake.calls == calls


def test_segmentation_files_by_suffix(tmp_path, monkeypatch):
    c = curve()
    FileIO.write_curve_json_file(tmp_path / "a.json", c)
    FileIO.write_curve_dicom_file(tmp_path / "a.dcm", c)
    FileIO.write_tvx_file(tmp_path / "a.tvx", {"curve": dict(c)})
    for name in ("a.json", "a.dcm", "a.tvx"):
        out = W.loadCurveFile(str(tmp_path / name))
        assert dp.validate_curve(out) and tuple(out["volume_size"]) == (3, 4, 5), name
    for name in ("A.JSON", "B.DCM", "C.Tvx"):  # capitalised suffixes are read alike
        (tmp_path / name).write_bytes((tmp_path / ("a" + name[1:].lower())).read_bytes())
        out = W.loadCurveFile(str(tmp_path / name))
        assert dp.validate_curve(out) and tuple(out["volume_size"]) == (3, 4, 5), name
    (tmp_path / "a.txt").write_text("x")
    assert W.loadCurveFile(str(tmp_path / "a.txt")) is None


@pytest.mark.parametrize("suffix", [".tvximage", ".tvximg", ".ti"])
def test_bundle_segmentation(tmp_path, monkeypatch, suffix):
    import tarvex.core.tvximage.ext_results as er

    seen = []
    monkeypatch.setattr(er, "load_extension_data", lambda p: seen.append(p) or {"bundle": p})
    monkeypatch.setattr(er, "curve_of", lambda b: ("curve of", b))
    path = tmp_path / ("b" + suffix)
    path.write_bytes(b"")
    assert W.loadCurveFile(str(path)) == ("curve of", {"bundle": str(path)})


def test_a_failing_segmentation_reader_logs_and_gives_none(tmp_path, caplog):
    (tmp_path / "broken.json").write_text("{not json")
    with caplog.at_level(logging.ERROR, logger=ws.__name__):
        assert W.loadCurveFile(str(tmp_path / "broken.json")) is None
    [record] = caplog.records
    assert record.getMessage().startswith("Error loading curve file: ") and "not a curve file" in record.getMessage()
    assert record.exc_info and record.exc_info[0] is ValueError


def test_real_bundle_gives_its_curve_field(tmp_path):
    import tarvex.core.tvximage.ext_results as er

    c = curve()
    bundle = er.make_bundle([er.BundleField("oct", "data", np.zeros((3, 4, 5), np.uint8)),
                             er.BundleField("curve", "curve", dict(c))], ws.APP_ID)
    er.save_extension_data(bundle, tmp_path / "r.tvximage")
    out = W.loadCurveFile(str(tmp_path / "r.tvximage"))
    assert dp.validate_curve(out) and set(out["curves"]) == set(c["curves"])
    only_oct = er.make_bundle([er.BundleField("oct", "data", np.zeros((3, 4, 5), np.uint8))], ws.APP_ID)
    er.save_extension_data(only_oct, tmp_path / "o.ti")
    assert W.loadCurveFile(str(tmp_path / "o.ti")) is None
