// Dropped result bundles: this extension's catalog is restored in one group
// load, any other bundle through the host's field picker.
#include "drop.h"

namespace workspace {

using namespace drop;

namespace {
// Module supplying the bundle field names and bundle helpers used by both loaders below.
const char *kBundleModule = "tarvex.core.tvximage.ext_results";
}

// Restores a bundle's OCT, OCTA and segmentation fields together as one "group" load, or hands the
// bundle to the field picker.
py::object load_dropped_bundle(py::object self, py::object file_path) {
    TVX_TRY("DurivudStratify._load_dropped_bundle") {
        py::object FIELD_CURVE = tvx::import_from(kBundleModule, "FIELD_CURVE");
        py::object FIELD_OCT = tvx::import_from(kBundleModule, "FIELD_OCT");
        py::object FIELD_OCTA = tvx::import_from(kBundleModule, "FIELD_OCTA");
        py::object bundle_field = tvx::import_from(kBundleModule, "bundle_field");
        py::object ext_id_of = tvx::import_from(kBundleModule, "ext_id_of");
        py::object load_extension_data = tvx::import_from(kBundleModule, "load_extension_data");
        py::object shares_oct_layout = tvx::import_from(kBundleModule, "shares_oct_layout");

        py::object bundle;
        // A bundle that cannot be read is reported in a dialog, and the drop ends with nothing
        // loaded.
        try {
            bundle = load_extension_data(file_path);
        } catch (py::error_already_set &e) {
            py::object error = e.value();
            logger().attr("error")("Failed to read TvxImage bundle %s: %s", file_path, error,
                                   py::arg("exc_info") = error);
            tvx::critical_box(self, "Error", py::str("Failed to read bundle:\n") + py::str(error));
            return py::none();
        }
        // A bundle whose layout does not match this application's APP_ID goes to the picker
        // instead of the group load.
        if (!py::bool_(shares_oct_layout(bundle, tvx::global("APP_ID")))) {
            logger().attr("info")("DurivudStratify: '%s' was written by %r, asking which field to load.", file_path,
                                  ext_id_of(bundle));
            self.attr("_load_foreign_bundle")(file_path, bundle);
            return py::none();
        }
        // A missing field becomes None, so the group dict always holds all three keys.
        auto payload = [&](py::object name) -> py::object {
            py::object field = bundle_field(bundle, name);
            return field.is_none() ? py::object(py::none()) : py::object(field.attr("payload"));
        };
        py::dict group;
        group["oct"] = payload(FIELD_OCT);
        group["octa"] = payload(FIELD_OCTA);
        group["seg"] = payload(FIELD_CURVE);
        // A matching bundle that has none of the three fields falls back to the picker rather than
        // loading an empty group.
        if (group["oct"].is_none() && group["octa"].is_none() && group["seg"].is_none()) {
            self.attr("_load_foreign_bundle")(file_path, bundle);
            return py::none();
        }
        self.attr("load_droped_file")(file_path, "group", py::arg("group_data") = group);
        return py::none();
    }
    TVX_CATCH
}

// Loads one field the user chooses. Curves load as segmentation and label fields are refused with
// a message. Any other content is routed by its name, and the user is asked for a type when the
// name is neither OCTA nor "oct".
py::object load_foreign_bundle(py::object self, py::object file_path, py::object bundle) {
    TVX_TRY("DurivudStratify._load_foreign_bundle") {
        py::object FIELD_OCTA = tvx::import_from(kBundleModule, "FIELD_OCTA");
        py::object select_bundle_field = tvx::import_from("tarvex.utils.loadTvxImageDataDlg", "select_bundle_field");
        py::tuple picked(select_bundle_field(
            self, bundle, py::arg("filename") = file_path,
            py::arg("title") = py::str("Select Data Field - ") + os_path().attr("basename")(file_path)));
        // select_bundle_field must answer a (field, name) pair; any other length raises ValueError
        // inside the try block.
        if (picked.size() != 2) throw py::value_error("the field picker must answer a field and its name");
        if (!tvx::qt_valid(self)) return py::none();  // the window went while the picker was open
        py::object field = picked[0], chosen = picked[1];
        // A None field means nothing was picked. show_status reports this with 5000 as its third
        // argument.
        if (field.is_none()) {
            show_status(self, py::str("No data field selected"), 5000);
            return py::none();
        }
        py::object name = field.attr("name"), kind = field.attr("content_kind"), payload = field.attr("payload");
        logger().attr("info")("DurivudStratify: loading bundle field %r (%s) selected as '%s' from %s", name, kind,
                              chosen, file_path);
        if (is_text(kind, "curve")) {
            self.attr("_load_tvx_mat_value")(file_path, payload, "seg");
        } else if (is_text(kind, "label")) {
            tvx::information_box(
                self, "Load Data",
                py::str("'") + py::str(name) + py::str("' holds label data, which this extension does not display."));
        } else {
            // The name is lowercased first, so "OCT" and "Oct" both load as OCT, and FIELD_OCTA is
            // compared against the lowercased name too.
            py::object n = lower(py::str(name));
            if (n.equal(FIELD_OCTA))
                self.attr("_load_tvx_mat_value")(file_path, payload, "octa");
            else if (is_text(n, "oct"))
                self.attr("_load_tvx_mat_value")(file_path, payload, "oct");
            else
                self.attr("_ask_tvx_mat_data_type")(file_path, payload);
        }
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
