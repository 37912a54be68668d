// Model provisioning: download of the model chunks into the user cache.
#include "rejoin.h"

#include <cstdio>

namespace rejoin {

namespace {

constexpr long long kMiB = 1048576;
constexpr long long kUnsizedStep = 20 * kMiB;
constexpr int kPercentStep = 5;
constexpr double kTimeoutSeconds = 120.0;
const char *const kUserAgent = "tarvex-ext-retinal-stratify";

long long as_count(py::handle n) {
    long long v = PyLong_AsLongLong(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Python's floor division, for byte counts.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

long long percent(long long done, long long total) {
    return floor_div(done * 100, total > 1 ? total : 1);
}

std::string megabytes(long long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%7.1f", static_cast<double>(n) / static_cast<double>(kMiB));
    return buf;
}

}  // namespace

py::object resolve_model_download_url() {
    TVX_TRY("_resolve_model_download_url") {
        py::object env = tvx::global("os").attr("environ").attr("get")(tvx::global("_MODEL_URL_ENV"));
        if (!env.is_none() && truthy(env)) return env.attr("strip")();
        try {
            py::object manifest = package_root().attr("__truediv__")("extension.json");
            if (truthy(manifest.attr("is_file")())) {
                py::object text = manifest.attr("read_text")(py::arg("encoding") = "utf-8");
                py::object data = tvx::global("json").attr("loads")(text);
                // Another top-level value than an object holds no key: absent.
                if (py::isinstance<py::dict>(data)) {
                    py::object value = data.attr("get")("model_download_url");
                    if (truthy(value)) return py::str(value).attr("strip")();
                }
            }
        } catch (py::error_already_set &e) {
            // json.JSONDecodeError and UnicodeDecodeError are ValueErrors.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        }
        return tvx::global("DEFAULT_MODEL_DOWNLOAD_URL");
    }
    TVX_CATCH
}

py::object report_progress(py::object description, py::object done_obj, py::object total_obj) {
    TVX_TRY("_report_progress") {
        long long done = as_count(done_obj), total = as_count(total_obj);
        py::object line, end = py::str("");
        if (total != 0) {
            char pct[32];
            std::snprintf(pct, sizeof pct, "%3lld", percent(done, total));
            line = fmt("\r  {}: {} / {} MB ({}%)", description, megabytes(done), megabytes(total), pct);
            if (done >= total) end = py::str("\n");
        } else {
            line = fmt("\r  {}: {} MB", description, megabytes(done));
        }
        builtin("print")(line, py::arg("end") = end, py::arg("flush") = true);
        return py::none();
    }
    TVX_CATCH
}

namespace {

// Streams the response into `tmp`, printing progress; returns nothing.
void receive(py::object url, py::object tmp, py::object description) {
    // Only web downloads: urllib would also open file:, ftp: and data: URLs.
    py::object scheme = tvx::global("urllib").attr("parse").attr("urlsplit")(url).attr("scheme").attr("lower")();
    if (!scheme.equal(py::str("http")) && !scheme.equal(py::str("https"))) {
        PyErr_SetObject(PyExc_ValueError, fmt("unsupported URL scheme in {!r}", url).ptr());
        throw py::error_already_set();
    }
    py::object request = tvx::global("urllib").attr("request");
    py::dict headers;
    headers["User-Agent"] = kUserAgent;
    py::object req = request.attr("Request")(url, py::arg("headers") = headers);
    py::object resp = request.attr("urlopen")(req, py::arg("timeout") = kTimeoutSeconds);
    tvx::ContextGuard closing_resp(resp);

    py::object length = resp.attr("headers").attr("get")("Content-Length");
    long long total = (!length.is_none() && truthy(length)) ? as_count(builtin("int")(length)) : 0;
    long long done = 0, last_pct = 0, next_mark = kUnsizedStep;
    {
        py::object out = builtin("open")(tmp, "wb");
        tvx::ContextGuard closing_out(out);
        while (true) {
            py::object piece = resp.attr("read")(tvx::global("_DOWNLOAD_CHUNK"));
            if (!truthy(piece)) break;
            out.attr("write")(piece);
            done += static_cast<long long>(py::len(piece));
            if (total != 0) {
                long long pct = percent(done, total);
                if (pct >= last_pct + kPercentStep || done >= total) {
                    tvx::global("_report_progress")(description, done, total);
                    last_pct = pct;
                }
            } else if (done >= next_mark) {
                tvx::global("_report_progress")(description, done, 0);
                next_mark += kUnsizedStep;
            }
        }
    }
    if (total != 0 && last_pct < 100) tvx::global("_report_progress")(description, done, total);
}

}  // namespace

py::object download_file(py::object url, py::object dest, py::object description) {
    TVX_TRY("_download_file") {
        py::object target = as_path(dest);
        target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        say(fmt("Downloading {}: {}", description, url));
        py::object tmp = target.attr("with_name")(fmt("{}.part", target.attr("name")));
        try {
            receive(url, tmp, description);
            tvx::global("os").attr("replace")(tmp, target);
        } catch (...) {
            // A partial download never stays behind, also beside an older chunk.
            try {
                remove_file(tmp);
            } catch (py::error_already_set &) {
            }
            throw;
        }
        return py::none();
    }
    TVX_CATCH
}

py::object download_chunks(py::object self) {
    TVX_TRY("ModelFileManager._download_chunks") {
        py::object base = tvx::global("_resolve_model_download_url")();
        if (!truthy(base)) {
            say(py::str("Model chunks are not bundled and no download URL is configured."));
            return py::bool_(false);
        }
        py::object metadata = self.attr("_load_metadata")();
        if (metadata.is_none()) {
            say(py::str("Error: metadata file not found; cannot download model chunks."));
            return py::bool_(false);
        }
        py::object chunks = metadata.attr("__getitem__")("chunks");
        py::object prefix = fmt("{}.", tvx::global("_MODEL_NAME"));
        py::list foreign, unsafe;
        for (py::handle entry : chunks) {
            py::object name = entry.attr("__getitem__")("filename");
            if (!PyUnicode_Check(name.ptr()) || !truthy(name.attr("startswith")(prefix)))
                foreign.append(name);
            else if (!plain_name(name))
                unsafe.append(name);
        }
        if (py::len(foreign)) {
            say(fmt("Error: metadata lists chunks that do not belong to model '{}': {!r}",
                    tvx::global("_MODEL_NAME"), foreign));
            return py::bool_(false);
        }
        // Names come from a file; one that could leave the chunk folder is refused.
        if (py::len(unsafe)) {
            say(fmt("Error: metadata lists chunk names that are not plain file names: {!r}", unsafe));
            return py::bool_(false);
        }
        try {
            py::object folder = as_path(self.attr("chunks_dir"));
            folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
            py::object root = py::str(base).attr("rstrip")("/");
            for (py::handle entry : chunks) {
                py::object name = entry.attr("__getitem__")("filename");
                py::object expected = entry.attr("__getitem__")("md5");
                py::object path = folder.attr("__truediv__")(name);
                if (truthy(path.attr("is_file")())) {
                    if (self.attr("_calculate_md5")(path).equal(expected)) {
                        say(fmt("  already cached: {}", name));
                        continue;
                    }
                    // A damaged cached chunk is never kept, even if its download fails.
                    remove_file(path);
                }
                tvx::global("_download_file")(fmt("{}/{}", root, name), path, py::arg("description") = name);
                if (!self.attr("_calculate_md5")(path).equal(expected)) {
                    say(fmt("Error: MD5 mismatch for {}", name));
                    remove_file(path);
                    return py::bool_(false);
                }
            }
            return py::bool_(true);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            say(fmt("Failed to download model chunks: {}", e.value()));
            return py::bool_(false);
        }
    }
    TVX_CATCH
}

}  // namespace rejoin
