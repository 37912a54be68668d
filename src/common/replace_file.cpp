#include "replace_file.h"

#include <cerrno>
#include <functional>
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

// Best effort: an OSError is left unsaid.
void quietly(const std::function<void()> &step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

int errno_of(const py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) return 0;
    py::object code = e.value().attr("errno");
    return code.is_none() ? 0 : code.cast<int>();
}

// Writes all of `data` through `fd` from where it stands.
void write_all(py::handle fd, py::handle data) {
    py::object os = global("os");
    py::object view = builtin("memoryview")(data);
    long long size = py::len(view), done = 0;
    while (done < size) done += py::int_(os.attr("write")(fd, view[py::slice(done, size, 1)])).cast<long long>();
}

// The user's data folder (as the host has it).
py::object user_data_folder() {
    py::object os = global("os");
    py::object home = os.attr("environ").attr("get")("TARVEX_HOME");
    if (home.is_none() || py::len(home) == 0) home = py::str("~/.tarvex");
    return os.attr("path").attr("expanduser")(home);
}

// What `fd` holds from where it stands, leaving it open.
py::object read_all(py::handle fd) {
    py::dict kw;
    kw["closefd"] = false;
    kw["buffering"] = 0;
    return builtin("open")(fd, "rb", **kw).attr("readall")();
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
    try {
        abandon();
    } catch (py::error_already_set &) {
        // Best effort: the original failure is what gets reported.
    }
}

py::object ReplacingFile::descriptor() {
    if (in_place_ && !created_ && !touched_ && !fd_.is_none()) {
        // Emptied first: a kill while the new text is written leaves a start
        // of it, never the new text with the earlier one's tail.
        touched_ = true;
        try {
            global("os").attr("ftruncate")(fd_, 0);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_OSError)) name_target(e);
            throw;
        }
    }
    return fd_;
}

py::object ReplacingFile::path() {
    if (in_place_) throw std::logic_error("a file written in place has no temporary to hand out by name");
    by_name_ = true;
    close_descriptor();
    return temp_;
}

void ReplacingFile::abandon() {
    if (committed_ || abandoned_) return;
    abandoned_ = true;
    if (!in_place_) {
        discard_temp();
        return;
    }
    if (!put_back()) kept_ = backup_;
}

void ReplacingFile::commit(bool empty_ok) {
    py::object os = global("os");
    try {
        if (in_place_) {
            // Written from the start of the emptied file: it ends where the writing ended.
            py::object end = os.attr("lseek")(fd_, 0, os.attr("SEEK_CUR"));
            if (!empty_ok && py::int_(end).cast<long long>() == 0) nothing_written(target_);
            os.attr("fsync")(fd_);
            committed_ = true;
            remove_backup();
            // The text is on the disk already; closing ends the lock.
            quietly([&] { close_descriptor(); });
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
    bool ours = false, named = false;
    for (const char *field : {"filename", "filename2"}) {
        py::object name = error.attr(field);
        if (name.is_none()) continue;
        named = true;
        py::object given;
        try {
            given = global("os").attr("fspath")(name);
        } catch (py::error_already_set &not_path) {
            // A descriptor's number (fchmod): the only ones at hand are the save's.
            if (!not_path.matches(PyExc_TypeError)) throw;
            ours = true;
            continue;
        }
        if ((!temp_.is_none() && given.equal(temp_)) || (given.equal(real_) && !given.equal(target_))) ours = true;
    }
    // Written through our descriptor, a nameless error is the file's.
    if (!named && !by_name_) ours = true;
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
// made, where there is none) and locked; its earlier bytes go to the backup.
// Its errors name the target.
void ReplacingFile::open_in_place(bool exists) {
    py::object os = global("os");
    in_place_ = true;
    try {
        if (exists) {
            fd_ = os.attr("open")(real_, flags_of({"O_RDWR", "O_CLOEXEC", "O_BINARY"}));
            lock();
            // Read under the lock: another save's text, once it is whole.
            earlier_ = read_all(fd_);
            os.attr("lseek")(fd_, 0, os.attr("SEEK_SET"));
            make_backup();
        } else {
            fd_ = create_exclusive(real_, 0666);
            created_ = true;
            lock();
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

// Waits a while for another save of the file to end; a file system without
// locks is written unlocked, as before.
void ReplacingFile::lock() {
    py::object fcntl;
    try {
        fcntl = py::module_::import("fcntl");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    py::object time = py::module_::import("time");
    py::object op = fcntl.attr("LOCK_EX").attr("__or__")(fcntl.attr("LOCK_NB"));
    constexpr double kWaitSeconds = 30.0, kPauseSeconds = 0.05;
    double until = py::float_(time.attr("monotonic")()).cast<double>() + kWaitSeconds;
    for (;;) {
        try {
            fcntl.attr("flock")(fd_, op);
            return;
        } catch (py::error_already_set &e) {
            int errnum = errno_of(e);
            if (errnum == ENOLCK || errnum == EOPNOTSUPP || errnum == ENOSYS || errnum == EINVAL) return;
            if (errnum != EWOULDBLOCK && errnum != EAGAIN) throw;
        }
        if (py::float_(time.attr("monotonic")()).cast<double>() >= until) {
            py::object error = builtin("BlockingIOError")(EAGAIN, "another save of this file has not ended", target_);
            PyErr_SetObject(PyExc_BlockingIOError, error.ptr());
            throw py::error_already_set();
        }
        time.attr("sleep")(kPauseSeconds);
    }
}

// The earlier bytes, whole and synced, beside the file or else in the
// user's data folder; the save is refused where neither takes them.
void ReplacingFile::make_backup() {
    py::object os = global("os");
    py::object name = os.attr("fsencode")(os.attr("path").attr("basename")(real_));
    // Room for the backup's own dot, token and suffix within a name's limit.
    constexpr long kNameBytes = 200;
    if (py::len(name) > kNameBytes) name = name[py::slice(0, kNameBytes, 1)];
    py::object error = py::none();
    if (write_backup(folder_, name, error)) return;
    py::object home = user_data_folder();
    try {
        os.attr("makedirs")(home, 0700, py::arg("exist_ok") = true);
        if (write_backup(home, name, error)) return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        error = e.value();
    }
    py::object code = error.attr("errno");
    py::object text = py::str("{} (no copy of the earlier text could be kept)").format(error.attr("strerror"));
    py::object refused = builtin("OSError")(code.is_none() ? py::object(py::int_(EIO)) : code, text, target_);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(refused.ptr())), refused.ptr());
    throw py::error_already_set();
}

// One backup in `folder`, or false with the OSError that stopped it in `error`.
bool ReplacingFile::write_backup(py::handle folder, py::handle name, py::object &error) {
    py::object os = global("os");
    py::object where = os.attr("fsdecode")(folder);
    constexpr int kTries = 8;
    for (int attempt = 1;; ++attempt) {
        py::object token = py::module_::import("uuid").attr("uuid4")().attr("hex")[py::slice(0, 12, 1)];
        py::object file = os.attr("path").attr("join")(
            where, os.attr("fsdecode")(py::bytes(".") + name + py::bytes(".") + token.attr("encode")() +
                                        py::bytes(".bak")));
        py::object fd;
        try {
            // The saver's alone: the script may be readable by fewer.
            fd = create_exclusive(file, 0600);
        } catch (py::error_already_set &e) {
            if (attempt < kTries && name_taken(e)) continue;
            if (!e.matches(PyExc_OSError)) throw;
            error = e.value();
            return false;
        }
        try {
            write_all(fd, earlier_);
            os.attr("fsync")(fd);
        } catch (py::error_already_set &e) {
            quietly([&] { os.attr("close")(fd); });
            quietly([&] { os.attr("remove")(file); });
            if (!e.matches(PyExc_OSError)) throw;
            error = e.value();
            return false;
        }
        backup_ = file;
        quietly([&] { os.attr("close")(fd); });  // synced already
        // Its name on the disk too, where the folder can be synced.
        quietly([&] { sync_to_disk(where); });
        return true;
    }
}

void ReplacingFile::remove_backup() {
    if (backup_.is_none()) return;
    quietly([&] { global("os").attr("remove")(backup_); });
    backup_ = py::none();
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

// A failed in-place write: the earlier bytes go back (unless the file still
// holds them: an emptying that failed), or a file made for the write goes.
// Whether that is done; the backup goes only then, and the lock ends.
bool ReplacingFile::put_back() {
    py::object os = global("os");
    bool back = false;
    try {
        if (created_) {
            quietly([&] { close_descriptor(); });
            os.attr("remove")(real_);
            return true;
        }
        if (touched_ && !holds_earlier()) {
            os.attr("lseek")(fd_, 0, os.attr("SEEK_SET"));
            write_all(fd_, earlier_);
            os.attr("ftruncate")(fd_, py::len(earlier_));
            os.attr("fsync")(fd_);
        }
        back = true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            quietly([&] { close_descriptor(); });
            throw;
        }
    }
    if (back) remove_backup();
    quietly([&] { close_descriptor(); });
    return back;
}

bool ReplacingFile::holds_earlier() {
    try {
        global("os").attr("lseek")(fd_, 0, global("os").attr("SEEK_SET"));
        return read_all(fd_).equal(earlier_);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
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
