// The shape of the window class: every member in definition order with its
// signature, slot registration and binding. Bodies live in the files of
// their concern; members not built yet raise NotImplementedError.
#include "icons.h"
#include "workspace.h"
#include "views.h"
#include "loading.h"

namespace workspace {

namespace {

py::object frozen(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(s);
    return py::module_::import("builtins").attr("frozenset")(l);
}

py::object _volume_file_extensions_table() {
    return frozen({".foct", ".oct", ".ioct", ".dcm", ".tif", ".tiff", ".ssada", ".octa", ".img"});
}

py::object _image_file_extensions_table() {
    return frozen({".tif", ".tiff", ".png", ".jpg", ".jpeg", ".bmp", ".gif", ".dcm"});
}

py::object _mat_drop_variables_table() {
    return py::make_tuple("oct", "octa", "curve", "seg", "imgMat", "imageMat", "octaMat", "imageMatAg",
                          "volume_size", "permute", "flip", "flatten_offset", "flatten_baseline");
}

py::object _loader_settings_keys_table() {
    py::dict d;
    d["oct"] = "oct_loader";
    d["octa"] = "octa_loader";
    d["seg"] = "seg_loader";
    return d;
}

// "int, str" -> (int, str), names taken from the builtins.
py::object slot_types(const char *names) {
    py::module_ builtins = py::module_::import("builtins");
    py::list types;
    for (py::handle n : py::str(names).attr("split")(",")) {
        std::string name = py::str(n).attr("strip")().cast<std::string>();
        if (!name.empty()) types.append(builtins.attr(name.c_str()));
    }
    return py::tuple(types);
}

}  // namespace

void define_window() {
    tvx::ClassBuilder cls("DurivudStratify", tvx::global("QMainWindow"),
                          "Main window of the tool: OCT/OCTA data visualisation, layer segmentation and analysis.");
    cls.method("__init__", "self, parentWindow=None, app_context=None, theme='dark', **kwargs", window_init);  // 1
    cls.method("setupUI", "self", window_setup_ui);  // 2
    cls.method("initialize_tabs", "self", window_initialize_tabs, {});  // 3
    cls.method("add_next_tab", "self", window_add_next_tab, {});  // 4
    cls.method("add_layer_segmentation_tab", "self, idx: int", window_add_layer_segmentation_tab, {});  // 5
    cls.method("_reset_for_new_data", "self, clear_file_paths: bool = False", window_reset_for_new_data, {.returns = "None"});  // 6
    cls.method("cleanup", "self", window_cleanup, {.returns = "None"});  // 7
    cls.method("updateResolution", "self, resolution, scan_size", update_resolution, {});  // 8
    cls.method("closeEvent", "self, event: Any", window_close_event, {});  // 9
    cls.method("keyReleaseEvent", "self, event: Any", key_release_event, {});  // 10
    cls.method("_confirm_octa_size_with_oct", "self", confirm_octa_size_with_oct, {.returns = "bool"});  // 11
    cls.attr("_VOLUME_FILE_EXTENSIONS", _volume_file_extensions_table());
    cls.attr("_IMAGE_FILE_EXTENSIONS", _image_file_extensions_table());
    cls.unbuilt("_is_volume_capable_file", "cls, file_path: str", {.returns = "bool"}, false, true);  // 12
    cls.unbuilt("_is_image_file", "cls, file_path: str", {.returns = "bool"}, false, true);  // 13
    cls.unbuilt("_prompt_volume_load_type", "self, source_name: str, *, suggested: str | None = None, reason: str | None = None", {.returns = "str | None"});  // 14
    cls.unbuilt("_resolve_dropped_file_type", "self, file_path: str", {.returns = "str | None"});  // 15
    cls.unbuilt("_load_file_as_type", "self, file_path: str, data_type: str", {.returns = "None"});  // 16
    cls.unbuilt("load_droped_file", "self, file_path: str, file_type: str = None, group_data: dict = None", {});  // 17
    cls.method("_update_datasource_dropdown", "self", window_update_datasource_dropdown, {});  // 18
    cls.method("_create_progress_dialog", "self, title: str, text: str, max_value: int = 100, cancelable: bool = False, cancel_callback: Callable | None = None", window_create_progress_dialog, {});  // 19
    cls.method("_update_progress_dialog", "self, msg: QProgressDialog, value: int, text: str = None", window_update_progress_dialog, {});  // 20
    cls.method("onROIChanged", "self", on_roi_changed, {.slot = true, .slot_types = slot_types("")});  // 21
    cls.method("updateResolutionDlg", "self", update_resolution_dlg, {.slot = true, .slot_types = slot_types("")});  // 22
    cls.method("on_changedOCTAVisibility", "self", on_changed_octa_visibility, {.slot = true, .slot_types = slot_types("")});  // 23
    cls.unbuilt("_urls_to_local_paths", "mime_data", {.returns = "list[str]"}, true);  // 24
    cls.unbuilt("_extract_dropped_path", "mime_data", {.returns = "str"}, true);  // 25
    cls.unbuilt("on_OCTFile_dropEvent", "self, event", {});  // 26
    cls.unbuilt("on_OCTFile_dragEnterEvent", "self, event: Any", {});  // 27
    cls.unbuilt("on_OCTFile_dragLeaveEvent", "self, event: Any", {});  // 28
    cls.unbuilt("on_OCTAFile_dropEvent", "self, event: Any", {});  // 29
    cls.unbuilt("on_OCTAFile_dragEnterEvent", "self, event: Any", {});  // 30
    cls.unbuilt("on_OCTAFile_dragLeaveEvent", "self, event: Any", {});  // 31
    cls.unbuilt("on_SegFile_dropEvent", "self, event: Any", {});  // 32
    cls.unbuilt("on_SegFile_dragEnterEvent", "self, event: Any", {});  // 33
    cls.unbuilt("on_SegFile_dragLeaveEvent", "self, event: Any", {});  // 34
    cls.unbuilt("on_loadData_dragEnterEvent", "self, event: Any", {});  // 35
    cls.unbuilt("on_loadData_dragLeaveEvent", "self, event: Any", {});  // 36
    cls.unbuilt("on_loadData_dropEvent", "self, event: Any", {});  // 37
    cls.unbuilt("_load_dropped_tvx_mat_file", "self, file_path: str", {.returns = "None"});  // 38
    cls.attr("_MAT_DROP_VARIABLES", _mat_drop_variables_table());
    cls.unbuilt("_read_dropped_tvx_mat_payload", "self, path=None, progress_callback=None", {.returns = "dict"});  // 39
    cls.unbuilt("_read_dropped_mat_payload", "self, file_path: str, progress", {.returns = "dict"});  // 40
    cls.unbuilt("_convert_mat_selected", "selected: dict", {.returns = "dict"}, true);  // 41
    cls.unbuilt("_mat_curve_from_dict", "data: dict, file_path: str, progress=None", {}, true);  // 42
    cls.unbuilt("_tvx_mat_payload_from_data", "data, file_path: str, ext: str", {.returns = "dict"}, true);  // 43
    cls.unbuilt("_on_tvx_mat_drop_finished", "self, result: dict, ctx: dict", {.returns = "None"});  // 44
    cls.unbuilt("_ask_tvx_mat_data_type", "self, file_path: str, value", {.returns = "None"});  // 45
    cls.unbuilt("_prompt_dropped_value_data_type", "self, source_name: str, value, file_path: str | None = None, workspace_var_name: str | None = None", {.returns = "bool"});  // 46
    cls.unbuilt("_load_dropped_workspace_volume", "self, volume: np.ndarray, var_name: str | None, data_kind: str", {.returns = "None"});  // 47
    cls.unbuilt("_load_layer_seg_from_array", "self, array: np.ndarray, source_name: str, file_path: str | None = None, workspace_var_name: str | None = None", {.returns = "bool"});  // 48
    cls.unbuilt("_load_tvx_mat_value", "self, file_path: str, value, data_type: str", {.returns = "None"});  // 49
    cls.unbuilt("_select_tvx_mat_field", "self, file_path: str, ext: str", {.returns = "None"});  // 50
    cls.unbuilt("_safe_read", "reader: Callable, file_path: str", {}, true);  // 51
    cls.unbuilt("_unwrap_tvx_mat_value", "value", {}, true);  // 52
    cls.method("onTransform_changed", "self", on_transform_changed, {});  // 53
    cls.method("_calculate_roi_safe", "self, volume_data: np.ndarray", calculate_roi_safe, {.returns = "tuple[int, int]"});  // 54
    cls.method("onAutoROI", "self", on_auto_roi, {.slot = true, .slot_types = slot_types("")});  // 55
    cls.method("onTabChanged", "self, autoRange: bool = False, roi_update: bool = False", on_tab_changed, {.slot = true, .slot_types = slot_types("")});  // 56
    cls.method("_make_status_label", "self, *, min_width: int, tooltip: str", window_make_status_label, {.returns = "QLabel"});  // 57
    cls.method("_make_status_separator", "self", window_make_status_separator, {.returns = "QLabel"});  // 58
    cls.method("_update_data_status_bar", "self", window_update_data_status_bar, {.returns = "None"});  // 59
    cls.method("onFrameIdx_changed", "self", on_frame_idx_changed, {.slot = true, .slot_types = slot_types("")});  // 60
    cls.method("_scheduleBrowseRefresh", "self", schedule_browse_refresh, {.returns = "None"});  // 61
    cls.method("_isCtrlBrowseActive", "self", is_ctrl_browse_active, {.returns = "bool"});  // 62
    cls.method("_refreshFrameViews", "self, browse_mode: bool = False", refresh_frame_views, {.returns = "None"});  // 63
    cls.method("_finishFrameBrowse", "self, full_refresh: bool = True", finish_frame_browse, {.returns = "None"});  // 64
    cls.method("_onFrameBrowseTick", "self", on_frame_browse_tick, {.returns = "None"});  // 65
    cls.method("on_octNameChanged", "self", on_oct_name_changed, {.slot = true, .slot_types = slot_types("")});  // 66
    cls.method("on_octaNameChanged", "self", on_octa_name_changed, {.slot = true, .slot_types = slot_types("")});  // 67
    cls.method("on_segNameChanged", "self", on_seg_name_changed, {.slot = true, .slot_types = slot_types("")});  // 68
    cls.method("on_transferData", "self, data_type: str", on_transfer_data, {.slot = true, .slot_types = slot_types("")});  // 69
    cls.method("_remember_dir", "self, path", remember_dir, {});  // 70
    cls.method("_dialog_dir", "self", dialog_dir, {});  // 71
    cls.method("on_saveData", "self", on_save_data, {.slot = true, .slot_types = slot_types("")});  // 72
    cls.method("onPermute_changed", "self, state: bool", on_permute_changed, {.slot = true, .slot_types = slot_types("")});  // 73
    cls.method("onFlip_changed", "self, state: bool", on_flip_changed, {.slot = true, .slot_types = slot_types("")});  // 74
    cls.method("_cancel_volume_load", "self", cancel_volume_load, {.returns = "None"});  // 75
    cls.method("_start_volume_load", "self, jobs: list[dict[str, Any]], ctx: dict[str, Any]", start_volume_load, {.returns = "None"});  // 76
    cls.method("_on_volume_load_progress", "self, value: int, text: str", on_volume_load_progress, {.slot = true, .slot_types = slot_types("int, str"), .returns = "None"});  // 77
    cls.method("_on_volume_load_partial", "self, kind: str, payload: object", on_volume_load_partial, {.slot = true, .slot_types = slot_types("str, object"), .returns = "None"});  // 78
    cls.method("_on_volume_load_finished", "self, result: dict", on_volume_load_finished, {.slot = true, .slot_types = slot_types("dict"), .returns = "None"});  // 79
    cls.method("_on_volume_load_failed", "self, message: str", on_volume_load_failed, {.slot = true, .slot_types = slot_types("str"), .returns = "None"});  // 80
    cls.method("_oct_loader_for_path", "self, path: str", oct_loader_for_path, {});  // 81
    cls.method("_octa_loader_for_path", "self, path: str", octa_loader_for_path, {});  // 82
    cls.method("_seg_loader_for_path", "self, path: str", seg_loader_for_path, {});  // 83
    cls.method("_apply_loadData_result", "self, result: dict, ctx: dict", apply_load_data_result, {.returns = "None"});  // 84
    cls.method("_apply_drop_load_result", "self, result: dict, ctx: dict", apply_drop_load_result, {.returns = "None"});  // 85
    cls.method("loadData", "self", load_data, {.slot = true, .slot_types = slot_types("")});  // 86
    cls.method("on_openFileDialog", "self, fileType: str", on_open_file_dialog, {.slot = true, .slot_types = slot_types("")});  // 87
    cls.method("_on_OCTData_changed", "self", on_oct_data_changed, {.slot = true, .slot_types = slot_types("")});  // 88
    cls.method("_on_OCTAData_changed", "self", on_octa_data_changed, {.slot = true, .slot_types = slot_types("")});  // 89
    cls.method("_on_SegData_changed", "self", on_seg_data_changed, {.slot = true, .slot_types = slot_types("")});  // 90
    cls.attr("_LOADER_SETTINGS_KEYS", _loader_settings_keys_table());
    cls.method("_loader_settings_entry", "self, kind: str", loader_settings_entry, {.returns = "dict | None"});  // 91
    cls.method("_custom_loader_configured", "self, kind: str", custom_loader_configured, {.returns = "bool"});  // 92
    cls.staticmethod("_file_matches_loader_filter", "file_path: str, filter_text: str", file_matches_loader_filter, {.returns = "bool"});  // 93
    cls.method("_should_use_custom_loader", "self, kind: str, file_path: str | None", should_use_custom_loader, {.returns = "bool"});  // 94
    cls.method("_get_custom_loader_function", "self, kind: str", get_custom_loader_function, {});  // 95
    cls.method("_on_Load_Settings", "self", on_load_settings, {.slot = true, .slot_types = slot_types("")});  // 96
    cls.method("_on_SegData_Edited", "self, idx: int, curve: Any", window_on_seg_data_edited, {.slot = true, .slot_types = slot_types("")});  // 97
    cls.method("_on_OCTFile_changed", "self", on_oct_file_changed, {.slot = true, .slot_types = slot_types("")});  // 98
    cls.method("_create_surface_from_image", "self, img: np.ndarray", window_create_surface_from_image, {.returns = "Any"});  // 99
    cls.staticmethod("_as_grayscale_volume", "image: np.ndarray", as_grayscale_volume, {});  // 100
    cls.staticmethod("_sanitize_float_volume", "data: np.ndarray | None", sanitize_float_volume, {.returns = "np.ndarray | None"});  // 101
    cls.staticmethod("_data_intensity_range", "data: np.ndarray | None", data_intensity_range, {.returns = "list[float]"});  // 102
    cls.staticmethod("_load_tiff_volume", "filePath: str, progress_callback=None", load_tiff_volume, {});  // 103
    cls.staticmethod("loadOCTFile", "filePath: str, progress_callback=None", load_oct_file, {});  // 104
    cls.staticmethod("loadOCTAFile", "filePath: str, progress_callback=None", load_octa_file, {});  // 105
    cls.staticmethod("_ui_flip_text", "flip", ui_flip_text);  // 106
    cls.method("_apply_curve_to_state", "self, curve_data, source_name: str = ''", apply_curve_to_state, {.returns = "bool"});  // 107
    cls.method("_data_bundle", "self", window_data_bundle);  // 108
    cls.unbuilt("_load_dropped_bundle", "self, file_path: str", {.returns = "None"});  // 109
    cls.unbuilt("_load_foreign_bundle", "self, file_path: str, bundle", {.returns = "None"});  // 110
    cls.staticmethod("loadCurveFile", "filePath: str, progress_callback=None", load_curve_file, {.returns = "Any"});  // 111
    cls.unbuilt("loadDataFromFolder", "folderPath: str", {}, true);  // 112
    cls.unbuilt("_categorize_dropped_file", "self, file_path: str", {.returns = "str | None"});  // 113
    cls.unbuilt("_generic_file_data_type", "file_path: str", {.returns = "str | None"}, true);  // 114
    cls.unbuilt("_scan_directory_for_files", "self, directory: str", {.returns = "list[str]"});  // 115
    cls.unbuilt("_natural_sort_key", "file_path: str", {}, true);  // 116
    cls.unbuilt("_dropped_file_data_type", "self, file_path: str", {.returns = "str | None"});  // 117
    cls.unbuilt("_handle_multi_file_drop", "self, files: list[str]", {.returns = "bool"});  // 118
    cls.unbuilt("_load_image_stack", "self, image_files: list[str], data_type: str", {.returns = "None"});  // 119
    cls.unbuilt("_read_single_image", "file_path: str", {.returns = "np.ndarray | None"}, true);  // 120
    cls.unbuilt("_stack_images_loader", "paths: list[str], progress_callback=None", {.returns = "np.ndarray | None"}, true);  // 121
    cls.unbuilt("load_dropped_volume_files", "self, volume_files: list[str], data_type: str = 'OCT'", {});  // 122
    cls.unbuilt("load_dropped_seg_files", "self, seg_files: list[str]", {});  // 123
    cls.method("eventFilter", "self, obj, event", window_event_filter);  // 124
    cls.unbuilt("dragEnterEvent", "self, event", {});  // 125
    cls.unbuilt("dragMoveEvent", "self, event", {});  // 126
    cls.unbuilt("dragLeaveEvent", "self, event", {});  // 127
    cls.unbuilt("dropEvent", "self, event", {});  // 128
    cls.staticmethod("getIcon", "iconName: str", [](std::string name) { return tvx::embedded_icon(name); },
                     {.returns = "QIcon"});  // 129
    cls.create();
}

}  // namespace workspace
