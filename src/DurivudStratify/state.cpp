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

namespace {

// The window's data state in creation order; `reset` marks what the reset
// before new data sets back. Mutable values are made anew for each use.
struct StateAttr {
    const char *name;
    py::object (*initial)();
    bool reset;
};

py::object none() { return py::none(); }
py::object zero() { return py::int_(0); }
py::object one() { return py::int_(1); }
py::object empty_text() { return py::str(""); }
py::object no_flag() { return py::bool_(false); }
py::object unit_range() { return py::list(py::make_tuple(0, 1)); }

const StateAttr kState[] = {
    {"extension_name", [] { return py::object(py::str("DurivudStratify")); }, false},
    {"oct_data", none, true},
    {"octa_data", none, true},
    {"volume_size", [] { return py::object(py::make_tuple(1, 1, 1)); }, true},
    {"oct_data_raw", none, true},
    {"octa_data_raw", none, true},
    {"oct_data_flatten", none, true},
    {"octa_data_flatten", none, true},
    {"oct_data_flatten_raw", none, true},
    {"octa_data_flatten_raw", none, true},
    {"flatten_offset", zero, true},
    {"flatten_baseline", [] { return py::object(py::int_(-1)); }, true},
    {"flatten_permute", [] { return py::object(py::make_tuple(0, 1, 2)); }, true},
    {"curve_data_dict", none, true},
    {"oct_data_range", unit_range, true},
    {"octa_data_range", unit_range, true},
    {"resolution_width", one, true},
    {"scan_width_mm", one, true},
    {"resolution_height", one, true},
    {"scan_height_mm", one, true},
    {"resolution_depth", one, true},
    {"tab_initializers", none, false},
    {"current_tab_index", zero, false},
    {"last_opened_dir", empty_text, false},
    {"oct_file_filters",
     [] { return py::object(py::str("OCT Files (*.foct *.oct *.dcm *.img *.mat *.tif *.tiff);;All Files (*)")); }, false},
    {"octa_file_filters",
     [] { return py::object(py::str("OCTA Files (*.ssada *.octa *.dcm *.img *.mat *.tif *.tiff);;All Files (*)")); },
     false},
    {"seg_file_filters", [] { return py::object(py::str("Segmentation Files (*.json *.dcm *.mat);;All Files (*)")); },
     false},
    {"data_extension_pairs",
     [] {
         py::dict pairs;
         pairs[".foct"] = ".ssada";
         return py::object(pairs);
     },
     false},
    {"oct_file_extensions", [] { return py::object(py::list(py::make_tuple(".foct", ".dcm", ".img", ".mat", ".tif", ".tiff"))); },
     false},
    {"octa_file_extensions",
     [] { return py::object(py::list(py::make_tuple(".ssada", ".dcm", ".img", ".mat", ".tif", ".tiff"))); }, false},
    {"seg_file_extensions", [] { return py::object(py::list(py::make_tuple(".json"))); }, false},
    // The text "None" (the flatten selector's first entry), not None.
    {"current_flatten_method", [] { return py::object(py::str("None")); }, true},
    {"data_loader_settings", none, false},
    {"ui", none, false},
    {"status_data_shape", none, false},
    {"status_data_dtype", none, false},
    {"status_mouse_pos", none, false},
    {"status_pixel_value_pos", none, false},
    {"Stratify", none, false},
    {"gCurve_data", none, true},
    {"_drag_active", no_flag, false},
    {"_frame_browse_pending", no_flag, false},
    {"_frame_browse_ctrl_active", no_flag, false},
    {"_volume_load_worker", none, false},
    {"_volume_load_progress", none, false},
    {"_volume_load_ctx", none, false},
};

}  // namespace

void reset_data_state(py::object self) {
    for (const StateAttr &a : kState)
        if (a.reset) self.attr(a.name) = a.initial();
}

std::vector<const char *> data_state_names() {
    std::vector<const char *> names;
    for (const StateAttr &a : kState)
        if (a.reset) names.push_back(a.name);
    return names;
}

py::object window_init(py::object self, py::object parentWindow, py::object app_context, py::object theme,
                       py::dict /*kwargs*/) {
    TVX_TRY("DurivudStratify.__init__") {
        self.attr("app_context") = app_context;
        self.attr("parentWindow") = parentWindow;
        self.attr("theme") = theme;
        for (const StateAttr &a : kState) self.attr(a.name) = a.initial();
        // The Qt side is made last, so every state attribute exists before it.
        self.attr("setupUI")();
        // A quit that comes while a handler of this window pumps events must
        // be known when the handler would start its worker.
        tvx::watch_for_quit();
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
