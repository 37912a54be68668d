"""3-D view of the editor: height surfaces, default camera, lighting presets,
one or all surfaces, click-versus-drag picking and the pick's frame mapping.
The VTK scene exists offscreen; only the widget is the notice stand-in."""
import logging

import numpy as np
import pytest
from vtkmodules.util import numpy_support
from vtkmodules.vtkCommonCore import vtkSMPTools
from vtkmodules.vtkRenderingCore import vtkRenderWindow, vtkRenderWindowInteractor

from editor_views_support import ed, editor, load, refreshes, window  # noqa: F401

PICK_REDRAW = ("_refreshGUI", {"bframeB_oct", "bframeB_curve", "enfaceA_indicators"})


def cells(poly):
    ids = poly.GetPolys()
    out = []
    for i in range(poly.GetNumberOfCells()):
        c = poly.GetCell(i)
        out.append(tuple(c.GetPointId(k) for k in range(c.GetNumberOfPoints())))
    assert ids.GetNumberOfCells() == len(out)
    return out


def intensity(poly):
    arr = poly.GetPointData().GetScalars()
    assert arr.GetName() == "Intensity" and arr.GetDataType() == 10  # VTK_FLOAT
    return numpy_support.vtk_to_numpy(arr)


def test_surface_from_image(editor):  # noqa: F811
    poly = editor._create_surface_from_image(np.array([[0, 1, 2], [3, 4, 5]]))
    pts = numpy_support.vtk_to_numpy(poly.GetPoints().GetData())
    assert poly.GetPoints().GetDataType() == 11  # double precision coordinates
    assert pts.tolist() == [[0, 0, 0], [0, 1, 1], [0, 2, 2], [1, 0, 3], [1, 1, 4], [1, 2, 5]]
    assert cells(poly) == [(0, 3, 4, 1), (1, 4, 5, 2)]
    np.testing.assert_allclose(intensity(poly), np.arange(6) / np.float32(5 + 1e-6), rtol=1e-6)
    assert intensity(poly)[-1] < 1.0

    assert not intensity(editor._create_surface_from_image(np.full((3, 3), 7.5))).any()
    for img in (np.ones((1, 4)), np.ones((4, 1))):
        flat = editor._create_surface_from_image(img)
        assert flat.GetNumberOfPoints() == 4 and flat.GetNumberOfCells() == 0


@pytest.mark.parametrize("img, expected", [
    ([[0.0, np.nan], [2.0, 4.0]], [0.0, np.nan, 0.5, 1.0]),
    ([[np.nan, 3.0], [5.0, np.inf]], [np.nan, 0.0, 1.0, np.nan]),
    ([[np.nan, np.nan], [np.nan, np.nan]], [np.nan] * 4),
])
def test_untraced_points_stay_uncoloured_and_the_rest_keep_their_colours(editor, img, expected):  # noqa: F811
    poly = editor._create_surface_from_image(np.array(img))
    assert np.isnan(poly.GetPoint(1)[2]) == np.isnan(img[0][1])
    np.testing.assert_allclose(intensity(poly), expected, rtol=1e-5)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int16, ">f4"])
def test_a_large_surface_matches_the_formula(editor, dtype):  # noqa: F811
    # big enough to be filled in several parts
    rng = np.random.default_rng(5)
    img = (rng.random((300, 410)) * 500).astype(dtype)
    if np.dtype(dtype).kind == "f":
        img[7, 9], img[150, 0], img[299, 409] = np.nan, np.inf, -np.inf
    poly = editor._create_surface_from_image(img)
    rows, cols = img.shape
    r, k = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    values = img.astype(np.float32).ravel()
    pts = numpy_support.vtk_to_numpy(poly.GetPoints().GetData())
    assert poly.GetPoints().GetDataType() == 11
    np.testing.assert_array_equal(pts, np.stack([r.ravel(), k.ravel(), values], axis=1))
    a = (r[:-1, :-1] * cols + k[:-1, :-1]).ravel()
    polys = poly.GetPolys()
    np.testing.assert_array_equal(numpy_support.vtk_to_numpy(polys.GetConnectivityArray()),
                                  np.stack([a, a + cols, a + cols + 1, a + 1], axis=1).ravel())
    np.testing.assert_array_equal(numpy_support.vtk_to_numpy(polys.GetOffsetsArray()), np.arange(0, 4 * a.size + 1, 4))
    finite = np.isfinite(values)
    lo, hi = values[finite].min(), values[finite].max()
    expected = np.where(finite, (values - lo) / (hi - lo + np.float32(1e-6)), np.nan).astype(np.float32)
    np.testing.assert_array_equal(intensity(poly), expected)


def test_default_camera_from_bounds(editor, monkeypatch):  # noqa: F811
    backend = vtkSMPTools.GetBackend()
    renders = []
    monkeypatch.setattr(editor, "_render_3d_view", lambda: renders.append(1))
    editor._apply_default_3d_camera()  # nothing visible: fit and render only
    assert renders == [1]

    img = np.full((100, 100), 10.0)
    img[0, 0] = 30.0
    editor.curve_vtk_mapper.SetInputData(editor._create_surface_from_image(img))
    editor.curve_vtk_actor.SetVisibility(True)
    editor.vtkRender.GetActiveCamera().Roll(30)
    editor.onResetCamera()
    cam = editor.vtkRender.GetActiveCamera()
    assert cam.GetFocalPoint() == pytest.approx((49.5, 49.5, 20.0))
    px, py, pz = cam.GetPosition()
    assert (px, py) == pytest.approx((49.5, 49.5)) and pz > 30.0
    assert cam.GetViewUp() == pytest.approx((-1.0, 0.0, 0.0))
    assert renders == [1, 1]
    # the bounds walk may use VTK's threads; the process's backend is left as found
    assert vtkSMPTools.GetBackend() == backend


def test_default_camera_failure_is_logged(editor, monkeypatch, caplog):  # noqa: F811
    backend = vtkSMPTools.GetBackend()
    class Broken:
        def ComputeVisiblePropBounds(self):
            raise RuntimeError("no bounds")

    monkeypatch.setattr(editor, "vtkRender", Broken())
    with caplog.at_level(logging.WARNING, logger=ed.__name__):
        editor._apply_default_3d_camera()
    assert [r.getMessage() for r in caplog.records] == ["Error applying default 3D camera: no bounds"]
    assert vtkSMPTools.GetBackend() == backend
    monkeypatch.setattr(editor, "vtkRender", None)
    editor._apply_default_3d_camera()
    editor._on_3d_mode_changed("Studio")


def lights(editor):  # noqa: F811
    col = editor.vtkRender.GetLights()
    col.InitTraversal()
    return [col.GetNextItem() for _ in range(col.GetNumberOfItems())]


def test_lighting_presets(editor):  # noqa: F811
    assert editor.ui.comboBox_3d_mode.currentText() == "Studio" and len(lights(editor)) == 4
    editor._on_3d_mode_changed("Studio")
    studio = lights(editor)
    assert len(studio) == 4 and editor.vtkRender.GetAmbient() == pytest.approx((0.12, 0.12, 0.12))
    first = studio[0]
    assert first.GetPosition() == (400, 400, 500) and first.GetFocalPoint() == (0, 0, 0)
    assert first.GetIntensity() == 0.7 and first.GetDiffuseColor() == pytest.approx((1.0, 0.95, 0.9))

    editor.ui.comboBox_3d_mode.setCurrentText("Ambient")
    only, = lights(editor)
    assert only.GetIntensity() == pytest.approx(0.1) and editor.vtkRender.GetAmbient() == (1.0, 1.0, 1.0)
    editor._on_3d_mode_changed("Three Lights")
    assert [lt.GetIntensity() for lt in lights(editor)] == pytest.approx([0.8, 0.4, 0.5])
    editor._on_3d_mode_changed("Headlight")
    assert editor.vtkRender.GetAmbient() == pytest.approx((0.15, 0.15, 0.15))
    editor._on_3d_mode_changed("Disco")
    assert lights(editor) == [] and editor.vtkRender.GetAmbient() == pytest.approx((0.15, 0.15, 0.15))


def test_all_curves_switch(window, editor):  # noqa: F811
    load(window, np.zeros((4, 30, 6), np.float32), curves={"ILM": 5.0, "RPEBM": 20.0, "GCLIPL": 9.0})
    for key, row in editor.curve_ui_mapping.items():
        row["visible"].blockSignals(True)
        row["visible"].setChecked(key in ("ILM", "RPEBM"))
        row["visible"].blockSignals(False)
    editor.ui.checkBox_all_curves_3d.setChecked(True)
    shown = {k for k, (actor, _) in editor._multi_curve_vtk_actors.items() if actor.GetVisibility()}
    assert shown == {"ILM", "RPEBM"} and not editor.curve_vtk_actor.GetVisibility()
    actor, mapper = editor._multi_curve_vtk_actors["RPEBM"]
    assert actor.GetProperty().GetColor() == pytest.approx((0.0, 0.0, 1.0))
    assert mapper.GetInput().GetNumberOfPoints() == 36 and not mapper.GetScalarVisibility()
    assert editor._multi_curve_vtk_actors["GCLIPL"][1].GetInput().GetNumberOfPoints() == 0

    editor.ui.checkBox_all_curves_3d.setChecked(False)
    assert editor.curve_vtk_actor.GetVisibility()
    assert not any(a.GetVisibility() for a, _ in editor._multi_curve_vtk_actors.values())
    assert editor.curve_vtk_mapper.GetInput().GetNumberOfPoints() == 36


# ---- picking


class Owner:
    def __init__(self):
        self.clicks = []

    def _on_3d_view_clicked(self, x, y):
        self.clicks.append((x, y))


@pytest.fixture
def style_and_interactor():
    owner = Owner()
    style = ed._VolumePickInteractorStyle(owner)
    interactor = vtkRenderWindowInteractor()
    interactor.SetRenderWindow(vtkRenderWindow())
    interactor.EnableRenderOff()  # no OpenGL here: the base handlers must not draw
    interactor.SetInteractorStyle(style)
    interactor.Enable()  # events reach the style only from an enabled interactor
    yield owner, style, interactor
    interactor.SetInteractorStyle(None)


@pytest.mark.parametrize("release, clicked", [((103, 104), True), ((104, 104), False), ((100, 100), True)])
def test_click_or_drag(style_and_interactor, release, clicked):
    owner, style, interactor = style_and_interactor
    assert style._owner is owner and style._press_pos is None
    interactor.SetEventPosition(100, 100)
    interactor.LeftButtonPressEvent()
    assert tuple(style._press_pos) == (100, 100)
    interactor.SetEventPosition(*release)
    interactor.LeftButtonReleaseEvent()
    assert owner.clicks == ([release] if clicked else []) and style._press_pos is None
    interactor.LeftButtonReleaseEvent()  # a release without a press does nothing
    assert len(owner.clicks) == int(clicked)


class FakePicker:
    def __init__(self, hit, actor, pos):
        self.hit, self.actor, self.pos, self.calls = hit, actor, pos, []

    def Pick(self, *args):
        self.calls.append(args)
        return self.hit

    def GetActor(self):
        return self.actor

    def GetPickPosition(self):
        return self.pos


@pytest.mark.parametrize("hit, actor, expected", [(1, "actor", [(38.0, 211.6)]), (0, "actor", []), (1, None, [])])
def test_cell_pick(editor, monkeypatch, hit, actor, expected):  # noqa: F811
    picked = []
    monkeypatch.setattr(editor, "_apply_3d_pick_to_frames", lambda x, y: picked.append((x, y)))
    picker = FakePicker(hit, actor, (38.0, 211.6, 7.0))
    editor._vtk_cell_picker = picker
    editor._on_3d_view_clicked(10.7, 20)
    assert picker.calls == [(10, 20, 0, editor.vtkRender)] and picked == expected
    with pytest.raises(TypeError):
        editor._on_3d_view_clicked("10", 20)


@pytest.mark.parametrize("transpose, world, frame, ascan", [(False, (38.0, 211.6), 11, 212),
                                                             (False, (399.0, 399.0), 100, 399),
                                                             (True, (211.6, 38.0), 11, 212)])
def test_pick_mapping(window, editor, refreshes, transpose, world, frame, ascan):  # noqa: F811
    load(window, np.zeros((100, 2, 400), np.float32))
    editor.isTranspose = transpose
    editor._apply_3d_pick_to_frames(*world)
    assert (editor._enface_frame_scale, editor._enface_ascan_scale) == (4.0, 1.0)
    assert window.ui.spinBox_frameIdx.value() == frame and editor._bframe_b_slow_idx == ascan
    assert PICK_REDRAW not in refreshes  # the frame change redraws


def test_pick_on_current_frame(window, editor, refreshes):  # noqa: F811
    load(window, np.zeros((100, 2, 400), np.float32))
    editor._bframe_b_slow_idx = 0
    editor._apply_3d_pick_to_frames(1.0, 50.0)  # frame 1 stays, A-scan changes
    assert refreshes == [PICK_REDRAW] and editor._bframe_b_slow_idx == 50
    editor._apply_3d_pick_to_frames(1.0, 50.0)
    assert refreshes == [PICK_REDRAW]
    with pytest.raises(TypeError):
        editor._apply_3d_pick_to_frames("1", 2.0)


@pytest.mark.parametrize("point", [(float("nan"), 5.0), (5.0, float("inf")), (-float("inf"), 5.0),
                                   (1e300, 5.0), (5.0, -1e300)])
def test_a_pick_without_whole_indices_changes_nothing(window, editor, refreshes, point):  # noqa: F811
    load(window, np.zeros((100, 2, 400), np.float32))
    editor._bframe_b_slow_idx = 7
    editor._vtk_cell_picker = FakePicker(1, "actor", (*point, 0.0))
    editor._on_3d_view_clicked(10, 20)
    assert (window.ui.spinBox_frameIdx.value(), editor._bframe_b_slow_idx) == (1, 7) and refreshes == []


def test_pick_without_data(editor, refreshes):  # noqa: F811
    editor._bframe_b_slow_idx = 3
    editor._apply_3d_pick_to_frames(0.2, 7.0)
    assert (editor._enface_frame_scale, editor._enface_ascan_scale) == (1.0, 1.0)
    assert editor._bframe_b_slow_idx == 0 and refreshes == [PICK_REDRAW]
