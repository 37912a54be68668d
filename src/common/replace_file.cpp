#include "replace_file.h"

#include <cerrno>
#include <initializer_list>
#include <regex>
#include <stdexcept>

namespace tvx {

namespace {

bool exists(py::handle path) { return py::bool_(global("os").attr("path").attr("exists")(path)); }

long mode_of(py::handle path) {
    return py::int_(global("os").attr("stat")(path).attr("st_mode")).cast<long>() & 07777;
}

long field(py::handle st, const char *name) { return py::int_(st.attr(name)).cast<long>(); }

// os.open flags: the named ones that this system has.
// Looked up in the namespace: a name missing from a module runs Python code
// in py::hasattr, which would lose a Ctrl+C landing there.
py::object flags_of(std::initializer_list<const char *> names) {
    py::dict os = global("os").attr("__dict__");
    py::object flags = py::int_(0);
    for (const char *name : names)
        if (os.contains(name)) flags = flags.attr("__or__")(os[name]);
    return flags;
}

void sync_to_disk(py::handle path) {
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

[[noreturn]] void nothing_written(py::handle target) {
    py::object message = py::str("nothing was written to {}").format(target);
    PyErr_SetObject(PyExc_OSError, message.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object create_exclusive(py::handle path, int mode) {
    py::object flags = flags_of({"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC", "O_BINARY"});
    return global("os").attr("open")(path, flags, mode);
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

ReplacingFile::ReplacingFile(py::handle target, const std::string &suffix, const char *stale, Road road) {
    py::object os = global("os");
    py::object path = os.attr("path");
    target_ = os.attr("fspath")(target);
    real_ = path.attr("realpath")(target_);
    folder_ = path.attr("dirname")(real_);
    refuse_unwritable();
    // On the in-place road: the earlier file, where it is a regular one.
    py::object earlier = py::none();
    bool absent = !exists(real_);
    if (road == Road::InPlaceWhereNeeded && !absent) {
        try {
            py::object st = os.attr("stat")(real_);
            if (py::bool_(py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode")))) earlier = st;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;  // gone meanwhile: the creation decides
        }
        // A new file would split the links, and would be the saver's.
        if (!earlier.is_none() && (field(earlier, "st_nlink") > 1 ||
                                   field(earlier, "st_uid") != py::int_(os.attr("geteuid")()).cast<long>())) {
            open_in_place(true);
            return;
        }
    }
    remove_stale(folder_, stale);
    // The saving user keeps reading and writing its own temporary (to sync
    // it, and for writers that read back) even over a write-only file.
    int mode = absent ? 0666 : static_cast<int>((mode_of(real_) & 0666) | 0600);
    // A name another holds (a planted file or link) is never written
    // through; a fresh name is drawn instead.
    constexpr int kTries = 8;
    py::object stem = py::str(".") + path.attr("basename")(real_) + py::str(".");
    for (int attempt = 1;; ++attempt) {
        py::object token = py::module_::import("uuid").attr("uuid4")().attr("hex")[py::slice(0, 12, 1)];
        temp_ = path.attr("join")(folder_, stem + token + py::str(".part" + suffix));
        try {
            fd_ = create_exclusive(temp_, mode);
            break;
        } catch (py::error_already_set &e) {
            if (attempt < kTries && name_taken(e)) continue;
            if (road == Road::InPlaceWhereNeeded && (absent || !earlier.is_none()) && temp_refused(e, absent)) {
                temp_ = py::none();
                open_in_place(!absent);
                return;
            }
            if (e.matches(PyExc_OSError)) name_target(e);
            throw;
        }
    }
    if (earlier.is_none()) return;
    // A new file takes the folder's or the saver's group, not always the earlier one's.
    bool same_group;
    try {
        same_group = field(os.attr("fstat")(fd_), "st_gid") == field(earlier, "st_gid");
    } catch (py::error_already_set &) {
        discard_temp();
        throw;
    }
    if (same_group) return;
    discard_temp();
    open_in_place(true);
}

ReplacingFile::~ReplacingFile() {
    if (committed_) return;
    try {
        if (in_place_)
            put_back();
        else
            discard_temp();
    } catch (py::error_already_set &) {
        // Best effort: the original failure is what gets reported.
    }
}

py::object ReplacingFile::path() {
    if (in_place_) throw std::logic_error("a file written in place has no temporary to hand out by name");
    close_descriptor();
    return temp_;
}

void ReplacingFile::commit(bool empty_ok) {
    py::object os = global("os");
    try {
        if (in_place_) {
            // The file ends where the writing ended.
            py::object end = os.attr("lseek")(fd_, 0, os.attr("SEEK_CUR"));
            if (!empty_ok && py::int_(end).cast<long long>() == 0) nothing_written(target_);
            os.attr("ftruncate")(fd_, end);
            os.attr("fsync")(fd_);
            committed_ = true;
            try {
                close_descriptor();
            } catch (py::error_already_set &e) {
                // The text is on the disk already.
                if (!e.matches(PyExc_OSError)) throw;
            }
            if (created_) sync_folder();
            return;
        }
        bool own = !fd_.is_none();  // written through the creating descriptor
        py::object st = own ? os.attr("fstat")(fd_) : os.attr("stat")(temp_);
        if (!empty_ok && field(st, "st_size") == 0) nothing_written(target_);
        if (own)
            os.attr("fsync")(fd_);
        else
            sync_to_disk(temp_);
        refuse_unwritable();  // its mode may have changed during the write
        if (exists(real_)) os.attr("chmod")(own ? fd_ : temp_, mode_of(real_));
        close_descriptor();  // not every system renames an open file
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
        if (name.is_none()) continue;
        py::object given = global("os").attr("fspath")(name);
        if ((!temp_.is_none() && given.equal(temp_)) || given.equal(real_)) ours = true;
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

// Where the temporary cannot be made but the file itself may be written:
// the folder refuses new files (the file is there), or the temporary's name
// is too long (with or without the file).
bool ReplacingFile::temp_refused(const py::error_already_set &e, bool absent) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object code = e.value().attr("errno");
    if (code.is_none()) return false;
    int errnum = code.cast<int>();
    return errnum == ENAMETOOLONG || (!absent && (errnum == EACCES || errnum == EPERM));
}

// The file itself, opened for reading its earlier bytes back as well (or
// made, where there is none); its errors name the target.
void ReplacingFile::open_in_place(bool exists) {
    py::object os = global("os");
    in_place_ = true;
    try {
        if (exists) {
            fd_ = os.attr("open")(real_, flags_of({"O_RDWR", "O_CLOEXEC", "O_BINARY"}));
            py::dict kw;
            kw["closefd"] = false;
            kw["buffering"] = 0;
            earlier_ = builtin("open")(fd_, "rb", **kw).attr("readall")();
            os.attr("lseek")(fd_, 0, os.attr("SEEK_SET"));
        } else {
            fd_ = create_exclusive(real_, 0666);
            created_ = true;
        }
    } catch (py::error_already_set &e) {
        try {
            close_descriptor();
        } catch (py::error_already_set &) {
            // The open's failure is the one reported.
        }
        if (created_) {
            try {
                os.attr("remove")(real_);
            } catch (py::error_already_set &) {
            }
        }
        if (e.matches(PyExc_OSError)) name_target(e);
        throw;
    }
}

void ReplacingFile::close_descriptor() {
    if (fd_.is_none()) return;
    py::object fd = fd_;
    fd_ = py::none();
    global("os").attr("close")(fd);
}

// The temporary goes, best effort.
void ReplacingFile::discard_temp() {
    py::object os = global("os");
    try {
        close_descriptor();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (!temp_.is_none() && py::bool_(os.attr("path").attr("lexists")(temp_))) {
        try {
            os.attr("remove")(temp_);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    temp_ = py::none();
}

// A failed in-place write: the earlier bytes go back over what was written
// (over blocks the file had, so a full disk does not stop it), or a file
// made for the write goes.
void ReplacingFile::put_back() {
    py::object os = global("os");
    try {
        if (created_) {
            close_descriptor();
            os.attr("remove")(real_);
            return;
        }
        os.attr("lseek")(fd_, 0, os.attr("SEEK_SET"));
        py::object view = builtin("memoryview")(earlier_);
        long long size = py::len(view), done = 0;
        while (done < size)
            done += py::int_(os.attr("write")(fd_, view[py::slice(done, size, 1)])).cast<long long>();
        os.attr("ftruncate")(fd_, size);
        os.attr("fsync")(fd_);
    } catch (py::error_already_set &) {
        try {
            close_descriptor();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    close_descriptor();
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

void ReplacingFile::remove_stale(py::handle folder, const char *stale) {
    const std::regex ours(stale);
    constexpr double kStaleSeconds = 3600.0;
    py::object os = global("os");
    py::list found;
    try {
        double now = py::float_(py::module_::import("time").attr("time")()).cast<double>();
        long uid = py::int_(os.attr("geteuid")()).cast<long>();
        py::list entries = py::list(builtin("list")(os.attr("scandir")(folder)));
        for (py::handle entry : entries) {
            std::string name = py::bytes(os.attr("fsencode")(entry.attr("name"))).cast<std::string>();
            if (!std::regex_match(name, ours)) continue;
            try {
                if (!py::bool_(entry.attr("is_file")(py::arg("follow_symlinks") = false))) continue;
                py::object st = entry.attr("stat")(py::arg("follow_symlinks") = false);
                if (field(st, "st_uid") == uid && now - py::float_(st.attr("st_mtime")).cast<double>() > kStaleSeconds)
                    found.append(entry.attr("path"));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;  // gone meanwhile
            }
        }
    } catch (py::error_already_set &e) {
        // Tidying up must never stop a save.
        if (!e.matches(PyExc_OSError)) throw;
    }
    for (py::handle p : found) {
        try {
            os.attr("remove")(p);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

}  // namespace tvx
