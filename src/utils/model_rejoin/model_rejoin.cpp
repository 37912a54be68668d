// Model provisioning: joins the enciphered model file from verified chunks
// into the user cache. Top level, shared helpers and the model file manager.
#include "rejoin.h"
#include "replace_file.h"

#ifndef _WIN32
#include <signal.h>

#include <cerrno>
#endif

namespace rejoin {

namespace {

// A file name holds at most 255 bytes on the usual file systems.
constexpr Py_ssize_t kNameMax = 255;
// Room for ".<pid>-<thread id>.part", both numbers of up to 20 digits.
constexpr Py_ssize_t kPartSuffixMax = 48;

// Bytes of `name` as a file name; more than any file name holds when it has
// no such form.
Py_ssize_t encoded_length(py::handle name) {
    try {
        return py::len(tvx::global("os").attr("fsencode")(name));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        return kNameMax + 1;
    }
}

// Whether process `pid` may still run; where that cannot be told, it runs.
bool process_runs(long long pid) {
#ifndef _WIN32
    if (pid <= 0) return true;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;
#else
    (void)pid;
    return true;
#endif
}

}  // namespace

void say(py::handle text) {
    builtin("print")(text);
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_exception(const py::error_already_set &e) {
    return e.matches(PyExc_Exception);
}

bool plain_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    py::str text = py::reinterpret_borrow<py::str>(name);
    if (!truthy(text) || text.equal(py::str(".")) || text.equal(py::str(".."))) return false;
    // Both separators, whatever the platform; control characters (NUL, line
    // breaks, tabs, escapes) belong in no chunk name and garble any line
    // that prints one.
    for (const char *sep : {"/", "\\"})
        if (truthy(text.attr("__contains__")(py::str(sep, 1)))) return false;
    PyObject *u = text.ptr();
    int kind = PyUnicode_KIND(u);
    const void *data = PyUnicode_DATA(u);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(u); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    }
    return true;
}

std::pair<py::object, py::object> read_metadata(py::handle path) {
    py::object data;
    try {
        py::object f = builtin("open")(path, "r");
        tvx::ContextGuard closing(f);
        data = tvx::global("json").attr("load")(f);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return {py::none(), py::str(e.value())};
    }
    if (!py::isinstance<py::dict>(data))
        return {py::none(), fmt("top level is {} instead of a JSON object", py::type::of(data).attr("__name__"))};
    return {data, py::none()};
}

py::object metadata_missing_line(py::handle self, const char *unreadable, const char *missing) {
    py::object path = self.attr("metadata_file");
    if (!truthy(as_path(path).attr("exists")())) return fmt(missing, path);
    return fmt(unreadable, path, read_metadata(path).second);
}

py::object as_path(py::handle obj) {
    return tvx::global("Path")(obj);
}

void remove_file(py::handle path) {
    as_path(path).attr("unlink")(py::arg("missing_ok") = true);
}

bool fits_with_part_suffix(py::handle name) {
    return encoded_length(name) + kPartSuffixMax <= kNameMax;
}

py::object part_path(py::handle target) {
    py::object p = as_path(target);
    return p.attr("with_name")(fmt("{}.{}-{}.part", p.attr("name"), tvx::global("os").attr("getpid")(),
                                   tvx::global("threading").attr("get_ident")()));
}

std::pair<py::object, py::object> create_part(py::handle target) {
    py::object first = part_path(target);
    py::object stem = first.attr("name").attr("removesuffix")(".part");
    constexpr int kTries = 100;
    for (int n = 0;; ++n) {
        py::object path = n == 0 ? first : first.attr("with_name")(fmt("{}-{}.part", stem, n));
        try {
            return {path, tvx::create_new_binary(path, 0666)};
        } catch (py::error_already_set &e) {
            // A file or link someone else put at the name is left alone:
            // the next name is tried.
            if (tvx::name_taken(e) && n + 1 < kTries) continue;
            throw;
        }
    }
}

void remove_stale_parts(py::handle folder, const py::list &names) {
    py::object pattern = tvx::global("re").attr("compile")(R"((.+)\.(\d{1,9})-\d+(?:-\d+)?\.part)");
    py::object os = tvx::global("os");
    long long own = os.attr("getpid")().cast<long long>();
    // Only this user's: in a shared cache another user's process may run in
    // another pid namespace, where it looks ended from here. Without user
    // ids no process is told ended either. (Looked up in the namespace: a
    // name missing from a module runs Python code in py::hasattr, which
    // would lose a Ctrl+C landing there.)
    bool by_owner = os.attr("__dict__").cast<py::dict>().contains("geteuid");
    long long uid = by_owner ? os.attr("geteuid")().cast<long long>() : -1;
    py::list entries;
    try {
        entries = tvx::list_copy(as_path(folder).attr("iterdir")());
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return;
    }
    for (py::handle entry : entries) {
        try {
            py::object m = pattern.attr("fullmatch")(entry.attr("name"));
            if (m.is_none() || !truthy(names.attr("__contains__")(m.attr("group")(1)))) continue;
            // The entry's own owner: a link is never followed.
            if (by_owner && entry.attr("lstat")().attr("st_uid").cast<long long>() != uid) continue;
            long long pid = builtin("int")(m.attr("group")(2)).cast<long long>();
            if (pid == own || process_runs(pid)) continue;
            remove_file(entry);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
        }
    }
}

py::object package_root() {
    return as_path(tvx::global("__file__")).attr("resolve")().attr("parent").attr("parent");
}

}  // namespace rejoin

namespace {

using namespace rejoin;

py::object path_join(py::handle a, py::handle b) {
    return a.attr("__truediv__")(b);
}

// ------------------------------------------------------- module functions --

py::object user_model_cache_dir() {
    TVX_TRY("_user_model_cache_dir") {
        py::object env = tvx::global("os").attr("environ").attr("get")(tvx::global("_MODEL_CACHE_DIR_ENV"));
        if (!env.is_none() && truthy(env)) return as_path(env).attr("expanduser")();
        py::object root = tvx::global("Path").attr("home")();
        for (const char *part : {".tarvex", "extensions", "tarvex_ext_durivud_stratify"})
            root = path_join(root, py::str(part));
        return root;
    }
    TVX_CATCH
}

// ---------------------------------------------------------------- manager --

py::object mgr_new(py::object cls) {
    TVX_TRY("ModelFileManager.__new__") {
        if (cls.attr("_instance").is_none()) {
            tvx::ContextGuard hold(cls.attr("_lock"));
            if (cls.attr("_instance").is_none())
                cls.attr("_instance") = builtin("object").attr("__new__")(cls);
        }
        return cls.attr("_instance");
    }
    TVX_CATCH
}

py::object mgr_init(py::object self) {
    TVX_TRY("ModelFileManager.__init__") {
        if (py::hasattr(self, "_initialized")) return py::none();
        py::object model_dir = path_join(package_root(), py::str("model"));
        self.attr("package_model_dir") = model_dir;
        py::object package_chunks = path_join(model_dir, py::str("chunks"));
        self.attr("package_chunks_dir") = package_chunks;
        self.attr("metadata_file") =
            path_join(package_chunks, fmt("{}.meta.json", tvx::global("_MODEL_NAME")));
        py::object cache = path_join(tvx::global("_user_model_cache_dir")(), tvx::global("_MODEL_NAME"));
        self.attr("cache_dir") = cache;
        self.attr("chunks_dir") = path_join(cache, py::str("chunks"));
        self.attr("model_file") = path_join(cache, fmt("{}.enc", tvx::global("_MODEL_NAME")));
        self.attr("_initialized") = true;
        return py::none();
    }
    TVX_CATCH
}

py::object mgr_calculate_md5(py::object self, py::object file_path) {
    TVX_TRY("ModelFileManager._calculate_md5") {
        py::object digest = tvx::global("hashlib").attr("md5")(py::arg("usedforsecurity") = false);
        py::object f = builtin("open")(file_path, "rb");
        tvx::ContextGuard closing(f);
        py::object read = f.attr("read"), update = digest.attr("update");
        while (true) {
            py::object block = read(8192);
            if (!truthy(block)) break;
            update(block);
        }
        return digest.attr("hexdigest")();
    }
    TVX_CATCH
}

py::object mgr_load_metadata(py::object self) {
    TVX_TRY("ModelFileManager._load_metadata") {
        py::object path = self.attr("metadata_file");
        if (!truthy(as_path(path).attr("exists")())) return py::none();
        auto [data, problem] = read_metadata(path);
        if (!problem.is_none()) say(fmt("Warning: Failed to load metadata: {}", problem));
        return data;
    }
    TVX_CATCH
}

// Size first (no hash on a mismatch), then MD5, with the warning lines.
bool verify_file(py::object self, py::handle path, py::handle metadata) {
    py::object p = as_path(path);
    if (!truthy(p.attr("exists")())) return false;
    py::object expected_size = metadata.attr("__getitem__")("original_size");
    py::object expected_md5 = metadata.attr("__getitem__")("original_md5");
    py::object size = p.attr("stat")().attr("st_size");
    if (!size.equal(expected_size)) {
        say(fmt("Warning: File size mismatch. Expected {}, got {}", expected_size, size));
        return false;
    }
    py::object actual = self.attr("_calculate_md5")(p);
    if (!actual.equal(expected_md5)) {
        say(fmt("Warning: MD5 mismatch. Expected {}, got {}", expected_md5, actual));
        return false;
    }
    return true;
}

py::object mgr_verify_reassembled_file(py::object self, py::object metadata) {
    TVX_TRY("ModelFileManager._verify_reassembled_file") {
        return py::bool_(verify_file(self, self.attr("model_file"), metadata));
    }
    TVX_CATCH
}

// True when `folder` is a folder holding every name as a regular file.
bool complete_in(py::handle folder, const py::list &names) {
    py::object dir = as_path(folder);
    if (!truthy(dir.attr("is_dir")())) return false;
    for (py::handle name : names)
        // A name too long for a file names none (and the file system would raise).
        if (!plain_name(name) || encoded_length(name) > kNameMax || !truthy(path_join(dir, name).attr("is_file")()))
            return false;
    return true;
}

py::list chunk_names(py::handle metadata) {
    py::list names;
    for (py::handle entry : metadata.attr("__getitem__")("chunks")) names.append(entry.attr("__getitem__")("filename"));
    return names;
}

py::object mgr_has_bundled_chunks(py::object self) {
    TVX_TRY("ModelFileManager.has_bundled_chunks") {
        py::object metadata = self.attr("_load_metadata")();
        if (metadata.is_none()) return py::bool_(false);
        return py::bool_(complete_in(self.attr("package_chunks_dir"), chunk_names(metadata)));
    }
    TVX_CATCH
}

py::object mgr_local_chunks_dir(py::object self) {
    TVX_TRY("ModelFileManager._local_chunks_dir") {
        py::object metadata = self.attr("_load_metadata")();
        if (metadata.is_none()) return py::none();
        py::list names = chunk_names(metadata);
        for (const char *attr : {"package_chunks_dir", "chunks_dir"}) {
            py::object folder = self.attr(attr);
            if (complete_in(folder, names)) return folder;
        }
        return py::none();
    }
    TVX_CATCH
}

// The join writes a temporary file beside the model file and moves it into
// place only once it verifies, so a half-joined or unverified file is never
// where callers look and a sound model file is never lost to a failed join.
bool join_into(py::object self, py::object folder, py::object metadata, py::object tmp, py::object out) {
    py::object cache_chunks = self.attr("chunks_dir");
    {
        tvx::ContextGuard closing(out);
        for (py::handle entry : metadata.attr("__getitem__")("chunks")) {
            py::object name = entry.attr("__getitem__")("filename");
            if (!plain_name(name)) {
                say(fmt("Error: Chunk name is not a plain file name: {!r}", name));
                return false;
            }
            py::object chunk = path_join(as_path(folder), name);
            if (!truthy(chunk.attr("exists")())) {
                say(fmt("Error: Chunk not found: {}", chunk));
                return false;
            }
            py::object md5 = self.attr("_calculate_md5")(chunk);
            if (!md5.equal(entry.attr("__getitem__")("md5"))) {
                say(fmt("Error: Chunk integrity check failed for {}", name));
                // A damaged downloaded chunk is dropped; the package's own are only read.
                if (as_path(folder).equal(as_path(cache_chunks))) remove_file(chunk);
                return false;
            }
            out.attr("write")(chunk.attr("read_bytes")());
        }
    }
    if (!verify_file(self, tmp, metadata)) {
        say(py::str("Error: Reassembled file verification failed"));
        return false;
    }
    tvx::global("os").attr("replace")(tmp, self.attr("model_file"));
    return true;
}

py::object mgr_reassemble_from(py::object self, py::object folder, py::object metadata) {
    TVX_TRY("ModelFileManager._reassemble_from") {
        as_path(self.attr("cache_dir")).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        py::object model = as_path(self.attr("model_file"));
        py::list ours;
        ours.append(model.attr("name"));
        remove_stale_parts(self.attr("cache_dir"), ours);
        py::object tmp = py::none();
        bool ok = false;
        try {
            auto [path, out] = create_part(model);
            tmp = path;
            ok = join_into(self, folder, metadata, tmp, out);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) {
                if (!tmp.is_none()) remove_file(tmp);
                throw;
            }
            say(fmt("Error during reassembly: {}", e.value()));
        }
        // Only a temporary this join made is removed, never one it could not make.
        if (!ok && !tmp.is_none()) remove_file(tmp);
        return py::bool_(ok);
    }
    TVX_CATCH
}

// Deletes the chunks `names` lists from `folder`, with this thread's own
// temporaries of them, so the next attempt fetches them afresh. Nothing else
// goes: another process may be downloading into the same folder, and a file
// that is no listed chunk is not ours. Errors are ignored.
void remove_listed_chunks(py::handle folder, const py::list &names) {
    py::object dir = as_path(folder);
    for (py::handle name : names) {
        if (!plain_name(name) || !fits_with_part_suffix(name)) continue;
        py::object chunk = path_join(dir, name);
        for (py::object path : {chunk, part_path(chunk)}) {
            try {
                remove_file(path);
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
            }
        }
    }
}

py::object mgr_reassemble_model_file(py::object self, py::object force, py::object allow_download) {
    TVX_TRY("ModelFileManager.reassemble_model_file") {
        py::object metadata = self.attr("_load_metadata")();
        if (metadata.is_none()) {
            say(metadata_missing_line(self, "Error: Metadata file could not be read: {}: {}",
                                      "Error: Metadata file not found: {}"));
            return py::bool_(false);
        }
        py::object model = as_path(self.attr("model_file"));
        if (truthy(model.attr("exists")()) && !truthy(force)) {
            if (truthy(self.attr("_verify_reassembled_file")(metadata))) return py::bool_(true);
            say(py::str("Existing model file failed verification, rebuilding..."));
            model.attr("unlink")();
        }
        bool download = truthy(allow_download);
        int attempts = download ? 2 : 1;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            py::object folder = self.attr("_local_chunks_dir")();
            if (folder.is_none()) {
                if (!download) return py::bool_(false);
                if (!truthy(self.attr("_download_chunks")())) return py::bool_(false);
                folder = self.attr("chunks_dir");
            }
            if (truthy(self.attr("_reassemble_from")(folder, metadata))) return py::bool_(true);
            py::object cache_chunks = self.attr("chunks_dir");
            if (!download || !as_path(folder).equal(as_path(cache_chunks)) || attempt == attempts)
                return py::bool_(false);
            remove_listed_chunks(cache_chunks, chunk_names(metadata));
        }
        return py::bool_(false);
    }
    TVX_CATCH
}

py::object mgr_get_model_file_path(py::object self, py::object allow_download) {
    TVX_TRY("ModelFileManager.get_model_file_path") {
        tvx::ContextGuard hold(self.attr("_lock"));
        py::object ok = self.attr("reassemble_model_file")(py::arg("allow_download") = allow_download);
        if (truthy(ok)) return self.attr("model_file");
        return py::none();
    }
    TVX_CATCH
}

py::object mgr_is_model_ready(py::object self) {
    TVX_TRY("ModelFileManager.is_model_ready") {
        return py::bool_(truthy(as_path(self.attr("model_file")).attr("exists")()));
    }
    TVX_CATCH
}

py::object manager() {
    return tvx::global("ModelFileManager")();
}

}  // namespace

TVX_MODULE_INIT(model_rejoin, m) {
    for (const char *name : {"hashlib", "json", "os", "queue", "re", "shutil", "socket", "sys", "threading"})
        m.attr(name) = tvx::import(name);
    tvx::import("http.client");
    m.attr("http") = tvx::import("http");
    tvx::import("urllib.error");
    tvx::import("urllib.parse");
    tvx::import("urllib.request");
    m.attr("urllib") = tvx::import("urllib");
    m.attr("Path") = tvx::import_from("pathlib", "Path");

    m.attr("_MODEL_NAME") = "layersegmodel";
    m.attr("_MODEL_CACHE_DIR_ENV") = "TARVEX_EXT_MODEL_CACHE_DIR";
    m.attr("DEFAULT_MODEL_DOWNLOAD_URL") =
        py::str("https://models.tarvex.invalid/tarvexteam/retinalstratify/") + m.attr("_MODEL_NAME");
    m.attr("_MODEL_URL_ENV") = "TARVEX_EXT_MODEL_URL";
    m.attr("_DOWNLOAD_CHUNK") = 262144;
    // A chunk download may take _DOWNLOAD_BASE_SECONDS plus its size over
    // _DOWNLOAD_MIN_RATE (bytes per second); a slower one is given up.
    m.attr("_DOWNLOAD_BASE_SECONDS") = 30.0;
    m.attr("_DOWNLOAD_MIN_RATE") = 32768.0;

    tvx::def_function("_user_model_cache_dir", "", user_model_cache_dir);
    tvx::def_function("_resolve_model_download_url", "", resolve_model_download_url);
    tvx::def_function("_report_progress", "description, done, total", report_progress);
    tvx::def_function("_download_file", "url, dest, description='file', *, max_bytes=None", download_file);

    tvx::ClassBuilder("_WebRedirectHandler", m.attr("urllib").attr("request").attr("HTTPRedirectHandler"),
                      "Follows redirects to http and https addresses only.")
        .method("redirect_request", "self, req, fp, code, msg, headers, newurl", web_redirect)
        .create();

    // Per thread: the stop checks of the `stop_downloads_when` contexts active there.
    m.attr("_download_stops") = m.attr("threading").attr("local")();
    tvx::ClassBuilder("_DownloadStopped", builtin("Exception"), "A download ended because its caller asked it to stop.")
        .create();
    tvx::ClassBuilder("stop_downloads_when", py::tuple(),
                      "Context manager: while it is active, a download on this thread ends (the chunk download "
                      "returns false) as soon as check() is true. check is called while the download waits.")
        .method("__init__", "self, check", stop_scope_init)
        .method("__enter__", "self", stop_scope_enter)
        .method("__exit__", "self, *exc", stop_scope_exit)
        .create();

    // The body of a download's name-lookup thread, a daemon the exit may
    // leave behind: plain Python in a namespace of its own, so that thread
    // holds nothing of this module. The error goes without its traceback;
    // each waiting thread raises it with its own.
    py::dict lookup_ns;
    lookup_ns["__builtins__"] = tvx::import("builtins");
    lookup_ns["__name__"] = m.attr("__name__");
    py::exec(R"PY(
def _answer_lookup(flight, in_flight, lock, key, lookup, *args):
    """Answers flight, an (event, list) pair, with (lookup(*args), None) or
    (None, its error): the answer goes into the list, the flight leaves
    in_flight[key] and the event is set."""
    try:
        answer = (lookup(*args), None)
    except BaseException as error:
        answer = (None, error.with_traceback(None))
    answered, into = flight
    into.append(answer)
    with lock:
        if in_flight.get(key) is flight:
            del in_flight[key]
    answered.set()
)PY",
             lookup_ns);
    m.attr("_answer_lookup") = lookup_ns["_answer_lookup"];
    // The name lookups still running, by (host, port), each an (event, list)
    // pair that `_answer_lookup` answers; `_lookups_lock` guards the table.
    m.attr("_lookups_in_flight") = py::dict();
    m.attr("_lookups_lock") = m.attr("threading").attr("Lock")();

    tvx::ClassBuilder("_DownloadSockets", py::tuple(),
                      "The sockets of one download's connections; cut() shuts them down, also those made later.")
        .method("__init__", "self", sockets_init)
        .method("check", "self", sockets_check)
        .method("add", "self, sock", sockets_add)
        .method("cut", "self", sockets_cut)
        .create();
    py::object client = m.attr("http").attr("client");
    tvx::ClassBuilder("_CuttableHTTPConnection", client.attr("HTTPConnection"),
                      "An HTTP connection whose socket its download can cut.")
        .method("connect", "self", connection_connect)
        .create();
    // HTTPSConnection.connect reaches _CuttableHTTPConnection.connect for its socket.
    tvx::ClassBuilder("_CuttableHTTPSConnection",
                      py::make_tuple(client.attr("HTTPSConnection"), m.attr("_CuttableHTTPConnection")),
                      "An HTTPS connection whose socket its download can cut, during the handshake too.")
        .create();
    py::object request = m.attr("urllib").attr("request");
    tvx::ClassBuilder("_CuttableHTTPHandler", request.attr("HTTPHandler"), "Opens cuttable HTTP connections.")
        .method("__init__", "self, download_sockets", cuttable_http_handler_init)
        .method("http_open", "self, req", cuttable_http_open)
        .create();
    tvx::ClassBuilder("_CuttableHTTPSHandler", request.attr("HTTPSHandler"), "Opens cuttable HTTPS connections.")
        .method("__init__", "self, download_sockets", cuttable_https_handler_init)
        .method("https_open", "self, req", cuttable_https_open)
        .create();

    tvx::ClassBuilder cls("ModelFileManager", py::tuple(),
                          "Provides the verified model file, joined from its chunks, in the user cache.");
    cls.attr("_instance", py::none());
    cls.attr("_lock", m.attr("threading").attr("Lock")());
    cls.method("__new__", "cls", mgr_new);
    cls.method("__init__", "self", mgr_init);
    cls.method("_calculate_md5", "self, file_path", mgr_calculate_md5);
    cls.method("_load_metadata", "self", mgr_load_metadata);
    cls.method("_verify_reassembled_file", "self, metadata", mgr_verify_reassembled_file);
    cls.method("has_bundled_chunks", "self", mgr_has_bundled_chunks);
    cls.method("_local_chunks_dir", "self", mgr_local_chunks_dir);
    cls.method("_download_chunks", "self", download_chunks);
    cls.method("_reassemble_from", "self, chunks_dir, metadata", mgr_reassemble_from);
    cls.method("reassemble_model_file", "self, force=False, allow_download=True", mgr_reassemble_model_file);
    cls.method("get_model_file_path", "self, allow_download=True", mgr_get_model_file_path);
    cls.method("is_model_ready", "self", mgr_is_model_ready);
    cls.create();

    tvx::def_function("get_model_file_path", "", [] {
        TVX_TRY("get_model_file_path") { return manager().attr("get_model_file_path")(); }
        TVX_CATCH
    });
    tvx::def_function("ensure_model_ready", "", [] {
        TVX_TRY("ensure_model_ready") {
            return manager().attr("reassemble_model_file")(py::arg("allow_download") = false);
        }
        TVX_CATCH
    });
    tvx::def_function("has_bundled_chunks", "", [] {
        TVX_TRY("has_bundled_chunks") { return manager().attr("has_bundled_chunks")(); }
        TVX_CATCH
    });
}
