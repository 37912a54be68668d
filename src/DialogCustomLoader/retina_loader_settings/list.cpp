// The loader function list: scan of the loader folder, entries, selection
// and the source preview.
#include "settings.h"

namespace loader_settings {

namespace {
using tvx::builtin;

// Builds folder / "<stem>.py" with the folder's `/` operator, so a stem "retina" in folder F gives
// F/retina.py; the refresh, filter and source fallback all locate scripts this way.
py::object script_path(py::handle folder, py::handle stem) { return folder / (py::str(stem) + py::str(".py")); }

// Nothing or a pair of texts; an empty pair counts as nothing.
void check_select(py::handle select) {
    // None means no selection is wanted, and _refresh_loader_list then falls back to row 0.
    if (select.is_none()) return;
    bool ok = py::isinstance<py::tuple>(select) || py::isinstance<py::list>(select);
    if (ok) {
        size_t n = py::len(select);
        // Accepts a tuple or list of length 0, or of length 2 holding two str values: ("retina",
        // "load_oct") and () pass, while ("retina",) and ["a", 3] fail.
        ok = n == 0 || (n == 2 && py::isinstance<py::str>(item0(select)) && py::isinstance<py::str>(item1(select)));
    }
    // The type error names "select" and the expected shape, and it comes before any file work, so
    // a bad argument leaves the list and the folder untouched.
    if (!ok) tvx::raise_arg_type("select", "tuple[str, str] | None", select);
}
}  // namespace

py::object loader_dir(py::object self) {
    // The folder is fetched on every call and never stored on self, so each scan sees the current
    // folder.
    TVX_TRY("DurivuDoaderSettings._loader_dir") { return tvx::global("get_custom_data_loader_dir")(); }
    TVX_CATCH
}

py::object cleanup_deleted_loader_files(py::object self) {
    TVX_TRY("DurivuDoaderSettings._cleanup_deleted_loader_files") {
        py::object folder = self.attr("_loader_dir")();
        py::object remove = tvx::global("delete_file_if_all_functions_deleted");
        // Only top-level *.py files match; each file is handled on its own, so the order of
        // removal does not matter.
        for (py::handle path : folder.attr("glob")("*.py")) {
            try {
                // Passes each script to delete_file_if_all_functions_deleted; OSError and
                // UnicodeDecodeError are swallowed per file, and any other error propagates out of
                // the method.
                remove(path);
            } catch (py::error_already_set &e) {
                // One unreadable script must not keep the dialog from opening;
                // the scan below skips it as well.
                if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
            }
        }
        return py::none();
    }
    TVX_CATCH
}

py::object filter_deleted_functions(py::object self) {
    TVX_TRY("DurivuDoaderSettings._filter_deleted_functions") {
        py::object loaded = self.attr("loaded_functions");
        // A None or empty loaded_functions is left as it is, and the folder is not looked up.
        if (loaded.is_none() || py::len(loaded) == 0) return py::none();
        py::object folder = self.attr("_loader_dir")();
        py::object is_deleted = tvx::global("is_function_deleted");
        // loaded_functions maps a script stem to a mapping of function name to function; it is
        // rebuilt into a new dict rather than edited in place.
        py::dict kept_all;
        for (py::handle item : loaded.attr("items")()) {
            // is_function_deleted is asked with the script path and the function name, so a mark
            // applies to one function in one file.
            py::object stem = item0(item), path = script_path(folder, stem);
            py::dict kept;
            // Keeps each function that is not marked; {"a": {"f": F, "g": G}} with g marked
            // becomes {"a": {"f": F}}.
            for (py::handle fn : item1(item).attr("items")())
                if (!py::bool_(is_deleted(path, item0(fn)))) kept[item0(fn)] = item1(fn);
            // A stem that lost every function is dropped, so the list never shows a module with no
            // rows.
            if (py::len(kept) > 0) kept_all[stem] = kept;
        }
        self.attr("loaded_functions") = kept_all;
        return py::none();
    }
    TVX_CATCH
}

py::object refresh_loader_list(py::object self, py::object select) {
    TVX_TRY("DurivuDoaderSettings._refresh_loader_list") {
        check_select(select);
        // Cleanup runs before the scan, so scripts whose functions are all marked are removed
        // before they could be loaded.
        self.attr("_cleanup_deleted_loader_files")();
        py::object folder = self.attr("_loader_dir")();
        py::object load = tvx::global("load_loader_functions_from_path");
        py::dict loaded;
        // Paths are sorted for a repeatable scan; because update() overwrites, when two scripts
        // yield the same stem key the later path in sorted order wins.
        for (py::handle path : builtin("sorted")(folder.attr("glob")("*.py"))) {
            py::object result = load(path);
            // The loader returns a sequence, and only its first item, the stem-to-functions
            // mapping, is used here.
            py::object functions = item0(result);
            if (py::len(functions) > 0) loaded.attr("update")(functions);
        }
        self.attr("loaded_functions") = loaded;
        // Filtering must follow the assignment because it reads loaded_functions and writes it
        // back.
        self.attr("_filter_deleted_functions")();

        py::object list = self.attr("list_widget");
        py::object current = py::none();
        {
            // Signals stay blocked while the list is cleared and refilled, so no selection handler
            // fires per row; the blocker ends at the closing brace, including on the early return.
            tvx::SignalBlocker blocker(list);
            list.attr("clear")();
            py::object functions_by_stem = self.attr("loaded_functions");
            // With nothing loaded the list stays empty, and the method returns before the
            // selection handler is called.
            if (py::len(functions_by_stem) == 0) return py::none();
            bool want = !select.is_none() && py::len(select) > 0;
            // A list select is turned into a tuple so the equality check below can match ("m",
            // "f"); a list would never equal the tuple.
            py::object wanted = want ? builtin("tuple")(select) : py::none();
            // _filter_deleted_functions has already dropped the marked ones.
            py::object Item = tvx::global("QListWidgetItem");
            py::object selected = py::none();
            // Rows are ordered by stem, then by function name, and each row's text is "stem.name".
            for (py::handle stem : builtin("sorted")(functions_by_stem)) {
                py::object path = script_path(folder, stem);
                for (py::handle name : builtin("sorted")(functions_by_stem.attr("__getitem__")(stem))) {
                    py::object item = Item(py::str(stem) + py::str(".") + py::str(name));
                    // Each row carries a dict with module, function and path under UserRole;
                    // _selected_loader_entry and _on_list_selection_changed read it back.
                    py::dict data;
                    data["module"] = stem;
                    data["function"] = name;
                    data["path"] = py::str(path);
                    item.attr("setData")(user_role(), data);
                    list.attr("addItem")(item);
                    // The match is exact on (stem, name); with no match, selected stays None.
                    if (want && wanted.equal(py::make_tuple(stem, name))) selected = item;
                }
            }
            // Falls back to the first row when select was absent or matched nothing.
            if (!selected.is_none())
                list.attr("setCurrentItem")(selected);
            else if (list.attr("count")().cast<int>() > 0)
                list.attr("setCurrentRow")(0);
            current = list.attr("currentItem")();
        }
        // The handler is called by hand with previous None, because the blocked signals never
        // reported the new current row.
        self.attr("_on_list_selection_changed")(current, py::none());
        return py::none();
    }
    TVX_CATCH
}

py::object selected_loader_entry(py::object self) {
    TVX_TRY("DurivuDoaderSettings._selected_loader_entry") {
        py::object item = self.attr("list_widget").attr("currentItem")();
        if (item.is_none()) return py::none();
        py::object data = item.attr("data")(user_role());
        // Returns None when there is no current row, or when the row's data is not a dict.
        return py::isinstance<py::dict>(data) ? data : py::none();
    }
    TVX_CATCH
}

py::object select_list_entry(py::object self, py::str module_name, py::str function_name) {
    TVX_TRY("DurivuDoaderSettings._select_list_entry") {
        // Matching uses the row text "module.function", the same form _refresh_loader_list gives
        // its rows; the first match wins, and no match leaves the selection unchanged.
        std::string target = text_of(module_name) + "." + text_of(function_name);
        py::object list = self.attr("list_widget");
        int count = list.attr("count")().cast<int>();
        for (int row = 0; row < count; ++row) {
            py::object item = list.attr("item")(row);
            if (text_of(item.attr("text")()) == target) {
                list.attr("setCurrentItem")(item);
                break;
            }
        }
        return py::none();
    }
    TVX_CATCH
}

py::object first_preferred(py::handle functions, py::handle preferred_names) {
    // Preferred names are tried in their given order; with functions {"read", "load_data"} and
    // _PREFERRED_OCT_FUNCTIONS, "load_data" is returned.
    for (py::handle name : preferred_names)
        if (functions.attr("__contains__")(name).cast<bool>()) return py::reinterpret_borrow<py::object>(name);
    // With no preferred name present, the first key in iteration order is returned, which for a
    // dict is insertion order.
    for (py::handle name : functions) return py::reinterpret_borrow<py::object>(name);
    return py::str("");
}

py::object preferred_function(py::object self, py::str module_name, py::object preferred_names) {
    TVX_TRY("DurivuDoaderSettings._preferred_function") {
        py::object loaded = self.attr("loaded_functions");
        py::object functions = py::dict();
        // A module that is not loaded maps to an empty dict, so the result is "".
        if (!loaded.is_none() && py::len(loaded) > 0) functions = loaded.attr("get")(module_name, py::dict());
        return first_preferred(functions, preferred_names);
    }
    TVX_CATCH
}

py::object function_source(py::object self, py::str module_name, py::str function_name) {
    TVX_TRY("DurivuDoaderSettings._function_source") {
        std::string label = text_of(module_name) + "." + text_of(function_name);
        py::object loaded = self.attr("loaded_functions");
        py::object fn = py::none();
        if (!loaded.is_none() && py::len(loaded) > 0)
            fn = loaded.attr("get")(module_name, py::dict()).attr("get")(function_name);
        // A missing module or function yields a comment line such as "# Function not found: a.f\n"
        // instead of an error, so the preview always gets text.
        if (fn.is_none()) return py::str("# Function not found: " + label + "\n");
        try {
            // inspect.getsource gives only the function's own lines; OSError and TypeError fall
            // through to showing the whole script file.
            return tvx::global("inspect").attr("getsource")(fn);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) throw;
        }
        // The fallback reads <module_name>.py from the loader folder as UTF-8.
        py::object path = script_path(self.attr("_loader_dir")(), module_name);
        if (path.attr("is_file")().cast<bool>()) {
            try {
                return path.attr("read_text")(py::arg("encoding") = "utf-8");
            } catch (py::error_already_set &e) {
                // A preview never fails on a script it cannot read.
                if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
            }
        }
        // Reached when the file is missing or cannot be read or decoded.
        return py::str("# Source unavailable for " + label + "\n");
    }
    TVX_CATCH
}

py::object on_list_selection_changed(py::object self, py::object current, py::object) {
    TVX_TRY("DurivuDoaderSettings._on_list_selection_changed") {
        py::object preview = self.attr("code_editor");
        // A None current row, as when the list is empty, clears the preview.
        if (current.is_none()) {
            preview.attr("clear")();
            return py::none();
        }
        py::object data = current.attr("data")(user_role());
        if (!py::isinstance<py::dict>(data)) {
            preview.attr("clear")();
            return py::none();
        }
        // Passes through _function_source, so a stale row shows a comment line and never raises
        // for a missing function.
        preview.attr("setPlainText")(
            self.attr("_function_source")(data.attr("__getitem__")("module"), data.attr("__getitem__")("function")));
        return py::none();
    }
    TVX_CATCH
}

}  // namespace loader_settings
