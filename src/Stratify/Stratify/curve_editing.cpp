// Hand edits on B-frame B: the edited row goes back into the workspace's
// curve dictionary, the edited stretch feeds key-frame interpolation and the
// plot's own editor-type menu is mirrored in the corrector combo box.
#include "ai_edit.h"

namespace editor::ai_edit {

py::object np() { return tvx::global("np"); }

namespace {

py::object current_frame(py::handle self) { return py::int_(current_frame_index(self.attr("parentWindow"))); }

}  // namespace

py::object on_seg_data_edited(py::object self, py::object idx, py::object curve) {
    TVX_TRY("Stratify._on_SegData_Edited") {
        py::object g = self.attr("parentWindow").attr("gCurve_data");
        py::object offset = py::int_(0);
        if (flatten_shown(self.attr("parentWindow"))) {
            py::object stored = g.attr("__getitem__")("flatten_offset");
            py::object numpy = np();
            bool number = PyLong_Check(stored.ptr()) || PyFloat_Check(stored.ptr()) ||
                          py::isinstance(stored, numpy.attr("integer")) ||
                          py::isinstance(stored, numpy.attr("floating"));
            offset = number ? stored : stored.attr("__getitem__")(current_frame(self));
        }
        py::object curves = g.attr("__getitem__")("curves");
        py::list keys(curves.attr("keys")());
        py::object key = keys.attr("__getitem__")(idx);
        self.attr("_set_slab_by_key")(key);
        py::object row = py_sub(curve, offset);
        curves.attr("__getitem__")(key).attr("__setitem__")(current_frame(self), row);
        refresh(self, ui_items({"bframeA_curve", "enfaceA_img", "enfaceA_interp", "enfaceB_img"}));
        return py::none();
    }
    TVX_CATCH
}

py::object on_curve_edit_range_changed(py::object self, py::object idx, py::object bounds) {
    TVX_TRY("Stratify._on_CurveEdit_range_changed") {
        if (!py::bool_(self.attr("enableInterpolation"))) return py::none();
        py::list range;
        range.append(self.attr("_get_slab_key")());
        range.append(current_frame(self));
        range.append(bounds.attr("__getitem__")(py::int_(0)));
        range.append(bounds.attr("__getitem__")(py::int_(1)));
        self.attr("_update_interp_regions")(range);
        return py::none();
    }
    TVX_CATCH
}

py::object on_curve_editor_type_changed(py::object self, py::object editor_type) {
    TVX_TRY("Stratify._on_CurveEditorType_Changed") {
        py::object box = self.attr("controlPanel").attr("comboBox_corrector");
        // Blocked, so the choice is not sent back to the plot it came from.
        tvx::SignalBlocker quiet(box);
        box.attr("setCurrentText")(editor_type.attr("capitalize")());
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::ai_edit
