// The rest of setupUI after the 2-D views: the 3-D view, the docks, the
// header and boundary-row connections, the boundary rows table, the slab
// list, the per-boundary 3-D actors, the light modes and the theme event.
#include "editor_shell.h"

#include <string>

namespace editor::shell {

namespace {

void connect(py::handle signal, py::handle receiver) { signal.attr("connect")(receiver); }

}  // namespace

void build_rest_of_ui(py::object self) {
    build_view3d(self);
    self.attr("_setup_view_docks")();

    py::object ui = self.attr("ui");
    py::object panel = self.attr("controlPanel");
    for (const char *view : {"bframeA", "bframeB", "enfaceA"}) {
        for (const char *end : {"low", "high"}) {
            std::string box = std::string("doubleSpinBox_") + view + "_cmbar_" + end;
            // The slots keep the form's spelling "heigh".
            std::string slot = std::string("onDoubleSpinBox_") + view + "_cmbar_" +
                               (std::string(end) == "high" ? "heigh" : "low") + "_changed";
            connect(ui.attr(box.c_str()).attr("valueChanged"), self.attr(slot.c_str()));
        }
    }
    connect(ui.attr("pushButton_layoutdirection").attr("clicked"), self.attr("onChangeBframeLayout"));
    ui.attr("pushButton_layoutdirection").attr("setVisible")(false);
    connect(ui.attr("pushButton_bframe_type").attr("clicked"), self.attr("onChangeBframeType"));

    // One row per boundary: its colour button, line-style box and visibility
    // box, each connected to the redraw it asks for.
    py::object style_changed = self.attr("on_changedLayerBoundryStyle");
    py::object visibility_changed = self.attr("on_changedLayerVisibility");
    py::dict mapping;
    for (const Boundary &b : kBoundaries) {
        py::object color = self.attr((std::string("ui_pushButton_") + b.lower + "_color").c_str());
        py::object line = panel.attr((std::string("comboBox_") + b.lower + "_line").c_str());
        py::object visible = panel.attr((std::string("checkBox_") + b.lower).c_str());
        connect(color.attr("sigColorChanged"), style_changed);
        connect(line.attr("currentTextChanged"), style_changed);
        connect(visible.attr("stateChanged"), visibility_changed);
        py::dict row;
        row["color"] = color;
        row["line"] = line;
        row["visible"] = visible;
        mapping[b.key] = row;
    }
    connect(panel.attr("checkBox_all").attr("stateChanged"), self.attr("on_changedAllLayerVisibility"));
    self.attr("curve_ui_mapping") = mapping;
    py::dict slab_keys;
    int i = 0;
    for (auto kv : mapping) slab_keys[py::str(std::to_string(i++) + "." + kv.first.cast<std::string>())] = kv.first;
    self.attr("_slab_display_to_key") = slab_keys;

    self.attr("_sync_enface_slab_combobox")();
    connect(ui.attr("comboBox_enfaceA_Slab").attr("currentTextChanged"), self.attr("onEnfaceA_Slab_changed"));
    connect(ui.attr("pushButton_enface_mode").attr("clicked"), self.attr("onEnfaceModeButtonClicked"));
    self.attr("_set_slab_by_key")("ILM");

    build_boundary_actors(self);

    connect(ui.attr("checkBox_all_curves_3d").attr("stateChanged"), self.attr("_on_all_curves_3d_changed"));
    py::object mode = ui.attr("comboBox_3d_mode");
    py::list presets;
    for (const char *p : {"Headlight", "Three Lights", "Ambient", "Studio"}) presets.append(p);
    mode.attr("addItems")(presets);
    connect(mode.attr("currentTextChanged"), self.attr("_on_3d_mode_changed"));
    mode.attr("setCurrentText")("Studio");

    subscribe_theme_changes(self);
}

}  // namespace editor::shell
