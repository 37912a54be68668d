"""Helpers shared by the form tests: reading widget properties and parsing
the expected trees."""
from PySide6.QtCore import Qt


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
