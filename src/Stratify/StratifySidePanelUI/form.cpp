// Generated form of the editor's side control panel.
#include "glue.h"

TVX_MODULE_INIT(StratifySidePanelUI, m) {
    tvx::define_unbuilt_class("Ui_LayerSegSideControlPanel", py::none());
}
