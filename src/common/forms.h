// Generated forms (Ui_<Form> with setupUi/retranslateUi) built from one
// compact text table per form, parsed once when the module is imported.
//
// TABLE FORMAT. One node per line; indentation (spaces) is containment;
// '#' as first non-blank starts a comment line.
//   <Form> <RootClass> [param=<name>] [key=value ...]      line 1, column 0
//     <objectName> <Class> [key=value ...]                  the tree
//   connect <member>.<signal> <rootMethod>                  column 0, after the tree
//   finally <member or Form> key=value ...                  column 0, after the tree
// <Form> is the class suffix, the root's default object name and the
// translation context; param= names setupUi's parameter (default <Form>).
// A node is a layout when its class ends in "Layout", a spacer when it is
// QSpacerItem, else a widget. Every node becomes self.<objectName>.
// What setupUi does, top-down: root: setObjectName(<Form>) only if it has no
// name, then its keys. Widget: created with the nearest widget as Qt parent
// (without parent when its parent is a QTabWidget, QScrollArea or
// QStackedWidget), items=, setObjectName, keys in order, children, then placed:
// into its layout, or addTab(page, "") / setWidget / addWidget, or, under a
// QMainWindow, setStatusBar / setMenuBar / setCentralWidget. Layout: created
// on its parent widget, or without parent under a layout; spacing=,
// setObjectName, keys, children, stretches=, then added to the enclosing
// layout. Then self.retranslateUi(root), connect/finally lines in order,
// QMetaObject.connectSlotsByName(root).
// VALUES: "text" (\" \\ \n escapes), 12, -1, 0.5, true/false, lists a,b,c,
// enums as dotted names joined by | (Qt.AlignmentFlag.AlignRight|...).
// KEYS: any Qt property p calls setP(value); number lists go to QSize for
// *Size keys, QRect for geometry, else as arguments (contentsMargins=1,1,1,2;
// -1 keeps that side's default). Special: resize=W,H; font=PT (one QFont per
// distinct value per setupUi); icon="theme name" (one QIcon per name);
// sizePolicy=H,V (two policies) or H,V,hs,vs (QSizePolicy object, height-for-
// width copied from the widget); items="a","b" (empty items added before the
// object name, labelled by index in retranslateUi); stretch=N (added with
// stretch N); cell=r,c[,rs,cs] (QGridLayout); stretches=1:1,3:1 (setStretch
// after the contents); spacer size=W,H policy=H,V; tabText= on a tab page.
// TEXTS (windowTitle title text toolTip statusTip whatsThis placeholderText
// prefix suffix specialValueText tabText items) are set by retranslateUi in
// tree order (a page's tabText after its subtree), each non-empty one through
// QCoreApplication.translate(<Form>, text, None), empty ones directly.
// Qt names are looked up in the module's namespace at every call; the module
// binds the uic set from QtCore and QtGui and the QtWidgets classes it uses.
#pragma once

#include "glue.h"

namespace tvx::forms {

// A form table and where it sits in the module's source, so that a failure
// in setupUi gets a traceback entry at the table row that raised. Write it as
//     const tvx::forms::Table kForm{__FILE__, __LINE__, R"(
//     ...)"};
// with __LINE__ on the line that opens the raw string (use a delimiter,
// R"ui( ... )ui", when a text contains a closing parenthesis and a quote).
struct Table {
    const char *file;
    int line;  // source line of the text's first line (the one holding R"()
    const char *text;
};

// Parses `table` (once), binds the Qt names it needs in this module and
// creates the plain class Ui_<Form> there. A malformed table throws, which
// makes the module's import fail with the table's file and line.
py::object define_form(const Table &table);

}  // namespace tvx::forms
