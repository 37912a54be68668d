"""Time to build each generated form (setupUi on a fresh top-level widget),
against creating the bare top-level widget, in the same run."""
import importlib

from bench_support import best_of  # noqa: E402  (also sets up the paths, offscreen Qt)
from PySide6.QtWidgets import QApplication, QDialog, QMainWindow, QWidget

PKG = "tarvex_ext_durivud_stratify"
FORMS = {
    "workspace": ("DurivudStratifyUI", "Ui_DurivudStratify", QMainWindow),
    "loader": ("LoaderSettingsForm.LoaderSettingsForm", "Ui_LoaderSettingsForm", QDialog),
    "resolution": ("ResolutionHelper.ResolutionCalcDlg", "Ui_ResolutionCalcDlg", QDialog),
    "group": ("GroupImportDlg.GroupImportDlg", "Ui_GroupImportDlg", QDialog),
    "editor": ("Stratify.StratifyUI", "Ui_Stratify", QWidget),
    "side panel": ("Stratify.StratifySidePanelUI", "Ui_LayerSegSideControlPanel", QWidget),
}


def best_ms(fn, repeat=7):
    return best_of(fn, repeat) * 1000.0


def main():
    app = QApplication.instance() or QApplication([])  # noqa: F841
    for name, (module, cls, root) in FORMS.items():
        ui_cls = getattr(importlib.import_module(f"{PKG}.{module}"), cls)
        keep = []
        bare = best_ms(lambda: keep.append(root()))
        built = best_ms(lambda: (keep.append(root()), ui_cls().setupUi(keep[-1])))
        print(f"form {name:<11} setupUi {built - bare:7.2f} ms  (bare widget {bare:.2f} ms)")
        for w in keep:
            w.deleteLater()
    print("budget: a form builds in a few milliseconds (under 50 ms)")


if __name__ == "__main__":
    main()
