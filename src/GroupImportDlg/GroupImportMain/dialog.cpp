// Group data import dialog: reads a .mat or .tvx file through the host,
// shows its nested content as a key tree in three lists and keeps the
// entries picked for OCT, OCTA and segmentation.
#include "glue.h"
#include "message_box.h"
#include "key_tree.h"

#include <string>

namespace {

using namespace group_import;

// Qt filter syntax: entries are separated by ";;", and the first entry, .mat, is the one
// preselected.
const char *const kFileFilter = "Mat file (*.mat);;Tvx file (*.tvx);;All Files (*)";
// The three list views are always handled together: load and on_textChanged give all of them the
// same model, so each list shows the same key tree.
const char *const kViews[] = {"listView_source_oct", "listView_source_octa", "listView_source_seg"};

void show_error(py::handle self, py::handle text) {
    tvx::critical_box(self, "Error", text);
}

// The attributes are set before setupUI because setup_ui reads parentWindow and filePath. The
// three selected_* values stay None until a line is clicked while a dataset is loaded.
py::object dialog_init(py::object self, py::object parentWindow, py::object filePath) {
    TVX_TRY("LoadGroupDataClass.__init__") {
        self.attr("parentWindow") = parentWindow;
        self.attr("dataset") = py::none();
        self.attr("selected_oct_data") = py::none();
        self.attr("selected_octa_data") = py::none();
        self.attr("selected_seg_data") = py::none();
        self.attr("filePath") = filePath;
        self.attr("setupUI")();
        return py::none();
    }
    TVX_CATCH
}

py::object setup_ui(py::object self) {
    TVX_TRY("LoadGroupDataClass.setupUI") {
        // QDialog is initialised on self with parentWindow as its parent before any widget is
        // built on it.
        tvx::init_base(tvx::global("QDialog"), self, self.attr("parentWindow"));
        py::object ui = tvx::global("Ui_GroupImportDlg")();
        self.attr("ui") = ui;
        ui.attr("setupUi")(self);
        ui.attr("lineEdit_filename").attr("textChanged").attr("connect")(self.attr("on_textChanged"));
        ui.attr("pushButton_browser").attr("clicked").attr("connect")(self.attr("on_browse"));
        // The form normally makes these two connections already; a second
        // one would close the dialog twice and emit accepted/finished twice.
        py::object box = ui.attr("buttonBox");
        py::object signal = tvx::global("SIGNAL");
        if (box.attr("receivers")(signal("accepted()")).cast<int>() == 0)
            box.attr("accepted").attr("connect")(self.attr("accept"));
        if (box.attr("receivers")(signal("rejected()")).cast<int>() == 0)
            box.attr("rejected").attr("connect")(self.attr("reject"));
        // A click on a line in a list fills only that list's selection, so OCT, OCTA and
        // segmentation can each point at a different key.
        ui.attr("listView_source_oct").attr("clicked").attr("connect")(self.attr("on_listView_source_oct_clicked"));
        ui.attr("listView_source_octa").attr("clicked").attr("connect")(self.attr("on_listView_source_octa_clicked"));
        ui.attr("listView_source_seg").attr("clicked").attr("connect")(self.attr("on_listView_source_seg_clicked"));
        py::object path = self.attr("filePath");
        // textChanged is already connected at this point, so a non-empty path passed to the
        // constructor is cleaned and loaded at once.
        if (PyObject_IsTrue(path.ptr())) ui.attr("lineEdit_filename").attr("setText")(path);
        return py::none();
    }
    TVX_CATCH
}

py::object on_browse(py::object self) {
    TVX_TRY("LoadGroupDataClass.on_browse") {
        // getOpenFileName returns a (path, filter) pair. On cancel the path is empty, so the field
        // and the loaded data stay as they were. A chosen path goes through on_textChanged and is
        // loaded.
        py::object chosen = tvx::global("QFileDialog").attr("getOpenFileName")(self, "Select file", "", kFileFilter);
        py::object path = chosen.attr("__getitem__")(py::int_(0));
        if (PyObject_IsTrue(path.ptr())) self.attr("ui").attr("lineEdit_filename").attr("setText")(path);
        return py::none();
    }
    TVX_CATCH
}

// Reads the file at `path` and shows its key tree; failures come back as
// Python errors for the caller's message.
void load(py::object self, py::object path) {
    py::object os_path = tvx::global("os").attr("path");
    // A missing path drops the dataset but does not touch the list models, so the lists still show
    // the previous tree. Clicks on those lines then do nothing, because pick stops when dataset is
    // None.
    if (!PyObject_IsTrue(os_path.attr("exists")(path).ptr())) {
        self.attr("dataset") = py::none();
        show_error(self, py::str("Invalid file"));
        return;
    }
    // The extension is matched case-insensitively: "scan.MAT" gives ".mat" and read_mat_file,
    // while "scan.txt" gives no reader.
    py::object suffix = os_path.attr("splitext")(path).attr("__getitem__")(py::int_(1)).attr("lower")();
    std::string ext = suffix.cast<std::string>();
    const char *reader = ext == ".mat" ? "read_mat_file" : ext == ".tvx" ? "read_tvx_file" : nullptr;
    if (!reader) {
        self.attr("dataset") = py::none();
        show_error(self, py::str("Unsupported file format. Please select a .tvx or .mat file."));
        return;
    }
    // dataset is set before the keys are listed. If the listing then raises, for example because
    // the reader returned something that is not a dict, on_textChanged clears dataset again.
    self.attr("dataset") = tvx::global("FileIO").attr(reader)(path);
    py::list keys;
    self.attr("_extract_keys_recursive")(self.attr("dataset"), keys);
    // One model is shared by all three views, so the row numbers that pick receives refer to the
    // same line list in each view.
    py::object model = tvx::global("QStringListModel")(keys);
    py::object ui = self.attr("ui");
    for (const char *view : kViews) ui.attr(view).attr("setModel")(model);
}

py::object on_text_changed(py::object self, py::object text) {
    TVX_TRY("LoadGroupDataClass.on_textChanged") {
        // Pasted paths are normalised, e.g. ' "C:\data\a.mat" ' becomes 'C:/data/a.mat'.
        py::object cleaned = text.attr("strip")().attr("replace")("\\", "/").attr("replace")("\"", "");
        py::object field = self.attr("ui").attr("lineEdit_filename");
        // Only a changed text is written back: rewriting the same text would
        // move the cursor to the end at every keystroke. A changed text
        // re-enters this handler, which finishes first.
        if (!cleaned.equal(field.attr("text")())) field.attr("setText")(cleaned);
        // Empty text clears the dataset and gives each view its own new empty model, which clears
        // all three lists.
        if (!PyObject_IsTrue(cleaned.ptr())) {
            self.attr("dataset") = py::none();
            py::object ui = self.attr("ui");
            for (const char *view : kViews) ui.attr(view).attr("setModel")(tvx::global("QStringListModel")());
            return py::none();
        }
        py::object message;
        // Only exceptions derived from Exception, and pybind11's own builtin exceptions, are
        // turned into a message box. Anything else, such as KeyboardInterrupt, is rethrown to
        // TVX_CATCH.
        try {
            load(self, cleaned);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            message = py::str(e.value());
        } catch (const py::builtin_exception &e) {
            message = py::str(e.what());
        }
        // message holds no object unless a handler above set it, so this branch runs only after a
        // failed load.
        if (message) {
            // A reader result that is not a dictionary is not kept: later
            // picks would fail on it instead of doing nothing.
            py::object dataset = self.attr("dataset");
            if (!dataset.is_none() && !PyDict_Check(dataset.ptr())) self.attr("dataset") = py::none();
            show_error(self, message);
        }
        return py::none();
    }
    TVX_CATCH
}

// pick maps a clicked row to a dotted key path. Take a top-level line for dict key "scan" followed
// by a child line "├── … oct [array …]". Clicking the child gives key "oct" at depth 1, and
// _build_key_path walks up to "scan", which gives "scan.oct".
void pick(py::object self, py::object index, const char *view, const char *attribute, const char *field) {
    py::object ui = self.attr("ui");
    py::object lines = ui.attr(view).attr("model")().attr("stringList")();
    py::object row = index.attr("row")();
    py::object selected_text = lines.attr("__getitem__")(row);
    py::object key_only = self.attr("_extract_key_from_tree_line")(selected_text);
    py::object current_depth = self.attr("_calculate_tree_depth")(selected_text);
    py::object full_key =
        self.attr("_build_key_path")(row, key_only, current_depth, py::arg("string_list") = lines);
    py::object dataset = self.attr("dataset");
    // With no dataset, nothing is stored and the field is not updated, so the previous selection
    // and its text remain.
    if (dataset.is_none()) return;
    // _get_nested_value returns None when a path part is missing or is not under a dict. The
    // selection can therefore be None while the field still shows the path.
    self.attr(attribute) = self.attr("_get_nested_value")(dataset, full_key);
    ui.attr(field).attr("setText")(full_key);
}

// The three click handlers differ only in the view, attribute and field names they pass to pick.
py::object on_oct_clicked(py::object self, py::object index) {
    TVX_TRY("LoadGroupDataClass.on_listView_source_oct_clicked") {
        pick(self, index, "listView_source_oct", "selected_oct_data", "lineEdit_oct_field");
        return py::none();
    }
    TVX_CATCH
}

py::object on_octa_clicked(py::object self, py::object index) {
    TVX_TRY("LoadGroupDataClass.on_listView_source_octa_clicked") {
        pick(self, index, "listView_source_octa", "selected_octa_data", "lineEdit_octa_field");
        return py::none();
    }
    TVX_CATCH
}

py::object on_seg_clicked(py::object self, py::object index) {
    TVX_TRY("LoadGroupDataClass.on_listView_source_seg_clicked") {
        pick(self, index, "listView_source_seg", "selected_seg_data", "lineEdit_seg_field");
        return py::none();
    }
    TVX_CATCH
}

// The call is forwarded to QDialog.accept, which closes the dialog with the Accepted result. The
// selected_* attributes stay on the object.
py::object accept(py::object self) {
    TVX_TRY("LoadGroupDataClass.accept") {
        tvx::global("QDialog").attr("accept")(self);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace

TVX_MODULE_INIT(GroupImportMain, m) {
    // The methods reach these names through tvx::global, so they must be bound here before the
    // class is used.
    m.attr("os") = tvx::import("os");
    m.attr("np") = tvx::import("numpy");
    m.attr("pg") = tvx::import("pyqtgraph");
    // SIGNAL is used by setupUI to count the button box receivers, and QStringListModel is used
    // for the list models.
    tvx::bind_from("PySide6.QtCore", {"SIGNAL", "QStringListModel"});
    tvx::bind_from("PySide6.QtWidgets", {"QDialog", "QFileDialog", "QMessageBox"});
    // The generated form class comes from the sibling GroupImportDlg package.
    m.attr("Ui_GroupImportDlg") = tvx::import_from(".GroupImportDlg", "Ui_GroupImportDlg");
    m.attr("FileIO") = tvx::import_from("tarvex.utils.fileIO", "FileIO");

    // Process-wide: every pyqtgraph view gets this translucent dark background.
    tvx::global("pg").attr("setConfigOption")("background", "#151515" "3c");

    // The constant line texts must exist before any listing runs, so they are created before the
    // class.
    group_import::init_key_tree();
    tvx::ClassBuilder cls("LoadGroupDataClass", tvx::global("QDialog"),
                          "Picks the OCT, OCTA and segmentation entries of a nested .mat or .tvx data file.");
    cls.attr("parentWindow", tvx::owner_link("parentWindow"));
    cls.method("__init__", "self, parentWindow=None, filePath: str = ''", dialog_init);
    cls.method("setupUI", "self", setup_ui);
    cls.method("on_browse", "self", on_browse);
    cls.method("on_textChanged", "self, text: str", on_text_changed);
    // These signature strings give the Python defaults: depth starts at 0 and parent_prefixes at
    // None, which the listing treats as no indent.
    cls.method("_extract_keys_recursive", "self, data, keys: list, depth: int = 0, parent_prefixes: list | None = None",
               extract_keys_recursive);
    cls.method("_get_nested_value", "self, data, key_path: str", get_nested_value);
    cls.method("_build_key_path", "self, current_index: int, current_key: str, current_depth: int, string_list: list",
               build_key_path);
    cls.method("_calculate_tree_depth", "self, line: str", calculate_tree_depth);
    cls.method("_extract_key_from_tree_line", "self, line: str", extract_key_from_tree_line);
    cls.method("on_listView_source_oct_clicked", "self, index", on_oct_clicked);
    cls.method("on_listView_source_octa_clicked", "self, index", on_octa_clicked);
    cls.method("on_listView_source_seg_clicked", "self, index", on_seg_clicked);
    cls.method("accept", "self", accept);
    py::object created = cls.create();
    // The function stored here is the one defined on the class. extract_keys_recursive compares a
    // bound method's function with it to decide whether it can recurse directly in C++ or must
    // call an override.
    group_import::set_listing_function(created.attr("__dict__")["_extract_keys_recursive"]);
}
