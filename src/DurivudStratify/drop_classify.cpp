// What a dropped file holds, decided from its name: extension tables, the
// settings patterns (longest first), folder scans, the numeric-aware order
// of image sequences and the data type question.
#include "drop.h"

#include <algorithm>
#include <vector>

namespace workspace {

using namespace drop;

// Membership uses whatever form extension_of returns, so the class collection must hold extensions
// in that same form.
py::object is_volume_capable_file(py::object cls, py::object file_path) {
    TVX_TRY("DurivudStratify._is_volume_capable_file") {
        return py::bool_(cls.attr("_VOLUME_FILE_EXTENSIONS").contains(extension_of(file_path)));
    }
    TVX_CATCH
}

py::object is_image_file(py::object cls, py::object file_path) {
    TVX_TRY("DurivudStratify._is_image_file") {
        return py::bool_(cls.attr("_IMAGE_FILE_EXTENSIONS").contains(extension_of(file_path)));
    }
    TVX_CATCH
}

py::object categorize_dropped_file(py::object self, py::object file_path) {
    TVX_TRY("DurivudStratify._categorize_dropped_file") {
        // Matching runs on the lowercased path, so a pattern containing capitals can never match.
        // Patterns can be longer than an extension, such as a name suffix.
        py::object path = lower(file_path);
        struct Candidate {
            py::object pattern;
            const char *kind;
            size_t length;
        };
        std::vector<Candidate> candidates;
        // Candidates from all three settings lists are tried longest first, so the most specific
        // suffix wins. For example, with "_octa.tif" in the OCTA list and ".tif" in the OCT list,
        // "scan_octa.tif" is OCTA even though ".tif" also matches.
        for (auto [list, kind] : {std::pair{"oct_file_extensions", "oct"}, std::pair{"octa_file_extensions", "octa"},
                                  std::pair{"seg_file_extensions", "seg"}})
            for (py::handle p : self.attr(list))
                candidates.push_back({py::reinterpret_borrow<py::object>(p), kind, py::len(p)});
        // equal lengths keep the list order: OCT before OCTA before segmentation
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate &a, const Candidate &b) { return a.length > b.length; });
        // The first candidate that ends the path decides; if none matches, the result is None.
        for (const Candidate &c : candidates)
            if (ends_with(path, c.pattern)) return py::str(c.kind);
        return py::none();
    }
    TVX_CATCH
}

py::object generic_file_data_type(py::object file_path) {
    TVX_TRY("DurivudStratify._generic_file_data_type") {
        std::string ext = extension_of(file_path).cast<std::string>();
        // This fixed table is consulted only when no settings pattern matched; any other extension
        // gives None.
        for (const char *e : {".foct", ".oct", ".ioct", ".dcm", ".tif", ".tiff"})
            if (ext == e) return py::str("oct");
        if (ext == ".ssada" || ext == ".octa") return py::str("octa");
        if (ext == ".json") return py::str("seg");
        return py::none();
    }
    TVX_CATCH
}

py::object dropped_file_data_type(py::object self, py::object file_path) {
    TVX_TRY("DurivudStratify._dropped_file_data_type") {
        py::object kind = self.attr("_categorize_dropped_file")(file_path);
        if (kind.is_none()) kind = self.attr("_generic_file_data_type")(file_path);
        return kind;
    }
    TVX_CATCH
}

py::object scan_directory_for_files(py::object self, py::object directory) {
    TVX_TRY("DurivudStratify._scan_directory_for_files") {
        // Suffixes come from the three settings lists, four fixed ones and the image extensions.
        // They are passed to str.endswith as one tuple.
        py::list suffixes;
        for (const char *list : {"oct_file_extensions", "octa_file_extensions", "seg_file_extensions"})
            for (py::handle p : self.attr(list)) suffixes.append(p);
        for (const char *s : {".dcm", ".json", ".tif", ".tiff"}) suffixes.append(s);
        for (py::handle s : self.attr("_IMAGE_FILE_EXTENSIONS")) suffixes.append(s);
        py::tuple ends(suffixes);

        py::list found;
        // A walk error is logged, and the files found before it are still returned.
        try {
            py::object join = os_path().attr("join");
            // os.walk: top-down, links to folders not followed, unlistable folders skipped
            for (py::handle entry : tvx::global("os").attr("walk")(directory)) {
                // Each os.walk entry is (root, subfolders, files); only the file names are tested.
                py::object root = entry.attr("__getitem__")(0);
                for (py::handle name : entry.attr("__getitem__")(2))
                    if (ends_with(lower(name), ends)) found.append(join(root, name));
            }
        } catch (py::error_already_set &e) {
            logger().attr("error")("Error scanning directory: %s", e.value());
        }
        return std::move(found);
    }
    TVX_CATCH
}

py::object natural_sort_key(py::object file_path) {
    TVX_TRY("DurivudStratify._natural_sort_key") {
        py::object name = lower(os_path().attr("basename")(file_path));
        py::list key;
        // The capturing group keeps the digit runs in the split result, and the empty strings
        // produced at the ends are skipped. For example, "Img10.tif" gives (1,"img"), (0,10),
        // (1,".tif"), which sorts after "img2.tif" because 10 > 2.
        for (py::handle piece : tvx::global("re").attr("split")("(\\d+)", name)) {
            if (py::len(piece) == 0) continue;
            // Numbers are tagged 0 and text 1, so a number and text at the same position compare
            // by tag instead of raising a TypeError between int and str.
            if (py::bool_(piece.attr("isdigit")()))
                key.append(py::make_tuple(0, builtin("int")(piece)));
            else
                key.append(py::make_tuple(1, piece));
        }
        return std::move(key);
    }
    TVX_CATCH
}

py::object load_data_from_folder(py::object folder_path) {
    TVX_TRY("DurivudStratify.loadDataFromFolder") {
        logger().attr("info")("Loading Data from Folder %s", folder_path);
        return py::none();
    }
    TVX_CATCH
}

py::object prompt_volume_load_type(py::object self, py::object source_name, py::object suggested,
                                   py::object reason) {
    TVX_TRY("DurivudStratify._prompt_volume_load_type") {
        // A non-empty reason takes priority. Otherwise the text notes that OCT is already loaded,
        // or gives a generic prompt.
        py::object line;
        if (nonempty_text(reason))
            line = reason;
        else if (!self.attr("oct_data").is_none())
            line = py::str("OCT data is already loaded.");
        else
            line = py::str("Select how to load this volume.");
        static const char *kinds[] = {"oct", "octa", "seg"};
        // The suggestion selects which of the first three buttons is preselected: "octa" gives 1,
        // "seg" gives 2, and anything else gives 0 (OCT).
        int preferred = is_text(suggested, "octa") ? 1 : is_text(suggested, "seg") ? 2 : 0;
        int chosen = tvx::choice_box(
            "Question", self, py::str("Select Data Type"),
            line + py::str("\n\nLoad '") + py::str(source_name) + py::str("' as:"),
            {{"OCT", "AcceptRole"}, {"OCTA", "AcceptRole"}, {"Seg", "AcceptRole"}, {"Cancel", "RejectRole"}},
            preferred);
        // Indexes 0 to 2 map to the three kinds; Cancel or any other answer gives None.
        if (chosen >= 0 && chosen < 3) return py::str(kinds[chosen]);
        return py::none();
    }
    TVX_CATCH
}

py::object resolve_dropped_file_type(py::object self, py::object file_path) {
    TVX_TRY("DurivudStratify._resolve_dropped_file_type") {
        py::object kind = self.attr("_categorize_dropped_file")(file_path);
        if (kind.is_none()) kind = self.attr("_generic_file_data_type")(file_path);
        bool volume_capable = py::bool_(self.attr("_is_volume_capable_file")(file_path));
        // A segmentation file that cannot hold a volume loads without asking.
        if (is_text(kind, "seg") && !volume_capable) return kind;
        py::object name = os_path().attr("basename")(file_path);
        py::object ask = self.attr("_prompt_volume_load_type");
        // With OCT already loaded, a volume-capable file always triggers the question. It suggests
        // the detected kind, or OCT when the kind is unknown.
        if (!self.attr("oct_data").is_none() && volume_capable) {
            bool known = is_text(kind, "oct") || is_text(kind, "octa") || is_text(kind, "seg");
            return ask(name, py::arg("suggested") = known ? kind : py::str("oct"));
        }
        // An unknown type asks with the stated reason. Otherwise the detected kind is returned
        // unasked, including segmentation for a volume-capable file when no OCT is loaded.
        if (kind.is_none())
            return ask(name, py::arg("suggested") = "oct",
                       py::arg("reason") = "Could not determine the data type from the file name.");
        return kind;
    }
    TVX_CATCH
}

}  // namespace workspace
