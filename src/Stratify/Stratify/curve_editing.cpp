// Hand edits on B-frame B: the edited row goes back into the workspace's
// curve dictionary, the edited stretch feeds key-frame interpolation and the
// plot's own editor-type menu is mirrored in the corrector combo box.
#include "ai_edit.h"

namespace editor::ai_edit {

py::object np() { return tvx::global("np"); }

namespace {

py::object current_frame(py::handle self) { return py::int_(current_frame_index(self.attr("parentWindow"))); }

// Whether B-frame B drew the row of `key` at `frame` shifted by the
// flattening. Its last draw tells, as long as it drew this frame of this
// curve set; otherwise the row is judged as B-frame B would draw it now.
bool drawn_shifted(py::handle self, py::handle curves, py::handle key, py::handle frame) {
    py::object record = py::getattr(self, "_bframeB_shifted_rows", py::none());
    if (py::isinstance<py::tuple>(record) && py::len(record) == 3) {
        py::tuple r = py::reinterpret_borrow<py::tuple>(record);
        py::object drawn_set = r[0], drawn_frame = r[1], rows = r[2];
        if (drawn_set.equal(tvx::builtin("id")(curves)) && drawn_frame.equal(frame) &&
            py::isinstance<py::dict>(rows) && rows.contains(key))
            return py::bool_(rows[key]);
    }
    return traced(curves.attr("__getitem__")(key).attr("__getitem__")(frame));
}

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
        // A row drawn without the offset (never traced) was shown where it is
        // stored: only the A-scans the user moved are drawn positions on the
        // flattened image; the others keep their stored values.
        if (flatten_shown(self.attr("parentWindow")) && !drawn_shifted(self, curves, key, current_frame(self))) {
            py::object numpy = np();
            py::object old = curves.attr("__getitem__")(key).attr("__getitem__")(current_frame(self));
            py::object drawn = numpy.attr("asarray")(curve, py::arg("dtype") = numpy.attr("float64"));
            py::object kept = numpy.attr("logical_or")(
                numpy.attr("equal")(drawn, old),
                numpy.attr("logical_and")(numpy.attr("isnan")(drawn), numpy.attr("isnan")(old)));
            row = numpy.attr("where")(kept, old, row);
        }
        curves.attr("__getitem__")(key).attr("__setitem__")(current_frame(self), row);
        refresh(self, ui_items({"bframeA_curve", "enfaceA_img", "enfaceA_interp", "enfaceB_img"}));
        return py::none();
    }
    TVX_CATCH
}

py::object on_curve_edit_range_changed(py::object self, py::object idx, py::object bounds) {
    TVX_TRY("Stratify._on_CurveEdit_range_changed") {
        if (!py::bool_(self.attr("enableInterpolation"))) return py::none();
        // The boundary the edit names, whatever the en-face slab shows.
        py::list keys(self.attr("parentWindow").attr("gCurve_data").attr("__getitem__")("curves").attr("keys")());
        py::list range;
        range.append(keys.attr("__getitem__")(idx));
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
