// The loader settings record and the loader lines of the dialog's fields.
#include "settings.h"

namespace loader_settings {

namespace {
// These three arrays are parallel, with index 0 for OCT, 1 for OCTA and 2 for Seg; index i must
// mean the same kind in each.
const char *const kLoaderFields[] = {"line_edit_oct", "line_edit_octa", "line_edit_seg"};
const char *const kFilterFields[] = {"line_edit_oct_filter", "line_edit_octa_filter", "line_edit_seg_filter"};
const char *const kEntryKeys[] = {"oct_loader", "octa_loader", "seg_loader"};

// Uses the mapping's get, so a missing key yields the fallback rather than raising.
py::object get_or(py::handle mapping, const char *key, py::object fallback) {
    return mapping.attr("get")(key, fallback);
}
}  // namespace

py::object format_loader_line(py::str module, py::str function) {
    TVX_TRY("DurivuDoaderSettings._format_loader_line") {
        std::string m = text_of(module.attr("strip")()), f = text_of(function.attr("strip")());
        // Both parts are stripped first; an empty or "default" module gives "default" whatever the
        // function, ("retina", " ") gives "retina", and ("retina", "load_oct") gives
        // "retina.load_oct".
        if (m.empty() || m == "default") return py::str("default");
        if (f.empty()) return py::str(m);
        return py::str(m + "." + f);
    }
    TVX_CATCH
}

py::object parse_loader_line(py::str text) {
    TVX_TRY("DurivuDoaderSettings._parse_loader_line") {
        py::object t = text.attr("strip")();
        // Empty text, or "default" in any letter case, parses to ("default", "").
        if (py::len(t) == 0 || text_of(t.attr("lower")()) == "default") return py::make_tuple("default", "");
        if (!t.attr("__contains__")(".").cast<bool>()) return py::make_tuple(t, "");
        // A function name has no dot, a script name may (site.v2.py).
        py::object parts = t.attr("rsplit")(".", 1);
        return py::make_tuple(item0(parts).attr("strip")(), item1(parts).attr("strip")());
    }
    TVX_CATCH
}

py::object restore_saved_settings(py::object self, py::object settings) {
    TVX_TRY("DurivuDoaderSettings._restore_saved_settings") {
        // None or empty settings blank all six fields, and the list is not refreshed.
        if (settings.is_none() || py::len(settings) == 0) {
            for (const char *name : kLoaderFields) self.attr(name).attr("setText")("");
            for (const char *name : kFilterFields) self.attr(name).attr("setText")("");
            return py::none();
        }
        py::object entries[3];
        // Missing kinds become empty dicts, so each lookup below uses its fallback.
        for (int i = 0; i < 3; ++i) entries[i] = get_or(settings, kEntryKeys[i], py::dict());
        py::object format = self.attr("_format_loader_line");
        for (int i = 0; i < 3; ++i) {
            py::object line = format(get_or(entries[i], "module", py::str("default")),
                                     get_or(entries[i], "function", py::str("")));
            // A "default" loader is shown as an empty field, which parse_loader_line reads back as
            // "default".
            self.attr(kLoaderFields[i]).attr("setText")(text_of(line) == "default" ? py::str("") : line);
        }
        for (int i = 0; i < 3; ++i) {
            py::object filter = get_or(entries[i], "filter", py::str(""));
            // A falsy filter such as None or "" shows blank; any other value is converted with
            // str.
            self.attr(kFilterFields[i]).attr("setText")(py::bool_(filter) ? py::str(filter) : py::str(""));
        }
        py::object module = get_or(entries[0], "module", py::str("default"));
        py::object function = get_or(entries[0], "function", py::str(""));
        // Only the OCT entry picks the list selection, and only when its module is not "default"
        // and its function is non-empty.
        bool custom = !module.equal(py::str("default")) && py::bool_(function);
        if (custom)
            self.attr("_refresh_loader_list")(py::arg("select") = py::make_tuple(module, function));
        else
            self.attr("_refresh_loader_list")();
        // The required-filter marks are refreshed after the fields are filled, so they reflect the
        // restored text.
        tvx::global("refresh_filter_required_marks")(self.attr("_filter_validation_rows")());
        return py::none();
    }
    TVX_CATCH
}

py::object get_loader_settings(py::object self) {
    TVX_TRY("DurivuDoaderSettings.get_loader_settings") {
        py::object loaded = self.attr("loaded_functions");
        // Loads the list on first use, so loaded_functions in the record is filled.
        if (loaded.is_none() || py::len(loaded) == 0) self.attr("_refresh_loader_list")();
        py::str path(self.attr("_loader_dir")());
        py::object parse = self.attr("_parse_loader_line");
        py::object lines[3];
        py::object filters[3];
        bool custom = false, filtered = false;
        for (int i = 0; i < 3; ++i) {
            lines[i] = parse(self.attr(kLoaderFields[i]).attr("text")());
            // custom becomes true if any field parses to a module other than "default".
            custom = custom || text_of(item0(lines[i])) != "default";
        }
        for (int i = 0; i < 3; ++i) {
            filters[i] = self.attr(kFilterFields[i]).attr("text")().attr("strip")();
            filtered = filtered || py::len(filters[i]) > 0;
        }
        // With no custom loader and no filter there is nothing to save: a warning is shown and
        // None is returned.
        if (!custom && !filtered) {
            tvx::warning_box(self, "Warning", "No loader selected. Default loader will be used.");
            return py::none();
        }
        // If the required-filter check fails, None is returned and no record is built.
        if (!py::bool_(tvx::global("check_required_filters")(self, self.attr("_filter_validation_rows")())))
            return py::none();
        // The record holds path, loaded_functions, and for each kind a dict of module, function
        // and filter.
        py::dict record;
        record["path"] = path;
        record["loaded_functions"] = self.attr("loaded_functions");
        for (int i = 0; i < 3; ++i) {
            py::dict entry;
            entry["module"] = item0(lines[i]);
            entry["function"] = item1(lines[i]);
            entry["filter"] = filters[i];
            record[kEntryKeys[i]] = entry;
        }
        return std::move(record);
    }
    TVX_CATCH
}

}  // namespace loader_settings
