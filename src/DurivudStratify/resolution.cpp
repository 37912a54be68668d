// Scan geometry of the loaded OCT volume: storing what the scan-resolution
// dialog hands back and opening that dialog.
#include "views.h"

namespace workspace {

py::object update_resolution(py::object self, py::object resolution, py::object scan_size) {
    TVX_TRY("DurivudStratify.updateResolution") {
        // One by one, so a short sequence keeps what was stored before it ran out.
        self.attr("resolution_width") = py::object(resolution[py::int_(0)]);
        self.attr("resolution_height") = py::object(resolution[py::int_(1)]);
        self.attr("resolution_depth") = py::object(resolution[py::int_(2)]);
        self.attr("scan_width_mm") = py::object(scan_size[py::int_(0)]);
        self.attr("scan_height_mm") = py::object(scan_size[py::int_(1)]);
        return py::none();
    }
    TVX_CATCH
}

py::object update_resolution_dlg(py::object self) {
    TVX_TRY("DurivudStratify.updateResolutionDlg") {
        if (self.attr("oct_data").is_none()) {
            show_status(self, "No data is loaded", 5000);
            return py::none();
        }
        py::dict kw;
        kw["parentWindow"] = self;
        kw["parent"] = self;
        py::object dialog = tvx::global("CalculateResolution")(**kw);
        dialog.attr("exec_")();
        // The window is the dialog's Qt parent; without this every opening
        // would leave one hidden dialog behind until the window closes. A
        // window deleted while the dialog was open took the dialog with it.
        if (py::hasattr(dialog, "deleteLater") && tvx::qt_valid(dialog)) dialog.attr("deleteLater")();
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
