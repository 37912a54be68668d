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
// True when `name` (a plain name) fits a file name with room for the
// temporary suffix of `part_path`.
bool fits_with_part_suffix(py::handle name);
// `<name>.<pid>-<thread>.part` beside `target`: every process and thread
// writes a temporary file of its own.
py::object part_path(py::handle target);
// Creates a temporary for `target` itself, exclusively and following no
// link, as `part_path` names it, or where something already lies there as
// `<name>.<pid>-<thread>-<n>.part`; returns (its path, it opened "wb").
std::pair<py::object, py::object> create_part(py::handle target);
// Deletes the temporary files `<name>.<pid>-<thread>[-<n>].part` of this user
// in `folder`, for the given names only, whose process no longer runs: what
// a killed process left behind. Errors are ignored.
void remove_stale_parts(py::handle folder, const py::list &names);
// The package root: the folder above the one holding the module file.
py::object package_root();

// Module functions and manager methods of the download side.
py::object resolve_model_download_url();
py::object report_progress(py::object description, py::object done, py::object total);
py::object download_file(py::object url, py::object dest, py::object description, py::object max_bytes);
// The URL as it may be printed: a user name or password and the query are
// masked and line breaks are escaped.
py::object shown_url(py::handle url);
// The URL of chunk `name` under the download base `base`.
py::object chunk_url(py::handle base, py::handle name);
// `text` with carriage returns and line feeds escaped, so it prints as one line.
py::object one_line(py::handle text);
py::object download_chunks(py::object self);
// HTTPRedirectHandler.redirect_request following http and https only.
py::object web_redirect(py::object self, py::object req, py::object fp, py::object code, py::object msg,
                        py::object headers, py::object newurl);

// `_DownloadSockets`: the sockets of one download's connections, cut (shut
// down) when the download is given up so its reading thread ends at once.
py::object sockets_init(py::object self);
py::object sockets_check(py::object self);
py::object sockets_add(py::object self, py::object sock);
py::object sockets_cut(py::object self);
// HTTP(S) connections and handlers whose sockets a `_DownloadSockets` holds.
py::object connection_connect(py::object self);
py::object cuttable_http_handler_init(py::object self, py::object sockets);
py::object cuttable_https_handler_init(py::object self, py::object sockets);
py::object cuttable_http_open(py::object self, py::object req);
py::object cuttable_https_open(py::object self, py::object req);
// `stop_downloads_when(check)`: while the context is active, a download on
// this thread ends as soon as `check()` is true.
py::object stop_scope_init(py::object self, py::object check);
py::object stop_scope_enter(py::object self);
py::object stop_scope_exit(py::object self, py::args exc);

}  // namespace rejoin
