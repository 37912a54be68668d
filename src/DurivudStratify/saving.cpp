// Saving the current segmentation (and, as a bundle, the volumes) through
// the host's writers.
#include "views.h"

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

namespace workspace {

namespace {

bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

enum class Format { Bundle, Tvx, Mat, None };

Format format_of(const std::string &path) {
    for (py::handle ext : tvx::global("TVXIMAGE_EXTENSIONS"))
        if (ends_with(path, str_of(ext))) return Format::Bundle;
    if (ends_with(path, ".tvx")) return Format::Tvx;
    if (ends_with(path, ".mat")) return Format::Mat;
    return Format::None;
}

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

// A writer's output goes to a hidden file beside the file really written
// (the target of a symbolic link, so the link stays), which replaces it only
// once the writer returned and its data reached the disk: a failed or killed
// save leaves any earlier file as it was and nothing half-written. The
// temporary is made here, before the writer opens it, no wider than the
// earlier file (a new one as any new file), since whoever opens it before a
// later chmod keeps reading what is written after; the replacement takes the
// earlier file's permission bits. The temporary name
// keeps the target's suffix, since writers may go by it (savemat appends
// ".mat"). A rename needs only the folder's permission, so a file the user
// may not write is refused here, as a direct write would refuse it.
class TempTarget {
  public:
    TempTarget(const std::string &target, const std::string &suffix) : target_(target) {
        py::object os = tvx::global("os");
        py::object path = os.attr("path");
        real_ = str_of(path.attr("realpath")(target));
        folder_ = str_of(path.attr("dirname")(real_));
        refuse_unwritable();
        remove_stale_temporaries(folder_);
        std::string token = str_of(py::module_::import("uuid").attr("uuid4")().attr("hex")).substr(0, 12);
        std::string base = str_of(path.attr("basename")(real_));
        temp_ = str_of(path.attr("join")(folder_, "." + base + "." + token + ".part" + suffix));
        create_temp();
    }
    ~TempTarget() {
        if (committed_) return;
        try {
            py::object os = tvx::global("os");
            if (py::bool_(os.attr("path").attr("lexists")(temp_))) os.attr("remove")(temp_);
        } catch (py::error_already_set &) {
            // Best effort: the original failure is what gets reported.
        }
    }
    TempTarget(const TempTarget &) = delete;
    TempTarget &operator=(const TempTarget &) = delete;

    const std::string &path() const { return temp_; }
    void commit() {
        py::object os = tvx::global("os");
        if (py::int_(os.attr("stat")(temp_).attr("st_size")).cast<long long>() == 0) {
            PyErr_SetString(PyExc_OSError, ("nothing was written to " + target_).c_str());
            throw py::error_already_set();
        }
        sync_to_disk(temp_);
        refuse_unwritable();  // its mode may have changed during the write
        if (py::bool_(os.attr("path").attr("exists")(real_))) {
            long mode = py::int_(os.attr("stat")(real_).attr("st_mode")).cast<long>() & 07777;
            os.attr("chmod")(temp_, mode);
        }
        os.attr("replace")(temp_, real_);
        committed_ = true;
        sync_folder();
    }

    // Temporaries of this naming that nobody has written to for an hour are
    // left by a save that was killed; a live save keeps its file fresh.
    static void remove_stale_temporaries(const std::string &folder) {
        static const std::regex ours(R"(^\..+\.[0-9a-f]{12}\.part\.(tvx|mat|tvximage|tvximg|ti)$)");
        constexpr double kStaleSeconds = 3600.0;
        py::object os = tvx::global("os");
        std::vector<std::string> stale;
        try {
            double now = py::float_(py::module_::import("time").attr("time")()).cast<double>();
            long uid = py::int_(os.attr("geteuid")()).cast<long>();
            py::list entries = py::list(tvx::builtin("list")(os.attr("scandir")(folder)));
            for (py::handle entry : entries) {
                if (!std::regex_match(str_of(entry.attr("name")), ours)) continue;
                try {
                    if (!py::bool_(entry.attr("is_file")(py::arg("follow_symlinks") = false))) continue;
                    py::object st = entry.attr("stat")(py::arg("follow_symlinks") = false);
                    if (py::int_(st.attr("st_uid")).cast<long>() == uid &&
                        now - py::float_(st.attr("st_mtime")).cast<double>() > kStaleSeconds)
                        stale.push_back(str_of(entry.attr("path")));
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError)) throw;  // gone meanwhile
                }
            }
        } catch (py::error_already_set &e) {
            // Tidying up must never stop a save.
            if (!e.matches(PyExc_OSError)) throw;
        }
        for (const std::string &p : stale) {
            try {
                os.attr("remove")(p);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    }

  private:
    // The saving user keeps reading and writing its own temporary (to sync
    // it, and for writers that read back) even over a write-only file.
    void create_temp() {
        py::object os = tvx::global("os");
        long mode = 0666;
        if (py::bool_(os.attr("path").attr("exists")(real_)))
            mode = (py::int_(os.attr("stat")(real_).attr("st_mode")).cast<long>() & 0666) | 0600;
        py::object flags = os.attr("O_WRONLY").attr("__or__")(os.attr("O_CREAT")).attr("__or__")(os.attr("O_EXCL"));
        for (const char *extra : {"O_NOFOLLOW", "O_CLOEXEC", "O_BINARY"})
            if (py::hasattr(os, extra)) flags = flags.attr("__or__")(os.attr(extra));
        os.attr("close")(os.attr("open")(temp_, flags, mode));
    }

    // The system's own answer for this user (root may write anything), raised
    // as the PermissionError an open for writing would give.
    void refuse_unwritable() const {
        py::object os = tvx::global("os");
        if (!py::bool_(os.attr("path").attr("exists")(real_))) return;
        py::dict kw;
        if (py::bool_(os.attr("supports_effective_ids").attr("__contains__")(os.attr("access"))))
            kw["effective_ids"] = true;
        if (py::bool_(os.attr("access")(real_, os.attr("W_OK"), **kw))) return;
        py::object error = tvx::builtin("PermissionError")(EACCES, os.attr("strerror")(EACCES), target_);
        PyErr_SetObject(PyExc_PermissionError, error.ptr());
        throw py::error_already_set();
    }

    // The rename is on disk once the folder is; not every file system can
    // sync a folder, and the file's data is safe either way.
    void sync_folder() {
        try {
            sync_to_disk(folder_);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }

    static void sync_to_disk(const std::string &path) {
        py::object os = tvx::global("os");
        py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
        try {
            os.attr("fsync")(fd);
        } catch (py::error_already_set &) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
    }

    std::string target_, real_, folder_, temp_;
    bool committed_ = false;
};

// Asks before a suffix added after the file dialog lands on an existing file
// (the dialog itself only asked about the name that was typed).
bool confirm_overwrite(py::object self, const std::string &file_path) {
    py::object box = tvx::global("QMessageBox");
    py::object buttons = box.attr("StandardButton");
    std::string name = str_of(tvx::global("os").attr("path").attr("basename")(file_path));
    py::object answer =
        tvx::question_box(self, "Confirm Overwrite", name + " already exists.\nDo you want to replace it?",
                          buttons.attr("Yes") | buttons.attr("No"), buttons.attr("No"));
    return answer.equal(buttons.attr("Yes"));
}

// logger.exception with the traceback of `e`: inside a C++ catch the
// interpreter has no exception being handled for it to find.
void log_failure(py::object logger, const char *message, py::error_already_set &e) {
    py::dict kw;
    kw["exc_info"] = e.value();
    logger.attr("exception")(message, e.value(), **kw);
}

}  // namespace

py::object on_save_data(py::object self) {
    TVX_TRY("DurivudStratify.on_saveData") {
        if (self.attr("oct_data").is_none() && self.attr("octa_data").is_none() && self.attr("gCurve_data").is_none()) {
            show_status(self, "No data to save", 5000);
            return py::none();
        }
        py::object ui = self.attr("ui");
        py::object os_path = tvx::global("os").attr("path");
        std::string start = str_of(os_path.attr("join")(self.attr("_dialog_dir")(), default_name(ui)));
        py::tuple chosen = tvx::global("QFileDialog")
                               .attr("getSaveFileName")(self, "Save Data", start, tvx::global("SAVE_FILE_FILTER"));
        std::string file_path = str_of(chosen[0]);
        std::string filter = str_of(chosen[1]);
        if (file_path.empty()) return py::none();

        if (format_of(file_path) == Format::None) {
            if (starts_with(filter, "MAT Files"))
                file_path += ".mat";
            else if (starts_with(filter, "TvxImage"))
                file_path += str_of(tvx::global("TVXIMAGE_EXTENSIONS")[py::int_(0)]);
            else
                file_path += ".tvx";
            if (py::bool_(os_path.attr("exists")(file_path)) && !confirm_overwrite(self, file_path)) return py::none();
        }
        if (!py::bool_(os_path.attr("isdir")(os_path.attr("dirname")(file_path)))) {
            show_status(self, "Invalid file path", 5000);
            return py::none();
        }
        std::string base = str_of(os_path.attr("basename")(file_path));
        show_status(self, "Saving " + base + "\u2026");
        ui.attr("statusbar").attr("repaint")();

        py::object logger = tvx::global("logger");
        Format format = format_of(file_path);
        std::string suffix = str_of(os_path.attr("splitext")(file_path)[py::int_(1)]);
        try {
            if (format == Format::Bundle) {
                py::object save = tvx::import_from("tarvex.core.tvximage.ext_results", "save_extension_data");
                try {
                    TempTarget temp(file_path, suffix);
                    py::dict kw;
                    kw["ext_id"] = tvx::global("APP_ID");
                    save(self.attr("_data_bundle")(), temp.path(), **kw);
                    temp.commit();
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log_failure(logger, "Failed to save segmentation data: %s", e);
                    show_status(self, "Failed to save data: " + str_of(e.value()), 5000);
                    return py::none();
                }
            } else {
                TempTarget temp(file_path, suffix);
                py::object fio = tvx::global("fio");
                if (format == Format::Tvx) {
                    py::dict kw;
                    kw["compression"] = "gzip";
                    fio.attr("write_curve_tvx_file")(temp.path(), self.attr("gCurve_data"), **kw);
                } else {
                    py::dict variables;
                    variables["curve"] = self.attr("gCurve_data");
                    fio.attr("write_mat_file")(temp.path(), variables);
                }
                temp.commit();
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_failure(logger, "Failed to save data: %s", e);
            show_status(self, "Failed to save data: " + str_of(e.value()), 5000);
            return py::none();
        }
        self.attr("_remember_dir")(file_path);
        show_status(self, "Saved " + base, 5000);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
