// Building the window: form, connections, status read-outs, settings.ini
// and the deferred tabs.
#include "workspace.h"

namespace workspace {

namespace {

py::object connect(py::handle signal, py::handle slot) {
    return signal.attr("connect")(slot);
}

// Connects `signal` of form widget `widget` to the window's method `method`.
void wire(py::handle self, py::handle ui, const char *widget, const char *signal, const char *method) {
    // Connects the form widget's signal to the window's method, both looked up by attribute name.
    connect(ui.attr(widget).attr(signal), self.attr(method));
}

// A button whose slot takes a fixed data kind: the adapter drops `checked`.
void wire_kind(py::handle self, py::handle ui, const char *button, const char *method, const char *kind) {
    // The adapter binds the kind as an argument and accepts `checked`, so a click calls for
    // example on_transferData("OCT").
    connect(ui.attr(button).attr("clicked"),
            tvx::weak_method(self, method, py::make_tuple(kind), "checked=False"));
}

// The widget's own handling of these events is replaced by the window's.
void replace_handlers(py::handle self, py::handle widget, std::initializer_list<std::pair<const char *, const char *>> map) {
    // Each named event handler on the widget is replaced by a weak adapter that calls the window's
    // method with the event.
    for (auto [event, method] : map)
        widget.attr(event) = tvx::weak_method(self, method, py::tuple(), "event", true);
}

void ignore_handlers(py::handle widget, std::initializer_list<const char *> events) {
    for (const char *event : events) widget.attr(event) = tvx::ignore_event_handler();
}

// "a, b" -> ["a", " b"]: lower-cased, split at commas, pieces kept as they are.
py::list split_patterns(py::object value) {
    return value.attr("lower")().attr("split")(",");
}

py::str filter_for(const char *prefix, py::list patterns) {
    py::list starred;
    // Prefixes each pattern with "*": prefix "OCT Files (" with [".oct", ".img"] gives "OCT Files
    // (*.oct *.img);;All Files (*)".
    for (py::handle p : patterns) starred.append(py::str("*") + py::str(p));
    return py::str(prefix) + py::str(" ").attr("join")(starred) + py::str(");;All Files (*)");
}

void read_settings(py::object self) {
    try {
        py::object parser = tvx::global("configparser").attr("ConfigParser")();
        // settings.ini is read from the directory of this module's __file__.
        py::object path = tvx::global("os").attr("path").attr("join")(
            tvx::global("os").attr("path").attr("dirname")(tvx::global("__file__")), "settings.ini");
        parser.attr("read")(path);
        // A missing DATA_PAIRS section or key raises KeyError, which the Exception handler below
        // catches.
        py::object section = parser.attr("__getitem__")("DATA_PAIRS");

        py::list oct = split_patterns(section.attr("__getitem__")("OCTExtensions"));
        self.attr("oct_file_extensions") = oct;
        self.attr("oct_file_filters") = filter_for("OCT Files (", oct);

        py::list octa = split_patterns(section.attr("__getitem__")("OCTAExtensions"));
        self.attr("octa_file_extensions") = octa;
        self.attr("octa_file_filters") = filter_for("OCTA Files (", octa);

        self.attr("seg_file_extensions") = split_patterns(section.attr("__getitem__")("SegExtensions"));

        py::dict pairs;
        size_t n = std::min(py::len(oct), py::len(octa));
        // Pairs the i-th OCT extension with the i-th OCTA extension; with 3 OCT and 2 OCTA entries
        // only 2 pairs are made.
        for (size_t i = 0; i < n; ++i) pairs[oct[i]] = octa[i];
        self.attr("data_extension_pairs") = pairs;
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are logged and reported; anything else propagates.
        if (!e.matches(PyExc_Exception)) throw;
        tvx::global("logging").attr("getLogger")().attr("error")("Failed to load settings.ini: %s", e.value());
        show_status(self, "Failed to load settings.ini", 5000);
    }
    // Result bundles always count as segmentation files.
    py::list seg;
    // Removes duplicates while keeping order: the ini entries come first, then the
    // TVXIMAGE_EXTENSIONS not already listed.
    for (py::handle p : py::list(self.attr("seg_file_extensions"))) {
        if (!seg.contains(p)) seg.append(p);
    }
    for (py::handle p : tvx::global("TVXIMAGE_EXTENSIONS")) {
        if (!seg.contains(p)) seg.append(p);
    }
    self.attr("seg_file_extensions") = seg;
    self.attr("seg_file_filters") = filter_for("Segmentation Files (", seg);
}

}  // namespace

py::object window_setup_ui(py::object self) {
    TVX_TRY("DurivudStratify.setupUI") {
        // The QMainWindow base is initialised first, so self can parent the timer and the form.
        tvx::init_base(tvx::global("QMainWindow"), self);
        py::object Qt = tvx::global("Qt");

        // The 16 ms single-shot timer parented to the window drives the browse throttling in
        // _scheduleBrowseRefresh and _onFrameBrowseTick.
        py::object timer = tvx::global("QTimer")(self);
        timer.attr("setSingleShot")(true);
        timer.attr("setInterval")(16);
        self.attr("_frame_browse_timer") = timer;
        connect(timer.attr("timeout"), self.attr("_onFrameBrowseTick"));  // 1

        py::object ui = tvx::global("Ui_DurivudStratify")();
        self.attr("ui") = ui;
        // setupUi creates the form's widgets on self; every ui.* lookup below depends on it.
        ui.attr("setupUi")(self);

        py::object central = ui.attr("centralwidget");
        central.attr("setContextMenuPolicy")(Qt.attr("ContextMenuPolicy").attr("PreventContextMenu"));
        self.attr("setAcceptDrops")(true);
        central.attr("setAcceptDrops")(true);
        // With the window installed as event filter, the window's eventFilter sees the central
        // widget's events.
        central.attr("installEventFilter")(self);

        wire(self, ui, "pushButton_update_resolution", "clicked", "updateResolutionDlg");  // 2
        // The flatten selector must not change by wheel or keys.
        ignore_handlers(ui.attr("comboBox_flatten"), {"wheelEvent", "keyPressEvent", "keyReleaseEvent"});
        // All three selectors feed onTransform_changed; permute and flip are connected again
        // further down, so a change there calls two slots in connection order.
        wire(self, ui, "comboBox_flatten", "currentTextChanged", "onTransform_changed");  // 3
        wire(self, ui, "comboBox_permute", "currentTextChanged", "onTransform_changed");
        wire(self, ui, "comboBox_flip", "currentTextChanged", "onTransform_changed");
        wire(self, ui, "spinBox_roi_bot", "valueChanged", "onROIChanged");
        wire(self, ui, "spinBox_roi_top", "valueChanged", "onROIChanged");
        wire(self, ui, "pushButton_auto_roi", "clicked", "onAutoROI");
        wire_kind(self, ui, "pushButton_transfer_oct", "on_transferData", "OCT");  // 9
        wire_kind(self, ui, "pushButton_transfer_octa", "on_transferData", "OCTA");
        wire_kind(self, ui, "pushButton_transfer_seg", "on_transferData", "Seg");
        wire(self, ui, "lineEdit_transfer_oct_name", "textChanged", "on_octNameChanged");  // 12
        wire(self, ui, "lineEdit_transfer_octa_name", "textChanged", "on_octaNameChanged");
        wire(self, ui, "lineEdit_transfer_seg_name", "textChanged", "on_segNameChanged");
        wire(self, ui, "pushButton_load_settings", "clicked", "_on_Load_Settings");  // 15

        ui.attr("statusbar").attr("setStyleSheet")("background-color: #16825d;color: #ffffff;font-size: 9pt;");
        self.attr("setWindowIcon")(self.attr("getIcon")("windowIcon"));

        // The host-workspace page leaves the tab widget; its lists stay alive.
        ui.attr("tabWidget_dataSource").attr("removeTab")(0);
        for (const char *name : {"label_25", "label_26", "label_27", "comboBox_flatten", "comboBox_flip",
                                 "comboBox_permute"})
            ui.attr(name).attr("hide")();

        struct Readout {
            const char *attr, *tooltip;
        };
        // The four read-outs are created through _make_status_label and stored on self under these
        // attribute names.
        const Readout readouts[] = {
            {"status_mouse_pos", "Pointer position in the hovered image"},
            {"status_pixel_value_pos", "Pixel value under the pointer"},
            {"status_data_shape", "Loaded volume shape (frames x rows x cols)"},
            {"status_data_dtype", "Loaded volume dtype"},
        };
        py::list labels;
        for (const Readout &r : readouts) {
            py::object label = self.attr("_make_status_label")(py::arg("min_width") = 0, py::arg("tooltip") = r.tooltip);
            self.attr(r.attr) = label;
            labels.append(label);
        }
        self.attr("_status_labels") = py::tuple(labels);
        py::object statusbar = ui.attr("statusbar");
        bool first = true;
        // A separator goes before every label except the first, giving L1 | L2 | L3 | L4.
        for (py::handle label : labels) {
            if (!first) statusbar.attr("addPermanentWidget")(self.attr("_make_status_separator")());
            statusbar.attr("addPermanentWidget")(label);
            first = false;
        }
        // Runs only after the labels exist, because it writes into them.
        self.attr("_update_data_status_bar")();

        // Extensions and filters are set before _update_datasource_dropdown runs.
        read_settings(self);
        self.attr("_update_datasource_dropdown")();

        wire(self, ui, "spinBox_frameIdx", "valueChanged", "onFrameIdx_changed");  // 16
        // The spin box's own key handling is ignored, so keys change the frame only through the
        // window's keyReleaseEvent while a plot has focus.
        ignore_handlers(ui.attr("spinBox_frameIdx"), {"keyPressEvent", "keyReleaseEvent"});
        wire(self, ui, "pushButton_refreshDatalist", "clicked", "_update_datasource_dropdown");  // 17
        wire(self, ui, "comboBox_OCT", "currentIndexChanged", "_on_OCTData_changed");
        wire(self, ui, "comboBox_OCTA", "currentIndexChanged", "_on_OCTAData_changed");
        wire(self, ui, "comboBox_Seg", "currentIndexChanged", "_on_SegData_changed");
        wire(self, ui, "lineEdit_OCTFilename", "textChanged", "_on_OCTFile_changed");  // 21
        struct PathField {
            const char *widget, *kind;
        };
        for (const PathField &f : {PathField{"lineEdit_OCTFilename", "OCT"}, PathField{"lineEdit_OCTAFilename", "OCTA"},
                                   PathField{"lineEdit_SegFilename", "Seg"}}) {
            // Builds names such as on_OCTFile_dropEvent; the strings live until the end of the
            // iteration, which covers the replace_handlers call.
            std::string base = std::string("on_") + f.kind + "File_";
            std::string drop = base + "dropEvent", enter = base + "dragEnterEvent", leave = base + "dragLeaveEvent";
            replace_handlers(self, ui.attr(f.widget),
                             {{"dropEvent", drop.c_str()}, {"dragEnterEvent", enter.c_str()}, {"dragLeaveEvent", leave.c_str()}});
        }
        wire_kind(self, ui, "pushButton_openOCT", "on_openFileDialog", "OCT");  // 22
        wire_kind(self, ui, "pushButton_openOCTA", "on_openFileDialog", "OCTA");
        wire_kind(self, ui, "pushButton_openSeg", "on_openFileDialog", "Seg");
        wire(self, ui, "pushButton_loadData", "clicked", "loadData");  // 25
        replace_handlers(self, ui.attr("pushButton_loadData"),
                         {{"dragEnterEvent", "on_loadData_dragEnterEvent"},
                          {"dragLeaveEvent", "on_loadData_dragLeaveEvent"},
                          {"dropEvent", "on_loadData_dropEvent"}});
        wire(self, ui, "comboBox_permute", "currentTextChanged", "onPermute_changed");  // 26
        wire(self, ui, "comboBox_flip", "currentTextChanged", "onFlip_changed");
        wire(self, ui, "checkBox_OCTA", "stateChanged", "on_changedOCTAVisibility");  // 28

        py::dict tabs;
        // A weak adapter: the window's own dict must not hold the window.
        tabs["Stratify"] = tvx::weak_method(self, "add_layer_segmentation_tab", py::tuple(), "idx", true);
        self.attr("tab_initializers") = tabs;
        // singleShot(0) defers tab creation to the event loop, after setupUI has returned.
        tvx::global("QTimer").attr("singleShot")(0, self.attr("initialize_tabs"));
        return py::none();
    }
    TVX_CATCH
}

py::object window_initialize_tabs(py::object self) {
    TVX_TRY("DurivudStratify.initialize_tabs") {
        // initialize_tabs restarts from the first initializer.
        self.attr("current_tab_index") = 0;
        self.attr("add_next_tab")();
        return py::none();
    }
    TVX_CATCH
}

py::object window_add_next_tab(py::object self) {
    TVX_TRY("DurivudStratify.add_next_tab") {
        py::list keys(self.attr("tab_initializers").attr("keys")());
        py::object index = self.attr("current_tab_index");
        // The chain stops once the index reaches the number of initializers.
        if (index.cast<size_t>() >= py::len(keys)) return py::none();
        py::object key = keys[index];
        try {
            // The initializer receives its index, which add_layer_segmentation_tab uses as idx.
            self.attr("tab_initializers")[key](index);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Without its editor the window still works: say so and stop here.
            tvx::global("logger").attr("error")("Failed to create the %s tab", key, py::arg("exc_info") = e.value());
            show_status(self, "Failed to create the Layer Segmentation tab", 5000);
            return py::none();
        }
        // One tab is built per event-loop pass, and the next is scheduled only after a success.
        self.attr("current_tab_index") = index + py::int_(1);
        tvx::global("QTimer").attr("singleShot")(0, self.attr("add_next_tab"));
        return py::none();
    }
    TVX_CATCH
}

py::object window_add_layer_segmentation_tab(py::object self, py::object idx) {
    TVX_TRY("DurivudStratify.add_layer_segmentation_tab") {
        py::object editor = tvx::global("Stratify")(py::arg("parentWindow") = self,
                                                      py::arg("app_context") = self.attr("app_context"),
                                                      py::arg("theme") = self.attr("theme"));
        self.attr("Stratify") = editor;
        // The window owns its editor: the editor's way back holds it weakly,
        // so the window and its scan die when the host lets it go.
        if (py::object(editor.attr("parentWindow")).is(self)) tvx::hold_weakly(editor, "parentWindow");
        py::object ui = self.attr("ui");
        ui.attr("horizontalLayout_15").attr("addWidget")(editor);
        // The control panel is inserted at the tab's index in the stacked widget.
        ui.attr("stackedWidget").attr("insertWidget")(idx, editor.attr("LayerSegCtrlPanelWidget"));
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
