"""The editor's remaining wiring: header and boundary-row connections, the
boundary rows table, the slab labels, the 3-D light modes and the theme event."""
import pytest

from editor_shell_support import editor_module, make_shell, names_called  # noqa: F401
from tarvex.core.app_context import AppContext

ROWS = [("PVD", "pvd"), ("ILM", "ilm"), ("NFLGCL", "nflgcl"), ("GCLIPL", "gclipl"), ("IPLINL", "iplinl"),
        ("INLOPL", "inlopl"), ("OPLONL", "oplonl"), ("ELM", "elm"), ("EZ", "ez"), ("EZIZ", "eziz"),
        ("IZRPE", "izrpe"), ("RPEBM", "rpebm"), ("SATHAL", "sathal"), ("CHOROID", "choroid")]
SPINS = [(f"doubleSpinBox_{v}_cmbar_{end}", f"onDoubleSpinBox_{v}_cmbar_{slot}_changed")
         for v in ("bframeA", "bframeB", "enfaceA") for end, slot in (("low", "low"), ("high", "heigh"))]
RECEIVERS = [r for _b, r in SPINS] + [
    "onChangeBframeType", "on_changedLayerBoundryStyle", "on_changedLayerVisibility",
    "on_changedAllLayerVisibility", "onEnfaceA_Slab_changed", "onEnfaceModeButtonClicked"]


def test_boundary_rows_table(make_shell):
    e = make_shell().editor
    assert list(e.curve_ui_mapping) == [k for k, _ in ROWS]
    for key, lower in ROWS:
        row = e.curve_ui_mapping[key]
        assert list(row) == ["color", "line", "visible"]
        assert row["color"] is getattr(e, f"ui_pushButton_{lower}_color")
        assert row["line"] is getattr(e.controlPanel, f"comboBox_{lower}_line")
        assert row["visible"] is getattr(e.controlPanel, f"checkBox_{lower}")
    assert e._slab_display_to_key == {f"{i}.{k}": k for i, (k, _) in enumerate(ROWS)}
    assert "13.CHOROID" in e._slab_display_to_key and "3.GCLIPL" in e._slab_display_to_key


def test_header_and_row_signals_reach_their_receivers(make_shell):
    shell = make_shell(receivers=RECEIVERS)
    e, log = shell.editor, shell.log
    ui, panel = e.ui, e.controlPanel
    for box, slot in SPINS:
        log.clear()
        getattr(ui, box).setValue(0.5)
        assert log == [(slot,)], box  # the slots take no value
    log.clear()
    ui.pushButton_bframe_type.click()
    assert log == [("onChangeBframeType",)]
    for key, lower in ROWS:
        log.clear()
        getattr(panel, f"comboBox_{lower}_line").setCurrentIndex(1)
        getattr(e, f"ui_pushButton_{lower}_color").setColor((1, 2, 3))
        toggled = getattr(panel, f"checkBox_{lower}")
        toggled.toggle()
        assert [entry[0] for entry in log] == ["on_changedLayerBoundryStyle", "on_changedLayerBoundryStyle",
                                               "on_changedLayerVisibility"], key
        assert log[2][1] == toggled.checkState().value
    log.clear()
    panel.checkBox_all.toggle()
    ui.pushButton_enface_mode.click()
    assert [entry[0] for entry in log] == ["on_changedAllLayerVisibility", "onEnfaceModeButtonClicked"]


def test_slab_list_is_filled_after_the_table_then_set_to_ilm(make_shell, monkeypatch):
    mod = editor_module()
    seen = []
    monkeypatch.setattr(mod.Stratify, "_sync_enface_slab_combobox",
                        lambda self: seen.append(("sync", len(self.curve_ui_mapping), len(self._slab_display_to_key))))
    monkeypatch.setattr(mod.Stratify, "_set_slab_by_key", lambda self, key: seen.append(("set", key)))
    make_shell()
    assert seen == [("sync", 14, 14), ("set", "ILM")]


def test_light_modes_start_with_studio_applied_once(make_shell):
    shell = make_shell()
    e = shell.editor
    box = e.ui.comboBox_3d_mode
    assert [box.itemText(i) for i in range(box.count())] == ["Headlight", "Three Lights", "Ambient", "Studio"]
    assert box.currentText() == "Studio"
    assert [c[1] for c in names_called(shell.calls, "_on_3d_mode_changed")] == [("Studio",)]
    shell.calls.clear()
    box.setCurrentText("Ambient")
    e.ui.checkBox_all_curves_3d.toggle()
    assert [c[:2] for c in shell.calls if c[0] != "_refreshGUI"] == [("_on_3d_mode_changed", ("Ambient",)),
                                           ("_on_all_curves_3d_changed", (2,))]


def test_one_theme_subscription_per_editor(make_shell, app_context, qtbot):
    first = make_shell().editor
    second = make_shell().editor
    assert len(app_context.event_bus.handlers("theme_changed")) == 2
    app_context.get_component("theme_manager").set_theme("light")
    assert first.theme == second.theme == "light"

    # Without a context the editor subscribes nowhere and keeps its theme.
    lone = editor_module().Stratify(parentWindow=make_shell().window, app_context=None, theme="light")
    qtbot.addWidget(lone)
    assert lone.app_context is None and lone.theme == "light" and lone.curve_ui_mapping
    assert len(app_context.event_bus.handlers("theme_changed")) == 3
    lone.closeEvent(None)
