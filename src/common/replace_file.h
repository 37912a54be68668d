// Replacing a file whole: the new content goes to a hidden temporary beside
// the file really written, which takes its place only once complete and on
// the disk. Used by the workspace save and the loader code editor.
#pragma once

#include "glue.h"

#include <string>

namespace tvx {

// Creates `path` as a new file, exclusively and following no link, with
// `mode` (less the umask); its descriptor. Anything already at the name
// makes it fail (see name_taken): a planted file or link is never written
// through.
py::object create_exclusive(py::handle path, int mode);
// create_exclusive, opened for writing bytes ("wb"); the file is removed
// again when it cannot be opened.
py::object create_new_binary(py::handle path, int mode);
// Whether `e`, raised by create_exclusive, says something lies at the name:
// a file (O_EXCL), or a link (O_NOFOLLOW, where exclusive creation is not
// honoured).
bool name_taken(const py::error_already_set &e);

// The temporary is made here, exclusively and following no link, before any
// writer opens it, no wider than the earlier file (a new one as any new
// file), since whoever opens it before a later chmod keeps reading what is
// written after; the replacement takes the earlier file's permission bits.
// It lies beside the file really written (the target of a symbolic link, so
// the link stays) and is named "." + name + "." + 12 hex digits + ".part" +
// `suffix` (writers may go by the suffix: savemat appends ".mat"). A rename
// needs only the folder's permission, so a file the user may not write is
// refused here, as a direct write would refuse it. Without commit() the
// temporary is removed and the earlier file stays as it was.
//
// With Road::InPlaceWhereNeeded, a regular file that a replacement would
// not keep as it was (another owner or group, more than one link) or whose
// temporary cannot be made (a folder that refuses new files, a name too long
// for the temporary's) is written in place instead, through its own
// descriptor, the way a careful editor overwrites a file:
//  - an exclusive lock (flock) on the file is held from the open to the end,
//    so two such saves by this program never interleave (another's is waited
//    for up to 30 s; a file system without locks is written unlocked);
//  - the earlier bytes are copied whole to a private backup (mode 0600,
//    "." + name (its first 200 bytes) + "." + 12 hex digits + ".bak")
//    beside the file, else in the user's data folder (TARVEX_HOME, else
//    ~/.tarvex), and synced before the file is touched; where none can be
//    made the save is refused;
//  - the file is emptied before the new text is written, so a kill leaves
//    the earlier text, or a start of the new one with the backup whole, never
//    a mix of the two;
//  - the backup goes once the new text is synced; a failed save writes the
//    earlier bytes back, and the backup goes once they are synced, or stays
//    (see kept_backup) where that fails too.
// A file the user may write but not read is refused on that road, as its
// earlier bytes could not be put back.
//
// `stale` is the pattern (a whole name) of temporaries that a killed save of
// the same kind leaves: such files of this user that nobody has written to
// for an hour are removed first; a live save keeps its file fresh. Names are
// compared as the bytes on disk, whatever their encoding.
//
// File names stay Python objects throughout: a name that is not UTF-8 comes
// as a str with surrogate escapes, which C++ text cannot hold.
//
// An OSError of the file's own (the temporary's creation, the in-place
// open, the lock, the backup, the replace) names the target, never the
// hidden name or the link's destination; see name_target for the writer's.
// The module's `os` is looked up at each call.
class ReplacingFile {
  public:
    enum class Road { Replace, InPlaceWhereNeeded };

    ReplacingFile(py::handle target, const std::string &suffix, const char *stale, Road road = Road::Replace);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;

    // The descriptor that created the temporary, for a writer to write
    // through without closing it; commit() syncs and places this very file.
    // On the in-place road the file's own, emptied at the first call (its
    // earlier bytes are in the backup by then).
    py::object descriptor();
    // For a writer that opens files by name (the replacing road only). The
    // creating descriptor is closed first: such a writer may put a file of
    // its own at the name, and commit() goes by the name.
    py::object path();
    // Syncs the file and, on the replacing road, puts the temporary in the
    // target's place. Nothing written is a failure (a writer that wrote
    // nothing) unless `empty_ok`.
    void commit(bool empty_ok = false);
    // For a writer whose write failed: undoes the save at once (the
    // temporary goes; in place, the earlier bytes are written back), never
    // raising an OSError of its own. The destructor does the same, best
    // effort, for a save neither committed nor abandoned.
    void abandon();
    // After abandon(): the backup that holds the earlier bytes where they
    // could not be written back (the file may be damaged), else None.
    py::object kept_backup() const { return kept_; }
    // Inside a catch of `e`: rethrows it, as the same kind of OSError naming
    // the target when it named the temporary (or the link's destination), or
    // a descriptor instead of a file, or (for a writer given descriptor())
    // no file at all.
    [[noreturn]] void name_target(py::error_already_set &e) const;

  private:
    static bool temp_refused(const py::error_already_set &e, bool absent);
    void open_in_place(bool exists);
    void lock();
    void make_backup();
    bool write_backup(py::handle folder, py::handle name, py::object &error);
    void remove_backup();
    void close_descriptor();
    void discard_temp();
    bool put_back();
    bool holds_earlier();
    void refuse_unwritable() const;
    void sync_folder();
    static void remove_stale(py::handle folder, const char *stale);

    py::object target_, real_, folder_, temp_ = py::none(), fd_ = py::none(), earlier_ = py::none();
    py::object backup_ = py::none(), kept_ = py::none();
    bool in_place_ = false, created_ = false, committed_ = false, abandoned_ = false;
    // The in-place file has been emptied (or more) since its earlier bytes were read.
    bool touched_ = false;
    // A writer was given the temporary's name: its nameless errors may be anyone's.
    bool by_name_ = false;
};

}  // namespace tvx
