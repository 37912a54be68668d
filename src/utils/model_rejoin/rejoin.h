// Shared helpers and bodies of the model provisioning module.
#pragma once

#include "glue.h"

#include <utility>

namespace rejoin {

using tvx::builtin;
// print(text): the module reports only through standard output.
void say(py::handle text);
// str.format through the interpreter, so any path or value prints as str().
template <class... A>
py::object fmt(const char *pattern, A &&...args) {
    return py::str(pattern).attr("format")(std::forward<A>(args)...);
}
// The interpreter's truth value of `obj`.
bool truthy(py::handle obj);
// True for an exception that `except Exception` would catch.
bool is_exception(const py::error_already_set &e);
// A chunk name that names a file directly inside a folder: a non-empty text
// without path separators or control characters that is not "." or "..".
bool plain_name(py::handle name);
// (metadata dictionary, None) or (None, why the metadata file is unusable).
std::pair<py::object, py::object> read_metadata(py::handle path);
// The line for metadata that did not load: `unreadable` (path, why) when the
// file exists, else `missing` (path).
py::object metadata_missing_line(py::handle self, const char *unreadable, const char *missing);
// Path(obj)
py::object as_path(py::handle obj);
// Deletes `path` when it exists; a missing file is fine.
void remove_file(py::handle path);
// The package root: the folder above the one holding the module file.
py::object package_root();

// Module functions and manager methods of the download side.
py::object resolve_model_download_url();
py::object report_progress(py::object description, py::object done, py::object total);
py::object download_file(py::object url, py::object dest, py::object description, py::object max_bytes);
// The URL as it may be printed: a user name or password is masked.
py::object shown_url(py::handle url);
py::object download_chunks(py::object self);

}  // namespace rejoin
