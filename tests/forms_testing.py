"""Helpers shared by the form tests: reading widget properties, parsing the
expected trees, and the checks every generated form gets."""
import inspect

import pytest
from PySide6.QtCore import SIGNAL, QMetaMethod, QObject, Qt, QTranslator
from PySide6.QtWidgets import QLayout, QMainWindow, QScrollArea, QSpacerItem, QTabWidget, QWidget


def size(s):
    return (s.width(), s.height())


def margins(layout):
    m = layout.contentsMargins()
    return (m.left(), m.top(), m.right(), m.bottom())


def policy(w):
    p = w.sizePolicy()
    return (p.horizontalPolicy(), p.verticalPolicy(), p.horizontalStretch(), p.verticalStretch())


# How a property table's key is read back from a widget, layout or spacer;
# any other key is called as a getter of that name.
GETTERS = {
    "min": lambda o: size(o.minimumSize()),
    "max": lambda o: size(o.maximumSize()),
    "ownFont": lambda o: o.testAttribute(Qt.WidgetAttribute.WA_SetFont),
    "iconSize": lambda o: size(o.iconSize()),
    "iconNull": lambda o: o.icon().isNull(),
    "font": lambda o: o.font().pointSize(),
    "items": lambda o: [o.itemText(i) for i in range(o.count())],
    "tabs": lambda o: [o.tabText(i) for i in range(o.count())],
    "checked": lambda o: o.isChecked(),
    "tristate": lambda o: o.isTristate(),
    "readOnly": lambda o: o.isReadOnly(),
    "editable": lambda o: o.isEditable(),
    "enabled": lambda o: o.isEnabled(),
    "widgetResizable": lambda o: o.widgetResizable(),
    "margins": margins,
    "stretches": lambda l: [l.stretch(i) for i in range(l.count())],
    "policy": policy,
    "range": lambda o: (o.minimum(), o.maximum()),
    "spacer": lambda s: (*size(s.sizeHint()), s.sizePolicy().horizontalPolicy(), s.sizePolicy().verticalPolicy()),
}


def get(obj, check):
    if check in GETTERS:
        return GETTERS[check](obj)
    return getattr(obj, check)()


def parse_tree(text):
    """[(name, cls, parent_name_or_None, index_in_parent)] in creation order."""
    rows, stack, counts = [], [], {}
    for line in text.strip("\n").splitlines():
        indent = len(line) - len(line.lstrip())
        name, cls = line.split()
        while stack and stack[-1][0] >= indent:
            stack.pop()
        parent = stack[-1][1] if stack else None
        idx = counts.get(parent, 0)
        counts[parent] = idx + 1
        rows.append((name, cls, parent, idx))
        stack.append((indent, name))
    return rows


def layout_item(layout, i):
    """The layout, spacer or widget at index i of a layout."""
    item = layout.itemAt(i)
    return item.layout() or item.spacerItem() or item.widget()


def owner(layout):
    """The widget a layout (nested or not) belongs to."""
    while layout.parentWidget() is None:
        layout = layout.parent()
    return layout.parentWidget()


def check_tree(ui, root, tree, members):
    """The form made one member per row of `tree` (nothing else), each of its
    class and object name, placed in its parent in the order of the rows."""
    rows = parse_tree(tree)
    assert len(rows) == members
    assert sorted(vars(ui)) == sorted(r[0] for r in rows)
    kids = {}
    for name, cls, parent, idx in rows:
        kids.setdefault(parent, []).append(name)
    for name, cls, parent, idx in rows:
        obj = getattr(ui, name)
        assert type(obj).__name__ == cls, name
        if not isinstance(obj, QSpacerItem):
            assert obj.objectName() == name
        if isinstance(obj, QLayout):
            assert obj.count() == len(kids.get(name, [])), name
        pobj = root if parent is None else getattr(ui, parent)
        if isinstance(pobj, QLayout):
            assert layout_item(pobj, idx) is obj, (parent, idx, name)
            if isinstance(obj, QLayout):
                assert obj.parent() is pobj, name
            elif isinstance(obj, QWidget):
                # Widgets in layouts belong to the widget owning the layout.
                assert obj.parentWidget() is owner(pobj), name
        elif isinstance(obj, QLayout):
            # A widget's only child in the tree is its layout.
            assert pobj.layout() is obj and obj.parent() is pobj, name
        elif isinstance(pobj, QMainWindow):
            assert obj is (pobj.statusBar() if cls == "QStatusBar" else pobj.centralWidget()), name
        elif isinstance(pobj, QTabWidget):
            assert pobj.widget(idx) is obj and pobj.count() == len(kids[parent]), name
        elif isinstance(pobj, QScrollArea):
            assert pobj.widget() is obj, name
        else:
            raise AssertionError(f"unexpected placement of {name}")


def snapshot(ui, props):
    """The values of a property table, read back from the form."""
    return {n: {c: get(getattr(ui, n), c) for c in checks} for n, checks in props.items()}


def check_props(ui, props):
    for name, checks in props.items():
        obj = getattr(ui, name)
        for check, expected in checks.items():
            assert get(obj, check) == expected, (name, check)


def connections(ui):
    """{"member.signal()": receiver count} of every connected signal of the
    form's objects, leaving out `destroyed`."""
    wired = {}
    for name, obj in vars(ui).items():
        if not isinstance(obj, QObject):
            continue
        # Read through the class: PySide makes the meta object wrapper that
        # metaObject() returns a child of the instance, and deleting the
        # instance then kills the class's shared staticMetaObject for good.
        mo = type(obj).staticMetaObject
        for i in range(mo.methodCount()):
            m = mo.method(i)
            if m.methodType() != QMetaMethod.MethodType.Signal:
                continue
            sig = bytes(m.methodSignature()).decode()
            if not sig.startswith("destroyed") and obj.receivers(SIGNAL(sig)):
                wired[f"{name}.{sig}"] = obj.receivers(SIGNAL(sig))
    return wired


def check_module_shape(mod, cls_name, param):
    """A generated form's module: one plain class with setupUi and
    retranslateUi taking the root under `param`; every other public name is
    a PySide6 one."""
    cls = getattr(mod, cls_name)
    assert cls.__bases__ == (object,) and cls.__module__ == mod.__name__
    assert [k for k in vars(cls) if not k.startswith("__")] == ["setupUi", "retranslateUi"]
    for meth in (cls.setupUi, cls.retranslateUi):
        assert str(inspect.signature(meth)) == f"(self, {param})"
    public = {k for k in vars(mod) if not k.startswith("__")} - {cls_name}
    for k in public:
        assert k.startswith("Q") and getattr(mod, k).__module__.startswith("PySide6."), k
    assert vars(cls()) == {}
    with pytest.raises(TypeError):
        cls().setupUi()
    return public


class Recorder(QTranslator):
    """Records every translation asked for and marks the result as
    "context|source"."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def translate(self, context, source, disambiguation=None, n=-1):
        self.calls.append((context, source, disambiguation))
        return f"{context}|{source}"

    def isEmpty(self):
        return False
