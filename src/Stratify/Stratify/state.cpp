// The editor's constructor: links to the host, the theme choice and the
// initial state, then the widget build.
#include "editor.h"

namespace editor {

namespace {

// The theme manager's current theme wins over the argument when the host offers one.
py::object choose_theme(py::object app_context, py::object theme) {
    if (!py::bool_(app_context)) return theme;
    py::object manager = app_context.attr("get_component")("theme_manager");
    if (!py::bool_(manager)) return theme;
    return manager.attr("get_current_theme")();
}

}  // namespace

py::object editor_init(py::object self, py::object parentWindow, py::object app_context, py::object theme) {
    TVX_TRY("Stratify.__init__") {
        self.attr("parentWindow") = parentWindow;
        self.attr("app_context") = app_context;
        self.attr("theme") = choose_theme(app_context, theme);

        py::object none = py::none();
        self.attr("flatten_baseline") = -1;
        self.attr("indicatorDirection") = 1;
        self.attr("bframe_b_type") = "Fast";
        self.attr("_bframe_b_slow_idx") = 0;
        self.attr("_bframeA_curves_visible") = true;
        for (const char *name : {"glView", "ui", "cam_orient_manipulator", "curve_ui_mapping"}) self.attr(name) = none;
        // Colour buttons in the constructor's own order (CHOROID first).
        for (const char *lower : {"choroid", "eziz", "ez", "elm", "oplonl", "inlopl", "iplinl", "gclipl", "nflgcl",
                                  "ilm", "pvd", "rpebm", "izrpe", "sathal"}) {
            std::string name = std::string("ui_pushButton_") + lower + "_color";
            self.attr(name.c_str()) = none;
        }
        for (const char *name : {"enface_plot", "bframeA_cmpbar", "bframeB_cmpbar", "enfaceA_cmpbar",
                                 "imgView_bframe_b", "imgView_bframe_a", "imgView_enface", "bframe_plot_a",
                                 "bframe_plot_b", "imgItem_bframe_oct_a", "imgItem_bframe_octa_a",
                                 "imgItem_bframe_oct_b", "imgItem_enface", "vtkRender", "curve_vtk_mapper",
                                 "curve_vtk_actor"})
            self.attr(name) = none;
        self.attr("_multi_curve_vtk_actors") = py::dict();
        self.attr("enableInterpolation") = false;
        self.attr("interp_key_curve_ranges") = none;
        self.attr("isTranspose") = false;
        self.attr("_cam_orient_needs_init") = true;
        self.attr("ort_session") = none;
        self.attr("_last_slab_key") = "ILM";
        self.attr("_enface_mode") = "layer";
        self.attr("_enface_proj_img") = none;
        py::dict slabs;
        slabs["layer"] = "ILM";
        slabs["oct"] = "Whole";
        slabs["octa"] = "Whole";
        self.attr("_enface_slab_by_mode") = slabs;
        for (const char *name : {"_ai_seg_worker", "_ai_seg_progress", "_ai_seg_keys", "_ai_seg_source"}) self.attr(name) = none;
        self.attr("available_devices") = py::list();
        for (const char *name : {"_cached_volume_key", "_cached_octa_cmap", "_cached_octa_lut"}) self.attr(name) = none;
        self.attr("_enface_indicator_ready") = false;
        self.attr("_last_browse_frame_idx") = -1;
        self.attr("_bframe_worker") = none;
        self.attr("_bframe_token") = 0;
        self.attr("_bframe_b_reuse_a") = false;
        self.attr("_bframe_owed") = py::set();     // images the newest job must draw for superseded ones
        self.attr("_bframe_redrawn") = py::set();  // images drawn at once since the newest job was sent
        self.attr("_bframeB_shifted_rows") = none;  // which rows B-frame B last drew with the flattening offset
        self.attr("_enface_display_side") = 1;
        self.attr("_enface_frame_scale") = 1.0;
        self.attr("_enface_ascan_scale") = 1.0;
        // What the reset for new data also sets: present from the start with its values.
        self.attr("indicatorDirection_enfaceA") = 1;
        self.attr("indicatorDirection_enfaceB") = 1;
        self.attr("all_fluid_data") = none;

        self.attr("setupUI")();
        // A quit that comes while the AI run pumps events must be known when
        // the run would start its worker.
        tvx::watch_for_quit();
        return py::none();
    }
    TVX_CATCH
}

py::object editor_invalidate_volume_cache(py::object self) {
    TVX_TRY("Stratify._invalidateVolumeCache") {
        self.attr("_cached_volume_key") = py::none();
        self.attr("_cached_volume_ref") = py::none();
        self.attr("_cached_octa_cmap") = py::none();
        self.attr("_cached_octa_lut") = py::none();
        self.attr("_last_browse_frame_idx") = -1;
        self.attr("_bframeB_shifted_rows") = py::none();
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor
