// The four view docks, their initial widths, the B-frame equalisation, the
// dock style and the header toggles of the two B-frame docks.
#include "editor_shell.h"

#include <optional>

namespace editor::shell {

namespace {

// Colours for the dock stylesheet. kDark is used only when the theme equals "dark"; every other
// theme gets kLight.
struct Palette {
    const char *title_bg, *title_bg_active, *title_fg, *title_fg_active, *handle_bg, *border_color;
};
const Palette kDark = {"#2D2D2D", "#3C3F41", "#BBBBBB", "#FFFFFF", "#1E1E1E", "#555555"};
const Palette kLight = {"#E0E0E0", "#BDBDBD", "#212121", "#000000", "#F5F5F5", "#BDBDBD"};

// Applied to each dock's three style strings and to its widget area, so dock contents sit edge to
// edge.
const char *const kBorderless = "Dock > QWidget { border: none; border-radius: 0px; margin: 0px; padding: 0px; }";

// Attribute names under which the docks are stored on self. The order matches the titles and
// panels in setup_view_docks.
const char *const kDockNames[4] = {"dock_bframe_a", "dock_bframe_b", "dock_enface", "dock_3d"};

void flat(py::handle layout, int spacing) {
    layout.attr("setContentsMargins")(0, 0, 0, 0);
    layout.attr("setSpacing")(spacing);
}

// A splitter pane may be the dock itself or a container nesting it, so ancestry counts as
// containment. None never contains anything.
bool contains(py::handle widget, py::handle dock) {
    if (widget.is_none()) return false;
    if (widget.is(dock)) return true;
    return py::bool_(widget.attr("isAncestorOf")(dock));
}

// The horizontal splitters of the dock area with at least two panes.
std::vector<py::object> horizontal_splitters(py::handle area) {
    std::vector<py::object> out;
    py::object horizontal = tvx::global("Qt").attr("Orientation").attr("Horizontal");
    for (py::handle s : area.attr("findChildren")(tvx::global("QSplitter"))) {
        if (!py::object(s.attr("orientation")()).equal(horizontal)) continue;
        if (s.attr("count")().cast<int>() < 2) continue;
        out.push_back(py::reinterpret_borrow<py::object>(s));
    }
    return out;
}

std::vector<py::object> panes(py::handle splitter) {
    std::vector<py::object> out;
    int n = splitter.attr("count")().cast<int>();
    for (int i = 0; i < n; ++i) out.push_back(splitter.attr("widget")(i));
    return out;
}

bool any_contains(const std::vector<py::object> &widgets, py::handle dock) {
    for (const auto &w : widgets)
        if (contains(w, dock)) return true;
    return false;
}

py::list sizes_list(std::initializer_list<long long> values) {
    py::list l;
    for (long long v : values) l.append(v);
    return l;
}

// Flips the dock's visibility. The button shows "collapse" when the dock was visible before the
// click and "expand" when it was hidden.
void toggle_dock(py::object self, const char *dock_name, const char *button) {
    py::object dock = self.attr(dock_name);
    bool visible = py::bool_(dock.attr("isVisible")());
    dock.attr("setVisible")(!visible);
    self.attr("ui").attr(button).attr("setIcon")(self.attr("getIcon")(visible ? "collapse" : "expand"));
}

// Sets a Python RuntimeError with the text and throws it as error_already_set.
[[noreturn]] void raise_already_wrapped(const char *text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    throw py::error_already_set();
}

}  // namespace

py::object take_layout(py::object self, py::object parent_layout, py::object nested_layout) {
    TVX_TRY("Stratify._take_layout") {
        int n = parent_layout.attr("count")().cast<int>();
        // Finds the nested layout by index and takes it out of the parent. The loop stops at the
        // first match because takeAt shifts the later indices. If no item holds it, the layout is
        // still unparented below.
        for (int i = 0; i < n; ++i) {
            py::object item = parent_layout.attr("itemAt")(i);
            if (!item.is_none() && item.attr("layout")().is(nested_layout)) {
                parent_layout.attr("takeAt")(i);
                break;
            }
        }
        nested_layout.attr("setParent")(py::none());
        return nested_layout;
    }
    TVX_CATCH
}

py::object wrap_layout(py::object self, py::object parent_layout, py::object nested_layout) {
    TVX_TRY("Stratify._wrap_layout") {
        // A layout that already is a panel's layout cannot be handed to a second one.
        py::object owner = nested_layout.attr("parent")();
        // Refuses a layout that is already installed on a widget, since installing it on the new
        // panel would give it two owners.
        if (py::isinstance(owner, tvx::global("QWidget")) && owner.attr("layout")().is(nested_layout))
            raise_already_wrapped("The layout is already wrapped in a panel.");
        py::object panel = tvx::global("QWidget")();
        py::object layout = self.attr("_take_layout")(parent_layout, nested_layout);
        flat(layout, 0);
        // The layout is detached and made flat before the panel takes it.
        panel.attr("setLayout")(layout);
        return panel;
    }
    TVX_CATCH
}

py::object wrap_toolbar_and_view(py::object self, py::object parent_layout, py::object toolbar_layout,
                                 py::object view) {
    TVX_TRY("Stratify._wrap_toolbar_and_view") {
        py::object panel = tvx::global("QWidget")();
        py::object box = tvx::global("QVBoxLayout")(panel);
        // Spacing 1 separates the toolbar from the view. The view's stretch of 1 gives it all
        // spare height.
        flat(box, 1);
        box.attr("addLayout")(self.attr("_take_layout")(parent_layout, toolbar_layout));
        view.attr("setParent")(panel);
        box.attr("addWidget")(view, 1);
        return panel;
    }
    TVX_CATCH
}

py::object setup_view_docks(py::object self) {
    TVX_TRY("Stratify._setup_view_docks") {
        // The form's layouts were moved into the docks the first time; moving
        // them again would hand one layout to two widgets.
        if (!attr_or_none(self, "view_dock_area").is_none()) raise_already_wrapped("The view docks are already set up.");
        py::object ui = self.attr("ui");
        // All four panels are built first, taking their layouts out of the form, before the top
        // layout is emptied below.
        py::object panel_a = self.attr("_wrap_layout")(ui.attr("horizontalLayout_3"), ui.attr("verticalLayout"));
        py::object panel_b = self.attr("_wrap_layout")(ui.attr("horizontalLayout_3"), ui.attr("verticalLayout_2"));
        py::object panel_e = self.attr("_wrap_toolbar_and_view")(ui.attr("verticalLayout_3"),
                                                                 ui.attr("horizontalLayout_31"),
                                                                 self.attr("imgView_enface"));
        py::object panel_3d = self.attr("_wrap_toolbar_and_view")(ui.attr("verticalLayout_3"),
                                                                  ui.attr("horizontalLayout_32"), self.attr("glView"));

        py::object top = ui.attr("horizontalLayout");
        // Empties the form's top layout. Widgets it held are unparented; the emptied layout then
        // receives the dock area.
        while (top.attr("count")().cast<int>() != 0) {
            py::object item = top.attr("takeAt")(0);
            py::object widget = item.is_none() ? py::none() : py::object(item.attr("widget")());
            if (!widget.is_none()) widget.attr("setParent")(py::none());
        }

        py::object area = tvx::global("DockArea")();
        area.attr("setObjectName")("layerSegDockArea");
        self.attr("view_dock_area") = area;

        py::object Dock = tvx::global("Dock");
        const char *titles[4] = {"B-Frame A", "B-Frame B", "Enface", "3D Viewer"};
        py::object docks[4];
        for (int i = 0; i < 4; ++i) {
            docks[i] = Dock(titles[i], py::arg("closable") = false, py::arg("hideTitle") = true,
                            py::arg("autoOrientation") = false);
            self.attr(kDockNames[i]) = docks[i];
        }
        // on_change_bframe_layout reads this flag, and apply_initial_dock_widths reads the width
        // flag so that it runs its sizing only once.
        self.attr("_bframe_docks_vertical") = false;
        self.attr("_initial_dock_widths_applied") = false;

        py::object panels[4] = {panel_a, panel_b, panel_e, panel_3d};
        for (int i = 0; i < 4; ++i) docks[i].attr("addWidget")(panels[i]);

        ui.attr("horizontalLayout_33").attr("setContentsMargins")(0, 0, 0, 0);
        ui.attr("horizontalLayout_36").attr("setContentsMargins")(0, 0, 0, 0);
        flat(ui.attr("verticalLayout"), 0);
        flat(ui.attr("verticalLayout_2"), 0);

        // Arrangement: A on the left, B to the right of A, en-face at the far right, and 3D below
        // en-face, giving A | B | (en-face over 3D).
        area.attr("addDock")(docks[0], "left");
        area.attr("addDock")(docks[1], "right", docks[0]);
        area.attr("addDock")(docks[2], "right");
        area.attr("addDock")(docks[3], "bottom", docks[2]);

        // First stretch values of 35, 35, 30 and 30 follow the same 35% split that
        // apply_initial_dock_widths sets in pixels.
        docks[0].attr("setStretch")(35, 50);
        docks[1].attr("setStretch")(35, 50);
        docks[2].attr("setStretch")(30, 50);
        docks[3].attr("setStretch")(30, 50);

        top.attr("addWidget")(area);
        self.attr("_apply_view_dock_style")();
        // The editor is the timer's context: a deleted editor cancels it.
        tvx::global("QTimer").attr("singleShot")(150, self, tvx::weak_method(self, "_apply_initial_dock_widths"));
        return py::none();
    }
    TVX_CATCH
}

// Gives A and B each 35% of the area width and the rest to the en-face/3D column. A total of 1000
// gives 350, 350 and 300. It handles one splitter holding all three, or a two-pane outer split
// plus an A/B split. The applied flag is set only when a splitter matched, so a later call can try
// again.
py::object apply_initial_dock_widths(py::object self) {
    TVX_TRY("Stratify._apply_initial_dock_widths") {
        if (py::bool_(py::getattr(self, "_initial_dock_widths_applied", py::bool_(false)))) return py::none();
        py::object area = attr_or_none(self, "view_dock_area");
        if (area.is_none()) return py::none();
        long long total = area.attr("width")().cast<long long>();
        if (total <= 1) return py::none();

        // The cast truncates, so 999 × 0.35 = 349.65 gives 349. The max keeps every pane at least
        // 1 pixel wide.
        long long a_w = std::max(1LL, static_cast<long long>(static_cast<double>(total) * 0.35));
        long long b_w = a_w;
        long long right_w = std::max(1LL, total - a_w - b_w);

        py::object dock_a = self.attr("dock_bframe_a"), dock_b = self.attr("dock_bframe_b");
        py::object dock_e = self.attr("dock_enface"), dock_3d = self.attr("dock_3d");
        bool applied_left_right = false, applied_ab = false;
        for (const py::object &splitter : horizontal_splitters(area)) {
            std::vector<py::object> widgets = panes(splitter);
            size_t n = widgets.size();
            bool has_a = any_contains(widgets, dock_a);
            bool has_b = any_contains(widgets, dock_b);
            bool has_right = any_contains(widgets, dock_e) || any_contains(widgets, dock_3d);
            if (has_a && has_b && has_right && n >= 3) {
                py::list sizes = sizes_list({a_w, b_w, right_w});
                splitter.attr("setSizes")(sizes);
                applied_left_right = applied_ab = true;
                continue;
            }
            if (has_right && (has_a || has_b) && n == 2) {
                // The right column may be the first pane, so its width is placed by position.
                bool right_first = contains(widgets[0], dock_e) || contains(widgets[0], dock_3d);
                splitter.attr("setSizes")(right_first ? sizes_list({right_w, a_w + b_w})
                                                      : sizes_list({a_w + b_w, right_w}));
                applied_left_right = true;
                continue;
            }
            if (has_a && has_b && !has_right && n == 2) {
                // B may sit before A in the splitter, so the pair's sizes follow their order.
                splitter.attr("setSizes")(contains(widgets[0], dock_b) ? sizes_list({b_w, a_w})
                                                                       : sizes_list({a_w, b_w}));
                applied_ab = true;
            }
        }
        if (applied_left_right || applied_ab) self.attr("_initial_dock_widths_applied") = true;
        return py::none();
    }
    TVX_CATCH
}

// Splits the combined width of A and B evenly in every splitter holding both in different panes.
// An odd pixel goes to the first other pane, or to B when the splitter has only those two. Sizes
// [301, 400, 300] give combined 701 and half 350, so the result is [350, 350, 301].
py::object equalize_bframe_dock_widths(py::object self) {
    TVX_TRY("Stratify._equalize_bframe_dock_widths") {
        py::object area = attr_or_none(self, "view_dock_area");
        py::object dock_a = attr_or_none(self, "dock_bframe_a");
        py::object dock_b = attr_or_none(self, "dock_bframe_b");
        if (area.is_none() || dock_a.is_none() || dock_b.is_none()) return py::none();
        for (const py::object &splitter : horizontal_splitters(area)) {
            std::vector<py::object> widgets = panes(splitter);
            std::optional<size_t> a_idx, b_idx;
            for (size_t i = 0; i < widgets.size(); ++i) {
                // Only the first pane containing each dock counts. When one pane holds both, the
                // splitter is skipped.
                if (!a_idx && contains(widgets[i], dock_a)) a_idx = i;
                if (!b_idx && contains(widgets[i], dock_b)) b_idx = i;
            }
            if (!a_idx || !b_idx || *a_idx == *b_idx) continue;
            std::vector<long long> sizes = splitter.attr("sizes")().cast<std::vector<long long>>();
            long long combined = sizes[*a_idx] + sizes[*b_idx];
            long long half = combined / 2;  // sizes are never negative
            if (half <= 0) continue;
            std::vector<long long> new_sizes = sizes;
            new_sizes[*a_idx] = half;
            new_sizes[*b_idx] = half;
            long long remainder = combined - half * 2;
            if (remainder != 0) {
                size_t target = *b_idx;
                for (size_t i = 0; i < new_sizes.size(); ++i)
                    if (i != *a_idx && i != *b_idx) {
                        target = i;
                        break;
                    }
                new_sizes[target] += remainder;
            }
            // setSizes is called only when something changed.
            if (new_sizes != sizes) splitter.attr("setSizes")(py::cast(new_sizes));
        }
        return py::none();
    }
    TVX_CATCH
}

py::object apply_view_dock_style(py::object self) {
    TVX_TRY("Stratify._apply_view_dock_style") {
        py::object area = attr_or_none(self, "view_dock_area");
        if (area.is_none()) return py::none();
        // Falls back to "dark" when the editor has no theme attribute.
        py::object theme = py::getattr(self, "theme", py::str("dark"));
        const Palette &p = theme.equal(py::str("dark")) ? kDark : kLight;
        std::string css;
        css += std::string("DockArea {\n    background: ") + p.handle_bg + ";\n    border: none;\n}\n";
        css += std::string("DockLabel {\n    background-color: ") + p.title_bg + ";\n    color: " + p.title_fg +
               ";\n    font-size: 11px;\n    font-weight: bold;\n    padding: 3px 6px;\n    border: none;\n"
               "    border-bottom: 1px solid " + p.border_color + ";\n}\n";
        css += std::string("DockLabel:hover {\n    background-color: ") + p.title_bg_active + ";\n    color: " +
               p.title_fg_active + ";\n}\n";
        css += std::string("QSplitter::handle {\n    background: ") + p.handle_bg + ";\n}\n";
        css += "QSplitter::handle:horizontal {\n    width: 4px;\n}\n";
        css += "QSplitter::handle:vertical {\n    height: 4px;\n}\n";
        area.attr("setStyleSheet")(css);

        // Each dock gets kBorderless for all three of its style strings and its widget area, and
        // its layouts are made flat.
        for (const char *name : kDockNames) {
            py::object dock = self.attr(name);
            dock.attr("hStyle") = kBorderless;
            dock.attr("vStyle") = kBorderless;
            dock.attr("nStyle") = kBorderless;
            py::object widget_area = dock.attr("widgetArea");
            widget_area.attr("setStyleSheet")(kBorderless);
            py::object layout = attr_or_none(dock, "layout");
            // The dock's layout attribute is flattened only if it exists and has
            // setContentsMargins.
            if (!layout.is_none() && py::hasattr(layout, "setContentsMargins")) flat(layout, 0);
            py::object inner = widget_area.attr("layout")();
            if (!inner.is_none()) flat(inner, 0);
        }
        return py::none();
    }
    TVX_CATCH
}

py::object on_hide_left(py::object self) {
    TVX_TRY("Stratify.onHideLeft") {
        toggle_dock(self, "dock_bframe_a", "pushButton_hide_left");
        return py::none();
    }
    TVX_CATCH
}

py::object on_hide_right(py::object self) {
    TVX_TRY("Stratify.onHideRight") {
        toggle_dock(self, "dock_bframe_b", "pushButton_hide_right");
        return py::none();
    }
    TVX_CATCH
}

py::object on_toggle_bframeA_curves(py::object self) {
    TVX_TRY("Stratify.onToggleBframeACurves") {
        // Flips the stored curve visibility. The icon and tooltip follow the new state, and only
        // the B-frame A curve item is redrawn.
        bool visible = !py::bool_(self.attr("_bframeA_curves_visible"));
        self.attr("_bframeA_curves_visible") = visible;
        py::object button = self.attr("ui").attr("pushButton_bframeA_curves");
        button.attr("setIcon")(self.attr("getIcon")(visible ? "curves-on" : "curves-off"));
        button.attr("setToolTip")(visible ? "Hide Curves" : "Show Curves");
        refresh(self, ui_items({"bframeA_curve"}));
        return py::none();
    }
    TVX_CATCH
}

py::object on_change_bframe_layout(py::object self) {
    TVX_TRY("Stratify.onChangeBframeLayout") {
        bool vertical = py::bool_(self.attr("_bframe_docks_vertical"));
        py::object area = self.attr("view_dock_area");
        py::object dock_b = self.attr("dock_bframe_b");
        // The dock library shows a dock it moves; a hidden B-frame stays hidden.
        bool hidden = py::bool_(dock_b.attr("isHidden")());
        // While the docks are stacked, B goes back to the right of A; otherwise it goes below A.
        // The icon and tooltip then name the next change.
        area.attr("moveDock")(dock_b, vertical ? "right" : "bottom", self.attr("dock_bframe_a"));
        if (hidden) dock_b.attr("setVisible")(false);
        self.attr("_bframe_docks_vertical") = !vertical;
        py::object button = self.attr("ui").attr("pushButton_layoutdirection");
        button.attr("setIcon")(self.attr("getIcon")(vertical ? "hlayout" : "vlayout"));
        button.attr("setToolTip")(vertical ? "Change to Vertical Layout" : "Change to Horizontal Layout");
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::shell
