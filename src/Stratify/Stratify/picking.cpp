// 3-D picking: a trackball style that tells clicks from drags, the cell pick
// and the mapping of a picked point to the frame and the slow-scan A-scan.
#include "views.h"

#include <algorithm>

namespace editor::views {

namespace {

// The interactor's event position, or None without an interactor.
py::object event_position(py::handle style) {
    // If the style is not attached to an interactor, GetInteractor returns None, and callers get
    // None instead of a position.
    py::object interactor = style.attr("GetInteractor")();
    if (interactor.is_none()) return py::none();
    return interactor.attr("GetEventPosition")();
}

}  // namespace

// The trackball base is initialised first, because AddObserver and the OnLeftButton* handlers used
// below come from that base.
py::object pick_style_init(py::object self, py::object owner) {
    TVX_TRY("_VolumePickInteractorStyle.__init__") {
        tvx::init_base(tvx::global("vtkInteractorStyleTrackballCamera"), self);
        self.attr("_owner") = owner;
        // None means no press has been recorded, and the release handler then ignores the event.
        self.attr("_press_pos") = py::none();
        // An observer replaces the style's own handling; the handlers call the base.
        // They hold the style weakly: its own observers must not keep it alive.
        self.attr("AddObserver")("LeftButtonPressEvent",
                                 tvx::weak_method(self, "_on_left_press", py::tuple(), "obj, event", true));
        // The release handler is registered the same way as the press handler, so both hold the
        // style weakly.
        self.attr("AddObserver")("LeftButtonReleaseEvent",
                                 tvx::weak_method(self, "_on_left_release", py::tuple(), "obj, event", true));
        return py::none();
    }
    TVX_CATCH
}

py::object pick_style_on_left_press(py::object self, py::object, py::object) {
    TVX_TRY("_VolumePickInteractorStyle._on_left_press") {
        // The press position is stored before the base handler runs, so a later release can
        // measure how far the pointer moved.
        self.attr("_press_pos") = event_position(self);
        self.attr("OnLeftButtonDown")();
        return py::none();
    }
    TVX_CATCH
}

py::object pick_style_on_left_release(py::object self, py::object, py::object) {
    TVX_TRY("_VolumePickInteractorStyle._on_left_release") {
        py::object pos = event_position(self);
        // The base handler runs before the click test, so a camera rotation or drag always ends,
        // even when the release counts as a pick.
        self.attr("OnLeftButtonUp")();
        py::object press = self.attr("_press_pos");
        // A release without a stored press, or without an interactor, cannot be measured and is
        // not treated as a click.
        if (press.is_none() || pos.is_none()) return py::none();
        long long x = py::int_(pos.attr("__getitem__")(0)).cast<long long>();
        long long y = py::int_(pos.attr("__getitem__")(1)).cast<long long>();
        long long dx = x - py::int_(press.attr("__getitem__")(0)).cast<long long>();
        long long dy = y - py::int_(press.attr("__getitem__")(1)).cast<long long>();
        // The press is cleared before the distance test, so a later release without a new press is
        // never measured against a stale position.
        self.attr("_press_pos") = py::none();
        // This uses a 5-pixel radius, compared as squared distance. dx=3, dy=4 gives 25 and counts
        // as a click, while dx=4, dy=4 gives 32 and is treated as a drag.
        if (dx * dx + dy * dy > 25) return py::none();
        py::object owner = self.attr("_owner");
        // The owner is stored at construction and may be None, in which case a click does nothing.
        if (!owner.is_none()) owner.attr("_on_3d_view_clicked")(x, y);
        return py::none();
    }
    TVX_CATCH
}

py::object on_3d_view_clicked(py::object self, py::object display_x, py::object display_y) {
    TVX_TRY("Stratify._on_3d_view_clicked") {
        py::object renderer = attr_or_none(self, "vtkRender");
        py::object picker = attr_or_none(self, "_vtk_cell_picker");
        // Picking needs VTK, a renderer and a cell picker. If any of them is missing, the click is
        // ignored.
        if (!py::bool_(tvx::global("VTK_AVAILABLE")) || renderer.is_none() || picker.is_none()) return py::none();
        // The 0 is the display z coordinate. A falsy Pick result means nothing was hit.
        if (!py::bool_(picker.attr("Pick")(display_x, display_y, 0, renderer))) return py::none();
        // A pick with no actor gives no usable world position, so no frames are changed.
        if (picker.attr("GetActor")().is_none()) return py::none();
        py::object p = picker.attr("GetPickPosition")();
        // Only the world x and y are passed on. The depth coordinate is dropped, because frames
        // are chosen from the en-face plane.
        self.attr("_apply_3d_pick_to_frames")(p.attr("__getitem__")(0), p.attr("__getitem__")(1));
        return py::none();
    }
    TVX_CATCH
}

py::object sync_enface_pick_scales(py::object self) {
    TVX_TRY("Stratify._sync_enface_pick_scales") {
        py::object cd = attr_or_none(self.attr("parentWindow"), "gCurve_data");
        py::object slab = py::none();
        // The slab comes from the current slab key in the parent's curve data, but only when that
        // data has a non-empty "curves" entry.
        if (!cd.is_none() && cd.attr("__contains__")("curves").cast<bool>()) {
            py::object curves = cd.attr("__getitem__")("curves");
            if (py::bool_(curves)) slab = curves.attr("get")(self.attr("_get_slab_key")());
        }
        // If there is no slab curve, an uninitialised array of shape (shape[0], shape[2]) stands
        // in. For example, a (100, 500, 300) volume gives (100, 300), so the en-face scales still
        // follow the volume size.
        if (slab.is_none()) {
            py::tuple pair = self.attr("_getOctVolumeData")();
            py::object oct = pair[0];
            if (!oct.is_none() && py::int_(py::getattr(oct, "ndim", py::int_(0))).cast<long long>() >= 3) {
                py::object shape = oct.attr("shape");
                slab = tvx::global("np").attr("empty")(
                    py::make_tuple(shape.attr("__getitem__")(0), shape.attr("__getitem__")(2)));
            }
        }
        if (!slab.is_none()) self.attr("_update_enface_square_state")(slab);
        return py::none();
    }
    TVX_CATCH
}

py::object apply_3d_pick_to_frames(py::object self, py::object world_x, py::object world_y) {
    TVX_TRY("Stratify._apply_3d_pick_to_frames") {
        double wx = to_float(world_x, "world_x"), wy = to_float(world_y, "world_y");
        // The scales are refreshed before they are read, so the pick uses the current slab or
        // volume shape.
        self.attr("_sync_enface_pick_scales")();
        double fs = scale_or_one(self, "_enface_frame_scale"), as = scale_or_one(self, "_enface_ascan_scale");
        bool transposed = py::bool_(self.attr("isTranspose"));
        // When the view is transposed, the world axes swap roles: y gives the frame and x gives
        // the A-scan.
        double frame_coord = transposed ? wy : wx, ascan_coord = transposed ? wx : wy;
        long long f, a;
        // A point without whole indices (NaN, infinite, huge) picks nothing.
        if (!round_even_to(frame_coord / fs, f) || !round_even_to(ascan_coord / as, a)) return py::none();

        py::object spin = self.attr("parentWindow").attr("ui").attr("spinBox_frameIdx");
        long long lo = spin.attr("minimum")().cast<long long>(), hi = spin.attr("maximum")().cast<long long>();
        // The frame index f counts from 0 and the spin box value is f + 1. max(lo, hi) keeps the
        // clamp's upper bound at or above lo when the spin box range is inverted.
        long long v = std::clamp(f + 1, lo, std::max(lo, hi));
        long long n = py::int_(self.attr("_slow_ascan_count")()).cast<long long>();
        // Forcing n to at least 1 keeps the range [0, n - 1] valid, so a volume with no slow
        // A-scans clamps to 0.
        if (n <= 1) n = 1;
        a = std::clamp(a, 0LL, n - 1);

        // The comparison is made before the new index is stored, so `changed` reflects whether the
        // pick moved the slow-scan A-scan.
        bool changed = !py::int_(a).equal(self.attr("_bframe_b_slow_idx"));
        self.attr("_bframe_b_slow_idx") = a;
        py::object old = spin.attr("value")();
        self.attr("_setFrameIdxFromIndicator")(v);
        // If the frame spin value did not change but the slow A-scan moved, only the B-frame B and
        // the en-face indicators are redrawn here.
        if (changed && spin.attr("value")().equal(old))
            refresh(self, ui_items({"bframeB_oct", "bframeB_curve", "enfaceA_indicators"}));
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::views
