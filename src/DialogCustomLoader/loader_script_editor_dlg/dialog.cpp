// Loader code editor: write or edit a loader script, test-load a temporary
// copy and save it into the per-user loader folder.
#include "glue.h"
#include "message_box.h"
#include "replace_file.h"

#include <string>

namespace {

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object box() { return tvx::global("QMessageBox"); }
py::object button(const char *name) { return box().attr("StandardButton").attr(name); }

// Yes/No question with No as default; anything but Yes is No.
bool ask(py::handle self, const char *title, const std::string &text) {
    py::object answer = tvx::question_box(self, title, text, button("Yes") | button("No"), button("No"));
    // Comparing with equal means that closing the box without pressing a button also gives false.
    return answer.equal(button("Yes"));
}

py::object editor_font() {
    py::object QFont = tvx::global("QFont");
    py::object font = QFont("Consolas");
    // The fallback applies only when family() comes back empty; a non-empty family that differs
    // from Consolas keeps the first font. Either font ends up at 10 points.
    if (text_of(font.attr("family")()).empty()) font = QFont("Courier New");
    font.attr("setPointSize")(10);
    return font;
}

// saved_path stays None until on_ok has saved successfully, so a caller that reads it after exec()
// gets None for Cancel or a failed save.
py::object dialog_init(py::object self, py::object parent, py::object initial_code, py::object file_path) {
    TVX_TRY("CustomLoaderCodeEditorDialog.__init__") {
        tvx::init_base(tvx::global("QDialog"), self, parent);
        self.attr("file_path") = file_path;
        self.attr("saved_path") = py::none();
        self.attr("setWindowTitle")("Custom Data Loader Editor");
        self.attr("setModal")(true);
        self.attr("resize")(720, 520);
        // Only a non-empty str counts as code. None, "" or any non-str value opens the editor on
        // DEFAULT_LOADER_TEMPLATE instead.
        bool has_code = py::isinstance<py::str>(initial_code) && py::len(initial_code) > 0;
        py::object code = has_code ? initial_code : tvx::global("DEFAULT_LOADER_TEMPLATE");
        self.attr("_setup_ui")(code, file_path);
        return py::none();
    }
    TVX_CATCH
}

// The widgets are stored as btn_test, btn_ok, btn_cancel, name_edit and editor. The later methods
// reach the name and the code only through these attribute names.
py::object setup_ui(py::object self, py::object initial_code, py::object file_path) {
    TVX_TRY("CustomLoaderCodeEditorDialog._setup_ui") {
        py::object QPushButton = tvx::global("QPushButton"), QHBoxLayout = tvx::global("QHBoxLayout");
        py::object layout = tvx::global("QVBoxLayout")(self);
        layout.attr("setContentsMargins")(8, 8, 8, 8);

        py::object buttons = QHBoxLayout();
        py::object btn_test = QPushButton("Test"), btn_ok = QPushButton("OK"), btn_cancel = QPushButton("Cancel");
        self.attr("btn_test") = btn_test;
        self.attr("btn_ok") = btn_ok;
        self.attr("btn_cancel") = btn_cancel;
        buttons.attr("addWidget")(btn_test);
        buttons.attr("addStretch")(1);
        buttons.attr("addWidget")(btn_ok);
        buttons.attr("addWidget")(btn_cancel);
        layout.attr("addLayout")(buttons);

        py::object name_row = QHBoxLayout();
        name_row.attr("addWidget")(tvx::global("QLabel")("Save name:"));
        py::object name_edit = tvx::global("QLineEdit")();
        name_edit.attr("setPlaceholderText")("custom_loader");
        std::string name = "custom_loader";
        // The name defaults to "custom_loader". A path such as "/loaders/my_loader.py" shows
        // "my_loader", and an empty path string is falsy and keeps the default.
        if (!file_path.is_none() && py::bool_(file_path)) name = text_of(tvx::global("Path")(file_path).attr("stem"));
        name_edit.attr("setText")(name);
        self.attr("name_edit") = name_edit;
        name_row.attr("addWidget")(name_edit);
        layout.attr("addLayout")(name_row);

        py::object hint = tvx::global("QLabel")("Change Save name if you want a different file name.");
        hint.attr("setWordWrap")(true);
        layout.attr("addWidget")(hint);

        py::object editor = tvx::global("QPlainTextEdit")();
        editor.attr("setPlainText")(initial_code);
        editor.attr("setFont")(editor_font());
        editor.attr("setLineWrapMode")(tvx::global("QPlainTextEdit").attr("LineWrapMode").attr("NoWrap"));
        self.attr("editor") = editor;
        // Stretch factor 1 gives the editor all the spare height of the vertical layout.
        layout.attr("addWidget")(editor, 1);
        // The highlighter belongs to the document; no reference is kept.
        tvx::global("Highlighter")(editor.attr("document")(), py::arg("theme") = "dark");

        // Cancel goes straight to reject(). OK goes through on_ok, which calls accept() only after
        // the file is saved.
        btn_test.attr("clicked").attr("connect")(self.attr("on_test"));
        btn_ok.attr("clicked").attr("connect")(self.attr("on_ok"));
        btn_cancel.attr("clicked").attr("connect")(self.attr("reject"));
        return py::none();
    }
    TVX_CATCH
}

py::object current_code(py::object self) {
    TVX_TRY("CustomLoaderCodeEditorDialog._current_code") { return self.attr("editor").attr("toPlainText")(); }
    TVX_CATCH
}

// Returns "" for a blank field. resolve_save_path treats "" as a missing name, and
// _test_module_name replaces it with a default.
py::object normalized_base_name(py::object self) {
    TVX_TRY("CustomLoaderCodeEditorDialog._normalized_base_name") {
        py::object text = self.attr("name_edit").attr("text")().attr("strip")();
        if (py::len(text) == 0) return py::str("");
        // Only the last component's stem: the name can never leave the folder.
        py::object stem = tvx::global("PurePath")(text).attr("stem");
        // Example: "  sub/my.loader.py " is stripped, PurePath keeps only "my.loader.py", its stem
        // "my.loader" goes to sanitize_loader_name, and that function decides the final text.
        return tvx::global("sanitize_loader_name")(stem);
    }
    TVX_CATCH
}

py::object test_module_name(py::object self) {
    TVX_TRY("CustomLoaderCodeEditorDialog._test_module_name") {
        py::object name = self.attr("_normalized_base_name")();
        // A falsy name becomes "custom_loader", so a test always has a module name even when a
        // save would refuse the same name.
        return py::bool_(name) ? name : py::str("custom_loader");
    }
    TVX_CATCH
}

// Returns a tuple (ok, message). The message is either the error text or a report listing the
// functions found. Code that is empty or only whitespace returns before any folder is created.
py::object test_code(py::object self, py::str code) {
    TVX_TRY("CustomLoaderCodeEditorDialog._test_code") {
        if (py::len(code.attr("strip")()) == 0) return py::make_tuple(false, "Loader code is empty.");
        // The module name is used twice: as the stem of the temporary file and as the key looked
        // up in the loaded mapping at 143.
        std::string module = text_of(self.attr("_test_module_name")());
        py::object folder = py::none();
        py::object result;
        // The temporary folder goes whatever happens, even on an exit or
        // interrupt raised by the script.
        auto cleanup = [&] {
            if (!folder.is_none())
                tvx::global("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
        };
        try {
            try {
                // If mkdtemp itself raises, folder is still None and cleanup removes nothing.
                folder = tvx::global("tempfile").attr("mkdtemp")(py::arg("prefix") = "tarvex_loader_test_");
                py::object script = tvx::global("Path")(folder) / py::str(module + ".py");
                script.attr("write_text")(code, py::arg("encoding") = "utf-8");
                py::object loaded = tvx::global("load_loader_functions_from_path")(script);
                py::object error = loaded.attr("__getitem__")(1);
                // A truthy second element of the loader's result counts as a failure, and its text
                // is the message.
                if (!error.is_none() && py::bool_(error)) {
                    result = py::make_tuple(false, error);
                } else {
                    // If the mapping has no entry under the module name, the KeyError is an
                    // Exception and ends up as "Loader test failed" through the handler below.
                    py::object names = tvx::builtin("sorted")(
                        loaded.attr("__getitem__")(0).attr("__getitem__")(module));
                    std::string report = "Loader test succeeded.\n\nModule: " + module +
                                         "\nAvailable functions:\n  - " + text_of(py::str(", ").attr("join")(names));
                    result = py::make_tuple(true, report);
                }
            } catch (py::error_already_set &e) {
                // Only subclasses of Exception become a failed result. SystemExit and
                // KeyboardInterrupt are rethrown and reach cleanup through the outer catch.
                if (!e.matches(PyExc_Exception)) throw;
                result = py::make_tuple(false, "Loader test failed:\n" + text_of(e.value()));
            }
        } catch (...) {
            // Cleanup runs exactly once on each path: here before a rethrow, or at 156 after
            // normal completion.
            cleanup();
            throw;
        }
        cleanup();
        return result;
    }
    TVX_CATCH
}

py::object on_test(py::object self) {
    TVX_TRY("CustomLoaderCodeEditorDialog.on_test") {
        py::object outcome = self.attr("_test_code")(self.attr("_current_code")());
        bool ok = outcome.attr("__getitem__")(0).cast<bool>();
        // A successful test gets an Information box and a failed one a Warning box, each showing
        // the second element of the tuple.
        tvx::message_box(ok ? "Information" : "Warning", self, py::str("Test Loader"), outcome.attr("__getitem__")(1));
        return py::none();
    }
    TVX_CATCH
}

// Both paths name one file (links resolved, compared as the platform does).
bool same_file(py::handle a, py::handle b) {
    py::object os_path = tvx::global("os").attr("path");
    py::object Path = tvx::global("Path");
    // Kept as str: a name that is not UTF-8 comes with surrogate escapes.
    auto norm = [&](py::handle p) { return os_path.attr("normcase")(py::str(Path(p).attr("resolve")())); };
    return norm(a).equal(norm(b));
}

// The temporaries of loader saves (see tvx::ReplacingFile); no ".py" at the
// end, so no scan of the folder takes one for a loader.
constexpr const char *kStaleTemporaries = R"(^\..+\.py\.[0-9a-f]{12}\.part$)";

// The script replaces `path` whole or not at all where a replacement keeps
// the file as it was; elsewhere (another owner, more than one link, a folder
// that refuses new files, a name too long for a temporary's) it is written
// in place, and a failed save (a full disk) puts the earlier text back.
// `kept` is where the earlier text is left when that fails too.
void write_whole(py::handle path, py::handle code, py::object &kept) {
    tvx::ReplacingFile file(path, "", kStaleTemporaries, tvx::ReplacingFile::Road::InPlaceWhereNeeded);
    try {
        // Through the descriptor: no error of the writing names a file.
        py::dict kw;
        kw["encoding"] = "utf-8";
        kw["closefd"] = false;
        // closefd=False makes closing the text wrapper leave the descriptor open, so file can
        // still commit it afterwards.
        py::object out = tvx::builtin("open")(file.descriptor(), "w", **kw);
        try {
            out.attr("write")(code);
        } catch (py::error_already_set &) {
            try {
                out.attr("close")();
            } catch (py::error_already_set &) {
                // The write's failure is the one reported.
            }
            // The write's own exception goes on unchanged after the wrapper has been closed or has
            // failed to close.
            throw;
        }
        out.attr("close")();  // the last of the text is written here, and may fail
        // Commit is reached only after close() has succeeded, so the whole text has gone through
        // the descriptor.
        file.commit(/*empty_ok=*/true);
    } catch (py::error_already_set &e) {
        // Exceptions that are not OSError leave the function without abandon() being called here.
        if (!e.matches(PyExc_OSError)) throw;  // the file puts the earlier text back as it goes
        file.abandon();
        // kept is assigned before name_target(e), so it is already set for the caller if an
        // exception leaves that call.
        kept = file.kept_backup();
        file.name_target(e);
    }
}

// Returns the saved path as a str, or None when no name was given, the overwrite was declined or
// the save failed. Each None case has already shown its own message box.
py::object resolve_save_path(py::object self, py::object code) {
    TVX_TRY("CustomLoaderCodeEditorDialog._resolve_save_path") {
        std::string name = text_of(self.attr("_normalized_base_name")());
        if (name.empty()) {
            tvx::warning_box(self, "Save Name Required", "Enter a loader base name.");
            return py::none();
        }
        py::object target = tvx::global("get_custom_data_loader_dir")() / py::str(name + ".py");
        // The overwrite question comes only when the target exists and is not the file this dialog
        // was opened on. Saving an opened loader under its own name asks nothing.
        if (target.attr("is_file")().cast<bool>()) {
            py::object own = self.attr("file_path");
            // With no file_path, which is the case for a new loader, any existing file of that
            // name needs confirmation.
            if (own.is_none() || !same_file(own, target)) {
                std::string text = "A loader named '" + text_of(target.attr("name")) +
                                   "' already exists.\n\nOverwrite it?";
                if (!ask(self, "Overwrite Loader", text)) return py::none();
            }
        }
        py::object kept = py::none();
        try {
            write_whole(target, code, kept);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            py::object text = py::str("Could not save loader file:\n") + py::str(e.value());
            // kept is only non-None when write_whole filled it, meaning the earlier text now
            // survives only in that backup file.
            if (!kept.is_none())
                text = text + py::str("\n\nIts earlier text could not be written back either, so the script may be "
                                      "damaged. The earlier text is kept in:\n") + py::str(kept);
            tvx::critical_box(self, "Save Failed", text);
            return py::none();
        }
        return py::str(target);
    }
    TVX_CATCH
}

// The steps run in order: test, ask when the test failed, save, record saved_path, accept. A None
// from _resolve_save_path keeps the dialog open for another try.
py::object on_ok(py::object self) {
    TVX_TRY("CustomLoaderCodeEditorDialog.on_ok") {
        py::object code = self.attr("_current_code")();
        py::object outcome = self.attr("_test_code")(code);
        if (!outcome.attr("__getitem__")(0).cast<bool>()) {
            std::string text = text_of(outcome.attr("__getitem__")(1)) + "\n\nSave this loader anyway?";
            if (!ask(self, "Save Loader", text)) return py::none();
        }
        py::object path = self.attr("_resolve_save_path")(code);
        if (path.is_none()) return py::none();
        self.attr("saved_path") = path;
        self.attr("accept")();
        return py::none();
    }
    TVX_CATCH
}

}  // namespace

TVX_MODULE_INIT(loader_script_editor_dlg, m) {
    tvx::bind_from("PySide6.QtWidgets", {"QDialog", "QMessageBox", "QPushButton", "QHBoxLayout", "QVBoxLayout",
                                         "QLabel", "QLineEdit", "QPlainTextEdit"});
    m.attr("QFont") = tvx::import_from("PySide6.QtGui", "QFont");
    m.attr("os") = tvx::import("os");
    m.attr("shutil") = tvx::import("shutil");
    m.attr("tempfile") = tvx::import("tempfile");
    tvx::bind_from("pathlib", {"Path", "PurePath"});
    m.attr("Highlighter") = tvx::import_from("tarvex.toolboxes.pyEditor.syntax_py", "Highlighter");
    tvx::bind_from("..utils.loader_script_dirs",
                   {"DEFAULT_LOADER_TEMPLATE", "get_custom_data_loader_dir", "sanitize_loader_name"});
    m.attr("load_loader_functions_from_path") =
        tvx::import_from("..utils.loader_source_tools", "load_loader_functions_from_path");

    // The class is built on QDialog. on_test and on_ok are registered as slots, and setup_ui
    // connects them to the clicked signals.
    tvx::ClassBuilder cls("CustomLoaderCodeEditorDialog", tvx::global("QDialog"),
                          "Writes, test-loads and saves a custom loader script.");
    // All three parameters default to None; dialog_init then picks the template and the default
    // save name.
    cls.method("__init__", "self, parent=None, initial_code=None, file_path=None", dialog_init);
    cls.method("_setup_ui", "self, initial_code, file_path", setup_ui);
    cls.method("_current_code", "self", current_code, {.returns = "str"});
    cls.method("_normalized_base_name", "self", normalized_base_name, {.returns = "str"});
    cls.method("_test_module_name", "self", test_module_name, {.returns = "str"});
    cls.method("_test_code", "self, code: str", test_code);
    cls.method("on_test", "self", on_test, {.slot = true});
    cls.method("_resolve_save_path", "self, code", resolve_save_path);
    cls.method("on_ok", "self", on_ok, {.slot = true});
    cls.create();
}
