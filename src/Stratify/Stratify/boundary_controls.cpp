// Reactions to the boundary rows of the side panel (visibility, colour, line
// style) and to the corrector choice. The views read the controls when they
// redraw, so each slot only asks for the right redraw.
#include "ai_edit.h"

namespace editor::ai_edit {

namespace {

// The slab list follows the visible boundaries; the en-face views are
// redrawn only when the selected slab boundary changed.
void sync_slabs_and_redraw(py::handle self) {
    py::object changed = self.attr("_sync_enface_slab_combobox")();
    py::dict flags;
    flags["bframeA_curve"] = true;
    flags["bframeB_curve"] = true;
    for (const char *f : {"enfaceA_img", "enfaceA_interp", "enfaceB_img"}) flags[f] = changed;
    refresh(self, ui_items(flags));
}

bool check_state_set(py::handle state) {
    // An enum check state carries its number in `value`.
    py::object v = py::hasattr(state, "value") ? py::object(state.attr("value")) : py::reinterpret_borrow<py::object>(state);
    return py::bool_(v);
}

}  // namespace

py::object on_changed_all_layer_visibility(py::object self, py::object state) {
    TVX_TRY("Stratify.on_changedAllLayerVisibility") {
        bool checked = check_state_set(state);
        py::object mapping = self.attr("curve_ui_mapping");
        for (py::handle key : mapping) {
            py::object box = mapping.attr("__getitem__")(key).attr("__getitem__")("visible");
            tvx::SignalBlocker quiet(box);
            box.attr("setChecked")(checked);
        }
        sync_slabs_and_redraw(self);
        return py::none();
    }
    TVX_CATCH
}

py::object on_changed_layer_visibility(py::object self, py::object) {
    TVX_TRY("Stratify.on_changedLayerVisibility") {
        sync_slabs_and_redraw(self);
        return py::none();
    }
    TVX_CATCH
}

py::object on_changed_layer_boundary_style(py::object self, py::object) {
    TVX_TRY("Stratify.on_changedLayerBoundryStyle") {
        refresh(self, ui_items({"bframeA_curve", "bframeB_curve"}));
        return py::none();
    }
    TVX_CATCH
}

py::object on_corrector_changed(py::object self, py::object text) {
    TVX_TRY("Stratify.onCorrector_changed") {
        self.attr("bframe_plot_b").attr("setEditorType")(text);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::ai_edit
