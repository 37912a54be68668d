// Building the editor, first half: widget base, both forms, device list,
// boundary colour buttons, header and side-panel controls, colour bars, the
// three 2-D views and their image registrations. The 3-D view, docks and
// remaining wiring follow in shell::build_rest_of_ui.
#include "editor_shell.h"

namespace editor {

namespace {


void connect(py::handle signal, py::handle receiver) { signal.attr("connect")(receiver); }

py::object icon(py::handle self, const char *name) { return self.attr("getIcon")(name); }

// A parameterless getter of one image item's current image; it reads the
// editor's attribute at each call and holds the editor weakly.
py::object image_getter(py::handle self, const char *item) {
    // The editor is held through a weak reference, so the getter does not keep a closed editor
    // alive; once the editor is freed, the getter returns None.
    py::object ref = py::module_::import("weakref").attr("ref")(self);
    std::string attr = item;
    return tvx::make_trampoline("image_getter", std::string("Stratify.setupUI.") + item, "",
                                py::cpp_function([ref, attr]() -> py::object {
                                    py::object editor = ref();
                                    if (editor.is_none()) return py::none();
                                    // The item attribute is looked up at each call, so an image
                                    // item replaced on the editor is still followed.
                                    return editor.attr(attr.c_str()).attr("image");
                                }));
}

// The colour-map menu's handler: `onColormap_changed(<the bar>)`. It names
// the bar instead of holding it: the bar's own menu holds this handler, so a
// bar held here would never be freed, nor anything it shows.
py::object colormap_handler(py::handle self, const char *bar_attr) {
    py::object ref = py::module_::import("weakref").attr("ref")(self);
    std::string attr = bar_attr;
    return tvx::make_trampoline("onColormap_changed", "onColormap_changed_adapter", "*args",
                                py::cpp_function([ref, attr](py::args) -> py::object {
                                    py::object editor = ref();
                                    if (editor.is_none()) return py::none();
                                    return editor.attr("onColormap_changed")(editor.attr(attr.c_str()));
                                }));
}

// The initial icons and tooltips describe the untransposed, Fast-scan state that onTranspose and
// onChangeBframeType toggle from.
void controls(py::object self, py::object ui, py::object panel) {
    py::object QSize = tvx::global("QSize");

    ui.attr("pushButton_layoutdirection").attr("setIcon")(icon(self, "hlayout"));
    py::object type_button = ui.attr("pushButton_bframe_type");
    type_button.attr("setIcon")(icon(self, "fast"));
    type_button.attr("setToolTip")("Change to Slow Scan View");
    ui.attr("pushButton_reset").attr("setIcon")(icon(self, "reset"));
    connect(ui.attr("pushButton_reset").attr("clicked"), self.attr("onResetCamera"));
    ui.attr("pushButton_transp").attr("setIcon")(icon(self, "transpose-off"));
    ui.attr("pushButton_transp").attr("setToolTip")("Transpose OFF");
    connect(ui.attr("pushButton_transp").attr("clicked"), self.attr("onTranspose"));

    py::object sw = panel.attr("pushButton_Switch_Interp");
    sw.attr("setText")("Interpolation: OFF");
    sw.attr("setIcon")(icon(self, "OFF"));
    sw.attr("setIconSize")(QSize(21, 21));
    connect(sw.attr("clicked"), self.attr("onSwitchInterpolation"));
    py::object restart = panel.attr("pushButton_Restart_Interp");
    // Restart interpolation starts disabled, with its disabled icon.
    restart.attr("setEnabled")(false);
    restart.attr("setIcon")(icon(self, "run-disabled"));
    connect(restart.attr("clicked"), self.attr("onRunInterpolation"));

    ui.attr("pushButton_hide_right").attr("setIcon")(icon(self, "expand"));
    connect(ui.attr("pushButton_hide_right").attr("clicked"), self.attr("onHideRight"));
    py::object curves = ui.attr("pushButton_bframeA_curves");
    curves.attr("setIcon")(icon(self, "curves-on"));
    curves.attr("setIconSize")(QSize(22, 22));
    curves.attr("setToolTip")("Hide Curves");
    connect(curves.attr("clicked"), self.attr("onToggleBframeACurves"));
    ui.attr("pushButton_hide_left").attr("setIcon")(icon(self, "expand"));
    connect(ui.attr("pushButton_hide_left").attr("clicked"), self.attr("onHideLeft"));

    connect(panel.attr("pushButton_ai_seg").attr("clicked"), self.attr("on_AISeg"));
    // The sparse checkbox is hidden but still connected. The keep-fluid checkbox is hidden and has
    // no handler here.
    panel.attr("checkBox_sparse").attr("setVisible")(false);
    connect(panel.attr("checkBox_sparse").attr("clicked"), self.attr("onSparseCheckBoxChanged"));
    panel.attr("checkBox_keep_fluid").attr("setVisible")(false);
    // Bound now: the window offers its save slot before the editor exists.
    connect(panel.attr("pushButton_save_to_file").attr("clicked"), self.attr("parentWindow").attr("on_saveData"));
}

// index and stretch are passed to insertWidget on the named header row.
struct BarSpec {
    const char *attr;    // colour bar attribute
    const char *holder;  // holder attribute, or nullptr for an unnamed holder
    const char *row;     // header row of `ui`
    int index, stretch;
};

// Three bars are built: B-frame A with the angio map, B-frame B with "CET-L1", and en-face with
// the map chosen by _enface_mode. All use values and limits 0..255 and are not interactive, and
// each holder is 22 px tall. Only the two bars with a named holder get the 3000 px maximum width
// and the shared size policy.
void colour_bars(py::object self, py::object ui) {
    py::object pg = tvx::global("pg");
    py::object QSizePolicy = tvx::global("QSizePolicy");
    py::object policy = py::none();
    py::object maps[3] = {tvx::global("angio_colormap")(), py::str("CET-L1"),
                          tvx::global("ENFACE_MODE_CMAPS")[self.attr("_enface_mode")]};
    const BarSpec specs[3] = {{"bframeA_cmpbar", "gr_wid_bf_a", "horizontalLayout_33", 3, 1},
                              {"bframeB_cmpbar", "gr_wid_bf_b", "horizontalLayout_36", 2, 1},
                              {"enfaceA_cmpbar", nullptr, "horizontalLayout_31", 3, 0}};
    bool dark = py::object(self.attr("theme")).equal(py::str("dark"));
    for (int i = 0; i < 3; ++i) {
        const BarSpec &s = specs[i];
        py::object holder = pg.attr("GraphicsLayoutWidget")();
        if (s.holder) {
            self.attr(s.holder) = holder;
            holder.attr("setMaximumWidth")(3000);
        }
        holder.attr("ci").attr("setContentsMargins")(0, 0, 0, 0);
        holder.attr("setMaximumHeight")(22);

        py::object bar = pg.attr("ColorBarItem")(
            py::arg("values") = py::make_tuple(0, 255), py::arg("colorMap") = maps[i],
            py::arg("limits") = py::make_tuple(0, 255), py::arg("rounding") = 1, py::arg("orientation") = "h",
            py::arg("interactive") = false,
            py::arg("colorMapMenu") = pg.attr("ColorMapMenu")(py::arg("showColorMapSubMenus") = true));
        self.attr(s.attr) = bar;
        if (s.holder) {
            // The size policy is built at the first named holder and reused for the second.
            if (policy.is_none()) {
                policy = QSizePolicy(QSizePolicy.attr("Policy").attr("MinimumExpanding"),
                                     QSizePolicy.attr("Policy").attr("Minimum"));
                policy.attr("setHorizontalStretch")(1);
                policy.attr("setRetainSizeWhenHidden")(true);
            }
            bar.attr("setSizePolicy")(policy);
        }
        bar.attr("hideAxis")("bottom");
        // The handler names the bar by its attribute instead of holding it; see colormap_handler.
        connect(bar.attr("colorMapMenu").attr("sigColorMapTriggered"), colormap_handler(self, s.attr));
        bar.attr("colorMapMenu").attr("setStyleSheet")(dark ? kMenuDark : kMenuLight);
        holder.attr("addItem")(bar);
        ui.attr(s.row).attr("insertWidget")(s.index, holder, s.stretch);
    }
}

py::object make_view(py::object parent) {
    py::object pg = tvx::global("pg");
    // Only B-frame A's view is given the editor as its Qt parent; the other two views are created
    // without one.
    py::object view = parent.is_none() ? pg.attr("GraphicsLayoutWidget")() : pg.attr("GraphicsLayoutWidget")(parent);
    // The first scene menu entry is pyqtgraph's export dialog.
    view.attr("scene")().attr("contextMenu")[py::int_(0)].attr("setVisible")(false);
    view.attr("ci").attr("setContentsMargins")(0, 0, 0, 0);
    return view;
}

// Y is inverted so that row 0 of an image is drawn at the top.
void plot_settings(py::object plot) {
    plot.attr("setAspectLocked")(true);
    plot.attr("invertY")(true);
    plot.attr("hideAxis")("left");
    plot.attr("hideAxis")("bottom");
}

void views(py::object self, py::object ui) {
    py::object pg = tvx::global("pg");
    py::object ImageItem = pg.attr("ImageItem");

    // B-frame A: OCT slice with the OCTA overlay above it.
    py::object view_a = make_view(self);
    self.attr("imgView_bframe_a") = view_a;
    self.attr("imgItem_bframe_oct_a") = ImageItem();
    self.attr("imgItem_bframe_octa_a") = ImageItem();
    py::object plot_a = tvx::global("CurveEditorPlot")(py::arg("enableEditorMenu") = false, py::arg("parentWindow") = self);
    self.attr("bframe_plot_a") = plot_a;
    plot_settings(plot_a);
    view_a.attr("addItem")(plot_a);
    plot_a.attr("addItem")(self.attr("imgItem_bframe_oct_a"));
    plot_a.attr("addItem")(self.attr("imgItem_bframe_octa_a"));
    connect(plot_a.attr("sigMousePosChanged"), self.attr("onBframeAMousePos"));
    connect(plot_a.attr("sigHoverLeft"), self.attr("onPlotHoverLeft"));
    ui.attr("verticalLayout").attr("insertWidget")(1, view_a, 1);
    // A's colour bar drives the OCTA overlay only; both OCT images are bound to B's bar further
    // down.
    self.attr("bframeA_cmpbar").attr("setImageItem")(self.attr("imgItem_bframe_octa_a"));

    // B-frame B: the curve editor.
    py::object view_b = make_view(py::none());
    self.attr("imgView_bframe_b") = view_b;
    self.attr("imgItem_bframe_oct_b") = ImageItem();
    py::object plot_b = tvx::global("CurveEditorPlot")(py::arg("parentWindow") = self);
    self.attr("bframe_plot_b") = plot_b;
    plot_settings(plot_b);
    // Curve edits, control-point range changes and editor-type changes on B-frame B all reach the
    // editor through these three signals.
    connect(plot_b.attr("sigCurveChanged"), self.attr("_on_SegData_Edited"));
    connect(plot_b.attr("sigControlPointChanged"), self.attr("_on_CurveEdit_range_changed"));
    connect(plot_b.attr("sigCurveEditorTypeChanged"), self.attr("_on_CurveEditorType_Changed"));
    plot_b.attr("addItem")(self.attr("imgItem_bframe_oct_b"));
    connect(plot_b.attr("sigMousePosChanged"), self.attr("onBframeBMousePos"));
    connect(plot_b.attr("sigHoverLeft"), self.attr("onPlotHoverLeft"));
    view_b.attr("addItem")(plot_b);
    ui.attr("verticalLayout_2").attr("insertWidget")(1, view_b, 1);

    // One colour map for the OCT images of both B-frames.
    py::list oct_items;
    oct_items.append(self.attr("imgItem_bframe_oct_a"));
    oct_items.append(self.attr("imgItem_bframe_oct_b"));
    self.attr("bframeB_cmpbar").attr("setImageItem")(oct_items);
    // The save wrappers go on both B-frame plots; in Slow mode only plot B switches to the
    // slow-scan stack.
    self.attr("_bind_plot_stack_save_window")(plot_a);
    self.attr("_bind_plot_stack_save_window")(plot_b);

    // En-face image with the interpolation overlay above it.
    py::object view_e = make_view(py::none());
    self.attr("imgView_enface") = view_e;
    self.attr("imgItem_enface") = ImageItem();
    self.attr("imgItem_enface_interp_line") = ImageItem();
    py::object plot_e = tvx::global("IndicatorPlot")(py::arg("parentWindow") = self);
    self.attr("enface_plot") = plot_e;
    connect(plot_e.attr("sigIndicatorChanged"), self.attr("onIndicatorChanged"));
    connect(plot_e.attr("sigMousePosChanged"), self.attr("onEnfaceMousePos"));
    connect(plot_e.attr("sigHoverLeft"), self.attr("onPlotHoverLeft"));
    plot_settings(plot_e);
    plot_e.attr("addItem")(self.attr("imgItem_enface"));
    plot_e.attr("addItem")(self.attr("imgItem_enface_interp_line"));

    // Slow-scan marker: made here, placed by the indicator refresh.
    py::object line = pg.attr("PlotDataItem")(
        py::arg("pen") = pg.attr("mkPen")(py::make_tuple(0, 220, 70), py::arg("width") = 2));
    line.attr("setZValue")(30);
    self.attr("_enface_bframe_b_line") = line;

    view_e.attr("addItem")(plot_e);
    self.attr("enfaceA_cmpbar").attr("setImageItem")(self.attr("imgItem_enface"));
    ui.attr("verticalLayout_3").attr("insertWidget")(1, view_e, 1);
}

void register_images(py::object self) {
    struct Reg {
        const char *plot, *label, *item;
    };
    const Reg regs[] = {{"bframe_plot_a", "OCT", "imgItem_bframe_oct_a"},
                        {"bframe_plot_a", "OCTA overlay", "imgItem_bframe_octa_a"},
                        {"bframe_plot_b", "OCT", "imgItem_bframe_oct_b"},
                        {"enface_plot", "Enface", "imgItem_enface"},
                        {"enface_plot", "Interpolation line", "imgItem_enface_interp_line"}};
    // Each image is registered with its plot's workspace under a label, together with a getter
    // that reads the item's current image.
    for (const Reg &r : regs)
        self.attr(r.plot).attr("workspace_images").attr("register")(r.label, image_getter(self, r.item));
}

}  // namespace

py::object editor_setup_ui(py::object self) {
    TVX_TRY("Stratify.setupUI") {
        // The QWidget base is set up first, because setupUi below uses the editor as its widget.
        tvx::init_base(tvx::global("QWidget"), self);

        py::object ui = tvx::global("Ui_Stratify")();
        self.attr("ui") = ui;
        ui.attr("setupUi")(self);

        py::object panel = tvx::global("Ui_LayerSegSideControlPanel")();
        self.attr("controlPanel") = panel;
        py::object page = tvx::global("QWidget")();
        self.attr("LayerSegCtrlPanelWidget") = page;
        panel.attr("setupUi")(page);

        // Filled before the handler is connected, so filling runs no handler.
        py::object gpu = panel.attr("comboBox_gpu");
        gpu.attr("addItem")("AUTO");
        // AUTO stays at index 0, so device i of available_devices sits at combo index i + 1. Each
        // device must support ["name"].
        py::object devices = tvx::global("get_available_devices")();
        self.attr("available_devices") = devices;
        for (py::handle device : devices) gpu.attr("addItem")(device["name"]);
        gpu.attr("setCurrentIndex")(0);
        connect(gpu.attr("currentIndexChanged"), self.attr("onGPU_changed"));

        py::object ColorButton = tvx::global("pg").attr("ColorButton");
        // One colour button is made per boundary, named from its `lower` field (x gives
        // ui_pushButton_x_color), and placed at position 1 of the boundary's row.
        for (const Boundary &b : kBoundaries) {
            py::object button = ColorButton(py::arg("color") = py::make_tuple(b.r, b.g, b.b));
            std::string name = std::string("ui_pushButton_") + b.lower + "_color";
            self.attr(name.c_str()) = button;
            panel.attr(b.row_layout).attr("insertWidget")(1, button);
        }

        connect(panel.attr("comboBox_corrector").attr("currentTextChanged"), self.attr("onCorrector_changed"));
        // The order matters: colour_bars must run before views, which call setImageItem on the
        // bars. register_images needs the plots and items made by views. The rest of the UI is
        // built last.
        controls(self, ui, panel);
        colour_bars(self, ui);
        views(self, ui);
        register_images(self);

        shell::build_rest_of_ui(self);
        return py::none();
    }
    TVX_CATCH
}

// Replaces the plot's _start_save_worker with a wrapper that may swap the volume passed to the
// saver for the display volume, then calls the plot's original saver.
py::object editor_bind_plot_stack_save_window(py::object self, py::object plot) {
    TVX_TRY("Stratify._bind_plot_stack_save_window") {
        // Held weakly: the plot must not keep a closed editor alive.
        plot.attr("_display_levels") = tvx::weak_method(self, "_oct_display_levels", py::tuple(), "");
        // The plot's own saver, held without its instance so the wrapper
        // stored on the plot makes no hidden reference cycle.
        py::object orig_start = plot.attr("_start_save_worker");
        py::object orig_func = py::none();
        // If the saver is not a method bound to this plot, it is kept as it is and called
        // directly.
        if (py::hasattr(orig_start, "__func__") && py::getattr(orig_start, "__self__", py::none()).is(plot)) {
            orig_func = orig_start.attr("__func__");
            orig_start = py::none();
        }
        py::object editor_ref = py::module_::import("weakref").attr("ref")(self);
        py::object plot_ref = py::module_::import("weakref").attr("ref")(plot);
        auto wrapper = [editor_ref, plot_ref, orig_start, orig_func](py::object save_type, py::object filename,
                                                           py::dict kwargs) -> py::object {
            TVX_TRY("Stratify._bind_plot_stack_save_window.wrapper") {
                // The keyword arguments are copied, so the changes below never touch the caller's
                // dict.
                py::dict args = tvx::dict_copy(kwargs);
                py::object editor = editor_ref();
                py::object plot = plot_ref();
                if (!editor.is_none()) {
                    // For plot B in Slow mode, the slow-scan stack replaces volume_data, with
                    // levels 0..255. Curves are added only for the two "with_curve" save types.
                    // When no stack is available, the arguments pass through unchanged.
                    bool slow_b = !plot.is_none() && plot.is(editor.attr("bframe_plot_b")) &&
                                  py::object(editor.attr("bframe_b_type")).equal(py::str("Slow"));
                    if (slow_b) {
                        py::tuple pair = editor.attr("_slow_scan_volume_for_save")();
                        py::object stack = pair[0], curves = pair[1];
                        if (!stack.is_none()) {
                            args["volume_data"] = stack;
                            args["levels"] = py::make_tuple(0.0, 255.0);
                            bool with_curves = save_type.equal(py::str("stack_with_curve")) ||
                                               save_type.equal(py::str("video_stack_with_curve"));
                            if (with_curves && !curves.is_none()) args["gCurves_volume"] = curves;
                        }
                    } else {
                        // In every other case, volume_data is replaced only when the caller passed
                        // a non-None volume_data and a display volume is available.
                        py::object volume = editor.attr("_oct_volume_as_display_uint8")();
                        if (!volume.is_none() && args.contains("volume_data") && !args["volume_data"].is_none()) {
                            args["volume_data"] = volume;
                            args["levels"] = py::make_tuple(0.0, 255.0);
                        }
                    }
                }
                if (orig_func.is_none())
                    orig_start(save_type, filename, **args);
                else
                    orig_func(plot, save_type, filename, **args);
                return py::none();
            }
            TVX_CATCH
        };
        // The wrapper is installed with the same (save_type, filename, **kwargs) signature as the
        // saver it replaces.
        plot.attr("_start_save_worker") =
            tvx::make_trampoline("_start_save_worker", "Stratify._bind_plot_stack_save_window.wrapper",
                                 "save_type, filename, **kwargs", py::cpp_function(wrapper));
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor
