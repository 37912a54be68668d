import json
import sys
import textwrap

import numpy as np
import pytest

import launcher
from tarvex.utils.utilsDataProcessing import DataProcessing as dp

FAKE_ENTRY = textwrap.dedent('''
    from PySide6.QtWidgets import QLabel
    from tarvex_extension_sdk import BaseExtension

    class DurivudStratifyExtension(BaseExtension):
        def __init__(self):
            super().__init__(extension_name="Fake", author_name="Fake Team")

        def create_widget(self, parent=None, **kwargs):
            ws = self.app_context.get_component("workspace_manager").get_workspace_data()
            label = QLabel(f"{self.id} {sorted(ws)}")
            label.host_parent = parent
            return label
''')


@pytest.fixture
def fake_package(tmp_path, monkeypatch, sdk_state):
    name = "fake_tvx_ext_pkg"
    pkg = tmp_path / name
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "PluginEntry.py").write_text(FAKE_ENTRY)
    (pkg / "extension.json").write_text(json.dumps({"id": "fake.registered", "name": "Fake"}))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    for mod in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
        del sys.modules[mod]


def test_demo_workspace_is_deterministic_and_layered():
    a, b = launcher.demo_workspace(), launcher.demo_workspace()
    np.testing.assert_array_equal(a["oct_demo"], b["oct_demo"])
    vol = a["oct_demo"]
    assert vol.dtype == np.uint8 and vol.shape == (32, 64, 48)
    top, bottom = dp.calculate_roi(vol)
    assert 0 < top < bottom < vol.shape[1]
    assert dp.validate_curve(a["curve_demo"]) and a["curve_demo"]["volume_size"] == vol.shape


def test_load_extension_registers_key_and_context(qapp, fake_package, tmp_path):
    from tarvex.core.app_context import AppContext
    ctx = AppContext(root_path=tmp_path, workspace={"x": 1})
    ext = launcher.load_extension(ctx, fake_package)
    assert ext.id == "fake.registered" and ext.app_context is ctx
    manifest, folder = launcher.extension_manifest(fake_package)
    assert manifest["id"] == "fake.registered" and folder == str(tmp_path / fake_package)


def test_load_extension_missing_package(qapp):
    from tarvex.core.app_context import AppContext
    with pytest.raises(ModuleNotFoundError):
        launcher.load_extension(AppContext(), "no_such_tvx_extension_pkg")


def test_main_window_holds_extension_widget(qtbot, fake_package):
    window, ext = launcher.build_main_window(launcher.parse_args(["--package", fake_package, "--theme", "light"]))
    qtbot.addWidget(window)
    widget = window.centralWidget()
    assert window.windowTitle() == "Tarvex" and widget.host_parent is window
    assert widget.text() == "fake.registered ['curve_demo', 'oct_demo']"
    assert ext.app_context.get_component("theme_manager").get_current_theme() == "light"
    assert window.get_workspace_data() is ext.app_context.get_component("workspace_manager").get_workspace_data()
    window.update_workspace_data({"new": 1}, source="test")
    assert window.get_workspace_data()["new"] == 1
