// The refresh-flag record and the window's constructor with its data state.
#include "workspace.h"

namespace workspace {

namespace {

const char *const kFlags[] = {
    "bframeA_oct",  "bframeA_curve",      "bframeA_indicators", "bframeB_oct",
    "bframeA_octa", "bframeB_curve",      "bframeB_indicators", "enfaceA_img",
    "enfaceA_indicators", "enfaceA_interp", "enfaceB_img",      "enfaceB_indicators",
};
constexpr size_t kFlagCount = sizeof(kFlags) / sizeof(kFlags[0]);

// Called with self, the twelve flags in constructor order and `all`.
py::object update_ui_items_init(py::args a) {
    TVX_TRY("UpdateUIItems.__init__") {
        // `all` is tested first so that a value without a truth value fails
        // before anything is stored.
        bool all = py::bool_(a[kFlagCount + 1]);
        py::object self = a[0];
        for (size_t i = 0; i < kFlagCount; ++i)
            self.attr(kFlags[i]) = all ? py::object(py::bool_(true)) : py::object(a[i + 1]);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace

void define_update_ui_items() {
    std::string sig = "self";
    for (const char *flag : kFlags) sig += std::string(", ") + flag + "=False";
    sig += ", all=False";
    tvx::ClassBuilder cls("UpdateUIItems", py::tuple());
    for (const char *flag : kFlags) cls.attr(flag, py::bool_(false));
    cls.method("__init__", sig.c_str(), update_ui_items_init);
    cls.create();
}

py::object window_init(py::object self, py::object parentWindow, py::object app_context, py::object theme,
                       py::dict /*kwargs*/) {
    TVX_TRY("DurivudStratify.__init__") {
        self.attr("app_context") = app_context;
        self.attr("parentWindow") = parentWindow;
        self.attr("theme") = theme;
        self.attr("extension_name") = "DurivudStratify";

        for (const char *name : {"oct_data", "octa_data"}) self.attr(name) = py::none();
        self.attr("volume_size") = py::make_tuple(1, 1, 1);
        for (const char *name : {"oct_data_raw", "octa_data_raw", "oct_data_flatten", "octa_data_flatten",
                                 "oct_data_flatten_raw", "octa_data_flatten_raw"})
            self.attr(name) = py::none();
        self.attr("flatten_offset") = 0;
        self.attr("flatten_baseline") = -1;
        self.attr("flatten_permute") = py::make_tuple(0, 1, 2);
        self.attr("curve_data_dict") = py::none();
        self.attr("oct_data_range") = py::list(py::make_tuple(0, 1));
        self.attr("octa_data_range") = py::list(py::make_tuple(0, 1));
        for (const char *name : {"resolution_width", "scan_width_mm", "resolution_height", "scan_height_mm",
                                 "resolution_depth"})
            self.attr(name) = 1;
        self.attr("tab_initializers") = py::none();
        self.attr("current_tab_index") = 0;
        self.attr("last_opened_dir") = "";
        self.attr("oct_file_filters") = "OCT Files (*.foct *.oct *.dcm *.img *.mat *.tif *.tiff);;All Files (*)";
        self.attr("octa_file_filters") =
            "OCTA Files (*.ssada *.octa *.dcm *.img *.mat *.tif *.tiff);;All Files (*)";
        self.attr("seg_file_filters") = "Segmentation Files (*.json *.dcm *.mat);;All Files (*)";
        py::dict pairs;
        pairs[".foct"] = ".ssada";
        self.attr("data_extension_pairs") = pairs;
        self.attr("oct_file_extensions") = py::list(py::make_tuple(".foct", ".dcm", ".img", ".mat", ".tif", ".tiff"));
        self.attr("octa_file_extensions") =
            py::list(py::make_tuple(".ssada", ".dcm", ".img", ".mat", ".tif", ".tiff"));
        self.attr("seg_file_extensions") = py::list(py::make_tuple(".json"));
        self.attr("current_flatten_method") = "None";
        self.attr("data_loader_settings") = py::none();
        self.attr("ui") = py::none();
        for (const char *name : {"status_data_shape", "status_data_dtype", "status_mouse_pos",
                                 "status_pixel_value_pos", "Stratify", "gCurve_data"})
            self.attr(name) = py::none();
        self.attr("_drag_active") = false;
        self.attr("_frame_browse_pending") = false;
        self.attr("_frame_browse_ctrl_active") = false;
        for (const char *name : {"_volume_load_worker", "_volume_load_progress", "_volume_load_ctx"})
            self.attr(name) = py::none();

        self.attr("setupUI")();
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
