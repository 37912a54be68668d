// User actions of the loader settings dialog: assigning, clearing,
// soft-deleting and adding loader scripts.
#include "settings.h"

namespace loader_settings {

namespace {
const char *const kAddTitle = "Add Loader From File";
const char *const kRemoveTitle = "Remove Loader Function";

// Builds "module.function", for example "my_loader.load_oct". That text is what the line edits
// hold and what _clear_line_edits_matching compares against.
py::object entry_target(py::handle entry) {
    return py::str(entry.attr("__getitem__")("module")) + py::str(".") + py::str(entry.attr("__getitem__")("function"));
}

void no_selection(py::handle self) {
    tvx::information_box(self, "Load Data Settings", "Select a loader function in the list first.");
}

void loader_error(py::handle self, py::handle error, py::handle path) {
    std::string text = error.is_none() ? "" : text_of(error);
    // A None or empty error falls back to a message naming the path where nothing was found.
    if (text.empty()) text = "No loader functions were found in:\n" + text_of(path);
    tvx::warning_box(self, "Loader Error", text);
}

// PyObject_IsTrue gives -1 when the truth test fails, and only a result of exactly 1 counts as an
// error here.
bool is_error(py::handle error) { return !error.is_none() && PyObject_IsTrue(error.ptr()) == 1; }
}  // namespace

py::object assign_loader_to_line_edit(py::object self, py::object line_edit) {
    TVX_TRY("DurivuDoaderSettings._assign_loader_to_line_edit") {
        py::object entry = self.attr("_selected_loader_entry")();
        if (entry.is_none()) {
            no_selection(self);
            return py::none();
        }
        line_edit.attr("setText")(entry_target(entry));
        return py::none();
    }
    TVX_CATCH
}

// field is the attribute name of a line edit, for example "line_edit_oct", and is read from self
// on each call.
py::object on_assign(py::object self, const char *field) {
    self.attr("_assign_loader_to_line_edit")(self.attr(field));
    return py::none();
}

// Clearing a kind empties both its assigned function and its file filter.
py::object on_clear(py::object self, const char *field, const char *filter_field) {
    self.attr(field).attr("setText")("");
    self.attr(filter_field).attr("setText")("");
    return py::none();
}

py::object on_list_context_menu(py::object self, py::object pos) {
    TVX_TRY("DurivuDoaderSettings._on_list_context_menu") {
        py::object list = self.attr("list_widget");
        py::object item = list.attr("itemAt")(pos);
        if (item.is_none()) return py::none();
        // The clicked row is made current before the menu opens, because _delete_selected_function
        // works on the current selection.
        list.attr("setCurrentItem")(item);
        py::object menu = tvx::global("QMenu")(self);
        py::object action = menu.attr("addAction")("Delete");
        // exec() blocks until the menu closes. It gives None when the menu is dismissed, so only
        // the Delete action leads to deletion.
        py::object chosen = menu.attr("exec")(list.attr("mapToGlobal")(pos));
        // The menu is a child of the dialog; without this every right click
        // would leave one behind.
        menu.attr("deleteLater")();
        if (!chosen.is_none() && chosen.equal(action)) self.attr("_delete_selected_function")();
        return py::none();
    }
    TVX_CATCH
}

py::object clear_line_edits_matching(py::object self, py::str target) {
    TVX_TRY("DurivuDoaderSettings._clear_line_edits_matching") {
        // Only these three assignment fields are checked. They are compared after strip, so
        // "my_loader.load_oct " also matches "my_loader.load_oct".
        for (const char *name : {"line_edit_oct", "line_edit_octa", "line_edit_seg"}) {
            py::object field = self.attr(name);
            if (field.attr("text")().attr("strip")().equal(target)) field.attr("setText")("");
        }
        return py::none();
    }
    TVX_CATCH
}

// The steps run in order: confirm, write the marker, try to remove a fully deleted file, clear the
// fields that pointed at the function, rebuild the list. A marker that fails stops everything
// after the warning.
py::object delete_selected_function(py::object self) {
    TVX_TRY("DurivuDoaderSettings._delete_selected_function") {
        py::object entry = self.attr("_selected_loader_entry")();
        if (entry.is_none()) {
            no_selection(self);
            return py::none();
        }
        py::object function = entry.attr("__getitem__")("function");
        py::object path = tvx::global("Path")(entry.attr("__getitem__")("path"));
        py::object target = entry_target(entry);
        std::string where = text_of(path);
        std::string question = "Mark '" + text_of(target) + "' as deleted?\n\nA '#deleted' marker will be added in:\n" + where;
        if (!ask(self, kRemoveTitle, question)) return py::none();
        bool marked = false;
        try {
            // A falsy return, an OSError and a UnicodeError all end in the same warning below.
            marked = py::bool_(tvx::global("mark_function_deleted")(path, function));
        } catch (py::error_already_set &e) {
            // An unreadable or read-only script: reported like a marker that
            // could not be written.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeError)) throw;
        }
        if (!marked) {
            tvx::warning_box(self, kRemoveTitle,
                             "Could not mark '" + text_of(target) + "' as deleted in:\n" + where);
            return py::none();
        }
        try {
            tvx::global("delete_file_if_all_functions_deleted")(path);
        } catch (py::error_already_set &e) {
            // The marker is written; the next rebuild retries the removal.
            if (!e.matches(PyExc_OSError)) throw;
        }
        // Fields are cleared by the "module.function" text, so every assignment of this function
        // is emptied at once.
        self.attr("_clear_line_edits_matching")(target);
        self.attr("_refresh_loader_list")();
        return py::none();
    }
    TVX_CATCH
}

// Copies the chosen file into the loader folder under its own name, loads it, and rebuilds the
// list with its preferred function selected when one is found.
py::object on_add_from_file(py::object self) {
    TVX_TRY("DurivuDoaderSettings.on_add_from_file") {
        py::object folder = self.attr("_loader_dir")();
        py::object chosen = tvx::global("QFileDialog").attr("getOpenFileName")(
            self, "Add loader from file", py::str(folder), "Python (*.py);;All Files (*)");
        // The first element of the dialog's result is the picked path; it is empty when the dialog
        // is cancelled.
        py::object picked = item0(chosen);
        if (!py::bool_(picked)) return py::none();
        py::object Path = tvx::global("Path");
        py::object source = Path(picked);
        // Only the file's own name: the copy always lands inside the folder.
        py::object destination = folder / source.attr("name");
        // same is true when the picked file already is the destination after resolution. No
        // replace question and no copy happen then, but the file is still loaded.
        bool same = source.attr("resolve")().equal(destination.attr("resolve")());
        if (destination.attr("exists")().cast<bool>() && !destination.attr("is_file")().cast<bool>()) {
            // a copy onto a folder would land inside it, not in the list
            tvx::warning_box(self, kAddTitle,
                             "Cannot add the loader: the loader folder holds a folder of that name:\n" +
                                 text_of(destination));
            return py::none();
        }
        if (destination.attr("exists")().cast<bool>() && !same) {
            if (!ask(self, kAddTitle, "Replace existing loader file?\n" + text_of(destination))) return py::none();
        }
        if (!same) {
            try {
                tvx::global("shutil").attr("copy2")(source, destination);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                tvx::warning_box(self, kAddTitle, "Could not copy loader file:\n" + text_of(e.value()));
                return py::none();
            }
        }
        py::object result = tvx::global("load_loader_functions_from_path")(destination);
        py::object loaded = item0(result), error = item1(result);
        // A truthy error or an empty mapping both count as failure; loader_error chooses the text.
        if (is_error(error) || py::len(loaded) == 0) {
            loader_error(self, error, destination);
            return py::none();
        }
        // Functions are looked up by the file's stem. A missing entry gives an empty dict, so no
        // function is preferred.
        py::object functions = loaded.attr("get")(destination.attr("stem"), py::dict());
        py::object preferred = first_preferred(functions, tvx::global("_PREFERRED_OCT_FUNCTIONS"));
        // With a falsy preferred value the list is rebuilt without any selection.
        if (py::bool_(preferred))
            self.attr("_refresh_loader_list")(py::arg("select") = py::make_tuple(destination.attr("stem"), preferred));
        else
            self.attr("_refresh_loader_list")(py::arg("select") = py::none());
        return py::none();
    }
    TVX_CATCH
}

py::object on_add_from_code(py::object self) {
    TVX_TRY("DurivuDoaderSettings.on_add_from_code") {
        py::object initial_code = py::none(), file_path = py::none();
        py::object entry = self.attr("_selected_loader_entry")();
        if (!entry.is_none()) {
            py::object path = entry.attr("get")("path");
            // Code is preloaded only when the selected entry's path is an existing file. Otherwise
            // the editor starts on its template with no file_path.
            if (!path.is_none() && tvx::global("Path")(path).attr("is_file")().cast<bool>()) {
                try {
                    initial_code = tvx::global("Path")(path).attr("read_text")(py::arg("encoding") = "utf-8");
                    file_path = path;
                } catch (py::error_already_set &e) {
                    // Without its text the editor must not count as editing this
                    // file: saving under its name then asks before overwriting.
                    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
                }
            }
        }
        py::object editor = tvx::global("CustomLoaderCodeEditorDialog")(
            py::arg("parent") = self, py::arg("initial_code") = initial_code, py::arg("file_path") = file_path);
        py::object result = editor.attr("exec")();
        // Only the Accepted result continues; on_ok accepts only after a save has succeeded.
        if (!result.equal(tvx::global("QDialog").attr("DialogCode").attr("Accepted"))) return py::none();
        py::object saved = editor.attr("saved_path");
        // A None or empty saved path leaves the list as it is.
        if (saved.is_none() || !py::bool_(saved)) return py::none();
        self.attr("_apply_saved_loader")(py::str(saved));
        return py::none();
    }
    TVX_CATCH
}

py::object apply_saved_loader(py::object self, py::str path) {
    TVX_TRY("DurivuDoaderSettings._apply_saved_loader") {
        py::object module = tvx::global("Path")(path).attr("stem");
        py::object result = tvx::global("load_loader_functions_from_path")(path);
        py::object loaded = item0(result), error = item1(result);
        // The list is rebuilt before loaded_functions is read, so the membership check runs after
        // _refresh_loader_list.
        self.attr("_refresh_loader_list")();
        py::object current = self.attr("loaded_functions");
        bool listed = !current.is_none() && current.attr("__contains__")(module).cast<bool>();
        // Three cases fail the same way: an error, nothing loaded, or the module's stem missing
        // from loaded_functions.
        if (is_error(error) || py::len(loaded) == 0 || !listed) {
            loader_error(self, error, path);
            return py::none();
        }
        // With no preferred function the rebuilt list is left without a selection.
        py::object preferred = self.attr("_preferred_function")(module, tvx::global("_PREFERRED_OCT_FUNCTIONS"));
        if (py::bool_(preferred)) self.attr("_select_list_entry")(module, preferred);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace loader_settings
