// Construction, layout and Ok-time validation of the loader settings dialog.
#include "settings.h"

#include <algorithm>

namespace loader_settings {

namespace {
const char *const kFilterTip =
    "Space-separated file patterns (e.g. *.mat *.tif). Matching files use this custom loader.";

py::object policy(const char *name) { return tvx::global("QSizePolicy").attr("Policy").attr(name); }
}  // namespace

// The attributes are set before the QDialog base is initialised. Then the widgets are built, the
// list is filled, and _restore_saved_settings runs last, when all three rows and the list exist.
py::object dialog_init(py::object self, py::object parentWindow, py::object data_loader_settings) {
    TVX_TRY("DurivuDoaderSettings.__init__") {
        self.attr("parentWindow") = parentWindow;
        self.attr("data_loader_settings") = data_loader_settings;
        self.attr("loaded_functions") = py::none();
        // The host base's own form is skipped: only QDialog behaviour is used.
        tvx::init_base(tvx::global("QDialog"), self, parentWindow);
        self.attr("setupUI")();
        self.attr("_refresh_loader_list")();
        self.attr("_restore_saved_settings")(data_loader_settings);
        return py::none();
    }
    TVX_CATCH
}

// A 24×24 auto-raised tool button showing the style's close icon.
py::object make_clear_button(py::object self) {
    TVX_TRY("DurivuDoaderSettings._make_clear_button") {
        py::object button = tvx::global("QToolButton")();
        py::object pixmap = tvx::global("QStyle").attr("StandardPixmap").attr("SP_DialogCloseButton");
        button.attr("setIcon")(self.attr("style")().attr("standardIcon")(pixmap));
        button.attr("setToolTip")("Clear");
        button.attr("setAutoRaise")(true);
        button.attr("setFixedSize")(24, 24);
        return button;
    }
    TVX_CATCH
}

// The width is the widest pixel advance among _ASSIGN_BUTTON_TEXTS plus 28, and never less than
// 96. A widest text of 60 px gives 88, raised to 96; 80 px gives 108. An empty collection gives
// 96.
py::object assign_button_width(py::object self) {
    TVX_TRY("DurivuDoaderSettings._assign_button_width") {
        py::object metrics = self.attr("fontMetrics")();
        long widest = 0;
        for (py::handle text : self.attr("_ASSIGN_BUTTON_TEXTS"))
            widest = std::max(widest, metrics.attr("horizontalAdvance")(text).cast<long>());
        return py::int_(std::max(widest + 28, 96L));
    }
    TVX_CATCH
}

// Returns a five-element tuple in the order host, assign button, line edit, filter edit, clear
// button. setup_ui names the attributes by this position.
py::object make_loader_row(py::object self, py::object assign_text, py::object filter_placeholder) {
    TVX_TRY("DurivuDoaderSettings._make_loader_row") {
        py::object btn_assign = tvx::global("QPushButton")(assign_text);
        btn_assign.attr("setFixedWidth")(self.attr("_assign_button_width")());
        py::object QLineEdit = tvx::global("QLineEdit");
        py::object line_edit = QLineEdit();
        // The loader field is read-only, so it changes only through the assign and clear buttons
        // or code.
        line_edit.attr("setReadOnly")(true);
        line_edit.attr("setPlaceholderText")("default");
        py::object filter_edit = QLineEdit();
        filter_edit.attr("setPlaceholderText")(filter_placeholder);
        filter_edit.attr("setToolTip")(kFilterTip);
        py::object btn_clear = self.attr("_make_clear_button")();
        py::object row = tvx::global("QHBoxLayout")();
        row.attr("setContentsMargins")(0, 0, 0, 0);
        row.attr("setSpacing")(6);
        row.attr("addWidget")(btn_assign);
        // Stretch 2 against 1 gives the loader field twice the filter's share of the spare width.
        row.attr("addWidget")(line_edit, 2);
        row.attr("addWidget")(tvx::global("QLabel")("Filters:"));
        row.attr("addWidget")(filter_edit, 1);
        row.attr("addWidget")(btn_clear);
        py::object host = tvx::global("QWidget")();
        host.attr("setLayout")(row);
        return py::make_tuple(host, btn_assign, line_edit, filter_edit, btn_clear);
    }
    TVX_CATCH
}

// Grid layout: the list column fills rows 0 to 3 of column 0, the assignment rows are rows 0 to 2
// and the preview row 3 across columns 1 and 2, and the button box is row 4 across all three
// columns.
py::object setup_ui(py::object self) {
    TVX_TRY("DurivuDoaderSettings.setupUI") {
        self.attr("setWindowTitle")("Load Data Settings");
        self.attr("setModal")(true);
        self.attr("resize")(900, 620);
        py::object outer = tvx::global("QVBoxLayout")(self);
        outer.attr("setContentsMargins")(0, 0, 0, 0);
        outer.attr("setSpacing")(0);
        py::object group = tvx::global("QGroupBox")("");
        py::object grid = tvx::global("QGridLayout")(group);
        grid.attr("setContentsMargins")(7, 7, 7, 7);
        grid.attr("setHorizontalSpacing")(8);
        grid.attr("setVerticalSpacing")(6);
        py::object ui = tvx::global("SimpleNamespace")();
        self.attr("ui") = ui;

        // The list column.
        py::object list = tvx::global("QListWidget")();
        list.attr("setMinimumWidth")(190);
        list.attr("setSizePolicy")(policy("Preferred"), policy("Expanding"));
        list.attr("setContextMenuPolicy")(tvx::global("Qt").attr("ContextMenuPolicy").attr("CustomContextMenu"));
        self.attr("list_widget") = list;
        py::object QPushButton = tvx::global("QPushButton");
        self.attr("btn_remove") = QPushButton("Remove");
        self.attr("btn_add_from_file") = QPushButton("Add from file");
        self.attr("btn_add_from_code") = QPushButton("Add from code");
        py::object list_buttons = tvx::global("QHBoxLayout")();
        for (const char *name : {"btn_remove", "btn_add_from_file", "btn_add_from_code"})
            list_buttons.attr("addWidget")(self.attr(name));
        py::object left_column = tvx::global("QVBoxLayout")();
        left_column.attr("setSpacing")(6);
        left_column.attr("addWidget")(list, 1);
        left_column.attr("addLayout")(list_buttons);
        py::object left_host = tvx::global("QWidget")();
        left_host.attr("setLayout")(left_column);
        grid.attr("addWidget")(left_host, 0, 0, 4, 1);

        // The three assignment rows.
        struct Row {
            const char *kind, *text, *placeholder;
        };
        // placeholder holds the name of a global, which tvx::global looks up when the row is
        // built.
        const Row rows[] = {{"oct", "OCT >>", "_DEFAULT_OCT_FILTER"},
                            {"octa", "OCTA >>", "_DEFAULT_OCTA_FILTER"},
                            {"seg", "Seg >>", "_DEFAULT_SEG_FILTER"}};
        int r = 0;
        for (const Row &row : rows) {
            py::object parts = self.attr("_make_loader_row")(py::arg("assign_text") = row.text,
                                                             py::arg("filter_placeholder") = tvx::global(row.placeholder));
            std::string k = row.kind;
            // For kind "oct" the names are oct_host, btn_assign_oct, line_edit_oct,
            // line_edit_oct_filter and btn_clear_oct, in the tuple's order.
            const std::string names[] = {k + "_host", "btn_assign_" + k, "line_edit_" + k, "line_edit_" + k + "_filter",
                                         "btn_clear_" + k};
            for (int i = 0; i < 5; ++i) self.attr(names[i].c_str()) = parts.attr("__getitem__")(py::int_(i));
            // r++ places the three hosts in rows 0, 1 and 2 of column 1, each spanning two
            // columns.
            grid.attr("addWidget")(self.attr(names[0].c_str()), r++, 1, 1, 2);
        }

        // The read-only source preview.
        py::object QPlainTextEdit = tvx::global("QPlainTextEdit");
        py::object preview = QPlainTextEdit();
        preview.attr("setReadOnly")(true);
        preview.attr("setLineWrapMode")(QPlainTextEdit.attr("LineWrapMode").attr("NoWrap"));
        preview.attr("setMinimumHeight")(120);
        preview.attr("setSizePolicy")(policy("Expanding"), policy("Expanding"));
        self.attr("code_editor") = preview;
        preview.attr("setFont")(source_font());
        grid.attr("addWidget")(preview, 3, 1, 1, 2);
        tvx::global("Highlighter")(preview.attr("document")(), py::arg("theme") = "dark");

        py::object QDialogButtonBox = tvx::global("QDialogButtonBox");
        py::object standard = QDialogButtonBox.attr("StandardButton");
        ui.attr("buttonBox") = QDialogButtonBox(standard.attr("Ok") | standard.attr("Cancel"));
        grid.attr("addWidget")(ui.attr("buttonBox"), 4, 0, 1, 3);

        grid.attr("setColumnStretch")(1, 1);
        grid.attr("setColumnStretch")(2, 1);
        // Rows 0 to 2 keep their natural height, and row 3, the preview, takes all the extra
        // height.
        for (int row = 0; row < 3; ++row) grid.attr("setRowStretch")(row, 0);
        grid.attr("setRowStretch")(3, 1);
        outer.attr("addWidget")(group, 1);

        auto connect = [&](const char *widget, const char *signal, const char *slot) {
            self.attr(widget).attr(signal).attr("connect")(self.attr(slot));
        };
        connect("btn_remove", "clicked", "_delete_selected_function");
        connect("btn_add_from_file", "clicked", "on_add_from_file");
        connect("btn_add_from_code", "clicked", "on_add_from_code");
        for (const char *k : {"oct", "octa", "seg"})
            connect(("btn_assign_" + std::string(k)).c_str(), "clicked", ("on_assign_" + std::string(k) + "_loader").c_str());
        for (const char *k : {"oct", "octa", "seg"})
            connect(("btn_clear_" + std::string(k)).c_str(), "clicked", ("on_clear_" + std::string(k) + "_loader").c_str());
        connect("list_widget", "currentItemChanged", "_on_list_selection_changed");
        connect("list_widget", "customContextMenuRequested", "_on_list_context_menu");
        ui.attr("buttonBox").attr("accepted").attr("connect")(self.attr("accept"));
        ui.attr("buttonBox").attr("rejected").attr("connect")(self.attr("reject"));

        // The bound method is passed rather than its result, so watch_required_filters can rebuild
        // the rows itself.
        tvx::global("watch_required_filters")(self.attr("_filter_validation_rows"));
        return py::none();
    }
    TVX_CATCH
}

// Each row is (label, loader field, filter field) for OCT, OCTA and Seg, in that order.
py::object filter_validation_rows(py::object self) {
    TVX_TRY("DurivuDoaderSettings._filter_validation_rows") {
        py::list rows;
        rows.append(py::make_tuple("OCT", self.attr("line_edit_oct"), self.attr("line_edit_oct_filter")));
        rows.append(py::make_tuple("OCTA", self.attr("line_edit_octa"), self.attr("line_edit_octa_filter")));
        rows.append(py::make_tuple("Seg", self.attr("line_edit_seg"), self.attr("line_edit_seg_filter")));
        return std::move(rows);
    }
    TVX_CATCH
}

py::object accept(py::object self) {
    TVX_TRY("DurivuDoaderSettings.accept") {
        // A falsy result from check_required_filters leaves the dialog open.
        py::object ok = tvx::global("check_required_filters")(self, self.attr("_filter_validation_rows")());
        if (!py::bool_(ok)) return py::none();
        // The base QDialog.accept is called directly; calling self.accept would re-enter this
        // override.
        tvx::global("QDialog").attr("accept")(self);
        return py::none();
    }
    TVX_CATCH
}

py::object on_browse_folder(py::object self) {
    TVX_TRY("DurivuDoaderSettings.on_browse_folder") {
        // Forwards to on_add_from_code, the same action as the "Add from code" button.
        self.attr("on_add_from_code")();
        return py::none();
    }
    TVX_CATCH
}

py::object on_browse_file(py::object self) {
    TVX_TRY("DurivuDoaderSettings.on_browse_file") {
        // Forwards to on_add_from_file, the same action as the "Add from file" button.
        self.attr("on_add_from_file")();
        return py::none();
    }
    TVX_CATCH
}

py::object on_text_changed(py::object, py::object) { return py::none(); }

}  // namespace loader_settings
