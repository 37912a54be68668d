// The shape of the module's classes: every member of the editor in
// definition order with its signature and slot registration. Bodies live in
// the files of their concern; members not built yet raise NotImplementedError.
#include "editor.h"
#include "editor_shell.h"
#include "pipeline.h"
#include "ai_edit.h"

namespace editor {

namespace {

// Called with self, the twelve flags in constructor order and `all`, each
// already reduced to its truth value by the trampoline.
py::object update_ui_items_init(py::args a) {
    TVX_TRY("UpdateUIItems.__init__") {
        bool all = py::bool_(a[13]);
        py::object self = a[0];
        for (size_t i = 0; i < 12; ++i) self.attr(kFlags[i]) = all ? py::bool_(true) : py::bool_(a[i + 1]);
        return py::none();
    }
    TVX_CATCH
}

tvx::MethodOpts slot(const char *types = "") { return {.slot = true, .slot_types = slot_types(types)}; }

}  // namespace

void define_update_ui_items() {
    std::string sig = "self";
    for (const char *flag : kFlags) sig += std::string(", ") + flag + ": bool = False";
    sig += ", all: bool = False";
    tvx::ClassBuilder cls("UpdateUIItems", py::tuple());
    for (const char *flag : kFlags) cls.attr(flag, py::bool_(false));
    cls.method("__init__", sig.c_str(), update_ui_items_init);
    cls.create();
}

void define_editor() {
    // Default records of the two refresh entries: one per method, made once.
    py::dict env;
    env["UpdateUIItems"] = tvx::global("UpdateUIItems");

    tvx::ClassBuilder cls("Stratify", tvx::global("QWidget"),
                          "Segmentation editor: B-frame, en-face and 3-D views of an OCT volume with its layer "
                          "boundaries, AI segmentation and curve editing.");
    cls.method("__init__", "self, parentWindow=None, app_context=None, theme: str = 'dark'", editor_init);
    cls.method("setupUI", "self", editor_setup_ui);
    cls.unbuilt("_get_slab_key", "self");
    cls.unbuilt("_sync_enface_slab_combobox", "self", {.returns = "bool"});
    cls.unbuilt("_update_enface_square_state", "self, slab");
    cls.unbuilt("_set_slab_by_key", "self, key");
    cls.unbuilt("_get_enface_slab_preset", "self");
    cls.unbuilt("_enface_display_levels", "self");
    cls.unbuilt("_apply_enface_display_levels", "self");
    cls.unbuilt("_remember_enface_slab_selection", "self");
    cls.unbuilt("_populate_enface_slab_combobox", "self");
    cls.unbuilt("onEnfaceModeButtonClicked", "self", slot());
    cls.unbuilt("_enface_slab_boundaries", "self, curves, nrows, offsets");
    cls.unbuilt("_refresh_enface_projection", "self");
    cls.method("get_closest_within", "self, arr, v, d", ai_edit::get_closest_within);
    cls.method("_update_interp_regions", "self, interp_range: list", ai_edit::update_interp_regions, {.returns = "None"});
    cls.method("_create_progress_dialog",
               "self, title: str, text: str, cancelable: bool = False, cancle_callback=None",
               editor_create_progress_dialog, {.returns = "QProgressDialog"});
    cls.method("_update_progress_dialog", "self, msg, value: int, text: str = None", editor_update_progress_dialog,
               {.returns = "None"});
    cls.method("_on_theme_changed", "self, event_data", editor_on_theme_changed, {.returns = "None"});
    cls.method("keyReleaseEvent", "self, event", editor_key_release_event, {.returns = "None"});
    cls.method("showEvent", "self, event", editor_show_event, {.returns = "None"});
    cls.method("reset_state", "self", shell::reset_state, {.returns = "None"});
    cls.method("closeEvent", "self, event", shell::close_event, {.returns = "None"});
    cls.method("onTabChanged", "self, autoRange: bool = False, roi_update: bool = False", shell::on_tab_changed, {.returns = "None"});
    cls.unbuilt("onResetCamera", "self");
    cls.unbuilt("_apply_default_3d_camera", "self");
    cls.unbuilt("_render_3d_view", "self");
    cls.unbuilt("_on_all_curves_3d_changed", "self, state", slot());
    cls.unbuilt("_on_3d_mode_changed", "self, mode", slot());
    cls.method("_take_layout", "self, parent_layout, nested_layout", shell::take_layout);
    cls.method("_wrap_layout", "self, parent_layout, nested_layout", shell::wrap_layout);
    cls.method("_wrap_toolbar_and_view", "self, parent_layout, toolbar_layout, view", shell::wrap_toolbar_and_view);
    cls.method("_setup_view_docks", "self", shell::setup_view_docks, {.returns = "None"});
    cls.method("_apply_initial_dock_widths", "self", shell::apply_initial_dock_widths);
    cls.method("_equalize_bframe_dock_widths", "self", shell::equalize_bframe_dock_widths);
    cls.method("_apply_view_dock_style", "self", editor_apply_view_dock_style, {.returns = "None"});
    cls.method("onHideLeft", "self", shell::on_hide_left, slot());
    cls.method("onToggleBframeACurves", "self", shell::on_toggle_bframeA_curves, slot());
    cls.method("onHideRight", "self", shell::on_hide_right, slot());
    cls.method("onGPU_changed", "self", ai_edit::on_gpu_changed, slot());
    cls.method("onSparseCheckBoxChanged", "self", ai_edit::on_sparse_changed, slot());
    cls.method("on_AISeg", "self", ai_edit::on_ai_seg, slot());
    cls.method("_on_ai_seg_progress", "self, value: int, text: str", ai_edit::on_ai_seg_progress, slot("int, str"));
    cls.method("_on_ai_seg_finished", "self, curve_data, fluid_data, elapsed: float", ai_edit::on_ai_seg_finished, slot("object, object, float"));
    cls.method("_on_ai_seg_failed", "self, error_message: str", ai_edit::on_ai_seg_failed, slot("str"));
    cls.unbuilt("onTranspose", "self", slot());
    cls.method("onRunInterpolation", "self", ai_edit::on_run_interpolation, slot());
    cls.method("onSwitchInterpolation", "self", ai_edit::on_switch_interpolation, slot());
    cls.method("on_changedAllLayerVisibility", "self, state", ai_edit::on_changed_all_layer_visibility, slot());
    cls.method("on_changedLayerVisibility", "self, state", ai_edit::on_changed_layer_visibility, slot());
    cls.method("onCorrector_changed", "self, text: str", ai_edit::on_corrector_changed, slot());
    for (const char *view : {"enfaceA", "bframeA", "bframeB"}) {
        for (const char *end : {"low", "heigh"}) {
            std::string name = std::string("onDoubleSpinBox_") + view + "_cmbar_" + end + "_changed";
            cls.unbuilt(name.c_str(), "self", slot());
        }
    }
    cls.unbuilt("onIndicatorChanged", "self, indx: list", slot());
    cls.unbuilt("_isCtrlPressed", "self", {.returns = "bool"});
    cls.unbuilt("onBframeAMousePos", "self, pos", slot());
    cls.unbuilt("onBframeBMousePos", "self, pos", slot());
    cls.unbuilt("onEnfaceMousePos", "self, pos", slot());
    cls.unbuilt("onPlotHoverLeft", "self", slot());
    cls.unbuilt("_pixel_value_text", "image, x: int, y: int", {}, true);
    cls.unbuilt("_update_mouse_status", "self, source: str, image_item, pos, native_pos=None", {.returns = "None"});
    cls.unbuilt("_slow_ascan_count", "self", {.returns = "int"});
    cls.unbuilt("_clamp_slow_scan_idx", "self");
    cls.unbuilt("_setSlowScanIdx", "self, idx: int, refresh: bool = True");
    cls.unbuilt("_enface_indicator_items", "self");
    cls.unbuilt("onIndicatorEnfaceAChanged", "self, indx: list", slot());
    cls.unbuilt("onIndicatorEnfaceBChanged", "self, indx: list", slot());
    cls.unbuilt("_setFrameIdxFromIndicator", "self, frame_idx: int");
    cls.unbuilt("_on_3d_view_clicked", "self, display_x: int, display_y: int", {.returns = "None"});
    cls.unbuilt("_sync_enface_pick_scales", "self");
    cls.unbuilt("_apply_3d_pick_to_frames", "self, world_x: float, world_y: float");
    cls.unbuilt("onChangeBframeType", "self", slot());
    cls.unbuilt("_sync_bframe_b_corrector_menu", "self");
    cls.method("onChangeBframeLayout", "self", shell::on_change_bframe_layout, slot());
    cls.unbuilt("onColormap_changed", "self, cmpbar", slot());
    cls.method("on_changedLayerBoundryStyle", "self, btn", ai_edit::on_changed_layer_boundary_style, slot());
    cls.unbuilt("onEnfaceA_Slab_changed", "self", slot());
    cls.unbuilt("onPermute_changed", "self, state", slot());
    cls.unbuilt("onFlip_changed", "self, state", slot());
    cls.method("_on_SegData_Edited", "self, idx: int, curve: np.ndarray", ai_edit::on_seg_data_edited, slot());
    cls.method("_on_CurveEdit_range_changed", "self, idx: int, bounds: list", ai_edit::on_curve_edit_range_changed, slot());
    cls.method("_on_CurveEditorType_Changed", "self, editor_type: str", ai_edit::on_curve_editor_type_changed, slot());
    cls.unbuilt("_create_surface_from_image", "self, img: np.ndarray");
    cls.method("_invalidateVolumeCache", "self", editor_invalidate_volume_cache, {.returns = "None"});
    cls.unbuilt("_contrast_window", "data, stored_range, spin_low: float, spin_high: float", {}, true);
    cls.unbuilt("_oct_display_levels", "self");
    cls.unbuilt("_oct_volume_as_display_uint8", "self");
    cls.unbuilt("_slow_scan_volume_for_save", "self");
    cls.method("_bind_plot_stack_save_window", "self, plot", editor_bind_plot_stack_save_window, {.returns = "None"});
    cls.method("_getOctVolumeData", "self", pipeline::get_oct_volume_data);
    cls.method("_ensureVolumeDataOnPlots", "self, oct_data", pipeline::ensure_volume_data_on_plots, {.returns = "None"});
    cls.method("_refreshBrowseFrame", "self", pipeline::refresh_browse_frame, {.returns = "None"});
    cls.method("_curve_frame_idx", "self, curve_data", pipeline::curve_frame_idx, {.returns = "int"});
    cls.method("_bframe_worker_instance", "self", pipeline::bframe_worker_instance);
    cls.method("request_bframe_refresh",
               "self, updateItems: UpdateUIItems = UpdateUIItems(), browse_mode: bool = False",
               pipeline::request_bframe_refresh, {.returns = "None", .env = env});
    cls.method("_schedule_bframe_pixel_work", "self, heavy: UpdateUIItems", pipeline::schedule_bframe_pixel_work, {.returns = "None"});
    cls.method("_on_bframe_result", "self, token: int, payload, error", pipeline::on_bframe_result, {.returns = "None"});
    cls.method("_refreshGUI", "self, updateItems: UpdateUIItems = UpdateUIItems(), browse_mode: bool = False",
               pipeline::refresh_gui, {.returns = "None", .env = env});
    cls.method("update_camera_parameters", "self, caller, event", pipeline::update_camera_parameters, {.returns = "None"});
    cls.staticmethod("getIcon", "iconName: str", editor_get_icon, {.returns = "QIcon"});
    cls.create();
}

}  // namespace editor
