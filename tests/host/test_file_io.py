import gzip

import numpy as np
import pytest

from tarvex.utils.fileIO import FileIO


def _sample():
    return {
        "curves": {"ILM": np.arange(6, dtype=np.float64).reshape(2, 3), "RPEBM": np.full((2, 3), np.nan)},
        "vol": np.arange(24, dtype=np.uint16).reshape(2, 3, 4)[:, :, ::2],  # not contiguous
        "volume_size": (2, 9, 3),
        "permute": "0,1,2",
        "flatten_offset": 0,
        "flatten_baseline": -1.5,
        "scalar": np.float32(2.5),
        "nested": {"a": [1, "b", None, True], "inf": float("inf")},
    }


def test_tvx_round_trip_is_gzip_and_exact(tmp_path):
    path = tmp_path / "curve.tvx"
    FileIO.write_curve_tvx_file(path, _sample(), compression="gzip")
    assert path.read_bytes()[:2] == b"\x1f\x8b"
    back = FileIO.read_tvx_file(path)
    src = _sample()
    for key in ("ILM", "RPEBM"):
        np.testing.assert_array_equal(back["curves"][key], src["curves"][key])
        assert back["curves"][key].dtype == np.float64
    np.testing.assert_array_equal(back["vol"], src["vol"])
    assert back["vol"].dtype == np.uint16 and back["vol"].flags.writeable
    assert back["volume_size"] == [2, 9, 3]
    assert back["scalar"] == 2.5 and back["flatten_baseline"] == -1.5
    assert back["nested"]["a"] == [1, "b", None, True] and back["nested"]["inf"] == float("inf")


@pytest.mark.parametrize("value", [np.eye(2, dtype=np.complex64), None, 7, "text", [np.zeros(2)]])
def test_tvx_bare_values_round_trip(tmp_path, value):
    path = tmp_path / "v.tvx"
    FileIO.write_tvx_file(path, value)
    back = FileIO.read_tvx_file(path)
    if isinstance(value, np.ndarray):
        np.testing.assert_array_equal(back, value)
        assert back.dtype == value.dtype
    elif isinstance(value, list):
        np.testing.assert_array_equal(back[0], value[0])
    else:
        assert back == value


@pytest.mark.parametrize("content", [b"not a data file", gzip.compress(b'{"x": 1}'), gzip.compress(b"\xff\xfe")])
def test_tvx_reader_refuses_foreign_files(tmp_path, content):
    path = tmp_path / "bad.tvx"
    path.write_bytes(content)
    with pytest.raises(ValueError):
        FileIO.read_tvx_file(path)


@pytest.mark.parametrize("value", [{"o": object()}, {1: np.zeros(1)}, {"a": np.array([object()])}])
def test_tvx_writer_refuses_what_it_cannot_store(tmp_path, value):
    with pytest.raises(TypeError):
        FileIO.write_tvx_file(tmp_path / "x.tvx", value)


def test_curve_reader_unwraps_curve_variable(tmp_path):
    path = tmp_path / "c.tvx"
    FileIO.write_tvx_file(path, {"curve": {"curves": {"ILM": np.zeros((2, 2))}}})
    assert set(FileIO.read_curve_tvx_file(path)) == {"curves"}


def test_mat_round_trip_nested(tmp_path):
    path = tmp_path / "c.mat"
    curve = {"curves": {"ILM": np.arange(6.0).reshape(2, 3), "RPEBM": np.ones((2, 3))},
             "volume_size": (2, 9, 3), "permute": "0,1,2", "flip": "None", "flatten_baseline": -1}
    FileIO.write_mat_file(path, {"curve": curve, "oct": np.arange(24, dtype=np.uint8).reshape(2, 3, 4)})
    back = FileIO.read_mat_file(path)
    assert set(back) == {"curve", "oct"}
    np.testing.assert_array_equal(back["curve"]["curves"]["ILM"], curve["curves"]["ILM"])
    np.testing.assert_array_equal(back["curve"]["volume_size"], [2, 9, 3])
    assert back["curve"]["permute"] == "0,1,2" and back["curve"]["flatten_baseline"] == -1
    assert back["oct"].shape == (2, 3, 4) and back["oct"].dtype == np.uint8

    seen = []
    some = FileIO.read_mat_file(path, variable_names=("curve", "volume_size"), progress_callback=seen.append)
    assert set(some) == {"curve"} and seen[-1] == 100


def test_tiff_stack(tmp_path):
    import tifffile
    stack = np.arange(2 * 4 * 5, dtype=np.uint16).reshape(2, 4, 5)
    tifffile.imwrite(tmp_path / "s.tif", stack)
    tifffile.imwrite(tmp_path / "one.tif", stack[0])
    np.testing.assert_array_equal(FileIO.read_tiff_stack(tmp_path / "s.tif"), stack)
    assert FileIO.read_tiff_stack(tmp_path / "one.tif").shape == (1, 4, 5)
