// Window-side copies of editor operations, the flip text of the selector and
// the result bundle that saving writes.
#include "surface.h"
#include "views.h"

namespace workspace {

// Maps the selector's flip value to display text: "LeftRight" becomes "Left-Right" and "UpDown"
// becomes "Up-Down". Any other non-empty string is returned unchanged, and an empty string gives
// "None". A non-string that is None or falsy (0, for example) also gives "None"; any other
// non-string is returned as it is.
py::object ui_flip_text(py::object flip) {
    TVX_TRY("DurivudStratify._ui_flip_text") {
        if (py::isinstance<py::str>(flip)) {
            std::string text = flip.cast<std::string>();
            if (text == "LeftRight") return py::str("Left-Right");
            if (text == "UpDown") return py::str("Up-Down");
            if (!text.empty()) return flip;
            return py::str("None");
        }
        return flip.is_none() || !py::bool_(flip) ? py::object(py::str("None")) : flip;
    }
    TVX_CATCH
}

py::object window_on_seg_data_edited(py::object self, py::object idx, py::object curve) {
    TVX_TRY("DurivudStratify._on_SegData_Edited") {
        py::object ui = self.attr("ui");
        py::object curve_data = self.attr("gCurve_data");
        // The spin box counts from one, so a shown value of 1 is list index 0.
        py::object frame = ui.attr("spinBox_frameIdx").attr("value")() - py::int_(1);
        py::object offset = py::int_(0);
        if (ui.attr("comboBox_flatten").attr("currentText")().cast<std::string>() != "None") {
            offset = curve_data.attr("__getitem__")("flatten_offset");
            py::object number = tvx::import_from("numbers", "Number");
            // A single number offsets every frame alike; any other offset is indexed by the
            // current frame.
            if (!py::isinstance(offset, number)) offset = offset.attr("__getitem__")(frame);
        }
        py::list keys(curve_data["curves"].attr("keys")());
        // idx selects a curve by its position in the key order of the "curves" dict, not by name.
        py::object key = keys[idx];
        py::object editor = self.attr("Stratify");
        editor.attr("_set_slab_by_key")(key);
        // The edit arrives in flattened view coordinates, so the offset is removed before storing:
        // a shown point at 120 with offset 20 is stored as 100.
        curve_data["curves"][key].attr("__setitem__")(frame, curve - offset);
        editor.attr("_refreshGUI")(py::arg("updateItems") = tvx::global("UpdateUIItems")(
                                       py::arg("bframeA_curve") = true, py::arg("enfaceA_img") = true,
                                       py::arg("enfaceA_interp") = true, py::arg("enfaceB_img") = true));
        return py::none();
    }
    TVX_CATCH
}

py::object window_create_surface_from_image(py::object self, py::object img) {
    TVX_TRY("DurivudStratify._create_surface_from_image") {
        // Without VTK this only logs a warning and returns None, so callers must accept None in
        // place of a surface.
        if (!py::bool_(tvx::global("VTK_AVAILABLE"))) {
            tvx::global("logger").attr("warning")("VTK is not available. Cannot create surface from image.");
            return py::none();
        }
        return tvx::height_field_surface(img);
    }
    TVX_CATCH
}

py::object window_data_bundle(py::object self) {
    TVX_TRY("DurivudStratify._data_bundle") {
        const char *host = "tarvex.core.tvximage.ext_results";
        py::object FIELD_CURVE = tvx::import_from(host, "FIELD_CURVE");
        py::object FIELD_OCT = tvx::import_from(host, "FIELD_OCT");
        py::object FIELD_OCTA = tvx::import_from(host, "FIELD_OCTA");
        py::object BundleField = tvx::import_from(host, "BundleField");
        py::object make_bundle = tvx::import_from(host, "make_bundle");

        // Prefers the raw volume and falls back to the displayed one; a volume missing from both
        // leaves a None slot.
        auto volume = [&](const char *raw, const char *shown, py::object name) -> py::object {
            py::object v = self.attr(raw);
            if (v.is_none()) v = self.attr(shown);
            if (v.is_none()) return py::none();
            return BundleField(name, "data", tvx::global("np").attr("asarray")(v));
        };
        py::list fields;
        fields.append(volume("oct_data_raw", "oct_data", FIELD_OCT));
        fields.append(volume("octa_data_raw", "octa_data", FIELD_OCTA));
        py::object curve = self.attr("gCurve_data");
        if (py::isinstance<py::dict>(curve) && py::len(curve) > 0)
            fields.append(BundleField(FIELD_CURVE, "curve", tvx::dict_copy(curve)));
        else
            fields.append(py::none());
        // Saving fails with ValueError only when all three slots are None; otherwise any None
        // slots are passed to make_bundle as they are.
        bool empty = true;
        for (py::handle f : fields) empty = empty && f.is_none();
        if (empty) throw py::value_error("no data to save");
        return make_bundle(fields, py::arg("ext_id") = tvx::global("APP_ID"), py::arg("modality") = "OCT");
    }
    TVX_CATCH
}

}  // namespace workspace
