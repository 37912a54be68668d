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
// `stale` is the pattern (a whole name) of temporaries that a killed save of
// the same kind leaves: such files of this user that nobody has written to
// for an hour are removed first; a live save keeps its file fresh.
//
// An OSError of the temporary's own (its creation, the replace) names the
// target, never the hidden name; see name_target for the writer's.
// The module's `os` is looked up at each call.
class ReplacingFile {
  public:
    ReplacingFile(const std::string &target, const std::string &suffix, const char *stale);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;

    // Where the writer writes.
    const std::string &path() const { return temp_; }
    // Syncs the temporary and puts it in the target's place. An empty
    // temporary is a failure (a writer that wrote nothing) unless `empty_ok`.
    void commit(bool empty_ok = false);
    // Inside a catch of `e`: rethrows it, as the same kind of OSError naming
    // the target when it named the temporary.
    [[noreturn]] void name_target(py::error_already_set &e) const;

  private:
    void create_temp();
    void refuse_unwritable() const;
    void sync_folder();
    static void remove_stale(const std::string &folder, const char *stale);

    std::string target_, real_, folder_, temp_;
    bool committed_ = false;
};

}  // namespace tvx
