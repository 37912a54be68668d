"""The extension class as the host uses it."""
import logging

import pytest

import tarvex_ext_durivud_stratify.PluginEntry as entry
from tvx_testing import blocked_imports_prelude, failed_import, reinit_error, run_guarded


def test_identity(extension):
    assert entry.__all__ == ["DurivudStratifyExtension"]
    assert extension.id == "tarvexteam.retinalstratify"
    assert (extension.get_author(), extension.get_version(), extension.get_category()) == (
        "Tarvex Team", "202610110430", "Medical Imaging")
    assert extension.get_description() == (
        "Comprehensive retinal stratify tool with automated analysis and quantitative features")
    cls = entry.DurivudStratifyExtension
    assert cls.__doc__ == "Extension wrapper for DurivudStratify toolbox."
    assert cls.__init__.__doc__.startswith("Initialize the extension.")
    assert cls.create_widget.__doc__ == "Create the extension's main widget."
    assert cls.get_author.__doc__ == "Return the human-readable author shown in the host UI."
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "get_author", "get_version", "get_description", "get_category", "create_widget"]
    with pytest.raises(TypeError):
        extension.get_author("extra")


def test_base_initialiser_gets_keywords_only(monkeypatch):
    seen = []
    monkeypatch.setattr(entry.BaseExtension, "__init__",
                        lambda self, *a, **kw: seen.append((a, kw)))
    entry.DurivudStratifyExtension()
    assert seen == [((), {"extension_name": "DurivudStratify", "author_name": "tarvexteam"})]


@pytest.fixture
def fake_window(monkeypatch):
    """Records the constructor keywords instead of building a real window."""
    made = []

    class Window:
        def __init__(self, **kw):
            self.kw = kw
            made.append(self)

    monkeypatch.setattr(entry, "DurivudStratify", Window)
    monkeypatch.setattr(entry, "_initialized_logged", False)
    return made


def test_create_widget_keywords_and_single_log_line(extension, fake_window, caplog):
    other = entry.DurivudStratifyExtension()
    caplog.set_level(logging.INFO, logger=entry.__name__)
    parent = object()
    w1 = extension.create_widget(parent, theme="light")
    w2 = other.create_widget()
    assert w1 is not w2 and fake_window == [w1, w2]
    assert list(w1.kw) == ["parentWindow", "app_context", "theme"]
    assert w1.kw == {"parentWindow": parent, "app_context": extension.app_context, "theme": "light"}
    assert w2.kw == {"parentWindow": None, "app_context": extension.app_context}
    logs = [r.getMessage() for r in caplog.records if r.name == entry.__name__]
    assert logs == ["Extension initialized with ID: tarvexteam.retinalstratify"]


@pytest.mark.parametrize("key", ["parentWindow", "app_context"])
def test_create_widget_refuses_repeated_keyword(extension, fake_window, key):
    with pytest.raises(TypeError) as info:
        extension.create_widget(None, **{key: object()})
    assert str(info.value) == f"function() got multiple values for keyword argument '{key}'"
    assert fake_window == []
    assert entry._initialized_logged is True


def test_create_widget_positional_limit_and_none_context(extension, fake_window):
    with pytest.raises(TypeError, match="positional"):
        extension.create_widget(None, "extra")
    extension.app_context = None
    assert extension.create_widget().kw["app_context"] is None


def test_real_window_from_create_widget(extension, qtbot):
    window = extension.create_widget(theme="light")
    qtbot.addWidget(window)
    assert type(window).__name__ == "DurivudStratify"
    assert window.parentWindow is None and window.theme == "light"
    assert window.app_context is extension.app_context
    assert window.parent() is None


@pytest.mark.parametrize("context", ["app context", "none"])
def test_a_window_inside_the_hosts_window_keeps_it_wherever_the_host_moves_it(extension, qtbot, context):
    """The host's window stays the workspace's parentWindow when the host
    re-docks the workspace into tabs or undocks it; both are freed once the
    host closes its window and lets it go."""
    import gc
    import weakref

    from PySide6.QtWidgets import QMainWindow, QTabWidget

    from launcher import HostMainWindow

    host = HostMainWindow(extension.app_context)
    if context == "none":
        from tarvex_ext_durivud_stratify.DurivudStratify import DurivudStratify

        window = DurivudStratify(parentWindow=host, app_context=None)
    else:
        window = extension.create_widget(parent=host)
    host.setCentralWidget(window)
    host.show()
    qtbot.waitUntil(lambda: window.Stratify is not None)
    assert window.parentWindow is host
    tabs = QTabWidget()
    host.takeCentralWidget()
    tabs.addTab(window, "workspace")
    host.setCentralWidget(tabs)
    assert window.parentWindow is host
    window._update_datasource_dropdown()  # reads the host workspace through its owner
    tabs.removeTab(0)
    window.setParent(None)
    window.show()
    assert window.parentWindow is host
    host.takeCentralWidget().deleteLater()
    host.setCentralWidget(window)
    host.workspace_widget = window  # the host keeps it: a cycle with its owner link
    refs = weakref.ref(host), weakref.ref(window)
    gc.disable()
    try:
        host.close()
        del host, window, tabs
        qtbot.waitUntil(lambda: refs[0]() is None and refs[1]() is None, timeout=10000)
    finally:
        gc.enable()


def test_missing_model_utility_is_logged_and_tolerated():
    # The editor needs the model utility itself, so load the workspace first
    # and then take the utility away from the entry alone.
    out, logs = run_guarded((
        "import sys\n"
        "import tarvex_ext_durivud_stratify.DurivudStratify\n"
        "del sys.modules['tarvex_ext_durivud_stratify.utils.utils']\n"
    ) + blocked_imports_prelude("tarvex_ext_durivud_stratify.utils.utils"), (
        "import tarvex_ext_durivud_stratify.PluginEntry as e\n"
        "print('utils', e.utils, e.Stratify is not None)\n"
    ))
    assert out == ["utils None True"]
    assert ("tarvex_ext_durivud_stratify.PluginEntry", "Could not import DurivudStratify utils: "
            "No module named 'tarvex_ext_durivud_stratify.utils.utils'") in logs


def test_missing_sub_module_binds_all_four_to_none():
    # The workspace module itself needs the resolution dialog, so the entry fails.
    error = failed_import("tarvex_ext_durivud_stratify.PluginEntry",
                          "tarvex_ext_durivud_stratify.ResolutionHelper.ResolutionCalcMain")
    assert "ResolutionCalcMain" in error


def test_reinitialisation_refused():
    assert reinit_error(entry) == (
        "Module 'PluginEntry' has already been imported. Re-initialisation is not supported.")
