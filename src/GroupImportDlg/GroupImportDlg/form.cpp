// Generated form of the group data import dialog.
#include "forms.h"

namespace {

// Each indented line is a widget or layout under its parent, with its type and properties. The
// dialog code looks up lineEdit_filename, pushButton_browser, buttonBox, the three
// listView_source_* views and the three *_field edits by these names, so renaming one here breaks
// it there. The two connect lines wire the button box to accept and reject; setupUI counts
// receivers before connecting again.
const tvx::forms::Table kForm{__FILE__, __LINE__, R"(
GroupImportDlg QDialog resize=496,343 modal=true windowTitle="Dialog"
  verticalLayout_4 QVBoxLayout
    horizontalLayout QHBoxLayout
      label QLabel text="File:"
      lineEdit_filename QLineEdit
      pushButton_browser QPushButton text="..."
    horizontalLayout_5 QHBoxLayout
      verticalLayout QVBoxLayout
        horizontalLayout_2 QHBoxLayout
          label_2 QLabel text="OCT:"
          lineEdit_oct_field QLineEdit readOnly=true
        listView_source_oct QListView
      verticalLayout_2 QVBoxLayout
        horizontalLayout_3 QHBoxLayout
          label_3 QLabel text="OCTA"
          lineEdit_octa_field QLineEdit readOnly=true
        listView_source_octa QListView
      verticalLayout_3 QVBoxLayout
        horizontalLayout_4 QHBoxLayout
          label_4 QLabel text="Seg:"
          lineEdit_seg_field QLineEdit readOnly=true
        listView_source_seg QListView
    buttonBox QDialogButtonBox orientation=Qt.Orientation.Horizontal standardButtons=QDialogButtonBox.StandardButton.Cancel|QDialogButtonBox.StandardButton.Ok
connect buttonBox.accepted accept
connect buttonBox.rejected reject
)"};

}  // namespace

TVX_MODULE_INIT(GroupImportDlg, m) {
    // The table is registered when the module loads, so the dialog module can import
    // Ui_GroupImportDlg from this package.
    tvx::forms::define_form(kForm);
}
