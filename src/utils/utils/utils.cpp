// The package's model utility: the enciphered model file, the model run,
// label volumes turned into boundary curves, and volume validation.
//
// Enciphered file: magic "TVXENC01", 16-byte salt, iteration count (uint32,
// little endian), 32-byte HMAC-SHA256 tag, then the model bytes XORed with a
// xoshiro256** key stream. PBKDF2-HMAC-SHA256 of the key and salt gives 64
// bytes: the stream seed (first 32) and the tag key (last 32). The tag covers
// everything before it and the enciphered bytes, so a wrong key or a damaged
// file is refused before anything is handed to the runtime.
#include "glue.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kMagic[] = "TVXENC01";
constexpr size_t kMagicLen = 8, kSaltLen = 16, kTagLen = 32, kHeaderLen = kMagicLen + kSaltLen + 4 + kTagLen;
constexpr uint32_t kIterations = 100000;

// Boundary keys in depth order; label j + 1 starts below boundary j.
const char *const kKeys[14] = {"PVD", "ILM",  "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL",
                               "ELM", "EZ",   "EZIZ",   "IZRPE",  "RPEBM",  "SATHAL", "CHOROID"};

struct Xoshiro {
    uint64_t s[4];
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        uint64_t result = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

void xor_stream(const uint8_t *seed, const uint8_t *in, uint8_t *out, size_t n) {
    Xoshiro x;
    for (int i = 0; i < 4; ++i) {
        uint64_t w = 0;
        for (int b = 0; b < 8; ++b) w |= uint64_t(seed[i * 8 + b]) << (8 * b);
        x.s[i] = w;
    }
    if (!(x.s[0] | x.s[1] | x.s[2] | x.s[3])) x.s[0] = 1;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t k = x.next(), v;
        std::memcpy(&v, in + i, 8);
        v ^= k;  // little-endian byte order of k
        std::memcpy(out + i, &v, 8);
    }
    if (i < n) {
        uint64_t k = x.next();
        for (int b = 0; i < n; ++i, ++b) out[i] = in[i] ^ uint8_t(k >> (8 * b));
    }
}

std::string as_key(py::handle key) {
    if (!py::isinstance<py::str>(key)) tvx::raise_arg_type("key", "str", key);
    std::string k = key.cast<std::string>();
    if (k.empty()) throw py::value_error("an empty model key cannot decipher a model file");
    return k;
}

// PBKDF2 output: 32 bytes of stream seed, then 32 bytes of tag key.
py::bytes derive(const std::string &key, py::bytes salt, uint32_t iterations) {
    return tvx::import("hashlib").attr("pbkdf2_hmac")("sha256", py::bytes(key), salt, iterations, 64);
}

py::bytes tag_of(py::bytes mac_key, py::bytes header, py::bytes body) {
    py::object hmac = tvx::import("hmac");
    py::object h = hmac.attr("new")(mac_key, header, "sha256");
    h.attr("update")(body);
    return h.attr("digest")();
}

py::bytes xored(const std::string &seed, const char *data, size_t n) {
    std::string out(n, '\0');
    {
        py::gil_scoped_release nogil;
        xor_stream(reinterpret_cast<const uint8_t *>(seed.data()), reinterpret_cast<const uint8_t *>(data),
                   reinterpret_cast<uint8_t *>(out.data()), n);
    }
    return py::bytes(out);
}

std::string read_file(py::object path) {
    py::object f = tvx::builtin("open")(path, "rb");
    tvx::ContextGuard closing(f);
    return f.attr("read")().cast<std::string>();
}

py::object load_dl_model(py::object path, py::object key) {
    TVX_TRY("utils.loadDLModel") {
        std::string k = as_key(key);
        std::string data = read_file(path);
        if (data.size() < kHeaderLen || data.compare(0, kMagicLen, kMagic) != 0)
            throw py::value_error("not an enciphered model file: " + py::str(path).cast<std::string>());
        std::string salt = data.substr(kMagicLen, kSaltLen);
        uint32_t iterations = 0;
        for (int b = 0; b < 4; ++b) iterations |= uint32_t(uint8_t(data[kMagicLen + kSaltLen + b])) << (8 * b);
        if (iterations == 0 || iterations > 10000000) throw py::value_error("damaged model file header");
        std::string dk = derive(k, py::bytes(salt), iterations).cast<std::string>();
        py::bytes header(data.data(), kHeaderLen - kTagLen);
        py::bytes body(data.data() + kHeaderLen, data.size() - kHeaderLen);
        py::bytes tag = tag_of(py::bytes(dk.substr(32)), header, body);
        py::bytes stored(data.data() + kHeaderLen - kTagLen, kTagLen);
        if (!py::bool_(tvx::import("hmac").attr("compare_digest")(tag, stored)))
            throw py::value_error("the model file cannot be deciphered: wrong key or damaged file");
        return xored(dk.substr(0, 32), data.data() + kHeaderLen, data.size() - kHeaderLen);
    }
    TVX_CATCH
}

py::object encipher_model(py::object model, py::object path, py::object key) {
    TVX_TRY("utils.encipherModel") {
        std::string k = as_key(key);
        if (py::hasattr(model, "SerializeToString")) model = model.attr("SerializeToString")();
        std::string plain = py::bytes(tvx::builtin("bytes")(model)).cast<std::string>();
        std::string salt = tvx::import("os").attr("urandom")(kSaltLen).cast<std::string>();
        std::string dk = derive(k, py::bytes(salt), kIterations).cast<std::string>();
        std::string header = std::string(kMagic, kMagicLen) + salt;
        for (int b = 0; b < 4; ++b) header.push_back(char((kIterations >> (8 * b)) & 0xff));
        py::bytes body = xored(dk.substr(0, 32), plain.data(), plain.size());
        py::bytes tag = tag_of(py::bytes(dk.substr(32)), py::bytes(header), body);
        py::object f = tvx::builtin("open")(path, "wb");
        {
            tvx::ContextGuard closing(f);
            f.attr("write")(py::bytes(header));
            f.attr("write")(tag);
            f.attr("write")(body);
        }
        return py::none();
    }
    TVX_CATCH
}

// Raises ValueError describing why `volume` cannot be segmented.
py::object validate_oct_volume(py::object volume, py::object context) {
    TVX_TRY("utils.validate_oct_volume") {
        std::string what = context.is_none() ? std::string("OCT volume") : py::str(context).cast<std::string>();
        if (volume.is_none()) throw py::value_error(what + ": no volume");
        py::object np = tvx::import("numpy");
        py::object a = np.attr("asarray")(volume);
        std::string shape = py::str(a.attr("shape")).cast<std::string>();
        if (a.attr("ndim").cast<int>() != 3)
            throw py::value_error(what + ": expected a 3-D array (frames x rows x A-scans), got shape " + shape);
        if (a.attr("size").cast<long long>() == 0) throw py::value_error(what + ": empty volume of shape " + shape);
        py::object dtype = a.attr("dtype");
        if (a.attr("dtype").attr("kind").cast<std::string>() == "b" ||
            !py::bool_(np.attr("issubdtype")(dtype, np.attr("number"))) ||
            py::bool_(np.attr("issubdtype")(dtype, np.attr("complexfloating"))))
            throw py::value_error(what + ": unsupported element type " + py::str(dtype).cast<std::string>());
        if (!py::bool_(np.attr("isfinite")(a).attr("all")()))
            throw py::value_error(what + ": contains NaN or infinite values");
        return py::bool_(true);
    }
    TVX_CATCH
}

// The Qt thread running this call, or None without Qt.
py::object current_thread() {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!py::bool_(modules.attr("__contains__")("PySide6.QtCore"))) return py::none();
    return modules["PySide6.QtCore"].attr("QThread").attr("currentThread")();
}

bool stop_requested(py::handle thread) {
    return !thread.is_none() && py::bool_(thread.attr("isInterruptionRequested")());
}

void raise_if_cancelled(py::handle thread) {
    // Between batches a worker thread asked to stop ends the run.
    if (stop_requested(thread)) throw py::value_error("AI segmentation was cancelled");
}

// Run options of the model calls in progress, by the thread making them, so
// that a stop ends the runtime's call at once: a run let go would otherwise
// hold its session and buffers to the end of the batch, alongside the next
// run. Never freed: it may outlive the interpreter's teardown.
py::dict &live_runs() {
    static py::dict *runs = new py::dict();
    return *runs;
}

// Fresh run options for an ONNX Runtime session; None for any other session.
py::object run_options_for(py::handle session) {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!py::bool_(modules.attr("__contains__")("onnxruntime"))) return py::none();
    py::object ort = modules["onnxruntime"];
    if (!py::hasattr(ort, "InferenceSession") || !py::hasattr(ort, "RunOptions") ||
        !py::isinstance(session, ort.attr("InferenceSession")))
        return py::none();
    return ort.attr("RunOptions")();
}

// Stops the model call that `thread` is making, if any; true when there was one.
py::object stop_model_run(py::object thread) {
    TVX_TRY("utils.stopModelRun") {
        py::dict &runs = live_runs();
        if (!runs.contains(thread)) return py::bool_(false);
        runs[thread].attr("terminate") = true;
        return py::bool_(true);
    }
    TVX_CATCH
}

// Label volume (frames x rows x A-scans, uint8) from the model: every frame
// is one image of `channels` grey channels (NHWC), padded to a multiple of 32
// in both directions for the network's down-sampling; class scores (last or
// second axis) are reduced to the most likely class.
py::object run_model(py::object session, py::object data, py::object input_shape, py::object batch_size) {
    TVX_TRY("utils.runModel") {
        py::object np = tvx::import("numpy");
        py::object vol = np.attr("asarray")(data, py::arg("dtype") = np.attr("float32"));
        if (vol.attr("ndim").cast<int>() != 3) throw py::value_error("model input must be frames x rows x A-scans");
        int channels = 1;
        if (!input_shape.is_none()) {
            py::object last = py::list(input_shape).attr("__getitem__")(-1);
            if (!last.is_none()) channels = last.cast<int>();
        }
        if (channels < 1) throw py::value_error("model input needs at least one channel");
        py::tuple shape = vol.attr("shape");
        long long F = shape[0].cast<long long>(), H = shape[1].cast<long long>(), W = shape[2].cast<long long>();
        long long Hp = (H + 31) / 32 * 32, Wp = (W + 31) / 32 * 32;
        long long batch = std::max<long long>(1, batch_size.cast<long long>());
        std::string input_name = session.attr("get_inputs")().attr("__getitem__")(0).attr("name").cast<std::string>();
        py::object labels = np.attr("zeros")(py::make_tuple(F, H, W), py::arg("dtype") = np.attr("uint8"));
        py::object pad_widths = py::make_tuple(py::make_tuple(0, 0), py::make_tuple(0, Hp - H), py::make_tuple(0, Wp - W));
        py::object thread = current_thread();
        py::object options = thread.is_none() ? py::object(py::none()) : run_options_for(session);
        // Registered before the first stop check: a stop made before it is seen
        // there, one made after it reaches the runtime's call.
        struct Registration {
            py::object thread;
            ~Registration() {
                if (thread.is_none()) return;
                py::error_scope keep;
                if (live_runs().contains(thread)) PyDict_DelItem(live_runs().ptr(), thread.ptr());
                PyErr_Clear();
            }
        } registration{options.is_none() ? py::object(py::none()) : thread};
        if (!options.is_none()) live_runs()[thread] = options;
        for (long long f0 = 0; f0 < F; f0 += batch) {
            raise_if_cancelled(thread);
            long long f1 = std::min(F, f0 + batch);
            py::object part = vol.attr("__getitem__")(py::slice(f0, f1, 1));
            part = np.attr("pad")(part, pad_widths, py::arg("mode") = "edge");
            part = np.attr("repeat")(part.attr("__getitem__")(py::make_tuple(py::ellipsis(), py::none())), channels,
                                     py::arg("axis") = -1);
            py::dict feed;
            feed[py::str(input_name)] = np.attr("ascontiguousarray")(part);
            py::object raw;
            try {
                raw = options.is_none() ? session.attr("run")(py::none(), feed)
                                        : session.attr("run")(py::none(), feed, options);
            } catch (py::error_already_set &) {
                raise_if_cancelled(thread);  // the runtime's call was stopped
                throw;
            }
            py::object out = np.attr("asarray")(raw.attr("__getitem__")(0));
            py::tuple os = out.attr("shape");
            py::object lab;
            long long n = f1 - f0;
            auto dim = [&](size_t i) { return os[i].cast<long long>(); };
            if (os.size() == 4 && dim(1) == Hp && dim(2) == Wp)
                lab = out.attr("argmax")(py::arg("axis") = -1);
            else if (os.size() == 4 && dim(2) == Hp && dim(3) == Wp)
                lab = out.attr("argmax")(py::arg("axis") = 1);
            else if (os.size() == 3 && dim(1) == Hp && dim(2) == Wp)
                lab = np.attr("rint")(out);
            else
                throw py::value_error("unexpected model output shape " + py::str(out.attr("shape")).cast<std::string>());
            if (lab.attr("shape").attr("__getitem__")(0).cast<long long>() != n)
                throw py::value_error("model output has another frame count than its input");
            lab = np.attr("clip")(lab, 0, 255).attr("astype")(np.attr("uint8"));
            labels.attr("__setitem__")(py::slice(f0, f1, 1),
                                       lab.attr("__getitem__")(py::make_tuple(py::slice(0, n, 1), py::slice(0, H, 1),
                                                                              py::slice(0, W, 1))));
        }
        return labels;
    }
    TVX_CATCH
}

std::string curve_flip(py::handle flip) {
    std::string f = py::str(flip).cast<std::string>();
    if (f == "Left-Right") return "LeftRight";
    if (f == "Up-Down") return "UpDown";
    return f;
}

// (curve dictionary, label volume, keys found): boundary j lies at the first
// row whose label is above j, in rows of the whole unflattened volume; NaN
// where the crop does not show it (never reached, or passed above the crop).
py::object generate_curve(py::object output, py::object permute, py::object flip, py::object flatten_offset,
                          py::object flatten_baseline, py::object is_flatten, py::object top) {
    TVX_TRY("utils.generateCurve") {
        py::object np = tvx::import("numpy");
        py::object labels = np.attr("ascontiguousarray")(output, py::arg("dtype") = np.attr("uint8"));
        if (labels.attr("ndim").cast<int>() != 3) throw py::value_error("label volume must be frames x rows x A-scans");
        py::tuple shape = labels.attr("shape");
        long long F = shape[0].cast<long long>(), H = shape[1].cast<long long>(), W = shape[2].cast<long long>();
        double top_row = py::float_(top).cast<double>();
        bool flat = py::bool_(is_flatten);
        py::object offset = np.attr("ascontiguousarray")(
            np.attr("broadcast_to")(np.attr("asarray")(flat ? flatten_offset : py::int_(0), py::arg("dtype") = np.attr("float64")),
                                    py::make_tuple(F, W)));
        std::vector<py::object> arrays;
        std::vector<double *> out(14);
        for (int j = 0; j < 14; ++j) {
            // NaN where a boundary is not found: a gap, not a depth.
            arrays.push_back(
                np.attr("full")(py::make_tuple(F, W), np.attr("nan"), py::arg("dtype") = np.attr("float64")));
            out[j] = static_cast<double *>(py::buffer(arrays.back()).request(true).ptr);
        }
        const uint8_t *lab = static_cast<const uint8_t *>(py::buffer(labels).request().ptr);
        const double *off = static_cast<const double *>(py::buffer(offset).request().ptr);
        bool found[14] = {};
        {
            py::gil_scoped_release nogil;
            for (long long f = 0; f < F; ++f)
                for (long long c = 0; c < W; ++c) {
                    int reached = 0;
                    for (long long r = 0; r < H && reached < 14; ++r) {
                        int v = std::min<int>(lab[(f * H + r) * W + c], 14);
                        // Boundaries already passed on the crop's first row
                        // lie above it, somewhere unknown: they stay gaps.
                        if (r > 0)
                            for (int j = reached; j < v; ++j) {
                                out[j][f * W + c] = double(r) + top_row - off[f * W + c];
                                found[j] = true;
                            }
                        if (v > reached) reached = v;
                    }
                }
        }
        py::object DataDict = tvx::import_from("tarvex.utils.dataDict", "DataDict");
        py::dict curves;
        py::list keys_found;
        for (int j = 0; j < 14; ++j) {
            curves[kKeys[j]] = arrays[j];
            if (found[j]) keys_found.append(kKeys[j]);
        }
        py::dict d;
        d["curves"] = DataDict(curves);
        d["permute"] = permute;
        d["flip"] = curve_flip(flip);
        d["flatten_offset"] = flatten_offset;
        d["flatten_baseline"] = flatten_baseline;
        return py::make_tuple(DataDict(d), labels, keys_found);
    }
    TVX_CATCH
}

}  // namespace

TVX_MODULE_INIT(utils, m) {
    tvx::ClassBuilder cls("utils", py::tuple(),
                          "Model utility: enciphered model files, model runs, label volumes to boundary curves.");
    cls.staticmethod("loadDLModel", "path, key: str", load_dl_model,
                     {.doc = "Deciphered model bytes of an enciphered model file."});
    cls.staticmethod("encipherModel", "model, path, key: str", encipher_model,
                     {.doc = "Writes model bytes (or a ModelProto) as an enciphered model file."});
    cls.staticmethod("runModel", "session, data, input_shape=None, batch_size: int = 4", run_model,
                     {.doc = "Label volume of a frames x rows x A-scans grey volume."});
    cls.staticmethod("stopModelRun", "thread", stop_model_run,
                     {.doc = "Ends at once the model run that a stopped thread is making; true when there was one."});
    cls.staticmethod("generateCurve",
                     "output, permute, flip, flatten_offset, flatten_baseline, is_flatten, top", generate_curve,
                     {.doc = "(curve dictionary, label volume, boundary keys found) of a label volume."});
    cls.staticmethod("validate_oct_volume", "volume, context=None", validate_oct_volume,
                     {.doc = "True for a usable volume; ValueError naming the problem otherwise."});
    cls.create();
}
