// Background loader thread of the volume loading pipeline.
#include "glue.h"

TVX_MODULE_INIT(volume_load_worker, m) {
    tvx::define_unbuilt_class("VolumeLoadWorker", tvx::import_from("PySide6.QtCore", "QThread"));
}
