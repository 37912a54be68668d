#include "replace_file.h"

#include <cerrno>
#include <regex>
#include <vector>

namespace tvx {

namespace {

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

bool exists(const std::string &path) { return py::bool_(global("os").attr("path").attr("exists")(path)); }

long mode_of(const std::string &path) {
    return py::int_(global("os").attr("stat")(path).attr("st_mode")).cast<long>() & 07777;
}

void sync_to_disk(const std::string &path) {
    py::object os = global("os");
    py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set &) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

}  // namespace

py::object create_exclusive(py::handle path, int mode) {
    py::object os = global("os");
    py::object flags = os.attr("O_WRONLY").attr("__or__")(os.attr("O_CREAT")).attr("__or__")(os.attr("O_EXCL"));
    // Looked up in the namespace: a name missing from a module runs Python
    // code in py::hasattr, which would lose a Ctrl+C landing there.
    py::dict names = os.attr("__dict__");
    for (const char *extra : {"O_NOFOLLOW", "O_CLOEXEC", "O_BINARY"})
        if (names.contains(extra)) flags = flags.attr("__or__")(names[extra]);
    return os.attr("open")(path, flags, mode);
}

py::object create_new_binary(py::handle path, int mode) {
    py::object fd = create_exclusive(path, mode);
    try {
        return builtin("open")(fd, "wb");
    } catch (...) {
        py::object os = global("os");
        os.attr("close")(fd);
        os.attr("remove")(path);
        throw;
    }
}

bool name_taken(const py::error_already_set &e) {
    if (e.matches(PyExc_FileExistsError)) return true;
    if (!e.matches(PyExc_OSError)) return false;
    py::object code = e.value().attr("errno");
    return !code.is_none() && code.cast<int>() == ELOOP;
}

ReplacingFile::ReplacingFile(const std::string &target, const std::string &suffix, const char *stale)
    : target_(target) {
    py::object path = global("os").attr("path");
    real_ = text(path.attr("realpath")(target));
    folder_ = text(path.attr("dirname")(real_));
    refuse_unwritable();
    remove_stale(folder_, stale);
    // A name another holds (a planted file or link) is never written
    // through; a fresh name is drawn instead.
    constexpr int kTries = 8;
    std::string stem = "." + text(path.attr("basename")(real_)) + ".";
    for (int attempt = 1;; ++attempt) {
        std::string token = text(py::module_::import("uuid").attr("uuid4")().attr("hex")).substr(0, 12);
        temp_ = text(path.attr("join")(folder_, stem + token + ".part" + suffix));
        try {
            create_temp();
            return;
        } catch (py::error_already_set &e) {
            if (attempt < kTries && name_taken(e)) continue;
            if (e.matches(PyExc_OSError)) name_target(e);
            throw;
        }
    }
}

ReplacingFile::~ReplacingFile() {
    if (committed_) return;
    try {
        py::object os = global("os");
        if (py::bool_(os.attr("path").attr("lexists")(temp_))) os.attr("remove")(temp_);
    } catch (py::error_already_set &) {
        // Best effort: the original failure is what gets reported.
    }
}

void ReplacingFile::commit(bool empty_ok) {
    try {
        py::object os = global("os");
        if (!empty_ok && py::int_(os.attr("stat")(temp_).attr("st_size")).cast<long long>() == 0) {
            PyErr_SetString(PyExc_OSError, ("nothing was written to " + target_).c_str());
            throw py::error_already_set();
        }
        sync_to_disk(temp_);
        refuse_unwritable();  // its mode may have changed during the write
        if (exists(real_)) os.attr("chmod")(temp_, mode_of(real_));
        os.attr("replace")(temp_, real_);
        committed_ = true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) name_target(e);
        throw;
    }
    sync_folder();
}

void ReplacingFile::name_target(py::error_already_set &e) const {
    if (!e.matches(PyExc_OSError)) throw;
    py::object error = e.value();
    py::object code = error.attr("errno");
    bool ours = false;
    for (const char *field : {"filename", "filename2"}) {
        py::object name = error.attr(field);
        if (!name.is_none() && text(global("os").attr("fspath")(name)) == temp_) ours = true;
    }
    if (!ours || code.is_none()) throw;
    py::object renamed;
    try {
        renamed = py::type::handle_of(error)(code, error.attr("strerror"), target_);
        renamed.attr("__context__") = error;
    } catch (py::error_already_set &) {
        renamed = py::object();  // a kind made otherwise: left as it is
    }
    if (!renamed) throw;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(renamed.ptr())), renamed.ptr());
    throw py::error_already_set();
}

// The saving user keeps reading and writing its own temporary (to sync it,
// and for writers that read back) even over a write-only file.
void ReplacingFile::create_temp() {
    int mode = exists(real_) ? static_cast<int>((mode_of(real_) & 0666) | 0600) : 0666;
    global("os").attr("close")(create_exclusive(py::str(temp_), mode));
}

// The system's own answer for this user (root may write anything), raised
// as the PermissionError an open for writing would give.
void ReplacingFile::refuse_unwritable() const {
    py::object os = global("os");
    if (!exists(real_)) return;
    py::dict kw;
    if (py::bool_(os.attr("supports_effective_ids").attr("__contains__")(os.attr("access"))))
        kw["effective_ids"] = true;
    if (py::bool_(os.attr("access")(real_, os.attr("W_OK"), **kw))) return;
    py::object error = builtin("PermissionError")(EACCES, os.attr("strerror")(EACCES), target_);
    PyErr_SetObject(PyExc_PermissionError, error.ptr());
    throw py::error_already_set();
}

// The rename is on disk once the folder is; not every file system can sync
// a folder, and the file's data is safe either way.
void ReplacingFile::sync_folder() {
    try {
        sync_to_disk(folder_);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

void ReplacingFile::remove_stale(const std::string &folder, const char *stale) {
    const std::regex ours(stale);
    constexpr double kStaleSeconds = 3600.0;
    py::object os = global("os");
    std::vector<std::string> found;
    try {
        double now = py::float_(py::module_::import("time").attr("time")()).cast<double>();
        long uid = py::int_(os.attr("geteuid")()).cast<long>();
        py::list entries = py::list(builtin("list")(os.attr("scandir")(folder)));
        for (py::handle entry : entries) {
            if (!std::regex_match(text(entry.attr("name")), ours)) continue;
            try {
                if (!py::bool_(entry.attr("is_file")(py::arg("follow_symlinks") = false))) continue;
                py::object st = entry.attr("stat")(py::arg("follow_symlinks") = false);
                if (py::int_(st.attr("st_uid")).cast<long>() == uid &&
                    now - py::float_(st.attr("st_mtime")).cast<double>() > kStaleSeconds)
                    found.push_back(text(entry.attr("path")));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;  // gone meanwhile
            }
        }
    } catch (py::error_already_set &e) {
        // Tidying up must never stop a save.
        if (!e.matches(PyExc_OSError)) throw;
    }
    for (const std::string &p : found) {
        try {
            os.attr("remove")(p);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

}  // namespace tvx
