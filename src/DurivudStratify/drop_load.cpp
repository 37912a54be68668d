// Loading dropped files of a settled kind through the background loader,
// multi-file drops and image-sequence stacks.
#include "drop.h"

namespace workspace {

using namespace drop;

namespace {

// Writes the path into the named line edit and sets the named combo box to index 0. Callers do
// this before load_droped_file starts the read.
void set_live(py::handle self, const char *field, const char *list, py::handle path) {
    py::object ui = self.attr("ui");
    ui.attr(field).attr("setText")(path);
    ui.attr(list).attr("setCurrentIndex")(0);
}

// Runs `body` and reports any error as a failed drop load of `what`.
void guarded_load(py::handle self, const std::string &log_text, py::object log_arg, const std::string &box_text,
                  const std::function<void()> &body) {
    // Only Python errors are caught. With log_arg None, the log format receives one argument (the
    // error). Otherwise it receives log_arg and then the error, which fits the two formats the
    // callers below pass.
    try {
        body();
    } catch (py::error_already_set &e) {
        py::object error = e.value();
        if (log_arg.is_none())
            logger().attr("error")(py::str(log_text), error, py::arg("exc_info") = error);
        else
            logger().attr("error")(py::str(log_text), log_arg, error, py::arg("exc_info") = error);
        // The box shows box_text followed by the error's text.
        tvx::critical_box(self, "Error", py::str(box_text) + py::str(error));
    }
}

}  // namespace

// Writes the path into the field for its kind, then starts the background read with
// load_droped_file. After that, it stores the earlier field texts in _volume_load_ctx. A
// volume-shaped seg file is converted directly instead.
py::object load_file_as_type(py::object self, py::object file_path, py::object data_type) {
    TVX_TRY("DurivudStratify._load_file_as_type") {
        // Asked before a field or a curve changes: a refused drop changes nothing.
        if (refuse_now(self)) return py::none();
        // The fields as they were before the drop wrote into them: a refused
        // or failed load puts them back.
        py::object ui = self.attr("ui");
        // Holds the OCT, OCTA and Seg texts, in that order, so earlier[1] is the OCTA text.
        py::tuple earlier = py::make_tuple(ui.attr("lineEdit_OCTFilename").attr("text")(),
                                           ui.attr("lineEdit_OCTAFilename").attr("text")(),
                                           ui.attr("lineEdit_SegFilename").attr("text")());
        // Writes only when _volume_load_ctx is a dict for this same file path. load_droped_file
        // recorded prev_octa_path after set_live had already written the field, so it is replaced
        // here with the value from before the drop.
        auto remember_earlier = [&] {
            py::object ctx = self.attr("_volume_load_ctx");
            if (!py::isinstance<py::dict>(ctx) || !ctx.attr("get")("file_path").equal(file_path)) return;
            ctx.attr("__setitem__")("prev_fields", earlier);
            ctx.attr("__setitem__")("prev_octa_path", earlier[1]);
        };
        if (is_text(data_type, "oct")) {
            set_live(self, "lineEdit_OCTFilename", "comboBox_OCT", file_path);
            self.attr("load_droped_file")(file_path, "oct");
            remember_earlier();
        } else if (is_text(data_type, "octa")) {
            set_live(self, "lineEdit_OCTAFilename", "comboBox_OCTA", file_path);
            self.attr("load_droped_file")(file_path, "octa");
            remember_earlier();
        } else if (is_text(data_type, "seg")) {
            // A volume-capable seg file is read with loadOCTFile, then loadOCTAFile if that gave
            // None. If either read gives a volume, it is turned into curves and the function
            // returns without remember_earlier. If neither does, the file is loaded as curves
            // below.
            if (py::bool_(self.attr("_is_volume_capable_file")(file_path))) {
                // a label volume is converted here, not loaded as curves
                py::object volume = self.attr("loadOCTFile")(file_path);
                if (volume.is_none()) volume = self.attr("loadOCTAFile")(file_path);
                if (!volume.is_none()) {
                    volume = self.attr("_sanitize_float_volume")(volume);
                    {
                        py::object edit = self.attr("ui").attr("lineEdit_SegFilename");
                        // The blocker lives only for this inner block, so only this one setText
                        // runs under it.
                        tvx::SignalBlocker block(edit);
                        edit.attr("setText")(file_path);
                    }
                    self.attr("_load_layer_seg_from_array")(volume, os_path().attr("basename")(file_path),
                                                            py::arg("file_path") = file_path);
                    return py::none();
                }
            }
            set_live(self, "lineEdit_SegFilename", "comboBox_Seg", file_path);
            self.attr("load_droped_file")(file_path, "seg");
            remember_earlier();
        } else {
            // Any other data_type only shows a status message; fields and state stay as they were.
            show_status(self, py::str("Unknown data type: ") + py::str(data_type), 5000);
        }
        return py::none();
    }
    TVX_CATCH
}

// Builds one job and one load context and hands both to _start_volume_load. The type is validated
// before the refusal check, so an invalid type reports "Invalid file type" even when a refusal
// would apply.
py::object load_droped_file(py::object self, py::object file_path, py::object file_type, py::object group_data) {
    TVX_TRY("DurivudStratify.load_droped_file") {
        bool oct = is_text(file_type, "oct"), octa = is_text(file_type, "octa"), seg = is_text(file_type, "seg"),
             group = is_text(file_type, "group");
        if (!(oct || octa || seg || group)) {
            show_status(self, py::str("Invalid file type"), 5000);
            return py::none();
        }
        if (refuse_now(self)) return py::none();
        // Only a non-empty dict counts as given. None, an empty dict or a non-dict makes a group
        // job carry a fresh empty dict.
        bool group_given = py::isinstance<py::dict>(group_data) && py::len(group_data) > 0;

        py::dict ctx;
        ctx["mode"] = "drop";
        ctx["file_path"] = file_path;
        ctx["file_type"] = file_type;
        ctx["prev_octa_path"] = self.attr("ui").attr("lineEdit_OCTAFilename").attr("text")();

        py::dict job;
        job["kind"] = file_type;
        job["path"] = file_path;
        // A group job gets no loader entry here.
        if (oct) job["loader"] = self.attr("_oct_loader_for_path")(file_path);
        if (octa) job["loader"] = self.attr("_octa_loader_for_path")(file_path);
        if (seg) job["loader"] = self.attr("_seg_loader_for_path")(file_path);
        // Sanitizing and intensity-range callables go with oct, octa and group jobs, but not with
        // seg jobs.
        if (!seg) {
            job["sanitize"] = self.attr("_sanitize_float_volume");
            job["intensity_range"] = self.attr("_data_intensity_range");
        }
        if (group) job["group_data"] = group_given ? group_data : py::dict();
        py::list jobs;
        jobs.append(job);
        self.attr("_start_volume_load")(jobs, ctx);
        return py::none();
    }
    TVX_CATCH
}

// Returns True when the drop was dealt with here: a stack was started, a prompt was cancelled or a
// box refused the drop. Returns False when it was not. Fewer than two files always gives False.
py::object handle_multi_file_drop(py::object self, py::object files) {
    TVX_TRY("DurivudStratify._handle_multi_file_drop") {
        size_t n = py::len(files);
        if (n < 2) return py::bool_(false);
        py::list kinds;
        // One kind per file from _dropped_file_data_type. A None kind counts like any other value
        // in the set below.
        for (py::handle f : files) kinds.append(self.attr("_dropped_file_data_type")(f));
        bool all_images = true;
        for (py::handle f : files)
            if (!py::bool_(self.attr("_is_image_file")(f))) {
                all_images = false;
                break;
            }
        // True when every file got the same kind. For example, three files of kind "oct" give the
        // set {"oct"}.
        bool one_type = py::len(builtin("set")(kinds)) == 1;
        // n is at least 2 here, so index 0 exists.
        py::object first = kinds.attr("__getitem__")(0);

        if (all_images && one_type) {
            // Only an identified oct or octa skips the prompt. The prompt suggests "seg" when that
            // was the identified kind, and "oct" otherwise.
            py::object stack_kind = (is_text(first, "oct") || is_text(first, "octa")) ? first : py::object(py::none());
            if (stack_kind.is_none()) {
                bool known = is_text(first, "seg");  // oct and octa were taken above
                stack_kind = self.attr("_prompt_volume_load_type")(
                    py::str(std::to_string(n) + " images"), py::arg("suggested") = known ? first : py::str("oct"),
                    py::arg("reason") = "The dropped images could not be identified as OCT or OCTA from their file names.");
                if (stack_kind.is_none()) {
                    // the window may have gone while it asked
                    if (tvx::qt_valid(self)) show_status(self, py::str("Load cancelled"), 3000);
                    return py::bool_(true);
                }
            }
            // Whether chosen in the prompt or identified from the names, seg is refused for an
            // image stack.
            if (is_text(stack_kind, "seg")) {
                tvx::warning_box(self, "Unsupported Drop",
                                 "A group of images can only be loaded as an OCT or OCTA volume.");
                if (tvx::qt_valid(self)) clear_status(self);
                return py::bool_(true);
            }
            self.attr("_load_image_stack")(files, stack_kind);
            return py::bool_(true);
        }
        // Two or three files of mixed kinds return False below. For example, four files mixing oct
        // and seg get this warning and return True.
        if (n > 3 && !one_type) {
            tvx::warning_box(
                self, "Unsupported Drop",
                "Dropped " + std::to_string(n) +
                    " files of mixed types.\n\nDrop a single stack of same-type images, or at most three files "
                    "(for example one OCT, one OCTA and one segmentation).");
            if (tvx::qt_valid(self)) clear_status(self);  // the window may have gone with the box
            return py::bool_(true);
        }
        return py::bool_(false);
    }
    TVX_CATCH
}

// Only the first file is loaded, through _load_file_as_type. Any further files are counted in the
// status message but not read.
py::object load_dropped_volume_files(py::object self, py::object volume_files, py::object data_type) {
    TVX_TRY("DurivudStratify.load_dropped_volume_files") {
        size_t n = py::len(volume_files);
        if (n == 0) return py::none();
        std::string label = str_of(data_type);
        guarded_load(self, "Error loading dropped %s files: %s", data_type, "Failed to load " + label + " files:\n",
                     [&] {
                         // Kinds are compared in lower case, and anything other than oct, octa or
                         // seg falls back to "oct". For example, "OCTA" becomes "octa" and "tiff"
                         // becomes "oct".
                         py::object kind = lower(py::str(data_type));
                         if (!(is_text(kind, "oct") || is_text(kind, "octa") || is_text(kind, "seg")))
                             kind = py::str("oct");
                         // Read before the call, because _load_file_as_type returns quietly on
                         // refusal. This flag is what keeps the success message from showing.
                         bool refused = !load_refusal(self).is_none();
                         self.attr("_load_file_as_type")(volume_files.attr("__getitem__")(0), kind);
                         if (refused) return;  // never "Loaded" for a file that was not
                         if (n > 1)
                             show_status(self,
                                    py::str("Loaded 1 of " + std::to_string(n) + " " + label +
                                            " file(s). Additional files ignored."),
                                    5000);
                         else
                             show_status(self, py::str("Loaded " + label + " file via drag-drop"), 3000);
                         // n is a size_t and is formatted with %d by the logger.
                         logger().attr("info")("Loaded %d %s file(s) via drag-drop", n, data_type);
                     });
        return py::none();
    }
    TVX_CATCH
}

// Same flow as load_dropped_volume_files, with the kind fixed to "seg" and one log argument.
py::object load_dropped_seg_files(py::object self, py::object seg_files) {
    TVX_TRY("DurivudStratify.load_dropped_seg_files") {
        size_t n = py::len(seg_files);
        if (n == 0) return py::none();
        guarded_load(self, "Error loading dropped segmentation files: %s", py::none(),
                     "Failed to load segmentation files:\n", [&] {
                         bool refused = !load_refusal(self).is_none();
                         self.attr("_load_file_as_type")(seg_files.attr("__getitem__")(0), "seg");
                         if (refused) return;
                         if (n > 1)
                             show_status(self,
                                    py::str("Loaded 1 of " + std::to_string(n) +
                                            " segmentation file(s). Additional files ignored."),
                                    5000);
                         else
                             show_status(self, py::str("Loaded segmentation file via drag-drop"), 3000);
                         logger().attr("info")("Loaded %d segmentation file(s) via drag-drop", n);
                     });
        return py::none();
    }
    TVX_CATCH
}

// Sorts the paths with _natural_sort_key, then starts one background job. Its loader is
// _stack_images_loader, which receives the sorted paths as keyword arguments.
py::object load_image_stack(py::object self, py::object image_files, py::object data_type) {
    TVX_TRY("DurivudStratify._load_image_stack") {
        py::object sorted = builtin("sorted")(image_files, py::arg("key") = self.attr("_natural_sort_key"));
        // Any data_type other than "octa" is stacked as oct.
        py::str kind = is_text(data_type, "octa") ? py::str("octa") : py::str("oct");
        bool octa = is_text(kind, "octa");
        // Checked after sorting but before any job, context or status message is made.
        if (refuse_now(self)) return py::none();

        py::dict kwargs;
        kwargs["paths"] = sorted;
        py::dict job;
        job["kind"] = kind;
        // A stack has no single file. The context names the folder instead.
        job["path"] = py::none();
        job["loader"] = self.attr("_stack_images_loader");
        job["kwargs"] = kwargs;
        job["sanitize"] = self.attr("_sanitize_float_volume");
        job["intensity_range"] = self.attr("_data_intensity_range");

        size_t n = py::len(sorted);
        // For example, ["/scans/b2.png", "/scans/b10.png"] gives the folder "/scans". A bare file
        // name has no folder and is used itself, and an empty list gives "".
        py::object first = n ? sorted.attr("__getitem__")(0) : py::object(py::str(""));
        py::object folder = os_path().attr("dirname")(first);
        py::dict ctx;
        ctx["mode"] = "drop";
        ctx["file_path"] = py::len(folder) > 0 ? folder : first;
        ctx["file_type"] = kind;
        ctx["prev_octa_path"] = self.attr("ui").attr("lineEdit_OCTAFilename").attr("text")();

        show_status(self, py::str("Loading " + std::to_string(n) + " images as " + (octa ? "OCTA" : "OCT") + " volume..."),
               0);
        py::list jobs;
        jobs.append(job);
        self.attr("_start_volume_load")(jobs, ctx);
        return py::none();
    }
    TVX_CATCH
}

// Reads one image in gray: .dcm through read_dicom_file as uint8, .tif/.tiff as the first element
// of a stack read, and anything else through read_image_file. A read error is logged and gives
// None, which the stack loader turns into its own error.
py::object read_single_image(py::object file_path) {
    TVX_TRY("DurivudStratify._read_single_image") {
        py::object fio = tvx::global("fio");
        std::string ext = extension_of(file_path).cast<std::string>();
        py::object image;
        try {
            if (ext == ".dcm")
                image = fio.attr("read_dicom_file")(file_path, py::arg("as_uint8") = true,
                                                    py::arg("color_mode") = "gray");
            else if (ext == ".tif" || ext == ".tiff")
                image = fio.attr("read_stack_image_file")(file_path).attr("__getitem__")(0);
            else
                image = fio.attr("read_image_file")(file_path, py::arg("color_mode") = "gray");
        } catch (py::error_already_set &e) {
            logger().attr("error")("Failed to read image for stacking: %s", file_path,
                                   py::arg("exc_info") = e.value());
            return py::none();
        }
        if (image.is_none()) return py::none();
        // Converted by the class's _as_grayscale_volume. The stack loader joins these blocks along
        // axis 0.
        return tvx::global("DurivudStratify").attr("_as_grayscale_volume")(image);
    }
    TVX_CATCH
}

// Reads each path in the given order and checks every block's frame shape against the first. It
// joins the blocks along axis 0, raising ValueError on the first bad image.
py::object stack_images_loader(py::object paths, py::object progress_callback) {
    TVX_TRY("DurivudStratify._stack_images_loader") {
        py::object cls = tvx::global("DurivudStratify");
        size_t n = py::len(paths);
        long last = -1;
        py::list blocks;
        py::object reference;
        size_t i = 0;
        for (py::handle path : paths) {
            py::object name = os_path().attr("basename")(path);
            if (!progress_callback.is_none()) {
                // Percent counts the images read before this one. For n=4 it reports 0, 25, 50 and
                // 75, so 100 is never sent from here. The callback runs only when the value
                // changes.
                long pct = static_cast<long>(100 * i / std::max<size_t>(n, 1));
                if (pct != last) {
                    progress_callback(pct, py::str("Reading image {}/{}: {}").format(i + 1, n, name));
                    last = pct;
                }
            }
            py::object block = cls.attr("_read_single_image")(path);
            // A missing or empty image aborts the whole stack.
            if (block.is_none() || py::int_(block.attr("size")).cast<long long>() == 0)
                throw py::value_error(py::str("Could not read image: {}").format(name).cast<std::string>());
            // Shape without axis 0. Blocks of (1,512,512) and (3,512,512) therefore stack, while
            // (1,512,512) and (1,256,512) do not.
            py::object frame_shape = builtin("tuple")(block.attr("shape")).attr("__getitem__")(
                builtin("slice")(1, py::none()));
            // The handle stays null until the first block, so the first frame shape becomes the
            // reference.
            if (!reference) {
                reference = frame_shape;
            } else if (!reference.equal(frame_shape)) {
                throw py::value_error("The dropped images have different dimensions and cannot be stacked.");
            }
            blocks.append(block);
            ++i;
        }
        // Only an empty path list reaches this with no blocks.
        if (py::len(blocks) == 0) return py::none();
        return tvx::global("np").attr("concatenate")(blocks, py::arg("axis") = 0);
    }
    TVX_CATCH
}

}  // namespace workspace
