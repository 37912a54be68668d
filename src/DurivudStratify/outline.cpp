// The shape of the window class: every member in definition order with its
// signature, slot registration and binding. Bodies live in the files of
// their concern.
#include "icons.h"
#include "workspace.h"
#include "views.h"
#include "loading.h"
#include "drop.h"

namespace workspace {

namespace {

// Builds a frozenset from C strings. A table stored on the class this way cannot be changed in
// place by any instance.
py::object frozen(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(s);
    return tvx::builtin("frozenset")(l);
}

// Suffixes of files that may hold a volume. It overlaps the image table in .dcm, .tif and .tiff,
// so those suffixes appear in both.
py::object _volume_file_extensions_table() {
    return frozen({".foct", ".oct", ".ioct", ".dcm", ".tif", ".tiff", ".ssada", ".octa", ".img"});
}

// Single-image suffixes. .dcm appears here as well as in the volume table.
py::object _image_file_extensions_table() {
    return frozen({".tif", ".tiff", ".png", ".jpg", ".jpeg", ".bmp", ".gif", ".dcm"});
}

// A tuple, so the variable names keep their order. volume_size, permute and flip are the same
// curve fields that read_mat_curve selects.
py::object _mat_drop_variables_table() {
    return py::make_tuple("oct", "octa", "curve", "seg", "imgMat", "imageMat", "octaMat", "imageMatAg",
                          "volume_size", "permute", "flip", "flatten_offset", "flatten_baseline");
}

// Maps each data kind to its settings key. Only oct, octa and seg have entries, so any other kind
// finds no key.
py::object _loader_settings_keys_table() {
    py::dict d;
    d["oct"] = "oct_loader";
    d["octa"] = "octa_loader";
    d["seg"] = "seg_loader";
    return d;
}


}  // namespace

// Registers DurivudStratify as a QMainWindow subclass, one call per member, each name followed by
// the C++ function that implements it. cls.create() comes after every method and attribute has
// been added.
void define_window() {
    tvx::ClassBuilder cls("DurivudStratify", tvx::global("QMainWindow"),
                          "Main window of the tool: OCT/OCTA data visualisation, layer segmentation and analysis.");
    // The only method given an explicit theme default; extra keyword arguments are taken through
    // **kwargs.
    cls.method("__init__", "self, parentWindow=None, app_context=None, theme='dark', **kwargs", window_init);  // 1
    // parentWindow is added as a class-level attribute built by tvx::owner_link, not as a method.
    cls.attr("parentWindow", tvx::owner_link("parentWindow"));
    cls.method("setupUI", "self", window_setup_ui);  // 2
    cls.method("initialize_tabs", "self", window_initialize_tabs, {});  // 3
    cls.method("add_next_tab", "self", window_add_next_tab, {});  // 4
    cls.method("add_layer_segmentation_tab", "self, idx: int", window_add_layer_segmentation_tab, {});  // 5
    // The text after the name is a Python parameter list with its defaults. .returns gives the
    // return type in the same notation; members passed {} carry no such entry.
    cls.method("_reset_for_new_data", "self, clear_file_paths: bool = False", window_reset_for_new_data, {.returns = "None"});  // 6
    cls.method("cleanup", "self", window_cleanup, {.returns = "None"});  // 7
    cls.method("updateResolution", "self, resolution, scan_size", update_resolution, {});  // 8
    // showEvent and hideEvent are QMainWindow overrides that Qt calls on the window itself, so
    // they carry no slot options.
    cls.method("showEvent", "self, event", window_show_event, {.returns = "None"});
    cls.method("hideEvent", "self, event", window_hide_event, {.returns = "None"});
    cls.method("closeEvent", "self, event: Any", window_close_event, {});  // 9
    cls.method("keyReleaseEvent", "self, event: Any", key_release_event, {});  // 10
    cls.method("_confirm_octa_size_with_oct", "self", confirm_octa_size_with_oct, {.returns = "bool"});  // 11
    // Class attributes are added between methods in definition order. The two classmethods that
    // follow take cls, so they can reach these tables without an instance.
    cls.attr("_VOLUME_FILE_EXTENSIONS", _volume_file_extensions_table());
    cls.attr("_IMAGE_FILE_EXTENSIONS", _image_file_extensions_table());
    cls.classmethod("_is_volume_capable_file", "cls, file_path: str", is_volume_capable_file, {.returns = "bool"});  // 12
    cls.classmethod("_is_image_file", "cls, file_path: str", is_image_file, {.returns = "bool"});  // 13
    // Parameters after * are keyword-only, so suggested and reason must be passed by name.
    cls.method("_prompt_volume_load_type", "self, source_name: str, *, suggested: str | None = None, reason: str | None = None", prompt_volume_load_type, {.returns = "str | None"});  // 14
    cls.method("_resolve_dropped_file_type", "self, file_path: str", resolve_dropped_file_type, {.returns = "str | None"});  // 15
    cls.method("_load_file_as_type", "self, file_path: str, data_type: str", load_file_as_type, {.returns = "None"});  // 16
    cls.method("load_droped_file", "self, file_path: str, file_type: str = None, group_data: dict = None", load_droped_file, {});  // 17
    cls.method("_update_datasource_dropdown", "self", window_update_datasource_dropdown, {});  // 18
    cls.method("_create_progress_dialog", "self, title: str, text: str, max_value: int = 100, cancelable: bool = False, cancel_callback: Callable | None = None", window_create_progress_dialog, {});  // 19
    cls.method("_update_progress_dialog", "self, msg: QProgressDialog, value: int, text: str = None", window_update_progress_dialog, {});  // 20
    // Slots get .slot = true and a slot_types string of Qt argument types. An empty string, as
    // here, declares a slot that takes no signal arguments.
    cls.method("onROIChanged", "self", on_roi_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 21
    cls.method("updateResolutionDlg", "self", update_resolution_dlg, {.slot = true, .slot_types = tvx::slot_types("")});  // 22
    cls.method("on_changedOCTAVisibility", "self", on_changed_octa_visibility, {.slot = true, .slot_types = tvx::slot_types("")});  // 23
    // Static methods take neither self nor cls, so these two depend only on the mime data they are
    // given.
    cls.staticmethod("_urls_to_local_paths", "mime_data", urls_to_local_paths, {.returns = "list[str]"});  // 24
    cls.staticmethod("_extract_dropped_path", "mime_data", extract_dropped_path, {.returns = "str"});  // 25
    // Each drop target has three handlers: drop, drag-enter and drag-leave. This holds for the OCT
    // file, OCTA file and segmentation file targets; the loadData set follows with enter, leave
    // and drop.
    cls.method("on_OCTFile_dropEvent", "self, event", on_oct_file_drop, {});  // 26
    cls.method("on_OCTFile_dragEnterEvent", "self, event: Any", on_oct_file_drag_enter, {});  // 27
    cls.method("on_OCTFile_dragLeaveEvent", "self, event: Any", on_oct_file_drag_leave, {});  // 28
    cls.method("on_OCTAFile_dropEvent", "self, event: Any", on_octa_file_drop, {});  // 29
    cls.method("on_OCTAFile_dragEnterEvent", "self, event: Any", on_octa_file_drag_enter, {});  // 30
    cls.method("on_OCTAFile_dragLeaveEvent", "self, event: Any", on_octa_file_drag_leave, {});  // 31
    cls.method("on_SegFile_dropEvent", "self, event: Any", on_seg_file_drop, {});  // 32
    cls.method("on_SegFile_dragEnterEvent", "self, event: Any", on_seg_file_drag_enter, {});  // 33
    cls.method("on_SegFile_dragLeaveEvent", "self, event: Any", on_seg_file_drag_leave, {});  // 34
    cls.method("on_loadData_dragEnterEvent", "self, event: Any", on_load_data_drag_enter, {});  // 35
    cls.method("on_loadData_dragLeaveEvent", "self, event: Any", on_load_data_drag_leave, {});  // 36
    cls.method("on_loadData_dropEvent", "self, event: Any", on_load_data_drop, {});  // 37
    cls.method("_load_dropped_tvx_mat_file", "self, file_path: str", load_dropped_tvx_mat_file, {.returns = "None"});  // 38
    cls.attr("_MAT_DROP_VARIABLES", _mat_drop_variables_table());
    cls.method("_read_dropped_tvx_mat_payload", "self, path=None, progress_callback=None", read_dropped_tvx_mat_payload, {.returns = "dict"});  // 39
    cls.method("_read_dropped_mat_payload", "self, file_path: str, progress", read_dropped_mat_payload, {.returns = "dict"});  // 40
    // any dictionary, subclasses too (OrderedDict, the host's DataDict)
    cls.staticmethod("_convert_mat_selected", "selected: dict", convert_mat_selected,
                     {.returns = "dict", .subclass_ok = "selected"});  // 41
    // Like _convert_mat_selected, this accepts dictionary subclasses for its dictionary parameter,
    // through .subclass_ok.
    cls.staticmethod("_mat_curve_from_dict", "data: dict, file_path: str, progress=None", mat_curve_from_dict,
                     {.subclass_ok = "data"});  // 42
    cls.staticmethod("_tvx_mat_payload_from_data", "data, file_path: str, ext: str", tvx_mat_payload_from_data, {.returns = "dict"});  // 43
    cls.method("_on_tvx_mat_drop_finished", "self, result: dict, ctx: dict", on_tvx_mat_drop_finished, {.returns = "None"});  // 44
    cls.method("_ask_tvx_mat_data_type", "self, file_path: str, value", ask_tvx_mat_data_type, {.returns = "None"});  // 45
    cls.method("_prompt_dropped_value_data_type", "self, source_name: str, value, file_path: str | None = None, workspace_var_name: str | None = None", prompt_dropped_value_data_type, {.returns = "bool"});  // 46
    cls.method("_load_dropped_workspace_volume", "self, volume: np.ndarray, var_name: str | None, data_kind: str", load_dropped_workspace_volume, {.returns = "None"});  // 47
    cls.method("_load_layer_seg_from_array", "self, array: np.ndarray, source_name: str, file_path: str | None = None, workspace_var_name: str | None = None", load_layer_seg_from_array, {.returns = "bool"});  // 48
    cls.method("_load_tvx_mat_value", "self, file_path: str, value, data_type: str", load_tvx_mat_value, {.returns = "None"});  // 49
    cls.method("_select_tvx_mat_field", "self, file_path: str, ext: str", select_tvx_mat_field, {.returns = "None"});  // 50
    // A static helper that takes the reader as a callable along with the path it should read.
    cls.staticmethod("_safe_read", "reader: Callable, file_path: str", safe_read, {});  // 51
    cls.staticmethod("_unwrap_tvx_mat_value", "value", unwrap_tvx_mat_value, {});  // 52
    cls.method("onTransform_changed", "self", on_transform_changed, {});  // 53
    // The only member here given a docstring through .doc.
    cls.method("_calculate_roi_safe", "self, volume_data: np.ndarray", calculate_roi_safe,
               {.doc = "Compute ROI, falling back to full height when surface fitting has no samples.",
                .returns = "tuple[int, int]"});  // 54
    cls.method("onAutoROI", "self", on_auto_roi, {.slot = true, .slot_types = tvx::slot_types("")});  // 55
    // Registered with empty slot_types, while both of its bool parameters have defaults that
    // direct calls may override.
    cls.method("onTabChanged", "self, autoRange: bool = False, roi_update: bool = False", on_tab_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 56
    cls.method("_make_status_label", "self, *, min_width: int, tooltip: str", window_make_status_label, {.returns = "QLabel"});  // 57
    cls.method("_make_status_separator", "self", window_make_status_separator, {.returns = "QLabel"});  // 58
    cls.method("_update_data_status_bar", "self", window_update_data_status_bar, {.returns = "None"});  // 59
    cls.method("onFrameIdx_changed", "self", on_frame_idx_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 60
    cls.method("_scheduleBrowseRefresh", "self", schedule_browse_refresh, {.returns = "None"});  // 61
    cls.method("_isCtrlBrowseActive", "self", is_ctrl_browse_active, {.returns = "bool"});  // 62
    cls.method("_refreshFrameViews", "self, browse_mode: bool = False", refresh_frame_views, {.returns = "None"});  // 63
    cls.method("_finishFrameBrowse", "self, full_refresh: bool = True", finish_frame_browse, {.returns = "None"});  // 64
    cls.method("_onFrameBrowseTick", "self", on_frame_browse_tick, {.returns = "None"});  // 65
    cls.method("on_octNameChanged", "self", on_oct_name_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 66
    cls.method("on_octaNameChanged", "self", on_octa_name_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 67
    cls.method("on_segNameChanged", "self", on_seg_name_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 68
    cls.method("on_transferData", "self, data_type: str", on_transfer_data, {.slot = true, .slot_types = tvx::slot_types("")});  // 69
    cls.method("_remember_dir", "self, path", remember_dir, {});  // 70
    cls.method("_dialog_dir", "self", dialog_dir, {});  // 71
    cls.method("on_saveData", "self", on_save_data, {.slot = true, .slot_types = tvx::slot_types("")});  // 72
    cls.method("onPermute_changed", "self, state: bool", on_permute_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 73
    cls.method("onFlip_changed", "self, state: bool", on_flip_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 74
    // _start_volume_load hands this to the progress dialog as cancel_callback. It only asks the
    // worker to cancel, and only when the worker is still alive and running.
    cls.method("_cancel_volume_load", "self", cancel_volume_load, {.returns = "None"});  // 75
    // _load_refusal is an instance method because it reads window state. _volume_refusal and
    // _curve_size_refusal are static and look only at their arguments. _start_volume_load stores
    // _volume_refusal as the vet of each oct or octa job that has none.
    cls.method("_load_refusal", "self", load_refusal, {.returns = "str | None"});
    cls.staticmethod("_volume_refusal", "volume, label: str | None = None", volume_refusal, {.returns = "str | None"});
    cls.staticmethod("_curve_size_refusal", "curve, shape", curve_size_refusal, {.returns = "str | None"});
    cls.method("_start_volume_load", "self, jobs: list[dict[str, Any]], ctx: dict[str, Any]", start_volume_load, {.returns = "None"});  // 76
    // These four are connected to the worker in _start_volume_load. Their slot_types give the
    // arguments each receives: int and str, str and object, dict, and str.
    cls.method("_on_volume_load_progress", "self, value: int, text: str", on_volume_load_progress, {.slot = true, .slot_types = tvx::slot_types("int, str"), .returns = "None"});  // 77
    cls.method("_on_volume_load_partial", "self, kind: str, payload: object", on_volume_load_partial, {.slot = true, .slot_types = tvx::slot_types("str, object"), .returns = "None"});  // 78
    cls.method("_on_volume_load_finished", "self, result: dict", on_volume_load_finished, {.slot = true, .slot_types = tvx::slot_types("dict"), .returns = "None"});  // 79
    cls.method("_on_volume_load_failed", "self, message: str", on_volume_load_failed, {.slot = true, .slot_types = tvx::slot_types("str"), .returns = "None"});  // 80
    cls.method("_oct_loader_for_path", "self, path: str", oct_loader_for_path, {});  // 81
    cls.method("_octa_loader_for_path", "self, path: str", octa_loader_for_path, {});  // 82
    cls.method("_seg_loader_for_path", "self, path: str", seg_loader_for_path, {});  // 83
    // _on_volume_load_finished picks one of these two, or _on_tvx_mat_drop_finished, by the ctx
    // mode: loadData, drop or tvx_mat_drop. A failing apply is rolled back there.
    cls.method("_apply_loadData_result", "self, result: dict, ctx: dict", apply_load_data_result, {.returns = "None"});  // 84
    cls.method("_apply_drop_load_result", "self, result: dict, ctx: dict", apply_drop_load_result, {.returns = "None"});  // 85
    cls.method("loadData", "self", load_data, {.slot = true, .slot_types = tvx::slot_types("")});  // 86
    cls.method("on_openFileDialog", "self, fileType: str", on_open_file_dialog, {.slot = true, .slot_types = tvx::slot_types("")});  // 87
    cls.method("_on_OCTData_changed", "self", on_oct_data_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 88
    cls.method("_on_OCTAData_changed", "self", on_octa_data_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 89
    cls.method("_on_SegData_changed", "self", on_seg_data_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 90
    // A dict stored on the class is shared by every instance. A change made to it in place through
    // one window is seen by all windows.
    cls.attr("_LOADER_SETTINGS_KEYS", _loader_settings_keys_table());
    cls.method("_loader_settings_entry", "self, kind: str", loader_settings_entry, {.returns = "dict | None"});  // 91
    cls.method("_custom_loader_configured", "self, kind: str", custom_loader_configured, {.returns = "bool"});  // 92
    cls.staticmethod("_file_matches_loader_filter", "file_path: str, filter_text: str", file_matches_loader_filter, {.returns = "bool"});  // 93
    cls.method("_should_use_custom_loader", "self, kind: str, file_path: str | None", should_use_custom_loader, {.returns = "bool"});  // 94
    cls.method("_get_custom_loader_function", "self, kind: str", get_custom_loader_function, {});  // 95
    cls.method("_on_Load_Settings", "self", on_load_settings, {.slot = true, .slot_types = tvx::slot_types("")});  // 96
    cls.method("_on_SegData_Edited", "self, idx: int, curve: Any", window_on_seg_data_edited, {.slot = true, .slot_types = tvx::slot_types("")});  // 97
    cls.method("_on_OCTFile_changed", "self", on_oct_file_changed, {.slot = true, .slot_types = tvx::slot_types("")});  // 98
    cls.method("_create_surface_from_image", "self, img: np.ndarray", window_create_surface_from_image, {.returns = "Any"});  // 99
    // Static, so _load_tiff_volume reaches both through the class without an instance.
    cls.staticmethod("_as_grayscale_volume", "image: np.ndarray", as_grayscale_volume, {});  // 100
    cls.staticmethod("_sanitize_float_volume", "data: np.ndarray | None", sanitize_float_volume, {.returns = "np.ndarray | None"});  // 101
    cls.staticmethod("_data_intensity_range", "data: np.ndarray | None", data_intensity_range, {.returns = "list[float]"});  // 102
    // The readers are static and take filePath. loadOCTFile and loadOCTAFile call
    // _load_tiff_volume through the class, passing progress_callback by keyword.
    cls.staticmethod("_load_tiff_volume", "filePath: str, progress_callback=None", load_tiff_volume, {});  // 103
    cls.staticmethod("loadOCTFile", "filePath: str, progress_callback=None", load_oct_file, {});  // 104
    cls.staticmethod("loadOCTAFile", "filePath: str, progress_callback=None", load_octa_file, {});  // 105
    cls.staticmethod("_ui_flip_text", "flip", ui_flip_text);  // 106
    cls.method("_apply_curve_to_state", "self, curve_data, source_name: str = ''", apply_curve_to_state, {.returns = "bool"});  // 107
    cls.method("_data_bundle", "self", window_data_bundle);  // 108
    cls.method("_load_dropped_bundle", "self, file_path: str", load_dropped_bundle, {.returns = "None"});  // 109
    cls.method("_load_foreign_bundle", "self, file_path: str, bundle", load_foreign_bundle, {.returns = "None"});  // 110
    // Logs and turns every reader error into None. Callers see None both for an unknown suffix and
    // for a file that failed to read.
    cls.staticmethod("loadCurveFile", "filePath: str, progress_callback=None", load_curve_file, {.returns = "Any"});  // 111
    cls.staticmethod("loadDataFromFolder", "folderPath: str", load_data_from_folder, {});  // 112
    cls.method("_categorize_dropped_file", "self, file_path: str", categorize_dropped_file, {.returns = "str | None"});  // 113
    cls.staticmethod("_generic_file_data_type", "file_path: str", generic_file_data_type, {.returns = "str | None"});  // 114
    cls.method("_scan_directory_for_files", "self, directory: str", scan_directory_for_files, {.returns = "list[str]"});  // 115
    cls.staticmethod("_natural_sort_key", "file_path: str", natural_sort_key, {});  // 116
    cls.method("_dropped_file_data_type", "self, file_path: str", dropped_file_data_type, {.returns = "str | None"});  // 117
    cls.method("_handle_multi_file_drop", "self, files: list[str]", handle_multi_file_drop, {.returns = "bool"});  // 118
    cls.method("_load_image_stack", "self, image_files: list[str], data_type: str", load_image_stack, {.returns = "None"});  // 119
    cls.staticmethod("_read_single_image", "file_path: str", read_single_image, {.returns = "np.ndarray | None"});  // 120
    cls.staticmethod("_stack_images_loader", "paths: list[str], progress_callback=None", stack_images_loader, {.returns = "np.ndarray | None"});  // 121
    cls.method("load_dropped_volume_files", "self, volume_files: list[str], data_type: str = 'OCT'", load_dropped_volume_files, {});  // 122
    cls.method("load_dropped_seg_files", "self, seg_files: list[str]", load_dropped_seg_files, {});  // 123
    // Registered without an options struct, as __init__, setupUI, _data_bundle and _ui_flip_text
    // are.
    cls.method("eventFilter", "self, obj, event", window_event_filter);  // 124
    // Window-level drag and drop overrides, separate from the per-target handlers registered
    // above.
    cls.method("dragEnterEvent", "self, event", window_drag_enter, {});  // 125
    cls.method("dragMoveEvent", "self, event", window_drag_move, {});  // 126
    cls.method("dragLeaveEvent", "self, event", window_drag_leave, {});  // 127
    cls.method("dropEvent", "self, event", window_drop, {});  // 128
    // Given a lambda instead of a named function. It looks the name up with tvx::embedded_icon and
    // is annotated to return a QIcon.
    cls.staticmethod("getIcon", "iconName: str", [](std::string name) { return tvx::embedded_icon(name); },
                     {.returns = "QIcon"});  // 129
    cls.create();
}

}  // namespace workspace
