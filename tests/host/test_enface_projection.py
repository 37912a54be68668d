import numpy as np
import pytest

from tarvex.utils.utilsDataProcessing import DataProcessing as dp


def reference(vol, upper, lower, kind):
    frames, _, cols = vol.shape
    out = np.empty((frames, cols))
    for f in range(frames):
        for a in range(cols):
            u, l = upper[f, a], max(lower[f, a], upper[f, a] + 1)
            column = vol[f, u:l, a].astype(np.float64)
            column = column[~np.isnan(column)]
            out[f, a] = np.nan if column.size == 0 else (column.mean() if kind == "Mean" else column.max())
    lo, hi = np.nanmin(out), np.nanmax(out)
    return (out - lo) / (hi - lo) * 255.0


@pytest.mark.parametrize("kind", ["Mean", "Maximum"])
def test_projection_matches_a_per_column_reference(kind):
    rng = np.random.default_rng(3)
    vol = rng.integers(0, 1000, (3, 12, 5)).astype(np.uint16)
    upper = rng.integers(0, 11, (3, 5)).astype(np.int32)
    lower = np.minimum(upper + rng.integers(0, 5, (3, 5)), 11).astype(np.int32)
    upper[0, 0] = lower[0, 0] = 11  # both on the last row: that row alone
    got = dp.generate_enface_image(vol, upper, lower, proj_type=kind)
    assert got.shape == (3, 5)
    np.testing.assert_allclose(got, reference(vol, upper, lower, kind))
    assert np.nanmin(got) == 0.0 and np.nanmax(got) == 255.0


def test_projection_skips_nan_and_checks_its_input():
    vol = np.arange(2 * 4 * 2, dtype=np.float32).reshape(2, 4, 2)
    vol[0, :, 0] = np.nan
    vol[1, 1, 1] = np.nan
    up, lo = np.zeros((2, 2), np.int32), np.full((2, 2), 4, np.int32)
    got = dp.generate_enface_image(vol, up, lo, proj_type="Mean")
    assert np.isnan(got[0, 0]) and np.isfinite(got[1]).all()
    with pytest.raises(ValueError):
        dp.generate_enface_image(vol[0], up, lo)
    with pytest.raises(ValueError):
        dp.generate_enface_image(vol, up[:1], lo)
    with pytest.raises(ValueError):
        dp.generate_enface_image(vol, up, lo, proj_type="Median")
