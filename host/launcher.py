"""Open the Tarvex stand-in host with the Durivud Stratify extension.

    python host/launcher.py [--screenshot PATH] [--quit-after MS] [--theme dark|light]
                            [--open PATH | --sample]

--open PATH writes PATH into the workspace's OCT path field and presses
Load Data; --sample does the same with a generated OCT scan (64 B-frames of
496 x 512, with speckle and 14 layer boundaries) written as a .foct file into
a temporary folder, and provides the stand-in layer model for it: its chunks
go into a temporary model cache (TARVEX_EXT_MODEL_CACHE_DIR), from which the
extension joins, checks and deciphers the model as it would a downloaded one,
so that "Run AI Segmentation" traces the sample. The package's own folder is
never written.
"""
from __future__ import annotations

import argparse
import importlib
import importlib.util
import json
import logging
import os
import shutil
import sys
import tempfile

HOST_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(HOST_DIR)
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)

import numpy as np  # noqa: E402
from PySide6.QtCore import QTimer  # noqa: E402
from PySide6.QtWidgets import QApplication, QMainWindow  # noqa: E402

from tarvex.utils.fileIO import FileIO  # noqa: E402

import tarvex_extension_sdk as sdk  # noqa: E402
from tarvex.core.app_context import AppContext  # noqa: E402
from tarvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402

logger = logging.getLogger("tarvex.launcher")

PACKAGE = "tarvex_ext_durivud_stratify"
EXTENSION_CLASS = "DurivudStratifyExtension"


def make_demo_volume(frames: int = 32, rows: int = 64, cols: int = 48, seed: int = 7) -> np.ndarray:
    """Synthetic OCT: bright bands that bow along the A-scans, over speckle."""
    rng = np.random.default_rng(seed)
    f = np.arange(frames)[:, None, None]
    r = np.arange(rows)[None, :, None]
    c = np.arange(cols)[None, None, :]
    top = 0.25 * rows + 0.08 * rows * np.sin(np.pi * c / max(cols - 1, 1)) + 0.02 * rows * (f / max(frames, 1))
    vol = 20.0 + rng.normal(0.0, 6.0, (frames, rows, cols))
    for depth, width, level in ((0.0, 2.0, 150.0), (0.12, 3.0, 90.0), (0.30, 2.0, 120.0), (0.42, 2.5, 220.0)):
        vol += level * np.exp(-0.5 * ((r - top - depth * rows) / width) ** 2)
    return np.clip(vol, 0, 255).astype(np.uint8)


def demo_workspace() -> dict:
    oct_demo = make_demo_volume()
    return {"oct_demo": oct_demo, "curve_demo": dp.create_zero_curve(*oct_demo.shape)}


class HostMainWindow(QMainWindow):
    """Main window; also offers the workspace to extensions that ask their parent."""

    def __init__(self, app_context: AppContext):
        super().__init__()
        self.app_context = app_context
        self.setWindowTitle("Tarvex")
        self.resize(1400, 900)

    def get_workspace_data(self):
        return self.app_context.get_component("workspace_manager").get_workspace_data()

    def update_workspace_data(self, mapping, source=None):
        self.app_context.get_component("workspace_manager").update_workspace_data(mapping, source=source)


def extension_manifest(package: str = PACKAGE) -> tuple[dict, str]:
    """The package's extension.json and the package folder."""
    spec = importlib.util.find_spec(package)
    if spec is None and REPO_DIR not in sys.path:
        sys.path.append(REPO_DIR)  # run from a checkout without installing
        spec = importlib.util.find_spec(package)
    if spec is None or not spec.submodule_search_locations:
        raise ModuleNotFoundError(f"extension package {package!r} not found")
    folder = list(spec.submodule_search_locations)[0]
    with open(os.path.join(folder, "extension.json"), encoding="utf-8") as fh:
        return json.load(fh), folder


def load_extension(app_context, package: str = PACKAGE):
    """Register, import and instantiate the extension as the host does."""
    manifest, _folder = extension_manifest(package)
    key = manifest.get("id")
    if key:
        sdk.register_extension(package, key)
    sdk.set_app_context(app_context)
    module_name, _, class_name = (manifest.get("entry") or f"{package}.PluginEntry:{EXTENSION_CLASS}").partition(":")
    entry = importlib.import_module(module_name)
    return getattr(entry, class_name or EXTENSION_CLASS)()


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[1].strip())
    ap.add_argument("--screenshot", metavar="PATH", help="save the main window as PNG and exit")
    ap.add_argument("--quit-after", metavar="MS", type=int, default=None,
                    help="exit after MS milliseconds (default 1500 with --screenshot)")
    ap.add_argument("--theme", choices=("dark", "light"), default="dark")
    ap.add_argument("--package", default=PACKAGE, help=argparse.SUPPRESS)
    source = ap.add_mutually_exclusive_group()
    source.add_argument("--open", metavar="PATH", help="load this OCT file into the workspace")
    source.add_argument("--sample", action="store_true", help="load a generated sample OCT volume")
    return ap.parse_args(argv)


def write_sample_volume(folder: str, shape=(64, 496, 512)) -> str:
    """The synthetic sample scan as a .foct file in `folder`; returns its path."""
    from tarvex_demo.oct_sample import make_oct_sample

    path = os.path.join(folder, "sample_oct.foct")
    FileIO.write_volume_file(path, make_oct_sample(*shape).volume)
    return path


def provide_sample_model(folder: str, package: str = PACKAGE) -> str:
    """Puts the stand-in model's chunks into a model cache under `folder` and
    points the extension at it (this process only); returns the cache root.

    The metadata the extension checks them against ships with the package."""
    from tarvex_demo.layer_model import MODEL_NAME, write_chunks

    manifest, _folder = extension_manifest(package)
    cache = os.path.join(folder, "model_cache")
    write_chunks(os.path.join(cache, MODEL_NAME, "chunks"), key=manifest.get("model_key"), metadata=False)
    os.environ["TARVEX_EXT_MODEL_CACHE_DIR"] = cache
    return cache


def open_in_workspace(widget, path: str) -> None:
    """What a user does: type the path into the OCT field, press Load Data."""
    widget.ui.lineEdit_OCTFilename.setText(path)
    widget.ui.pushButton_loadData.click()


def loading_done(widget) -> bool:
    return getattr(widget, "_volume_load_worker", None) is None


def build_main_window(args):
    """Context, main window and extension widget, as the host sets them up."""
    ctx = AppContext(root_path=HOST_DIR, workspace=demo_workspace(), theme=args.theme)
    window = HostMainWindow(ctx)
    ext = load_extension(ctx, args.package)
    logger.info("Loaded extension %s", ext.id)
    widget = ext.create_widget(parent=window)
    window.setCentralWidget(widget)
    window.workspace_widget = widget
    return window, ext


def show_until_done(app, args, path) -> int:
    """The host window with the extension, until it is closed or the run ends."""
    window, _ext = build_main_window(args)
    window.show()

    if path:
        QTimer.singleShot(0, lambda: open_in_workspace(window.workspace_widget, os.path.abspath(path)))

    status = {"code": 0}
    quit_after = args.quit_after if args.quit_after is not None else (1500 if args.screenshot else None)
    waits = {"left": 600}

    def finish():
        # A running load is waited for (at most ~60 s), then a modal dialog
        # it opened (the scan-resolution calculator) is closed.
        if path and not loading_done(window.workspace_widget) and waits["left"] > 0:
            waits["left"] -= 1
            QTimer.singleShot(100, finish)
            return
        modal = QApplication.activeModalWidget()
        if modal is not None:
            modal.close()
            QTimer.singleShot(0, finish)
            return
        if path:
            oct_data = getattr(window.workspace_widget, "oct_data", None)
            shape = None if oct_data is None else tuple(oct_data.shape)
            logger.info("Workspace OCT volume: %s", shape)
        if args.screenshot:
            if not window.grab().save(args.screenshot, "PNG"):
                logger.error("Could not write %s", args.screenshot)
                status["code"] = 1
        window.close()
        app.quit()

    if quit_after is not None:
        QTimer.singleShot(max(0, quit_after), finish)
    app.exec()
    window.deleteLater()
    return status["code"]


def main(argv=None) -> int:
    args = parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    app = QApplication.instance() or QApplication(sys.argv[:1])
    path = args.open
    sample_dir = tempfile.mkdtemp(prefix="tarvex_sample_") if args.sample else None
    try:
        if sample_dir:
            path = write_sample_volume(sample_dir)
            provide_sample_model(sample_dir, args.package)
        return show_until_done(app, args, path)
    finally:
        if sample_dir:  # also when the sample or the window could not be made
            shutil.rmtree(sample_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
