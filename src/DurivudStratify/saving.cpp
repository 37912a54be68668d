// Saving the current segmentation (and, as a bundle, the volumes) through
// the host's writers.
#include "replace_file.h"
#include "views.h"

#include <string>

namespace workspace {

namespace {

// True only when `s` begins with `prefix`. A prefix longer than `s` compares unequal, so "MAT"
// tested against "MAT Files" is false.
bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// None means the path ends in no suffix known here, and on_save_data then appends one that the
// dialog's filter picks.
enum class Format { Bundle, Tvx, Mat, None };

// The path stays a str: a name that is not UTF-8 comes with surrogate
// escapes, which C++ text cannot hold.
Format format_of(py::handle path) {
    // The test runs through the Python str's own endswith, so the path is never turned into C++
    // text. The bundle suffixes are checked before ".tvx" and ".mat", so a match among them
    // decides the format.
    auto ends_with = [&](py::handle suffix) { return py::bool_(path.attr("endswith")(suffix)); };
    for (py::handle ext : tvx::global("TVXIMAGE_EXTENSIONS"))
        if (ends_with(ext)) return Format::Bundle;
    if (ends_with(py::str(".tvx"))) return Format::Tvx;
    if (ends_with(py::str(".mat"))) return Format::Mat;
    return Format::None;
}

// Takes the stem of the first non-empty file field, OCT before OCTA. For example,
// "/data/eye1.foct" gives basename "eye1.foct", then stem "eye1", then "eye1_seg". With both
// fields empty it returns "segmentation_data".
std::string default_name(py::object ui) {
    py::object path = tvx::global("os").attr("path");
    for (const char *field : {"lineEdit_OCTFilename", "lineEdit_OCTAFilename"}) {
        py::object text = ui.attr(field).attr("text")();
        if (py::len(text) == 0) continue;
        py::object stem = path.attr("splitext")(path.attr("basename")(text))[py::int_(0)];
        return str_of(stem) + "_seg";
    }
    return "segmentation_data";
}

// The temporaries of saves, named by the suffixes a save uses (see
// tvx::ReplacingFile): a writer's output replaces the file only once the
// writer returned and its data reached the disk.
constexpr const char *kStaleTemporaries = R"(^\..+\.[0-9a-f]{12}\.part\.(tvx|mat|tvximage|tvximg|ti)$)";

// Asks before a suffix added after the file dialog lands on an existing file
// (the dialog itself only asked about the name that was typed).
bool confirm_overwrite(py::object self, py::handle file_path) {
    // "No" is both offered and the default button, and the function returns true only when the
    // answer equals "Yes".
    py::object box = tvx::global("QMessageBox");
    py::object buttons = box.attr("StandardButton");
    py::object name = tvx::global("os").attr("path").attr("basename")(file_path);
    py::object answer =
        tvx::question_box(self, "Confirm Overwrite", name + py::str(" already exists.\nDo you want to replace it?"),
                          buttons.attr("Yes") | buttons.attr("No"), buttons.attr("No"));
    return answer.equal(buttons.attr("Yes"));
}

// logger.exception with the traceback of `e`: inside a C++ catch the
// interpreter has no exception being handled for it to find.
void log_failure(py::object logger, const char *message, py::error_already_set &e) {
    // The exception object itself is the exc_info, and it also fills the message's %s.
    py::dict kw;
    kw["exc_info"] = e.value();
    logger.attr("exception")(message, e.value(), **kw);
}

}  // namespace

// Asks for a path, adds a missing suffix, checks the folder, then writes through a ReplacingFile
// temporary. A bundle goes through save_extension_data, and ".tvx" or ".mat" holds only
// gCurve_data. A failure is logged and shown in the status bar; only a successful save remembers
// the folder.
py::object on_save_data(py::object self) {
    TVX_TRY("DurivudStratify.on_saveData") {
        // Nothing is written when all three of OCT, OCTA and curve data are unset.
        if (self.attr("oct_data").is_none() && self.attr("octa_data").is_none() && self.attr("gCurve_data").is_none()) {
            show_status(self, "No data to save", 5000);
            return py::none();
        }
        py::object ui = self.attr("ui");
        py::object os_path = tvx::global("os").attr("path");
        py::object start = os_path.attr("join")(self.attr("_dialog_dir")(), default_name(ui));
        py::tuple chosen = tvx::global("QFileDialog")
                               .attr("getSaveFileName")(self, "Save Data", start, tvx::global("SAVE_FILE_FILTER"));
        // The tuple holds the chosen path and the text of the selected filter. An empty path means
        // the dialog was cancelled.
        py::object file_path = py::str(chosen[0]);
        std::string filter = str_of(chosen[1]);
        if (py::len(file_path) == 0) return py::none();

        // The filter text picks the suffix: "MAT Files…" gives ".mat", "TvxImage…" gives the first
        // bundle extension, and anything else gives ".tvx". For example, "scan" saved under the
        // MAT filter becomes "scan.mat".
        if (format_of(file_path) == Format::None) {
            if (starts_with(filter, "MAT Files"))
                file_path = file_path + py::str(".mat");
            else if (starts_with(filter, "TvxImage"))
                file_path = file_path + py::str(tvx::global("TVXIMAGE_EXTENSIONS")[py::int_(0)]);
            else
                file_path = file_path + py::str(".tvx");
            // Only a name that got a suffix here is checked for an existing file, since the dialog
            // asked only about the typed name.
            if (py::bool_(os_path.attr("exists")(file_path)) && !confirm_overwrite(self, file_path)) return py::none();
        }
        // The parent folder must already exist, and none is created.
        if (!py::bool_(os_path.attr("isdir")(os_path.attr("dirname")(file_path)))) {
            show_status(self, "Invalid file path", 5000);
            return py::none();
        }
        py::object base = os_path.attr("basename")(file_path);
        show_status(self, py::str("Saving ") + base + py::str("\u2026"));
        // Repainting shows "Saving…" before the write blocks the event loop.
        ui.attr("statusbar").attr("repaint")();

        py::object logger = tvx::global("logger");
        // The format is computed again because a suffix may have been appended above.
        Format format = format_of(file_path);
        // The temporary is given the target's suffix, which is part of what kStaleTemporaries
        // matches.
        std::string suffix = str_of(os_path.attr("splitext")(file_path)[py::int_(1)]);
        try {
            if (format == Format::Bundle) {
                // The bundle path has its own catch, so its log message names the segmentation
                // data.
                py::object save = tvx::import_from("tarvex.core.tvximage.ext_results", "save_extension_data");
                try {
                    tvx::ReplacingFile temp(file_path, suffix, kStaleTemporaries);
                    py::dict kw;
                    kw["ext_id"] = tvx::global("APP_ID");
                    try {
                        save(self.attr("_data_bundle")(), temp.path(), **kw);
                    } catch (py::error_already_set &e) {
                        // A writer's error goes to the temporary through name_target rather than
                        // straight out, and commit still runs afterwards.
                        temp.name_target(e);
                    }
                    temp.commit();
                } catch (py::error_already_set &e) {
                    // Only Exception subclasses are handled; anything else, such as
                    // KeyboardInterrupt, is rethrown.
                    if (!e.matches(PyExc_Exception)) throw;
                    log_failure(logger, "Failed to save segmentation data: %s", e);
                    show_status(self, py::str("Failed to save data: ") + py::str(e.value()), 5000);
                    return py::none();
                }
            } else {
                // ".tvx" is written with gzip compression, while every other non-bundle format
                // goes to write_mat_file with the curves under the key "curve".
                tvx::ReplacingFile temp(file_path, suffix, kStaleTemporaries);
                py::object fio = tvx::global("fio");
                try {
                    if (format == Format::Tvx) {
                        py::dict kw;
                        kw["compression"] = "gzip";
                        fio.attr("write_curve_tvx_file")(temp.path(), self.attr("gCurve_data"), **kw);
                    } else {
                        py::dict variables;
                        variables["curve"] = self.attr("gCurve_data");
                        fio.attr("write_mat_file")(temp.path(), variables);
                    }
                } catch (py::error_already_set &e) {
                    temp.name_target(e);
                }
                temp.commit();
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_failure(logger, "Failed to save data: %s", e);
            show_status(self, py::str("Failed to save data: ") + py::str(e.value()), 5000);
            return py::none();
        }
        // The folder is remembered only after a save that got this far.
        self.attr("_remember_dir")(file_path);
        show_status(self, py::str("Saved ") + base, 5000);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
