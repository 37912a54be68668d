// The shape of the module's classes: every member of the editor in
// definition order with its signature and slot registration. Bodies live in
// the files of their concern.
#include "editor.h"
#include "editor_shell.h"
#include "views.h"
#include "ai_edit.h"
#include "pipeline.h"

namespace editor {

namespace {

// Called with self, the twelve flags in constructor order and `all`, each
// already reduced to its truth value by the trampoline.
py::object update_ui_items_init(py::args a) {
    // The twelve flags sit at positions 1 to 12 of the arguments, with self at 0 and `all` at 13.
    // The signature built in define_update_ui_items has exactly these 14 parameters in this order.
    TVX_TRY("UpdateUIItems.__init__") {
        // Reading `all` before the loop lets a single true `all` override every flag. For example,
        // UpdateUIItems(all=True) sets all twelve attributes to True, whatever was passed for each
        // one.
        bool all = py::bool_(a[13]);
        py::object self = a[0];
        // Flag i takes argument i + 1. For example, with all false and a[3] true, only kFlags[2]
        // becomes True and the other eleven stay False.
        for (size_t i = 0; i < 12; ++i) self.attr(kFlags[i]) = all ? py::bool_(true) : py::bool_(a[i + 1]);
        return py::none();
    }
    TVX_CATCH
}

// This marks a method for slot registration. The type list is passed through slot_types, and the
// default empty string gives a slot with no declared argument types.
tvx::MethodOpts slot(const char *types = "") { return {.slot = true, .slot_types = slot_types(types)}; }

}  // namespace

// This builds the UpdateUIItems record. define_editor reads the global UpdateUIItems for its
// refresh defaults, so this class has to exist before define_editor runs.
void define_update_ui_items() {
    std::string sig = "self";
    // The result reads "self, <flag>: bool = False, ..., all: bool = False". There are 14
    // parameters, and their order is what update_ui_items_init indexes into.
    for (const char *flag : kFlags) sig += std::string(", ") + flag + ": bool = False";
    sig += ", all: bool = False";
    // The empty tuple gives the class no listed base classes.
    tvx::ClassBuilder cls("UpdateUIItems", py::tuple());
    // Class-level False defaults mean a flag reads False even on an object whose __init__ never
    // assigned it.
    for (const char *flag : kFlags) cls.attr(flag, py::bool_(false));
    // The generated signature is passed as text, so every flag is keyword-capable and defaults to
    // False.
    cls.method("__init__", sig.c_str(), update_ui_items_init);
    cls.create();
}

void define_editor() {
    // Default records of the two refresh entries: one per method, made once.
    py::dict env;
    // The refresh signatures below contain the default text "UpdateUIItems()". This mapping lets
    // that text resolve the name when the defaults are evaluated.
    env["UpdateUIItems"] = tvx::global("UpdateUIItems");

    // Stratify derives from the QWidget found among the globals, so Qt widget events such as
    // showEvent and closeEvent below are overrides.
    tvx::ClassBuilder cls("Stratify", tvx::global("QWidget"),
                          "Segmentation editor: B-frame, en-face and 3-D views of an OCT volume with its layer "
                          "boundaries, AI segmentation and curve editing.");
    cls.method("__init__", "self, parentWindow=None, app_context=None, theme='dark'", editor_init);
    cls.attr("parentWindow", tvx::owner_link("parentWindow"));
    cls.method("setupUI", "self", editor_setup_ui);
    cls.method("_get_slab_key", "self", views::get_slab_key);
    cls.method("_sync_enface_slab_combobox", "self", views::sync_enface_slab_combobox, {.returns = "bool"});
    cls.method("_update_enface_square_state", "self, slab", views::update_enface_square_state);
    cls.method("_set_slab_by_key", "self, key", views::set_slab_by_key);
    cls.method("_get_enface_slab_preset", "self", views::get_enface_slab_preset);
    cls.method("_enface_display_levels", "self", views::enface_display_levels);
    cls.method("_apply_enface_display_levels", "self", views::apply_enface_display_levels);
    cls.method("_remember_enface_slab_selection", "self", views::remember_enface_slab_selection);
    cls.method("_populate_enface_slab_combobox", "self", views::populate_enface_slab_combobox);
    // slot() with no types registers the method as a slot taking no declared arguments beyond
    // self.
    cls.method("onEnfaceModeButtonClicked", "self", views::on_enface_mode_button_clicked, slot());
    cls.method("_enface_slab_boundaries", "self, curves, nrows, offsets", views::enface_slab_boundaries);
    cls.method("_refresh_enface_projection", "self", views::refresh_enface_projection);
    cls.method("get_closest_within", "self, arr, v, d", ai_edit::get_closest_within);
    // The options struct here only sets the return annotation, so this method is not registered as
    // a slot.
    cls.method("_update_interp_regions", "self, interp_range: list", ai_edit::update_interp_regions, {.returns = "None"});
    cls.method("_create_progress_dialog",
               "self, title: str, text: str, cancelable: bool = False, cancle_callback=None",
               editor_create_progress_dialog, {.returns = "QProgressDialog"});
    cls.method("_update_progress_dialog", "self, msg, value: int, text: str = None", editor_update_progress_dialog,
               {.returns = "None"});
    cls.method("_on_theme_changed", "self, event_data", editor_on_theme_changed, {.returns = "None"});
    cls.method("keyReleaseEvent", "self, event", editor_key_release_event, {.returns = "None"});
    cls.method("showEvent", "self, event", shell::show_event, {.returns = "None"});
    cls.method("reset_state", "self", shell::reset_state, {.returns = "None"});
    cls.method("closeEvent", "self, event", shell::close_event, {.returns = "None"});
    cls.method("eventFilter", "self, obj, event", shell::event_filter, {.returns = "bool"});
    cls.method("onTabChanged", "self, autoRange: bool = False, roi_update: bool = False", shell::on_tab_changed, {.returns = "None"});
    cls.method("onResetCamera", "self", views::on_reset_camera);
    cls.method("_apply_default_3d_camera", "self", views::apply_default_3d_camera);
    cls.method("_render_3d_view", "self", views::render_3d_view);
    cls.method("_on_all_curves_3d_changed", "self, state", views::on_all_curves_3d_changed, slot());
    cls.method("_on_3d_mode_changed", "self, mode", views::on_3d_mode_changed, slot());
    cls.method("_take_layout", "self, parent_layout, nested_layout", shell::take_layout);
    cls.method("_wrap_layout", "self, parent_layout, nested_layout", shell::wrap_layout);
    cls.method("_wrap_toolbar_and_view", "self, parent_layout, toolbar_layout, view", shell::wrap_toolbar_and_view);
    cls.method("_setup_view_docks", "self", shell::setup_view_docks, {.returns = "None"});
    cls.method("_apply_initial_dock_widths", "self", shell::apply_initial_dock_widths);
    cls.method("_equalize_bframe_dock_widths", "self", shell::equalize_bframe_dock_widths);
    cls.method("_apply_view_dock_style", "self", shell::apply_view_dock_style, {.returns = "None"});
    cls.method("onHideLeft", "self", shell::on_hide_left, slot());
    cls.method("onToggleBframeACurves", "self", shell::on_toggle_bframeA_curves, slot());
    cls.method("onHideRight", "self", shell::on_hide_right, slot());
    cls.method("onGPU_changed", "self", ai_edit::on_gpu_changed, slot());
    cls.method("onSparseCheckBoxChanged", "self", ai_edit::on_sparse_changed, slot());
    cls.method("on_AISeg", "self", ai_edit::on_ai_seg, slot());
    // The declared types "int, str" match the value and text parameters, so a signal carrying an
    // int and a string can connect to this slot.
    cls.method("_on_ai_seg_progress", "self, value: int, text: str", ai_edit::on_ai_seg_progress, slot("int, str"));
    // The three declared slot types match the curve data, fluid data and elapsed-seconds
    // parameters in order.
    cls.method("_on_ai_seg_finished", "self, curve_data, fluid_data, elapsed: float", ai_edit::on_ai_seg_finished, slot("object, object, float"));
    cls.method("_on_ai_seg_failed", "self, error_message: str", ai_edit::on_ai_seg_failed, slot("str"));
    cls.method("onTranspose", "self", views::on_transpose, slot());
    cls.method("onRunInterpolation", "self", ai_edit::on_run_interpolation, slot());
    cls.method("onSwitchInterpolation", "self", ai_edit::on_switch_interpolation, slot());
    cls.method("on_changedAllLayerVisibility", "self, state", ai_edit::on_changed_all_layer_visibility, slot());
    cls.method("on_changedLayerVisibility", "self, state", ai_edit::on_changed_layer_visibility, slot());
    cls.method("onCorrector_changed", "self, text: str", ai_edit::on_corrector_changed, slot());
    // Two loops register six colour-bar slots, one per view and end. An example name is
    // onDoubleSpinBox_enfaceA_cmbar_low_changed. Each name comes from the pieces exactly as
    // spelled, including "heigh".
    for (const char *view : {"enfaceA", "bframeA", "bframeB"}) {
        for (const char *end : {"low", "heigh"}) {
            std::string name = std::string("onDoubleSpinBox_") + view + "_cmbar_" + end + "_changed";
            // views::cmbar_slot is called with the view and end strings, so each of the six slots
            // gets its own callable.
            cls.method(name.c_str(), "self", views::cmbar_slot(view, end), slot());
        }
    }
    cls.method("onIndicatorChanged", "self, indx: list", views::on_indicator_changed, slot());
    cls.method("_isCtrlPressed", "self", views::is_ctrl_pressed, {.returns = "bool"});
    cls.method("onBframeAMousePos", "self, pos", views::on_bframe_a_mouse_pos, slot());
    cls.method("onBframeBMousePos", "self, pos", views::on_bframe_b_mouse_pos, slot());
    cls.method("onEnfaceMousePos", "self, pos", views::on_enface_mouse_pos, slot());
    cls.method("onPlotHoverLeft", "self", views::on_plot_hover_left, slot());
    // This is registered as a staticmethod, so its signature has no self and it only works on the
    // image and coordinates passed in.
    cls.staticmethod("_pixel_value_text", "image, x: int, y: int", views::pixel_value_text);
    cls.method("_update_mouse_status", "self, source: str, image_item, pos, native_pos=None", views::update_mouse_status, {.returns = "None"});
    cls.method("_slow_ascan_count", "self", views::slow_ascan_count, {.returns = "int"});
    cls.method("_clamp_slow_scan_idx", "self", views::clamp_slow_scan_idx);
    cls.method("_setSlowScanIdx", "self, idx: int, refresh: bool = True", views::set_slow_scan_idx);
    cls.method("_enface_indicator_items", "self", views::enface_indicator_items);
    cls.method("onIndicatorEnfaceAChanged", "self, indx: list", views::on_indicator_enface_a_changed, slot());
    cls.method("onIndicatorEnfaceBChanged", "self, indx: list", views::on_indicator_enface_b_changed, slot());
    cls.method("_setFrameIdxFromIndicator", "self, frame_idx: int", views::set_frame_idx_from_indicator);
    cls.method("_on_3d_view_clicked", "self, display_x: int, display_y: int", views::on_3d_view_clicked, {.returns = "None"});
    cls.method("_sync_enface_pick_scales", "self", views::sync_enface_pick_scales);
    cls.method("_apply_3d_pick_to_frames", "self, world_x: float, world_y: float", views::apply_3d_pick_to_frames);
    cls.method("onChangeBframeType", "self", views::on_change_bframe_type, slot());
    cls.method("_sync_bframe_b_corrector_menu", "self", views::sync_bframe_b_corrector_menu);
    cls.method("onChangeBframeLayout", "self", shell::on_change_bframe_layout, slot());
    cls.method("onColormap_changed", "self, cmpbar", views::on_colormap_changed, slot());
    cls.method("on_changedLayerBoundryStyle", "self, btn", ai_edit::on_changed_layer_boundary_style, slot());
    cls.method("onEnfaceA_Slab_changed", "self", views::on_enface_a_slab_changed, slot());
    cls.method("onPermute_changed", "self, state", views::on_permute_changed, slot());
    cls.method("onFlip_changed", "self, state", views::on_flip_changed, slot());
    cls.method("_on_SegData_Edited", "self, idx: int, curve: np.ndarray", ai_edit::on_seg_data_edited, slot());
    {
        // The options start as the same slot options as other slots, with no declared types, and
        // then one field is added.
        tvx::MethodOpts range_opts = slot();
        // subclass_ok names the "bounds" parameter. This setting applies only to this
        // range-changed slot.
        range_opts.subclass_ok = "bounds";
        cls.method("_on_CurveEdit_range_changed", "self, idx: int, bounds: list", ai_edit::on_curve_edit_range_changed,
                   range_opts);
    }
    cls.method("_on_CurveEditorType_Changed", "self, editor_type: str", ai_edit::on_curve_editor_type_changed, slot());
    cls.method("_create_surface_from_image", "self, img: np.ndarray", views::create_surface_from_image);
    cls.method("_invalidateVolumeCache", "self", editor_invalidate_volume_cache, {.returns = "None"});
    // A staticmethod: the contrast window is computed from the data, its stored range and the two
    // spin values, without editor state.
    cls.staticmethod("_contrast_window", "data, stored_range, spin_low: float, spin_high: float", views::contrast_window);
    cls.method("_oct_display_levels", "self", views::oct_display_levels);
    cls.method("_oct_volume_as_display_uint8", "self", views::oct_volume_as_display_uint8);
    cls.method("_slow_scan_volume_for_save", "self", views::slow_scan_volume_for_save);
    cls.method("_bind_plot_stack_save_window", "self, plot", editor_bind_plot_stack_save_window, {.returns = "None"});
    cls.method("_getOctVolumeData", "self", pipeline::get_oct_volume_data);
    cls.method("_ensureVolumeDataOnPlots", "self, oct_data", pipeline::ensure_volume_data_on_plots, {.returns = "None"});
    cls.method("_refreshBrowseFrame", "self", pipeline::refresh_browse_frame, {.returns = "None"});
    cls.method("_curve_frame_idx", "self, curve_data", pipeline::curve_frame_idx, {.returns = "int"});
    cls.method("_bframe_worker_instance", "self", pipeline::bframe_worker_instance);
    // The default UpdateUIItems() is resolved through env. Per the comment above, it is created
    // once per method, not on each call.
    cls.method("request_bframe_refresh",
               "self, updateItems: UpdateUIItems = UpdateUIItems(), browse_mode: bool = False",
               pipeline::request_bframe_refresh, {.returns = "None", .env = env});
    // Unlike the two refresh entries, `heavy` has no default, so callers must always pass an
    // UpdateUIItems.
    cls.method("_schedule_bframe_pixel_work", "self, heavy: UpdateUIItems", pipeline::schedule_bframe_pixel_work, {.returns = "None"});
    cls.method("_on_bframe_result", "self, token: int, payload, error", pipeline::on_bframe_result, {.returns = "None"});
    cls.method("_refreshGUI", "self, updateItems: UpdateUIItems = UpdateUIItems(), browse_mode: bool = False",
               pipeline::refresh_gui, {.returns = "None", .env = env});
    cls.method("update_camera_parameters", "self, caller, event", pipeline::update_camera_parameters, {.returns = "None"});
    cls.staticmethod("getIcon", "iconName: str", editor_get_icon, {.returns = "QIcon"});
    // Every method and attribute has to be registered on the builder before create() is called.
    cls.create();
}

}  // namespace editor
