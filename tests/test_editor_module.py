"""Top level of the editor module: names, tables, guards, classes and icons."""
import inspect

import numpy as np
import pytest
from PySide6.QtCore import QSize, QThread
from PySide6.QtGui import QIcon
from PySide6.QtWidgets import QLabel, QWidget

from tvx_testing import EMBEDDED_ICON_SIZES, FLAGS, blocked_imports_prelude, failed_import, reinit_error, run_guarded, run_python
from editor_support import ed

VTK_NAMES = ["vtkActor", "vtkPolyDataMapper", "vtkRenderer", "vtkCameraOrientationWidget", "vtkLookupTable",
             "vtkPoints", "vtkFloatArray", "vtkPolyData", "vtkCellArray", "vtkLight", "vtkCellPicker",
             "QVTKRenderWindowInteractor", "vtkInteractorStyleTrackballCamera"]
IMPORT = "import sys, tarvex_ext_durivud_stratify.Stratify\ned = sys.modules['tarvex_ext_durivud_stratify.Stratify.Stratify']\n"
LOGGING = "import logging; logging.basicConfig(level=logging.DEBUG, format='%(name)s|%(message)s')\n"


def test_module_names_and_options():
    assert ed.__name__ == "tarvex_ext_durivud_stratify.Stratify.Stratify"
    assert ed.logger.name == ed.__name__
    assert ed.pg.getConfigOption("background") == "#1515153c"
    assert ed.VTK_AVAILABLE is True and ed.VTK_FLOAT is not None and ed.numpy_support is not None
    assert ed._VolumePickInteractorStyle.__bases__ == (ed.vtkInteractorStyleTrackballCamera,)
    assert ed.dp.__name__ == "DataProcessing" and callable(ed.pump_events_once)
    assert ed.Dock.__name__ == "Dock" and ed.DockArea.__name__ == "DockArea"
    import tarvex.utils.utilsVtk as host_vtk
    assert ed.opengl_is_usable is host_vtk.opengl_is_usable
    import tarvex_ext_durivud_stratify.Stratify as package
    assert package.Stratify is ed.Stratify


def test_enface_tables():
    assert ed.ENFACE_MODE_CYCLE == ("layer", "oct", "octa")
    assert ed.ENFACE_MODE_LABELS == {"layer": "Layer", "oct": "OCT", "octa": "OCTA"}
    assert ed.ENFACE_PROJ_TYPES == {"oct": "Mean", "octa": "Maximum"}
    presets = ed.ENFACE_SLAB_PRESETS
    assert list(presets) == ["Superficial", "Intermediate", "Deep", "Inner", "Outer", "Choroid", "Whole"]
    assert presets["Superficial"] == ((("ILM", 1.0),), (("NFLGCL", 0.33), ("IPLINL", 0.67)))
    assert presets["Choroid"] == ((("RPEBM", 1.0),), (("CHOROID", 1.0),))
    assert presets["Deep"] == presets["Outer"] and presets["Deep"] is not presets["Outer"]
    for upper, lower in presets.values():
        assert sum(w for _, w in upper) == pytest.approx(1.0)
        assert sum(w for _, w in lower) == pytest.approx(1.0)
        assert all(isinstance(w, float) for _, w in upper + lower)
    cmaps = ed.ENFACE_MODE_CMAPS
    assert cmaps["layer"] == "turbo"
    assert cmaps["oct"] is ed._ENFACE_GRAYSCALE_CMAP
    assert np.array_equal(ed._ENFACE_GRAYSCALE_CMAP.map([0.0, 1.0])[:, :3], [[0, 0, 0], [255, 255, 255]])
    assert list(ed._ENFACE_GRAYSCALE_CMAP.pos) == [0.0, 1.0]
    from tarvex.utils.colorMaps import angio_colormap
    assert np.array_equal(cmaps["octa"].getLookupTable(nPts=256), angio_colormap().getLookupTable(nPts=256))
    assert ed.ENFACE_MODE_CMAPS["octa"] is cmaps["octa"]


def test_update_ui_items():
    items = ed.UpdateUIItems()
    assert [getattr(items, f) for f in FLAGS] == [False] * 12
    assert all(getattr(ed.UpdateUIItems, f) is False for f in FLAGS)
    assert ed.UpdateUIItems.__bases__ == (object,)
    # Flags are stored as truth values, by position or keyword.
    assert ed.UpdateUIItems(bframeA_oct=1, enfaceB_img=[]).bframeA_oct is True
    assert ed.UpdateUIItems(enfaceB_img=[]).enfaceB_img is False
    positional = ed.UpdateUIItems(*([0, 1] * 6))
    assert [getattr(positional, f) for f in FLAGS] == [False, True] * 6
    everything = ed.UpdateUIItems(bframeA_oct=False, all="yes")
    assert all(getattr(everything, f) is True for f in FLAGS) and not hasattr(everything, "all")
    assert list(inspect.signature(ed.UpdateUIItems).parameters) == FLAGS + ["all"]


def test_refresh_entries_share_one_default_record_each():
    refresh = inspect.signature(ed.Stratify._refreshGUI).parameters
    request = inspect.signature(ed.Stratify.request_bframe_refresh).parameters
    default = refresh["updateItems"].default
    assert isinstance(default, ed.UpdateUIItems) and all(getattr(default, f) is False for f in FLAGS)
    assert inspect.signature(ed.Stratify._refreshGUI).parameters["updateItems"].default is default
    assert request["updateItems"].default is not default
    assert refresh["browse_mode"].default is False and request["browse_mode"].default is False


SLOTS_WITHOUT_TYPES = [
    "onEnfaceModeButtonClicked", "_on_all_curves_3d_changed", "_on_3d_mode_changed", "onHideLeft",
    "onToggleBframeACurves", "onHideRight", "onGPU_changed", "onSparseCheckBoxChanged", "on_AISeg", "onTranspose",
    "onRunInterpolation", "onSwitchInterpolation", "on_changedAllLayerVisibility", "on_changedLayerVisibility",
    "onCorrector_changed", "onDoubleSpinBox_enfaceA_cmbar_low_changed", "onDoubleSpinBox_enfaceA_cmbar_heigh_changed",
    "onDoubleSpinBox_bframeA_cmbar_low_changed", "onDoubleSpinBox_bframeA_cmbar_heigh_changed",
    "onDoubleSpinBox_bframeB_cmbar_low_changed", "onDoubleSpinBox_bframeB_cmbar_heigh_changed", "onIndicatorChanged",
    "onBframeAMousePos", "onBframeBMousePos", "onEnfaceMousePos", "onPlotHoverLeft", "onIndicatorEnfaceAChanged",
    "onIndicatorEnfaceBChanged", "onChangeBframeType", "onChangeBframeLayout", "onColormap_changed",
    "on_changedLayerBoundryStyle", "onEnfaceA_Slab_changed", "onPermute_changed", "onFlip_changed",
    "_on_SegData_Edited", "_on_CurveEdit_range_changed", "_on_CurveEditorType_Changed"]


def meta_slots(cls):
    mo = cls.staticMetaObject
    base = QWidget.staticMetaObject.methodCount()
    return {bytes(mo.method(i).methodSignature()).decode() for i in range(base, mo.methodCount())}


def test_slot_registrations():
    slots = meta_slots(ed.Stratify)
    expected = {f"{name}()" for name in SLOTS_WITHOUT_TYPES} | {
        "_on_ai_seg_progress(int,QString)", "_on_ai_seg_finished(PyObject,PyObject,double)",
        "_on_ai_seg_failed(QString)"}
    assert slots == expected


METHOD_ORDER_SAMPLE = ["__init__", "setupUI", "_get_slab_key", "_create_progress_dialog", "keyReleaseEvent",
                       "showEvent", "reset_state", "closeEvent", "onTabChanged", "_apply_view_dock_style",
                       "_on_ai_seg_failed", "_invalidateVolumeCache", "_bind_plot_stack_save_window",
                       "_refreshGUI", "update_camera_parameters", "getIcon"]


def test_editor_class_shape():
    cls = ed.Stratify
    assert cls.__bases__ == (ed.QWidget,) and cls.__module__ == ed.__name__
    members = [k for k, v in vars(cls).items() if inspect.isfunction(v) or isinstance(v, staticmethod)]
    assert len(members) == 106  # with the finalizer every Qt class of the extension has
    assert [m for m in members if m in METHOD_ORDER_SAMPLE] == METHOD_ORDER_SAMPLE
    assert {k for k, v in vars(cls).items() if isinstance(v, staticmethod)} == {
        "_pixel_value_text", "_contrast_window", "getIcon"}
    sig = inspect.signature(cls.__init__)
    assert [(p.name, p.default) for p in list(sig.parameters.values())[1:]] == [
        ("parentWindow", None), ("app_context", None), ("theme", "dark")]
    tab = inspect.signature(cls.onTabChanged).parameters
    assert [(p.name, p.default, p.annotation) for p in tab.values()] == [
        ("self", inspect.Parameter.empty, inspect.Parameter.empty), ("autoRange", False, "bool"),
        ("roi_update", False, "bool")]
    assert cls.getIcon.__qualname__ == "Stratify.getIcon"


BUILT = [("onTranspose", ()), ("onResetCamera", ()), ("_refreshGUI", ())]


@pytest.mark.parametrize("name, args", BUILT)
def test_members_name_themselves_in_tracebacks(name, args):
    with pytest.raises(AttributeError) as info:
        getattr(ed.Stratify, name)(object(), *args)
    assert any(e.name == f"{ed.__name__}.Stratify.{name}" for e in info.traceback)


def test_unbuilt_members_check_arguments_first():
    with pytest.raises(TypeError, match="Argument 'idx' has incorrect type"):
        ed.Stratify._on_SegData_Edited(object(), "one", None)
    with pytest.raises(TypeError, match="Argument 'interp_range' has incorrect type"):
        ed.Stratify._update_interp_regions(object(), (1, 2))


def test_ai_seg_worker(qtbot):
    assert ed.AISegWorker.__bases__ == (QThread,)
    args = dict(ort_session="S", octdata_crop=np.zeros((1, 2, 2)), input_channels=3.9, permute="0,1,2",
                flip="None", flatten_offset=0, flatten_baseline=-1, is_flatten=0, top=1, bottom=2.0,
                raw_size=(1, 2, 2), resized=1, parent_flatten_offset=0)
    parent = QWidget()
    worker = ed.AISegWorker(**args, parent=parent)
    try:
        assert worker.parent() is parent and worker.existing_volume_size is None
        assert worker.input_channels == 3 and worker.bottom == 2 and worker.is_flatten is False
        assert worker.resized is True and worker.ort_session == "S"
        received = []
        worker.progress.connect(lambda v, t: received.append((v, t)))
        worker.finished_ok.connect(lambda c, f, e: received.append((c, f, e)))
        worker.failed.connect(received.append)
        worker.progress.emit(5, "x")
        worker.finished_ok.emit({"a": 1}, None, 1.5)
        worker.failed.emit("bad")
        assert received == [(5, "x"), ({"a": 1}, None, 1.5), "bad"]
        with pytest.raises(TypeError, match="permute"):
            ed.AISegWorker(**{**args, "permute": None})
    finally:
        parent.deleteLater()


def test_no_opengl_stand_ins(qtbot):
    view = ed._NoOpenGlView("no GL here")
    other = ed._NoOpenGlView("again", None)
    qtbot.addWidget(view)
    qtbot.addWidget(other)
    assert isinstance(view, QLabel) and view.text() == "no GL here" and view.wordWrap()
    assert view.minimumHeight() == 160 and view.styleSheet() == "color: #9aa0a6; padding: 24px;"
    window = view.GetRenderWindow()
    assert window is other.GetRenderWindow() is ed._NoOpenGlView._NULL_RENDER_WINDOW
    assert window.GetInteractor() is not window.GetInteractor()
    assert window.Render() is None and window.MakeCurrent() is None and window.AddRenderer(1, k=2) is None
    assert window.GetInteractor().SetInteractorStyle(object(), a=1) is None
    assert view.Initialize() is None and view.Start() is None and view.Finalize() is None
    with pytest.raises(TypeError):
        ed._NoOpenGlView(None)


def test_reinitialisation_is_refused():
    assert reinit_error(ed) == ("Module 'Stratify' has already been imported. "
                                "Re-initialisation is not supported.")


VTK_CASES = {
    "no vtk": blocked_imports_prelude("vtkmodules"),
    # Imported late in the guard, so the earlier names were already bound.
    "no orientation widget": "import sys; sys.modules['vtkmodules.vtkInteractionWidgets'] = None\n",
}


@pytest.mark.parametrize("prelude", VTK_CASES.values(), ids=VTK_CASES.keys())
def test_vtk_guard(prelude):
    out, logs = run_guarded(prelude, IMPORT + (
        f"names = {VTK_NAMES!r}\n"
        "print(ed.VTK_AVAILABLE, ed.VTK_FLOAT, ed.numpy_support, hasattr(ed, '_VolumePickInteractorStyle'))\n"
        "print(all(getattr(ed, n).__bases__ == (object,) and getattr(ed, n).__name__ == n "
        "and not [a for a in vars(getattr(ed, n)) if not a.startswith('__')] for n in names))\n"
        "print(ed.opengl_is_usable is sys.modules['tarvex.utils.utilsVtk'].opengl_is_usable)\n"
        "print(callable(ed._NoOpenGlView))\n"
    ))
    assert out == ["False None None False", "True", "True", "True"]
    assert [name for name, _ in logs] == [ed.__name__] * 2
    assert logs[0][1].startswith("VTK modules not available in Stratify: ")
    assert "vtkInteractionWidgets" in logs[0][1] or "vtkmodules" in logs[0][1]
    assert logs[1][1] == "VTK-related functionality will be disabled."


def test_missing_host_vtk_utilities_use_local_fallbacks():
    out, logs = run_guarded(blocked_imports_prelude("tarvex.utils.utilsVtk"), IMPORT + (
        "print(ed.opengl_is_usable(), ed.opengl_is_usable(refresh=True), ed.install_vtk_log_redirect())\n"
        "print(ed.opengl_unavailable_message())\n"
        "print(ed.opengl_unavailable_message('Surface'))\n"
        "print(ed.opengl_is_usable.__doc__)\n"
        "for call in (lambda: ed.opengl_is_usable(True), lambda: ed.opengl_unavailable_message(3)):\n"
        "    try:\n        call()\n    except TypeError:\n        print('TypeError')\n"
    ))
    assert out == [
        "True True False",
        "The 3-D view is unavailable: this build of Tarvex has no OpenGL probe.",
        "Surface is unavailable: this build of Tarvex has no OpenGL probe.",
        "Fall back to VTK's importability when the probe is unavailable.",
        "TypeError", "TypeError"]
    assert logs == []


def test_fallback_probe_follows_vtk():
    code = blocked_imports_prelude("tarvex.utils.utilsVtk", "vtkmodules") + IMPORT + "print(ed.opengl_is_usable())\n"
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize("module", ["tarvex.utils.bframeWorker", "tarvex.utils.indicatorPlot"])
def test_missing_host_module_fails_the_load(module):
    error = failed_import("tarvex_ext_durivud_stratify.Stratify", module, before=LOGGING)
    assert f"ModuleNotFoundError: No module named '{module}'" in error
    assert 'File "tarvex_ext_durivud_stratify/Stratify/Stratify", line' in error
    assert "in init tarvex_ext_durivud_stratify.Stratify.Stratify" in error
    assert not [line for line in error.splitlines() if line.startswith("tarvex_ext_durivud_stratify.")]


def test_failing_colour_map_fails_the_load():
    code = ("import tarvex.utils.colorMaps as c\n"
            "def broken():\n    raise ValueError('no map')\n"
            "c.angio_colormap = broken\n") + IMPORT
    result = run_python(code)
    assert result.returncode != 0 and "ValueError: no map" in result.stderr


# -------------------------------------------------------------- named icons --

# The embedded pictures and the two painted ones.
ICON_SIZES = {**EMBEDDED_ICON_SIZES, "curves-on": 22, "curves-off": 22}


@pytest.mark.parametrize("name, size", ICON_SIZES.items())
def test_named_icons(qapp, name, size):
    icon = ed.Stratify.getIcon(name)
    assert isinstance(icon, QIcon) and not icon.isNull()
    assert icon.availableSizes() == [QSize(size, size)]
    again = ed.Stratify.getIcon(iconName=name)
    assert again is not icon
    assert again.pixmap(size).toImage() == icon.pixmap(size).toImage()


@pytest.mark.parametrize("name", ["On", "on", "Reset", "curves", "", "windowicon", "curves-ON"])
def test_unknown_icon_names(qapp, name):
    assert ed.Stratify.getIcon(name) is None


@pytest.mark.parametrize("value", [None, 1, b"ON"])
def test_icon_name_must_be_text(qapp, value):
    with pytest.raises(TypeError, match="Argument 'iconName' has incorrect type"):
        ed.Stratify.getIcon(value)


def red_pixels(icon):
    image = icon.pixmap(22).toImage()
    return sum(1 for x in range(22) for y in range(22)
               if (c := image.pixelColor(x, y)).alpha() > 128 and c.red() > 180 and c.green() < 140)


def test_painted_curves_icons(qapp):
    on, off = ed.Stratify.getIcon("curves-on"), ed.Stratify.getIcon("curves-off")
    assert red_pixels(on) == 0 and red_pixels(off) > 5
    image = on.pixmap(22).toImage()
    assert image.pixelColor(0, 0).alpha() == 0 and image.pixelColor(21, 21).alpha() == 0
