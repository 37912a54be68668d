"""The editor's four view docks: placement, initial widths, the B-frame
equalisation, the theme style and the header toggles."""
import types

import pytest
import pyqtgraph as pg
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QSplitter

from editor_shell_support import editor_module, make_shell, names_called, same_icon  # noqa: F401

DOCKS = [("dock_bframe_a", "B-Frame A", (35, 50)), ("dock_bframe_b", "B-Frame B", (35, 50)),
         ("dock_enface", "Enface", (30, 50)), ("dock_3d", "3D Viewer", (30, 50))]


def top_splitter(e):
    return next(s for s in e.view_dock_area.findChildren(QSplitter)
                if s.orientation() == Qt.Orientation.Horizontal and s.count() >= 2)


@pytest.fixture
def set_sizes_log(monkeypatch):
    """Every QSplitter.setSizes call, as (splitter, sizes); the call still happens."""
    log = []
    original = QSplitter.setSizes

    def record(self, sizes):
        log.append((self, list(sizes)))
        return original(self, sizes)

    monkeypatch.setattr(QSplitter, "setSizes", record)
    return log


def test_four_docks_hold_header_and_view(make_shell):
    e = make_shell().editor
    ui = e.ui
    area = e.view_dock_area
    assert isinstance(area, pg.dockarea.DockArea) and area.objectName() == "layerSegDockArea"
    assert ui.horizontalLayout.count() == 1 and ui.horizontalLayout.itemAt(0).widget() is area
    for name, title, stretch in DOCKS:
        dock = getattr(e, name)
        assert isinstance(dock, pg.dockarea.Dock) and dock.name() == title
        assert dock.labelHidden and not dock.autoOrient and not dock.label.isClosable()
        assert dock.stretch() == stretch and area.isAncestorOf(dock)
    contents = [("dock_bframe_a", ui.horizontalLayout_33, e.imgView_bframe_a),
                ("dock_bframe_b", ui.horizontalLayout_36, e.imgView_bframe_b),
                ("dock_enface", ui.horizontalLayout_31, e.imgView_enface),
                ("dock_3d", ui.horizontalLayout_32, e.glView)]
    for name, header, view in contents:
        panel = getattr(e, name).widgets[0]
        layout = panel.layout()
        assert layout.itemAt(0).layout() is header and layout.itemAt(1).widget() is view
        assert layout.stretch(1) == 1 and layout.contentsMargins().left() == 0
    assert e.dock_bframe_a.widgets[0].layout() is ui.verticalLayout
    assert e.dock_bframe_b.widgets[0].layout() is ui.verticalLayout_2
    assert e.dock_enface.widgets[0].layout().spacing() == 1 and ui.verticalLayout.spacing() == 0
    assert e._bframe_docks_vertical is False


def test_placement_is_a_row_of_a_b_and_a_right_column(make_shell):
    e = make_shell().editor
    top = top_splitter(e)
    panes = [top.widget(i) for i in range(top.count())]
    assert len(panes) == 3
    assert panes[0].isAncestorOf(e.dock_bframe_a) and panes[1].isAncestorOf(e.dock_bframe_b)
    right = panes[2]
    assert right.isAncestorOf(e.dock_enface) and right.isAncestorOf(e.dock_3d)
    assert right.orientation() == Qt.Orientation.Vertical
    assert right.widget(0).isAncestorOf(e.dock_enface) and right.widget(1).isAncestorOf(e.dock_3d)


def test_initial_widths_follow_the_real_width(make_shell, qtbot):
    shell = make_shell()
    w, e = shell.window, shell.editor
    w.resize(1500, 900)
    w.show()
    qtbot.waitUntil(lambda: e._initial_dock_widths_applied)
    sizes = top_splitter(e).sizes()
    assert abs(sizes[0] - sizes[1]) <= 1
    assert sizes[0] / sum(sizes) == pytest.approx(0.35, abs=0.01)


WIDTHS = [  # dock area width, sizes given to the three panes (None: nothing sized)
    (1000, [350, 350, 300]),
    (1001, [350, 350, 301]),
    (2, [1, 1, 1]),
    (1, None),
    (0, None),
]


@pytest.mark.parametrize("width, expected", WIDTHS)
def test_initial_widths_table(make_shell, set_sizes_log, width, expected):
    e = make_shell().editor
    e._initial_dock_widths_applied = False
    e.view_dock_area.width = lambda: width
    top = top_splitter(e)
    set_sizes_log.clear()
    e._apply_initial_dock_widths()
    if expected is None:
        assert set_sizes_log == [] and e._initial_dock_widths_applied is False
    else:
        assert set_sizes_log == [(top, expected)] and e._initial_dock_widths_applied is True
        set_sizes_log.clear()
        e._apply_initial_dock_widths()  # once applied, never again
        assert set_sizes_log == []


def test_initial_widths_with_b_stacked_below_a(make_shell, set_sizes_log):
    e = make_shell().editor
    e._initial_dock_widths_applied = False
    e.onChangeBframeLayout()
    e.view_dock_area.width = lambda: 1000
    set_sizes_log.clear()
    e._apply_initial_dock_widths()
    top = top_splitter(e)
    assert top.count() == 2 and top.widget(0).isAncestorOf(e.dock_bframe_b)
    assert set_sizes_log == [(top, [700, 300])] and e._initial_dock_widths_applied


def fake_sizes(splitter, sizes):
    splitter.sizes = lambda: list(sizes)


EQUALISE = [  # sizes of the three panes, sizes set (None: no call)
    ([300, 500, 400], [400, 400, 400]),
    ([301, 500, 400], [400, 400, 401]),
    ([400, 400, 400], None),
    ([0, 1, 400], None),
    ([0, 500, 400], [250, 250, 400]),  # a hidden pane counts 0
]


@pytest.mark.parametrize("sizes, expected", EQUALISE)
def test_equalisation_table(make_shell, set_sizes_log, sizes, expected):
    e = make_shell().editor
    top = top_splitter(e)
    fake_sizes(top, sizes)
    set_sizes_log.clear()
    e._equalize_bframe_dock_widths()
    assert [s for s in set_sizes_log if s[0] is top] == ([] if expected is None else [(top, expected)])


def test_equalisation_of_two_panes_and_of_stacked_docks(make_shell, set_sizes_log, qtbot):
    mod = editor_module()
    area = pg.dockarea.DockArea()
    qtbot.addWidget(area)
    a, b = pg.dockarea.Dock("a"), pg.dockarea.Dock("b")
    area.addDock(a, "left")
    area.addDock(b, "right", a)
    holder = types.SimpleNamespace(view_dock_area=area, dock_bframe_a=a, dock_bframe_b=b)
    split = area.findChildren(QSplitter)[0]
    fake_sizes(split, [301, 500])
    set_sizes_log.clear()
    mod.Stratify._equalize_bframe_dock_widths(holder)
    assert set_sizes_log == [(split, [400, 401])]  # the remainder goes to B when there is no other pane

    e = make_shell().editor
    e.onChangeBframeLayout()
    set_sizes_log.clear()
    e._equalize_bframe_dock_widths()
    assert set_sizes_log == []
    for missing in ("view_dock_area", "dock_bframe_a"):
        holder = types.SimpleNamespace(view_dock_area=area, dock_bframe_a=a, dock_bframe_b=b)
        setattr(holder, missing, None)
        assert mod.Stratify._equalize_bframe_dock_widths(holder) is None


DARK = ["#2D2D2D", "#3C3F41", "#BBBBBB", "#FFFFFF", "#1E1E1E", "#555555"]
LIGHT = ["#E0E0E0", "#BDBDBD", "#212121", "#000000", "#F5F5F5", "#BDBDBD"]
BORDERLESS = "Dock > QWidget { border: none; border-radius: 0px; margin: 0px; padding: 0px; }"


def palette_of(css):
    import re

    return {
        "DockArea": re.search(r"DockArea \{\s*background: (#\w+);\s*border: none;", css).group(1),
        "label": re.search(r"DockLabel \{\s*background-color: (#\w+);\s*color: (#\w+);.*?"
                           r"border-bottom: 1px solid (#\w+);", css, re.S).groups(),
        "hover": re.search(r"DockLabel:hover \{\s*background-color: (#\w+);\s*color: (#\w+);", css).groups(),
        "handle": re.search(r"QSplitter::handle \{\s*background: (#\w+);", css).group(1),
        "widths": ("width: 4px" in css, "height: 4px" in css),
    }


def expected_palette(p):
    return {"DockArea": p[4], "label": (p[0], p[2], p[5]), "hover": (p[1], p[3]), "handle": p[4],
            "widths": (True, True)}


@pytest.mark.parametrize("theme, palette", [("dark", DARK), ("light", LIGHT), ("solarized", LIGHT), ("Dark", LIGHT)])
def test_docks_follow_the_host_theme(make_shell, app_context, theme, palette):
    e = make_shell().editor
    assert palette_of(e.view_dock_area.styleSheet()) == expected_palette(DARK)
    app_context.get_component("theme_manager").set_theme(theme)
    assert e.theme == theme
    assert palette_of(e.view_dock_area.styleSheet()) == expected_palette(palette)
    for name, _title, _stretch in DOCKS:
        dock = getattr(e, name)
        assert dock.hStyle == dock.vStyle == dock.nStyle == BORDERLESS
        assert dock.widgetArea.styleSheet() == BORDERLESS
        assert dock.layout.contentsMargins().top() == 0 and dock.layout.spacing() == 0


def test_built_in_the_light_theme(make_shell, app_context):
    app_context.get_component("theme_manager").set_theme("light")
    e = make_shell().editor
    assert palette_of(e.view_dock_area.styleSheet()) == expected_palette(LIGHT)


# ----------------------------------------------------------- header toggles --

HIDE = [  # button, the dock it hides, the dock whose header holds the button
    ("pushButton_hide_right", "dock_bframe_b", "dock_bframe_a"),
    ("pushButton_hide_left", "dock_bframe_a", "dock_bframe_b"),
]


@pytest.mark.parametrize("button, hidden, holder", HIDE)
def test_hide_buttons_toggle_the_other_bframe_dock(make_shell, qtbot, button, hidden, holder):
    shell = make_shell()
    w, e = shell.window, shell.editor
    w.resize(1400, 800)
    w.show()
    qtbot.waitExposed(w)
    btn = getattr(e.ui, button)
    assert getattr(e, holder).isAncestorOf(btn) and btn.isVisible()
    other = "pushButton_hide_left" if button == "pushButton_hide_right" else "pushButton_hide_right"
    qtbot.mouseClick(btn, Qt.MouseButton.LeftButton)
    assert not getattr(e, hidden).isVisible() and getattr(e, holder).isVisible()
    assert same_icon(btn.icon(), e.getIcon("collapse"))
    assert not getattr(e.ui, other).isVisible()  # it sat in the hidden dock's header
    qtbot.mouseClick(btn, Qt.MouseButton.LeftButton)
    assert getattr(e, hidden).isVisible() and same_icon(btn.icon(), e.getIcon("expand"))
    assert getattr(e.ui, other).isVisible()


def test_curves_toggle_redraws_only_bframe_a_curves(make_shell, qtbot):
    shell = make_shell()
    e = shell.editor
    btn = e.ui.pushButton_bframeA_curves
    mod = editor_module()
    for visible, icon, tip in ((False, "curves-off", "Show Curves"), (True, "curves-on", "Hide Curves")):
        shell.calls.clear()
        btn.click()
        assert e._bframeA_curves_visible is visible and btn.toolTip() == tip
        assert same_icon(btn.icon(), e.getIcon(icon))
        [(_, args, kwargs)] = names_called(shell.calls, "_refreshGUI")
        items = kwargs["updateItems"]
        assert isinstance(items, mod.UpdateUIItems) and args == ()
        assert [f for f in mod.UpdateUIItems().__dict__ if getattr(items, f)] == ["bframeA_curve"]


def test_layout_button_is_hidden_and_stacks_b_below_a(make_shell, qtbot):
    shell = make_shell()
    e = shell.editor
    shell.window.show()
    qtbot.waitExposed(shell.window)
    btn = e.ui.pushButton_layoutdirection
    assert btn.isHidden()
    e.onHideRight()  # stacking a hidden dock leaves it hidden
    btn.click()  # still wired
    assert e._bframe_docks_vertical is True and btn.toolTip() == "Change to Horizontal Layout"
    assert same_icon(btn.icon(), e.getIcon("vlayout"))
    column = next(s for s in e.view_dock_area.findChildren(QSplitter)
                  if s.orientation() == Qt.Orientation.Vertical and s.isAncestorOf(e.dock_bframe_a))
    assert column.widget(0) is e.dock_bframe_a and column.widget(1) is e.dock_bframe_b
    assert e.dock_bframe_b.isHidden()
    assert same_icon(e.ui.pushButton_hide_right.icon(), e.getIcon("collapse"))
    e.onChangeBframeLayout()
    assert e._bframe_docks_vertical is False and btn.toolTip() == "Change to Vertical Layout"
    assert same_icon(btn.icon(), e.getIcon("hlayout"))
    beside = [s for s in e.view_dock_area.findChildren(QSplitter)
              if s.orientation() == Qt.Orientation.Horizontal and s.isAncestorOf(e.dock_bframe_a)
              and s.isAncestorOf(e.dock_bframe_b)]
    innermost = min(beside, key=lambda s: len(s.findChildren(QSplitter)))
    panes = [innermost.widget(i) for i in range(innermost.count())]
    a_idx = next(i for i, p in enumerate(panes) if p is e.dock_bframe_a or p.isAncestorOf(e.dock_bframe_a))
    b_idx = next(i for i, p in enumerate(panes) if p is e.dock_bframe_b or p.isAncestorOf(e.dock_bframe_b))
    assert b_idx == a_idx + 1  # B beside A, on its right
