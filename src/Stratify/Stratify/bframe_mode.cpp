// B-frame B between the fast and the slow scan direction, with its
// corrector controls; the en-face orientation; permute and flip slots.
#include "views.h"

#include <string>

namespace editor::views {

namespace {

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Flips bframe_b_type between "Fast" and "Slow"; any stored value other than "Fast" switches it to
// "Fast". In Slow mode the corrector is forced to "None" and disabled and the plot's editor menu
// is turned off. In Fast mode the corrector is only re-enabled, so it keeps whatever text it had.
py::object on_change_bframe_type(py::object self) {
    TVX_TRY("Stratify.onChangeBframeType") {
        py::object button = self.attr("ui").attr("pushButton_bframe_type");
        py::object corrector = self.attr("controlPanel").attr("comboBox_corrector");
        py::object plot = self.attr("bframe_plot_b");
        if (py::object(self.attr("bframe_b_type")).equal(py::str("Fast"))) {
            self.attr("bframe_b_type") = "Slow";
            button.attr("setIcon")(self.attr("getIcon")("slow"));
            button.attr("setToolTip")("Change to Fast Scan View");
            plot.attr("setEnableEditorMenu")(false);
            // The text is set while the combo box is still enabled, and its currentTextChanged is
            // wired to onCorrector_changed in setupUI, so the plot's editor type also becomes
            // "None".
            corrector.attr("setCurrentText")("None");
            corrector.attr("setEnabled")(false);
        } else {
            self.attr("bframe_b_type") = "Fast";
            button.attr("setIcon")(self.attr("getIcon")("fast"));
            button.attr("setToolTip")("Change to Slow Scan View");
            plot.attr("setEnableEditorMenu")(true);
            corrector.attr("setEnabled")(true);
        }
        // Both calls come after the new type is stored: the menu sync reads bframe_b_type, and the
        // clamp keeps the slow-scan column inside the volume before B-frame B is redrawn.
        self.attr("_sync_bframe_b_corrector_menu")();
        self.attr("_clamp_slow_scan_idx")();
        refresh(self, ui_items({"bframeB_oct", "bframeA_octa", "bframeB_curve", "enfaceA_indicators"}));
        return py::none();
    }
    TVX_CATCH
}

// Menu entries whose text starts with "Corrector:" or "correction:" are shown unless the type is
// "Slow". Hidden entries are also disabled and unchecked. When the menu is shown again, only
// "Corrector:" entries are re-enabled, and "correction:" entries keep their enabled state.
py::object sync_bframe_b_corrector_menu(py::object self) {
    TVX_TRY("Stratify._sync_bframe_b_corrector_menu") {
        bool show = !py::object(self.attr("bframe_b_type")).equal(py::str("Slow"));
        py::object plot = self.attr("bframe_plot_b");
        py::object menu = py::getattr(plot, "menu", py::none());
        // A plot whose menu has not been built yet has nothing to sync.
        if (menu.is_none()) return py::none();
        for (py::handle action : menu.attr("actions")()) {
            py::object t = action.attr("text")();
            // An action with no text counts as empty text, which matches neither prefix and is
            // skipped.
            std::string text = t.is_none() ? std::string() : py::str(t).cast<std::string>();
            bool corrector = starts_with(text, "Corrector:");
            if (!corrector && !starts_with(text, "correction:")) continue;
            action.attr("setVisible")(show);
            if (!show) {
                action.attr("setEnabled")(false);
                action.attr("setChecked")(false);
            } else if (corrector) {
                action.attr("setEnabled")(true);
            }
        }
        // Correction modes are handled only on plots that provide _sync_correction_mode_menu. In
        // Slow mode curve selection is put back to "auto".
        if (py::hasattr(plot, "_sync_correction_mode_menu")) {
            if (show) {
                py::object modes = py::getattr(plot, "_correction_mode_actions", py::none());
                // A missing or empty mode map skips the re-enabling, but the sync call below still
                // runs.
                if (!modes.is_none() && py::bool_(modes)) {
                    for (py::handle action : modes.attr("values")()) {
                        action.attr("setEnabled")(true);
                        action.attr("setVisible")(true);
                    }
                }
                plot.attr("_sync_correction_mode_menu")();
            } else {
                plot.attr("setCurveSelectionMode")("auto");
            }
        }
        return py::none();
    }
    TVX_CATCH
}

// indicatorDirection becomes 0 when transposed and 1 when not. The camera is reset before the
// en-face items are redrawn, and autoRange runs afterwards so the view fits the redrawn image.
py::object on_transpose(py::object self) {
    TVX_TRY("Stratify.onTranspose") {
        bool transposed = !py::bool_(self.attr("isTranspose"));
        self.attr("isTranspose") = transposed;
        self.attr("indicatorDirection") = transposed ? 0 : 1;
        py::object button = self.attr("ui").attr("pushButton_transp");
        button.attr("setIcon")(self.attr("getIcon")(transposed ? "transpose-on" : "transpose-off"));
        button.attr("setToolTip")(transposed ? "Transpose ON" : "Transpose OFF");
        self.attr("onResetCamera")();
        refresh(self, ui_items({"enfaceA_img", "enfaceA_interp", "enfaceB_img", "enfaceA_indicators"}));
        self.attr("enface_plot").attr("vb").attr("autoRange")();
        return py::none();
    }
    TVX_CATCH
}

// The argument is ignored, and refresh is called with an empty item set.
py::object on_permute_changed(py::object self, py::object) {
    TVX_TRY("Stratify.onPermute_changed") {
        refresh(self, ui_items({}));
        return py::none();
    }
    TVX_CATCH
}

// The argument is ignored, the same way as on_permute_changed.
py::object on_flip_changed(py::object self, py::object) {
    TVX_TRY("Stratify.onFlip_changed") {
        refresh(self, ui_items({}));
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::views
