"""Helpers of the editor shell tests: the real editor inside a real
workspace window, with the calls to its neighbouring members recorded."""
from tvx_testing import editor_module, open_workspace

# Members of other parts of the editor that construction, reset, tab change
# and the curve toggle call.
NEIGHBOURS = (
    "_apply_default_3d_camera",
    "_sync_enface_slab_combobox",
    "_set_slab_by_key",
    "_on_3d_mode_changed",
    "_on_all_curves_3d_changed",
    "_refreshGUI",
)


def record_neighbours(monkeypatch, calls: list):
    """Wraps the neighbours on the editor class: every call is recorded in
    `calls` as (name, args, kwargs) and runs the real member."""
    mod = editor_module()
    cls = mod.Stratify
    for name in NEIGHBOURS:
        original = getattr(cls, name)

        def wrapper(self, *args, _original=original, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return _original(self, *args, **kwargs)

        wrapper.__name__ = name
        monkeypatch.setattr(cls, name, wrapper)

    original_style = getattr(mod, "_VolumePickInteractorStyle", None)
    if original_style is None:  # defined only when VTK could be imported
        return

    def pick_style(owner):
        calls.append(("_VolumePickInteractorStyle", (owner,), {}))
        return original_style(owner)

    monkeypatch.setattr(mod, "_VolumePickInteractorStyle", pick_style)


def names_called(calls, name):
    return [c for c in calls if c[0] == name]


# ------------------------------------------------------------------ fixtures --

import inspect  # noqa: E402
import types  # noqa: E402

import pytest  # noqa: E402
import shiboken6  # noqa: E402


def recorder(log: list, cls, name: str):
    """A stand-in for member `name` of `cls` taking as many values as the
    member does (Qt drops surplus signal values by that count); it appends
    (name, *values) to `log`."""
    params = [p for p in inspect.signature(getattr(cls, name)).parameters.values()
              if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)][1:]

    # PySide counts a Python slot's parameters from its code object, so the
    # stand-in is real code with named parameters.
    names = "".join(f", v{i}" for i in range(len(params)))
    scope = {"log": log, "name": name}
    exec(f"def rec(self{names}):\n    log.append((name,{names[1:]}))\n", scope)
    return scope["rec"]


@pytest.fixture
def make_shell(qtbot, app_context, monkeypatch):
    """make_shell(receivers=(), app_context=...) builds a workspace window
    with the real editor and returns a namespace with `window`, `editor`,
    `calls` (neighbour calls) and `log` (calls of the receivers replaced by
    recorders before the editor was built). Everything is closed at the end."""
    made, calls = [], []
    record_neighbours(monkeypatch, calls)

    def make(receivers=(), ctx=app_context, **kwargs):
        log = []
        cls = editor_module().Stratify
        for name in receivers:
            monkeypatch.setattr(cls, name, recorder(log, cls, name))
        window = open_workspace(qtbot, ctx, **kwargs)
        made.append(window)
        return types.SimpleNamespace(window=window, editor=window.Stratify, calls=calls, log=log)

    yield make
    for window in made:
        if shiboken6.isValid(window):
            window.close()
            window.deleteLater()


def same_icon(a, b) -> bool:
    return a.pixmap(22, 22).toImage() == b.pixmap(22, 22).toImage()


def rendered_pixels(win):
    """Renders the VTK render window `win` and reads its back buffer as an
    (rows, columns, channels) array."""
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkRenderingCore import vtkWindowToImageFilter

    win.Render()
    grab = vtkWindowToImageFilter()
    grab.SetInput(win)
    grab.ReadFrontBufferOff()
    grab.Update()
    img = grab.GetOutput()
    nx, ny, _ = img.GetDimensions()
    assert nx > 50 and ny > 50, (nx, ny)
    return vtk_to_numpy(img.GetPointData().GetScalars()).reshape(ny, nx, -1)
