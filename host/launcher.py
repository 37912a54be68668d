"""Open the Tarvex stand-in host with the Durivud Stratify extension.

    python host/launcher.py [--screenshot PATH] [--quit-after MS] [--theme dark|light]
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
from PySide6.QtWidgets import QApplication, QMainWindow  # noqa: E402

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
    return ap.parse_args(argv)


def build_main_window(args):
    """Context, main window and extension widget, as the host sets them up."""
    ctx = AppContext(root_path=HOST_DIR, workspace=demo_workspace(), theme=args.theme)
    window = HostMainWindow(ctx)
    ext = load_extension(ctx, args.package)
    logger.info("Loaded extension %s", ext.id)
    window.setCentralWidget(ext.create_widget(parent=window))
    return window, ext


def main(argv=None) -> int:
    args = parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    app = QApplication.instance() or QApplication(sys.argv[:1])
    window, _ext = build_main_window(args)
    window.show()

    status = {"code": 0}
    quit_after = args.quit_after if args.quit_after is not None else (1500 if args.screenshot else None)

    def finish():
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


if __name__ == "__main__":
    sys.exit(main())
