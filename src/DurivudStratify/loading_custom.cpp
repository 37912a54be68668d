// The user's loader assignments per data kind (custom loader selection) and
// the completion of the OCTA and segmentation paths from the OCT path.
#include "loading.h"

#include <algorithm>
#include <vector>

namespace workspace {

namespace {

// Python truth test. A -1 from PyObject_IsTrue is rethrown as error_already_set, so the pending
// Python exception propagates instead of reading as false.
bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// entry.get(key) for a mapping entry.
py::object get(py::handle mapping, const char *key) { return mapping.attr("get")(key); }

}  // namespace

// Maps the kind to a settings key through `_LOADER_SETTINGS_KEYS`. It returns None when there are
// no settings, the kind has no key, or the stored entry is not a dict.
py::object loader_settings_entry(py::object self, py::object kind) {
    TVX_TRY("DurivudStratify._loader_settings_entry") {
        py::object settings = self.attr("data_loader_settings");
        if (settings.is_none()) return py::none();
        py::object key = self.attr("_LOADER_SETTINGS_KEYS").attr("get")(kind);
        if (key.is_none()) return py::none();
        py::object entry = settings.attr("get")(key);
        return py::isinstance<py::dict>(entry) ? entry : py::none();
    }
    TVX_CATCH
}

// True only when the entry is non-empty, its module is set and not "default", and its function is
// set.
py::object custom_loader_configured(py::object self, py::object kind) {
    TVX_TRY("DurivudStratify._custom_loader_configured") {
        py::object entry = self.attr("_loader_settings_entry")(kind);
        if (entry.is_none() || !truthy(entry)) return py::bool_(false);
        py::object module = get(entry, "module");
        if (!truthy(module) || module.equal(py::str("default"))) return py::bool_(false);
        return py::bool_(truthy(get(entry, "function")));
    }
    TVX_CATCH
}

// The filter splits on ';' and whitespace, so "*.mat; *.NPY" gives two patterns. The basename and
// the patterns are both lowercased, so fnmatchcase matches without regard to case. An empty or
// None filter accepts every file.
py::object file_matches_loader_filter(py::object file_path, py::object filter_text) {
    TVX_TRY("DurivudStratify._file_matches_loader_filter") {
        py::object text = filter_text.is_none() ? py::str("") : filter_text;
        py::list patterns = text.attr("replace")(";", " ").attr("split")();
        if (py::len(patterns) == 0) return py::bool_(true);
        py::object name = tvx::global("os").attr("path").attr("basename")(file_path).attr("lower")();
        py::object match = tvx::global("fnmatch").attr("fnmatchcase");
        for (py::handle p : patterns)
            if (truthy(match(name, p.attr("lower")()))) return py::bool_(true);
        return py::bool_(false);
    }
    TVX_CATCH
}

// A custom loader is used only for a non-empty path with a configured loader. A missing or falsy
// filter becomes "", which accepts any file.
py::object should_use_custom_loader(py::object self, py::object kind, py::object file_path) {
    TVX_TRY("DurivudStratify._should_use_custom_loader") {
        if (file_path.is_none() || !truthy(file_path)) return py::bool_(false);
        if (!truthy(self.attr("_custom_loader_configured")(kind))) return py::bool_(false);
        py::object filter = get(self.attr("_loader_settings_entry")(kind), "filter");
        py::object text = truthy(filter) ? py::object(py::str(filter)) : py::object(py::str(""));
        return self.attr("_file_matches_loader_filter")(file_path, text);
    }
    TVX_CATCH
}

// Repeats the configuration checks, then looks up loaded_functions[module][function]. A missing
// level at any step gives None, and loader_for then falls back to the built-in loader.
py::object get_custom_loader_function(py::object self, py::object kind) {
    TVX_TRY("DurivudStratify._get_custom_loader_function") {
        py::object entry = self.attr("_loader_settings_entry")(kind);
        if (entry.is_none() || !truthy(entry)) return py::none();
        py::object module = get(entry, "module"), function = get(entry, "function");
        if (!truthy(module) || module.equal(py::str("default")) || !truthy(function)) return py::none();
        py::object loaded = get(self.attr("data_loader_settings"), "loaded_functions");
        if (!truthy(loaded)) return py::none();
        py::object functions = loaded.attr("get")(module);
        if (!truthy(functions)) return py::none();
        return functions.attr("get")(function);
    }
    TVX_CATCH
}

// The dialog's settings replace data_loader_settings only when the dialog is accepted. A cancel
// leaves the current settings unchanged.
py::object on_load_settings(py::object self) {
    TVX_TRY("DurivudStratify._on_Load_Settings") {
        py::object dlg = tvx::global("LoadDataSettings")(self, self.attr("data_loader_settings"));
        py::object answer = dlg.attr("exec_")();
        if (answer.equal(tvx::global("QDialog").attr("DialogCode").attr("Accepted")))
            self.attr("data_loader_settings") = dlg.attr("get_loader_settings")();
        return py::none();
    }
    TVX_CATCH
}

namespace {

// `path` with the end-anchored match of `key` replaced by `replacement`
// taken literally, or None when the key does not match.
py::object replace_at_end(py::object path, py::object key, py::object replacement) {
    // `key` is a regular expression anchored with "$", so only a match at the end of the path
    // counts. The replacement is joined as a plain string rather than passed to re.sub, so
    // backslashes in it are not treated as escapes.
    py::object m = tvx::global("re").attr("search")(key + py::str("$"), path);
    if (m.is_none()) return py::none();
    py::object start = m.attr("start")(), end = m.attr("end")();
    py::object head = path.attr("__getitem__")(py::slice(py::none(), start, py::none()));
    py::object tail = path.attr("__getitem__")(py::slice(end, py::none(), py::none()));
    return head + replacement + tail;
}

}  // namespace

// Strips quotes from the OCT path. It then fills the OCTA field from the first
// data_extension_pairs entry whose replacement names another existing file. The Seg field gets the
// newest existing file made by swapping the matched suffix for each segmentation extension.
py::object on_oct_file_changed(py::object self) {
    TVX_TRY("DurivudStratify._on_OCTFile_changed") {
        py::object ui = self.attr("ui");
        py::object field = ui.attr("lineEdit_OCTFilename");
        // Quotes, as in a pasted path, are removed. The result is written back with signals
        // blocked so this handler is not re-entered.
        py::object path = field.attr("text")().attr("replace")("\"", "");
        {
            tvx::SignalBlocker block(field);
            field.attr("setText")(path);
        }
        py::object os_path = tvx::global("os").attr("path");
        // For a missing file only the status message changes, and the OCTA and Seg fields keep
        // their text.
        if (!truthy(os_path.attr("isfile")(path))) {
            ui.attr("statusbar").attr("showMessage")("File not found", 5000);
            return py::none();
        }
        py::object re = tvx::global("re");
        py::object pairs = self.attr("data_extension_pairs");

        // The fallback is the longest key matching the end of the path, used when no OCTA file is
        // found. For "a_OCT.img" with keys "_OCT.img" and ".img", the fallback is "_OCT.img", and
        // the first key wins on equal lengths.
        py::object fallback = py::str("");
        for (py::handle k : pairs) {
            py::object key = py::reinterpret_borrow<py::object>(k);
            if (re.attr("search")(key + py::str("$"), path).is_none()) continue;
            if (py::len(key) > py::len(fallback)) fallback = key;
        }

        py::object matched = py::none();
        // Pairs are tried in iteration order, and the first existing candidate wins even when a
        // longer key also matches.
        for (py::handle k : pairs) {
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object candidate = replace_at_end(path, key, pairs.attr("__getitem__")(key));
            if (candidate.is_none()) continue;
            // A pair that maps the file onto itself (empty or equal patterns)
            // would load the OCT file as its own OCTA volume.
            if (candidate.equal(path)) continue;
            if (truthy(os_path.attr("isfile")(candidate))) {
                ui.attr("lineEdit_OCTAFilename").attr("setText")(candidate);
                matched = key;
                break;
            }
        }
        // With no matching key the fallback stays "". An empty pattern matches at the end, so each
        // segmentation extension is then appended to the whole path.
        if (matched.is_none()) matched = fallback;

        struct Candidate {
            py::object path;
            double mtime;
        };
        std::vector<Candidate> found;
        for (py::handle s : self.attr("seg_file_extensions")) {
            py::object candidate = replace_at_end(path, matched, py::reinterpret_borrow<py::object>(s));
            // never the OCT file itself (a suffix listed for both kinds)
            if (candidate.is_none() || candidate.equal(path) || !truthy(os_path.attr("isfile")(candidate))) continue;
            found.push_back({candidate, os_path.attr("getmtime")(candidate).cast<double>()});
        }
        // Sorts newest modification time first. The stable sort keeps the seg_file_extensions
        // order for equal times, and with no candidate the Seg field is cleared.
        std::stable_sort(found.begin(), found.end(),
                         [](const Candidate &a, const Candidate &b) { return a.mtime > b.mtime; });
        ui.attr("lineEdit_SegFilename").attr("setText")(found.empty() ? py::object(py::str("")) : found.front().path);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
