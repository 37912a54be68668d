/*
 * Turns an indented text table describing a Qt widget tree into a Python class Ui_<root> with
 * setupUi and retranslateUi methods. Parser reads the table once into a Form: a Node tree plus
 * trailing connect/finally steps, rejecting keys used where they mean nothing. define_form binds
 * the needed Qt names into the module's namespace and builds the class. On every setupUi call a
 * Builder creates each object, stores it on self under its row name, applies its properties and
 * places it in its parent. It then runs retranslateUi, the steps and finally connectSlotsByName.
 * Texts are set only by retranslateUi through QCoreApplication.translate. Any error is rethrown
 * with the table's file and the line of the row being processed.
 */
#include "forms.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace tvx::forms {

namespace {

// ------------------------------------------------------------------ model --

struct Atom {
    // Str is quoted text with escapes decoded. Num is a token that parses wholly as a number. Bare
    // is everything else: true/false, enum paths, policy names, font flags and "i:f" stretch
    // pairs.
    enum Kind { Str, Num, Bare } kind = Bare;
    std::string text;
    double num = 0;
    // Set when the number's text has no '.', 'e' or 'E', so "10" becomes a Python int and "1.0" a
    // float.
    bool integral = false;
};

struct Prop {
    std::string key;
    // One key=value; commas split the value into atoms, e.g. minimumSize=140,0 gives two Num
    // atoms.
    std::vector<Atom> atoms;
};

enum class Kind { Widget, Layout, Spacer };

struct Node {
    std::string name, cls;
    Kind kind = Kind::Widget;
    // line is the source line of the row, used in error positions. indent is the column of its
    // name, used to find its parent.
    int line = 0;
    int indent = 0;
    std::vector<Prop> props;
    std::vector<Node> kids;
};

// A column-0 row after the tree. It is either "connect member.signal slot" or "finally member
// key=value…", whose properties are applied after the tree is built and translated.
struct Step {
    bool connect = false;
    std::string target, signal, slot;
    std::vector<Prop> props;
    int line = 0;
};

struct Form {
    Node root;
    // param names setupUi's second parameter and defaults to the root's name. The qual_ names
    // label the methods in rethrown tracebacks.
    std::string param, file, qual_setup, qual_retr;
    std::vector<Step> steps;
};

// Texts are skipped by apply and set only in retranslate, so they always go through translate.
const std::set<std::string> kTextKeys = {"windowTitle", "title",       "text",   "toolTip",
                                         "statusTip",   "whatsThis",   "prefix", "suffix",
                                         "placeholderText", "specialValueText", "tabText", "items"};
// Keys the builder handles itself, never as set<Key>().
const std::set<std::string> kPlacementKeys = {"stretch", "cell", "stretches", "size", "policy", "spacing"};

// These QtCore and QtGui names are bound into the module whether or not the table uses them.
const char *const kCoreNames[] = {"QCoreApplication", "QDate", "QDateTime", "QLocale", "QMetaObject", "QObject",
                                  "QPoint", "QRect", "QSize", "QTime", "QUrl", "Qt"};
const char *const kGuiNames[] = {"QBrush", "QColor", "QConicalGradient", "QCursor", "QFont", "QFontDatabase",
                                 "QGradient", "QIcon", "QImage", "QKeySequence", "QLinearGradient", "QPainter",
                                 "QPalette", "QPixmap", "QRadialGradient", "QTransform"};

// Children of these widgets are pages: they are created without a parent and handed over by place.
bool is_container(const std::string &cls) {
    return cls == "QTabWidget" || cls == "QScrollArea" || cls == "QStackedWidget";
}

// Returns the first property with this key. A later duplicate is invisible here, although
// apply_all still applies it.
const Prop *find(const std::vector<Prop> &props, const char *key) {
    for (const Prop &p : props)
        if (p.key == key) return &p;
    return nullptr;
}

// ----------------------------------------------------------------- parser --

class Parser {
  public:
    // Only a reference is kept, so the table must outlive parse().
    Parser(const Table &t) : t_(t) {}

    std::shared_ptr<Form> parse() {
        auto form = std::make_shared<Form>();
        form->file = t_.file;
        std::vector<Node *> stack;
        std::string text(t_.text);
        size_t pos = 0;
        // The raw text opens on the line __LINE__ names, so its leading empty segment counts as
        // that line and every later row gets its true source line.
        int lineno = t_.line - 1;
        bool have_root = false;
        // Using <= still reads a last row that has no trailing newline. The empty tail after a
        // final '\n' is then skipped as blank.
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string raw = text.substr(pos, end - pos);
            pos = end + 1;
            ++lineno;
            line_ = lineno;
            size_t indent = raw.find_first_not_of(' ');
            if (indent == std::string::npos || raw[indent] == '#') continue;
            // find_first_not_of(' ') stops at a tab, so a tab-indented row is caught here.
            if (raw[indent] == '\t') fail("tabs are not allowed for indentation");
            cur_ = raw;
            at_ = indent;
            std::string first = word();
            if (!have_root) {
                if (indent != 0) fail("the first line must be the root, at column 0");
                Node &r = form->root;
                r.name = first;
                r.cls = word();
                r.line = lineno;
                r.props = props();
                form->param = r.name;
                // param= is removed from the root's properties so apply never tries to call
                // setParam.
                for (auto it = r.props.begin(); it != r.props.end();) {
                    if (it->key == "param") {
                        form->param = it->atoms.at(0).text;
                        it = r.props.erase(it);
                    } else {
                        ++it;
                    }
                }
                stack.push_back(&r);
                have_root = true;
                continue;
            }
            if (indent == 0) {
                Step s;
                s.line = lineno;
                if (first == "connect") {
                    s.connect = true;
                    std::string sig = word();
                    size_t dot = sig.find('.');
                    if (dot == std::string::npos) fail("connect needs <member>.<signal>");
                    s.target = sig.substr(0, dot);
                    s.signal = sig.substr(dot + 1);
                    s.slot = word();
                } else if (first == "finally") {
                    s.target = word();
                    s.props = props();
                } else {
                    fail("expected 'connect' or 'finally' at column 0, got '" + first + "'");
                }
                form->steps.push_back(std::move(s));
                continue;
            }
            // Steps close the table; a tree row after any step is an error.
            if (!form->steps.empty()) fail("tree rows must come before connect/finally lines");
            while (stack.size() > 1 && stack.back()->indent >= int(indent)) stack.pop_back();
            Node *parent = stack.back();
            Node n;
            n.name = first;
            n.cls = word();
            n.line = lineno;
            n.indent = int(indent);
            n.props = props();
            // A class name longer than 6 characters ending in "Layout" (e.g. QVBoxLayout) is a
            // layout.
            if (n.cls.size() > 6 && n.cls.compare(n.cls.size() - 6, 6, "Layout") == 0)
                n.kind = Kind::Layout;
            else if (n.cls == "QSpacerItem")
                n.kind = Kind::Spacer;
            check(*parent, n);
            parent->kids.push_back(std::move(n));
            // Pointers into kids stay valid because a node's earlier children are all popped
            // before another child is appended to it.
            stack.push_back(&parent->kids.back());
        }
        if (!have_root) fail("empty form table");
        return form;
    }

  private:
    [[noreturn]] void fail(const std::string &why) {
        throw std::runtime_error(std::string(t_.file) + ":" + std::to_string(line_) + ": form table: " + why);
    }

    void check(const Node &parent, const Node &n) {
        if (parent.kind == Kind::Spacer) fail("a spacer cannot hold items");
        if (n.kind == Kind::Spacer && parent.kind != Kind::Layout) fail("a spacer must be in a layout");
        if (n.kind == Kind::Spacer && (!find(n.props, "size") || !find(n.props, "policy")))
            fail("a spacer needs size=W,H and policy=H,V");
        // A widget may hold only one layout row.
        if (n.kind == Kind::Layout && parent.kind == Kind::Widget)
            for (const Node &k : parent.kids)
                if (k.kind == Kind::Layout) fail("widget '" + parent.name + "' already has a layout");
        for (const Prop &p : n.props) {
            if (p.atoms.empty()) fail("key '" + p.key + "' has no value");
            // Keys that only mean something in one place fail here, not silently.
            const std::string &k = p.key;
            // size and policy are accepted exactly on spacers and nowhere else.
            if ((k == "size" || k == "policy") != (n.kind == Kind::Spacer))
                fail("'" + k + "' " + (n.kind == Kind::Spacer ? "is not a spacer key" : "is only for spacers"));
            if ((k == "spacing" || k == "stretches") && n.kind != Kind::Layout) fail("'" + k + "' is only for layouts");
            if (k == "items" && n.kind != Kind::Widget) fail("'items' is only for widgets");
            if (k == "tabText" && parent.cls != "QTabWidget") fail("'tabText' is only for pages of a QTabWidget");
            if (k == "stretch" && (parent.kind != Kind::Layout || parent.cls == "QGridLayout"))
                fail("'stretch' is only for items of a box layout");
            if (k == "cell" && parent.cls != "QGridLayout") fail("'cell' is only for items of a QGridLayout");
            if (p.key == "items")
                for (const Atom &a : p.atoms)
                    if (a.kind != Atom::Str) fail("items are quoted texts");
        }
    }

    void skip_blanks() {
        while (at_ < cur_.size() && cur_[at_] == ' ') ++at_;
    }

    // Reads up to a space or '='. A name directly followed by '=' fails, so a key=value is never
    // taken for a name.
    std::string word() {
        skip_blanks();
        size_t b = at_;
        while (at_ < cur_.size() && cur_[at_] != ' ' && cur_[at_] != '=') ++at_;
        if (b == at_ || (at_ < cur_.size() && cur_[at_] == '=')) fail("expected a name");
        return cur_.substr(b, at_ - b);
    }

    std::vector<Prop> props() {
        std::vector<Prop> out;
        for (skip_blanks(); at_ < cur_.size(); skip_blanks()) {
            size_t b = at_;
            while (at_ < cur_.size() && cur_[at_] != '=' && cur_[at_] != ' ') ++at_;
            if (at_ >= cur_.size() || cur_[at_] != '=' || b == at_)
                fail("expected key=value near '" + cur_.substr(b) + "'");
            Prop p;
            p.key = cur_.substr(b, at_ - b);
            ++at_;
            for (;;) {
                p.atoms.push_back(atom());
                // Commas chain atoms, e.g. stretches=0:2,1:1 gives the Bare atoms "0:2" and "1:1",
                // since strtod stops at ':'.
                if (at_ < cur_.size() && cur_[at_] == ',') {
                    ++at_;
                    continue;
                }
                break;
            }
            // Catches text glued to a closing quote, e.g. "a"b.
            if (at_ < cur_.size() && cur_[at_] != ' ') fail("unexpected '" + cur_.substr(at_, 1) + "'");
            out.push_back(std::move(p));
        }
        return out;
    }

    // Quoted text may hold spaces and commas. \n and \t become control characters, and any other
    // escaped character is kept as itself, e.g. \" gives ".
    Atom atom() {
        Atom a;
        if (at_ < cur_.size() && cur_[at_] == '"') {
            a.kind = Atom::Str;
            ++at_;
            for (;;) {
                if (at_ >= cur_.size()) fail("unterminated text");
                char c = cur_[at_++];
                if (c == '"') break;
                if (c == '\\') {
                    if (at_ >= cur_.size()) fail("unterminated text");
                    char e = cur_[at_++];
                    a.text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                } else {
                    a.text += c;
                }
            }
            return a;
        }
        size_t b = at_;
        while (at_ < cur_.size() && cur_[at_] != ',' && cur_[at_] != ' ') ++at_;
        a.text = cur_.substr(b, at_ - b);
        if (a.text.empty()) fail("empty value");
        char *endp = nullptr;
        double v = std::strtod(a.text.c_str(), &endp);
        // Num requires strtod to consume the whole token and the token to start with a digit, '-'
        // or '.'. Words like "inf" or "nan" and a lone "-" therefore stay Bare.
        if (endp && *endp == '\0' && (std::isdigit((unsigned char)a.text[0]) || a.text[0] == '-' || a.text[0] == '.')) {
            a.kind = Atom::Num;
            a.num = v;
            a.integral = a.text.find_first_of(".eE") == std::string::npos;
        }
        return a;
    }

    const Table &t_;
    std::string cur_;
    size_t at_ = 0;
    int line_ = 0;
};

// Qt names the table refers to: classes of its nodes and heads of its enums.
void collect_names(const Node &n, std::set<std::string> &out) {
    out.insert(n.cls);
    for (const Prop &p : n.props) {
        if (p.key == "sizePolicy" || p.key == "policy") out.insert("QSizePolicy");
        for (const Atom &a : p.atoms) {
            if (a.kind != Atom::Bare || a.text == "true" || a.text == "false") continue;
            size_t b = 0;
            while (b < a.text.size()) {
                size_t e = a.text.find('|', b);
                if (e == std::string::npos) e = a.text.size();
                // find returns npos when there is no dot, so min falls back to e and the whole
                // part is the head.
                std::string head = a.text.substr(b, std::min(a.text.find('.', b), e) - b);
                if (!head.empty() && head[0] == 'Q') out.insert(head);
                b = e + 1;
            }
        }
    }
    if (n.kind == Kind::Spacer) out.insert("QSizePolicy");
    for (const Node &k : n.kids) collect_names(k, out);
}

// ---------------------------------------------------------------- builder --

class Builder {
  public:
    // ns_ is this module's namespace, where define_form bound the Qt names that lookup resolves.
    Builder(const Form &f, py::object self, py::object root)
        : f_(f), self_(std::move(self)), root_(std::move(root)),
          ns_(py::reinterpret_borrow<py::dict>(this_module().attr("__dict__"))) {}

    int line = 0;

    // The root keeps an existing object name. retranslateUi runs before the steps, so a finally
    // step can override a text. connectSlotsByName runs last so it sees every named child.
    void setup() {
        const Node &r = f_.root;
        line = r.line;
        if (py::str(root_.attr("objectName")()).cast<std::string>().empty()) root_.attr("setObjectName")(r.name);
        apply_all(root_, r);
        for (const Node &k : r.kids) build(k, r, root_, root_);
        line = r.line;
        self_.attr("retranslateUi")(root_);
        for (const Step &s : f_.steps) {
            line = s.line;
            // A step naming the root targets the widget passed in; any other name is read from
            // self, where build stored it.
            py::object target = s.target == f_.root.name ? root_ : self_.attr(s.target.c_str());
            if (s.connect) {
                // The slot is looked up on the root widget, not on self.
                target.attr(s.signal.c_str()).attr("connect")(root_.attr(s.slot.c_str()));
            } else {
                for (const Prop &p : s.props) apply(target, p);
            }
        }
        line = r.line;
        lookup("QMetaObject").attr("connectSlotsByName")(root_);
    }

    void retranslate() { texts(f_.root, root_, py::none()); }

  private:
    // Results are cached per Builder. An unknown name raises NameError, as a Python name lookup
    // would.
    py::object lookup(const std::string &name) {
        auto it = cache_.find(name);
        if (it != cache_.end()) return it->second;
        py::object v;
        if (ns_.contains(name.c_str())) {
            v = ns_[name.c_str()];
        } else {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
            throw py::error_already_set();
        }
        cache_[name] = v;
        return v;
    }

    // Dotted names joined by '|', resolved from the module's namespace.
    py::object enum_value(const std::string &expr) {
        py::object acc;
        size_t b = 0;
        while (b <= expr.size()) {
            size_t e = expr.find('|', b);
            if (e == std::string::npos) e = expr.size();
            std::string part = expr.substr(b, e - b);
            size_t d = part.find('.');
            py::object v = lookup(part.substr(0, d));
            while (d != std::string::npos) {
                size_t n = part.find('.', d + 1);
                v = v.attr(part.substr(d + 1, n == std::string::npos ? n : n - d - 1).c_str());
                d = n;
            }
            // PyNumber_Or returns a new reference or null. The result is stolen, and a null raises
            // the pending Python error.
            acc = acc ? py::reinterpret_steal<py::object>(PyNumber_Or(acc.ptr(), v.ptr())) : v;
            if (!acc) throw py::error_already_set();
            b = e + 1;
        }
        return acc;
    }

    py::object scalar(const Atom &a) {
        switch (a.kind) {
            case Atom::Str:
                return py::str(a.text);
            case Atom::Num:
                if (a.integral) return py::int_(static_cast<long long>(a.num));
                return py::float_(a.num);
            case Atom::Bare:
                if (a.text == "true") return py::bool_(true);
                if (a.text == "false") return py::bool_(false);
                return enum_value(a.text);
        }
        return py::none();
    }

    // A bare name such as Expanding resolves as QSizePolicy.Policy.Expanding; a dotted value goes
    // through enum_value.
    py::object policy(const Atom &a) {
        if (a.text.find('.') != std::string::npos) return enum_value(a.text);
        return lookup("QSizePolicy").attr("Policy").attr(a.text.c_str());
    }

    // The value is truncated toward zero; a missing or non-numeric atom raises ValueError naming
    // its position.
    int num(const Prop &p, size_t i) {
        if (i >= p.atoms.size() || p.atoms[i].kind != Atom::Num) {
            PyErr_Format(PyExc_ValueError, "'%s' needs a number at position %d", p.key.c_str(), int(i));
            throw py::error_already_set();
        }
        return static_cast<int>(p.atoms[i].num);
    }

    // Fonts are cached by their atoms' texts. A number sets the point size, a quoted text the
    // family, and bold, italic or underline the matching flag.
    py::object font(const Prop &p) {
        std::string key;
        for (const Atom &a : p.atoms) key += a.text + ",";
        auto it = fonts_.find(key);
        if (it != fonts_.end()) return it->second;
        py::object f = lookup("QFont")();
        for (const Atom &a : p.atoms) {
            if (a.kind == Atom::Num) f.attr("setPointSize")(int(a.num));
            else if (a.kind == Atom::Str) f.attr("setFamilies")(py::make_tuple(a.text));
            else if (a.text == "bold") f.attr("setBold")(true);
            else if (a.text == "italic") f.attr("setItalic")(true);
            else if (a.text == "underline") f.attr("setUnderline")(true);
            else {
                PyErr_Format(PyExc_ValueError, "unknown font flag '%s'", a.text.c_str());
                throw py::error_already_set();
            }
        }
        fonts_[key] = f;
        return f;
    }

    py::object icon(const std::string &theme) {
        auto it = icons_.find(theme);
        if (it != icons_.end()) return it->second;
        py::object QIcon = lookup("QIcon");
        py::object ic = QIcon(QIcon.attr("fromTheme")(theme));
        icons_[theme] = ic;
        return ic;
    }

    // Other keys map to set<Key>, e.g. checked=true calls setChecked(True) and alignment=… calls
    // setAlignment with the OR-ed enum. Placement keys are left to build and place.
    void apply(py::handle obj, const Prop &p) {
        const std::string &k = p.key;
        if (kTextKeys.count(k) || kPlacementKeys.count(k)) return;
        if (k == "font") {
            obj.attr("setFont")(font(p));
        } else if (k == "icon") {
            obj.attr("setIcon")(icon(p.atoms.at(0).text));
        } else if (k == "resize") {
            obj.attr("resize")(num(p, 0), num(p, 1));
        } else if (k == "sizePolicy") {
            // Two atoms give setSizePolicy(h, v). Otherwise there are four: h, v, horizontal and
            // vertical stretch, keeping the widget's current height-for-width flag.
            if (p.atoms.size() == 2) {
                obj.attr("setSizePolicy")(policy(p.atoms[0]), policy(p.atoms[1]));
            } else {
                py::object sp = lookup("QSizePolicy")(policy(p.atoms.at(0)), policy(p.atoms.at(1)));
                sp.attr("setHorizontalStretch")(num(p, 2));
                sp.attr("setVerticalStretch")(num(p, 3));
                sp.attr("setHeightForWidth")(obj.attr("sizePolicy")().attr("hasHeightForWidth")());
                obj.attr("setSizePolicy")(sp);
            }
        } else {
            std::string setter = "set" + k;
            setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
            py::object fn = obj.attr(setter.c_str());
            if (p.atoms.size() == 1) {
                fn(scalar(p.atoms[0]));
                return;
            }
            py::tuple args(p.atoms.size());
            for (size_t i = 0; i < p.atoms.size(); ++i) args[i] = scalar(p.atoms[i]);
            // With several atoms, keys ending in "Size" and sizeIncrement become a QSize, e.g.
            // iconSize=55,24 gives QSize(55, 24). geometry becomes a QRect, and anything else is
            // spread as arguments. A single atom is never wrapped.
            bool sized = k.size() > 4 && k.compare(k.size() - 4, 4, "Size") == 0;
            if (sized || k == "sizeIncrement")
                fn(lookup("QSize")(*args));
            else if (k == "geometry")
                fn(lookup("QRect")(*args));
            else
                fn(*args);
        }
    }

    void apply_all(py::handle obj, const Node &n) {
        for (const Prop &p : n.props) apply(obj, p);
    }

    // In a grid the row needs cell=r,c, and any further atoms (such as spans) are passed on. In a
    // box layout an optional stretch= becomes the second argument.
    void place(const Node &n, py::handle obj, const Node &parent, py::handle parent_obj) {
        line = n.line;
        if (parent.kind == Kind::Layout) {
            if (parent.cls == "QGridLayout") {
                const Prop *c = find(n.props, "cell");
                if (!c) {
                    PyErr_Format(PyExc_ValueError, "'%s' in a grid needs cell=r,c", n.name.c_str());
                    throw py::error_already_set();
                }
                py::tuple args(1 + c->atoms.size());
                args[0] = obj;
                for (size_t i = 0; i < c->atoms.size(); ++i) args[i + 1] = py::int_(num(*c, i));
                const char *how = n.kind == Kind::Widget ? "addWidget" : n.kind == Kind::Layout ? "addLayout" : "addItem";
                parent_obj.attr(how)(*args);
                return;
            }
            const Prop *s = find(n.props, "stretch");
            if (n.kind == Kind::Spacer)
                parent_obj.attr("addItem")(obj);
            else if (n.kind == Kind::Layout)
                s ? parent_obj.attr("addLayout")(obj, num(*s, 0)) : parent_obj.attr("addLayout")(obj);
            else
                s ? parent_obj.attr("addWidget")(obj, num(*s, 0)) : parent_obj.attr("addWidget")(obj);
            return;
        }
        // Layouts under a widget were installed by being constructed with it. Spacers cannot reach
        // here, since check requires a layout parent.
        if (n.kind != Kind::Widget) return;  // a layout was created on its widget
        const std::string &pc = parent.cls;
        if (pc == "QMainWindow") {
            if (n.cls == "QStatusBar") parent_obj.attr("setStatusBar")(obj);
            else if (n.cls == "QMenuBar") parent_obj.attr("setMenuBar")(obj);
            else parent_obj.attr("setCentralWidget")(obj);
        } else if (pc == "QTabWidget") {
            // The tab label starts empty; retranslate sets it from tabText.
            parent_obj.attr("addTab")(obj, py::str(""));
        } else if (pc == "QScrollArea") {
            parent_obj.attr("setWidget")(obj);
            // A resizable area fits the widget to its (not yet laid out)
            // viewport when it takes it; the form's geometry holds until the
            // area is shown and lays it out.
            if (const Prop *g = find(n.props, "geometry")) apply(obj, *g);
        } else if (pc == "QStackedWidget") {
            parent_obj.attr("addWidget")(obj);
        }
    }

    // owner is the nearest enclosing widget, used as the parent of widgets placed through layouts.
    void build(const Node &n, const Node &parent, py::handle parent_obj, py::handle owner) {
        line = n.line;
        py::object cls = lookup(n.cls);
        py::object obj;
        const char *name = n.name.c_str();
        if (n.kind == Kind::Spacer) {
            // These finds cannot be null, because check required size and policy on every spacer.
            const Prop &sz = *find(n.props, "size");
            const Prop &po = *find(n.props, "policy");
            obj = cls(num(sz, 0), num(sz, 1), policy(po.atoms.at(0)), policy(po.atoms.at(1)));
            self_.attr(name) = obj;
        } else if (n.kind == Kind::Layout) {
            // A layout under a widget is constructed on it, which installs it. A nested layout has
            // no parent until place adds it.
            obj = parent.kind == Kind::Widget ? cls(parent_obj) : cls();
            self_.attr(name) = obj;
            // spacing is a placement key that apply skips, so it is set here.
            if (const Prop *sp = find(n.props, "spacing")) obj.attr("setSpacing")(num(*sp, 0));
            obj.attr("setObjectName")(n.name);
            apply_all(obj, n);
            for (const Node &k : n.kids) build(k, n, obj, owner);
            line = n.line;
            // Stretches are set after the children because setStretch indexes items already added.
            // stretches=0:5,1:3 sets item 0 to 5 and item 1 to 3.
            if (const Prop *st = find(n.props, "stretches")) {
                for (const Atom &a : st->atoms) {
                    size_t colon = a.text.find(':');
                    if (colon == std::string::npos) {
                        PyErr_SetString(PyExc_ValueError, "stretches are index:factor pairs");
                        throw py::error_already_set();
                    }
                    // atoi turns a non-numeric index or factor into 0 rather than failing.
                    obj.attr("setStretch")(std::atoi(a.text.substr(0, colon).c_str()),
                                           std::atoi(a.text.substr(colon + 1).c_str()));
                }
            }
        } else {
            // Pages of tab, scroll and stacked widgets are created unparented; any other widget is
            // parented to owner, even when it sits under layouts.
            bool page = parent.kind == Kind::Widget && is_container(parent.cls);
            obj = page ? cls() : cls(owner);
            self_.attr(name) = obj;
            // Empty items are placeholders so retranslate's setItemText has indices. A four-item
            // list gives four entries.
            if (const Prop *items = find(n.props, "items"))
                for (size_t i = 0; i < items->atoms.size(); ++i) obj.attr("addItem")(py::str(""));
            obj.attr("setObjectName")(n.name);
            apply_all(obj, n);
            for (const Node &k : n.kids) build(k, n, obj, obj);
        }
        place(n, obj, parent, parent_obj);
    }

    // An empty text is returned as "" without translate. The translation context is the root's
    // name.
    py::object tr(const std::string &text) {
        if (text.empty()) return py::str("");
        return lookup("QCoreApplication").attr("translate")(f_.root.name, text, py::none());
    }

    // Sets this node's texts and then recurses into its children, which are fetched from self by
    // name. tabText is applied last, on the parent, at the index of this page.
    void texts(const Node &n, py::handle obj, py::handle parent_obj) {
        line = n.line;
        for (const Prop &p : n.props) {
            if (!kTextKeys.count(p.key) || p.key == "tabText") continue;
            if (p.key == "items") {
                for (size_t i = 0; i < p.atoms.size(); ++i)
                    obj.attr("setItemText")(int(i), tr(p.atoms[i].text));
                continue;
            }
            std::string setter = "set" + p.key;
            setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
            obj.attr(setter.c_str())(tr(p.atoms.at(0).text));
        }
        for (const Node &k : n.kids) {
            // Spacers are skipped since they carry no text keys.
            if (k.kind == Kind::Spacer) continue;
            texts(k, self_.attr(k.name.c_str()), obj);
        }
        if (const Prop *tab = find(n.props, "tabText")) {
            line = n.line;
            parent_obj.attr("setTabText")(parent_obj.attr("indexOf")(obj), tr(tab->atoms.at(0).text));
        }
    }

    const Form &f_;
    py::object self_, root_;
    py::dict ns_;
    std::map<std::string, py::object> cache_, fonts_, icons_;
};

}  // namespace

// Parsing happens here, so a malformed table raises runtime_error with file:line when the module
// initialises.
py::object define_form(const Table &table) {
    std::shared_ptr<Form> form = Parser(table).parse();
    py::module_ m = this_module();
    std::string module_name = py::str(m.attr("__name__")).cast<std::string>();
    std::string cls_name = "Ui_" + form->root.name;
    form->qual_setup = module_name + "." + cls_name + ".setupUi";
    form->qual_retr = module_name + "." + cls_name + ".retranslateUi";

    // The names a generated form imports: the usual QtCore and QtGui sets,
    // then QApplication and the widget classes it uses, sorted.
    py::object core = import("PySide6.QtCore");
    for (const char *n : kCoreNames) m.attr(n) = core.attr(n);
    py::object gui = import("PySide6.QtGui");
    for (const char *n : kGuiNames) m.attr(n) = gui.attr(n);
    std::set<std::string> used{"QApplication"};
    collect_names(form->root, used);
    std::set<std::string> core_gui(std::begin(kCoreNames), std::end(kCoreNames));
    core_gui.insert(std::begin(kGuiNames), std::end(kGuiNames));
    py::object widgets = import("PySide6.QtWidgets");
    for (const std::string &n : used) {
        // Names already bound from QtCore or QtGui are not taken again from QtWidgets.
        if (core_gui.count(n)) continue;
        if (!py::hasattr(widgets, n.c_str())) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from 'PySide6.QtWidgets'", n.c_str());
            throw py::error_already_set();
        }
        m.attr(n.c_str()) = widgets.attr(n.c_str());
    }

    // Both methods are declared as (self, <param>), e.g. "self, Stratify".
    std::string sig = "self, " + form->param;
    ClassBuilder cls(cls_name, py::tuple());
    // The lambda holds the shared Form, so the parsed table lives as long as the class. Each call
    // gets a fresh Builder, whose caches last only for that call.
    cls.method("setupUi", sig.c_str(), [form](py::object self, py::object widget) -> py::object {
        Builder b(*form, self, widget);
        try {
            b.setup();
        } catch (...) {
            // Any exception is rethrown as raised at the table's file and the line of the last row
            // processed.
            rethrow_with_traceback(form->qual_setup.c_str(), form->file.c_str(), b.line);
        }
        return py::none();
    });
    cls.method("retranslateUi", sig.c_str(), [form](py::object self, py::object widget) -> py::object {
        Builder b(*form, self, widget);
        try {
            b.retranslate();
        } catch (...) {
            rethrow_with_traceback(form->qual_retr.c_str(), form->file.c_str(), b.line);
        }
        return py::none();
    });
    return cls.create();
}

}  // namespace tvx::forms
