"""The host stand-in's launcher with the real extension, as the run command
uses it: the headless picture shows the loaded sample scan and, on a display
with OpenGL, the 3-D view as drawn."""
import os

import numpy as np
import pytest
from PySide6.QtGui import QImage

from tvx_testing import run_launcher


def grey(path) -> np.ndarray:
    img = QImage(str(path))
    assert not img.isNull() and (img.width(), img.height()) == (1400, 900)  # the launcher's window size
    img = img.convertToFormat(QImage.Format.Format_Grayscale8)
    rows = np.frombuffer(img.constBits(), np.uint8, img.bytesPerLine() * img.height())
    return rows.reshape(img.height(), img.bytesPerLine())[:, :img.width()].astype(float)


def area(picture, left, top, right, bottom):
    h, w = picture.shape
    return picture[int(top * h):int(bottom * h), int(left * w):int(right * w)]


def assert_shows_the_scan(picture):
    # The middle of B-frame A: the sample's bright and dark layers over speckle,
    # where an empty view is one flat grey.
    bframe = area(picture, 0.22, 0.40, 0.42, 0.62)
    layers = bframe.mean(axis=1)
    assert bframe.std() > 20 and layers.max() - layers.min() > 60, (bframe.std(), layers.max() - layers.min())


def run_sample(tmp_path, **kwargs):
    shot = tmp_path / "shot.png"
    result = run_launcher(tmp_path, "--sample", "--screenshot", str(shot), timeout=180, **kwargs)
    assert result.returncode == 0, result.stderr
    assert "Workspace OCT volume: (64, 496, 512)" in result.stderr
    return grey(shot)


@pytest.mark.timeout(240)
def test_picture_shows_the_loaded_sample(tmp_path):
    assert_shows_the_scan(run_sample(tmp_path))


@pytest.mark.gl
@pytest.mark.timeout(240)
@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (the test command starts Xvfb)")
def test_picture_on_a_display_shows_the_3d_view_as_drawn(tmp_path):
    picture = run_sample(tmp_path, platform="xcb")
    assert_shows_the_scan(picture)
    view = area(picture, 0.76, 0.55, 0.98, 0.95)
    # The renderer's dark scene, not the light notice that stands in without
    # OpenGL, and smooth, not the noise of a widget grab of an OpenGL view.
    brightness, jitter = view.mean(), np.abs(np.diff(view, axis=1)).mean()
    assert brightness < 100 and jitter < 10, (brightness, jitter)
