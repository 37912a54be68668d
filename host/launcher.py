"""Open the Tarvex stand-in host with the Durivud Stratify extension.

    python host/launcher.py [--screenshot PATH] [--quit-after MS] [--theme dark|light]
                            [--open PATH | --sample]

--open PATH writes PATH into the workspace's OCT path field and presses
Load Data; --sample does the same with a generated OCT scan (64 B-frames of
496 x 512, with speckle and 14 layer boundaries) kept as sample_oct.foct in
$TARVEX_HOME/sample/ (default ~/.tarvex/sample/, written on the first run and
reused after), and provides the stand-in layer model for it: its chunks go
into a model cache in that folder (TARVEX_EXT_MODEL_CACHE_DIR), from which
the extension joins, checks and deciphers the model as it would a downloaded
one, so that "Run AI Segmentation" traces the sample. Nothing is deleted
there: what the user saves beside the sample stays. The package's own folder
is never written.

--screenshot PATH waits until the load is applied and drawn and saves the
window as it appears on the screen, the 3-D view included.
"""
from __future__ import annotations

import argparse
import importlib
import importlib.util
import json
import logging
import os
import sys

HOST_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(HOST_DIR)
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)

import numpy as np  # noqa: E402
from PySide6.QtCore import QTimer  # noqa: E402
from PySide6.QtGui import QGuiApplication  # noqa: E402
from PySide6.QtWidgets import QApplication, QMainWindow  # noqa: E402

from tarvex.utils.fileIO import FileIO  # noqa: E402

import tarvex_extension_sdk as sdk  # noqa: E402
from tarvex.core.app_context import AppContext  # noqa: E402
from tarvex.utils.last_folder import tarvex_home  # noqa: E402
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


SAMPLE_NAME = "sample_oct.foct"


def sample_folder() -> str:
    """Where --sample keeps its scan and model cache, across runs."""
    return os.path.join(tarvex_home(), "sample")


def _write_replacing(path: str, write) -> None:
    """`write(tmp)` into a file beside `path` that then replaces it, so a
    killed run never leaves a half-written file under the lasting name (and
    the next run writes over what it left)."""
    tmp = f"{path}.part"
    try:
        write(tmp)
        os.replace(tmp, path)
    except BaseException:
        if os.path.lexists(tmp):
            os.remove(tmp)
        raise


def write_sample_volume(folder: str, shape=(64, 496, 512)) -> str:
    """The synthetic sample scan as a .foct file in `folder`; returns its path.
    A sample already there is reused."""
    from tarvex_demo.oct_sample import make_oct_sample

    path = os.path.join(folder, SAMPLE_NAME)
    if not os.path.isfile(path):
        os.makedirs(folder, exist_ok=True)
        volume = make_oct_sample(*shape).volume
        _write_replacing(path, lambda tmp: FileIO.write_volume_file(tmp, volume, magic=b"FOCT"))
    return path


def provide_sample_model(folder: str, package: str = PACKAGE) -> str:
    """Puts the stand-in model's chunks into a model cache under `folder` and
    points the extension at it (this process only); returns the cache root.
    Chunks already there as they should be are left alone.

    The metadata the extension checks them against ships with the package."""
    from tarvex_demo.layer_model import MODEL_NAME, chunked_model

    manifest, _folder = extension_manifest(package)
    cache = os.path.join(folder, "model_cache")
    chunks = os.path.join(cache, MODEL_NAME, "chunks")
    os.makedirs(chunks, exist_ok=True)
    _meta, parts = chunked_model(manifest.get("model_key"))
    for name, data in parts.items():
        path = os.path.join(chunks, name)
        try:
            with open(path, "rb") as fh:
                if fh.read() == data:
                    continue
        except FileNotFoundError:
            pass

        def write(tmp, data=data):
            with open(tmp, "wb") as fh:
                fh.write(data)

        _write_replacing(path, write)
    os.environ["TARVEX_EXT_MODEL_CACHE_DIR"] = cache
    return cache


def open_in_workspace(widget, path: str) -> None:
    """What a user does: type the path into the OCT field, press Load Data."""
    widget.ui.lineEdit_OCTFilename.setText(path)
    widget.ui.pushButton_loadData.click()


def loading_done(widget) -> bool:
    """The load started through the window has been applied and drawn.

    No load worker is not enough: the window lets the worker go before it
    applies the result, and the apply pumps events. While it runs the status
    bar still says "Loading Data..."; every end of a load says something
    else. The B-frames are drawn by a worker of the editor afterwards."""
    if getattr(widget, "_volume_load_worker", None) is not None:
        return False
    if widget.ui.statusbar.currentMessage() == "Loading Data...":
        return False
    editor = getattr(widget, "Stratify", None)
    return editor is None or not getattr(editor, "_bframe_owed", None)


def window_picture(window):
    """The window as the screen shows it: grabbing the widget would leave the
    OpenGL 3-D view out. Where the screen cannot be read (Wayland), the
    widget's own picture."""
    if QGuiApplication.platformName() != "offscreen":  # nothing lies above it there
        window.raise_()
    QGuiApplication.sync()
    screen = window.screen() or QGuiApplication.primaryScreen()
    picture = screen.grabWindow(window.winId()) if screen is not None else None
    if picture is None or picture.isNull():
        picture = window.grab()
    return picture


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
        # A running load is waited for (at most ~60 s) until it is applied
        # and drawn, then a modal dialog it opened (the scan-resolution
        # calculator) is closed.
        if path and not loading_done(window.workspace_widget) and waits["left"] > 0:
            waits["left"] -= 1
            QTimer.singleShot(100, finish)
            return
        modal = QApplication.activeModalWidget()
        if modal is not None:
            modal.close()
            QTimer.singleShot(0, finish)
            return
        if args.screenshot and not waits.get("painted"):
            # The paint events of what was drawn, and the 3-D view's render,
            # reach the screen after the draw calls.
            waits["painted"] = True
            QTimer.singleShot(300, finish)
            return
        if path:
            oct_data = getattr(window.workspace_widget, "oct_data", None)
            shape = None if oct_data is None else tuple(oct_data.shape)
            logger.info("Workspace OCT volume: %s", shape)
        if args.screenshot:
            if not window_picture(window).save(args.screenshot, "PNG"):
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
    if args.sample:
        folder = sample_folder()
        path = write_sample_volume(folder)
        provide_sample_model(folder, args.package)
    return show_until_done(app, args, path)


if __name__ == "__main__":
    sys.exit(main())
