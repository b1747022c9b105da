/*
 * Builds a Qt dialog that mirrors a CDialogWindow and keeps it in step. The constructor creates
 * one widget per layout control, placed through the dialog-unit metrics and filled from the
 * window's control states. Later framework changes arrive through Apply, which re-reads the
 * window's state for the changed control, title, icon or system menu. User actions never change
 * that state here: clicks, Enter, Escape, the close box, context-menu entries, Alt shortcuts and
 * minimising all become Post* calls on the window. The controls vector shares its indices with the
 * layout's control list, which Control, ControlIdOf, ApplyControl and Apply rely on.
 */
#include "hosts/qt/dialog_widget.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QString>
#include <algorithm>
#include <string>

#include "platform/framework/app.h"
#include "resources/resource_ids.h"

namespace vkt3 {

namespace {

namespace style = vkt3::style;
using vkt3::ControlKind;

// Windows draws icons of picture controls at the system's icon size.
constexpr int kIconPixels = 32;
// System commands from here up are the system's own; below are the program's.
constexpr UINT kSystemCommandBase = 0xF000;

// A read-only multi-line edit that wants Return keeps it, as the edit control does; the
// dialog's default button does not see it.
class CWantReturnEdit : public QPlainTextEdit {
  public:
    using QPlainTextEdit::QPlainTextEdit;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The event is accepted and not passed on, so it never reaches the dialog's keyPressEvent
        // and posts neither Enter nor a click.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
};

// Texts of the framework break lines with CR LF.
QString DisplayText(const std::string& text) {
    QString value = QString::fromStdString(text);
    // Only CR LF pairs become line feeds; a lone CR is left as it is.
    value.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return value;
}

// The access key of a menu text: the character after a single '&'.
QChar AccessKey(const std::string& text) {
    // The bound skips a trailing '&', which has no character after it, and a doubled '&&' is
    // passed over as a literal ampersand: "Save && &Quit" gives 'Q', while a text with no access
    // key gives a null QChar.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return QChar::fromLatin1(text[i + 1]).toUpper();
    }
    return QChar();
}

bool Has(std::uint32_t bits, std::uint32_t flag) {
    // All bits of `flag` must be set, so a flag made of several bits matches only when every one
    // of them is present.
    return (bits & flag) == flag;
}

// Read-only edits are drawn on the dialog's background, as the system draws them.
void UseWindowBackground(QWidget* edit) {
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    edit->setPalette(palette);
}

}  // namespace

CQtDialogWidget::CQtDialogWidget(CDialogWindow& givenWindow, const QIcon& givenAppIcon,
                                 QWidget* parent)
    : QDialog(parent), window(givenWindow), appIcon(givenAppIcon) {
    const vkt3::DialogLayout& layout = givenWindow.Layout();
    // With a parent the widget is a Qt dialog over it; CustomizeWindowHint with only a title hint
    // drops Qt's default title buttons, and the close button and system menu return only when the
    // layout has kSysMenu.
    Qt::WindowFlags flags = (parent != nullptr ? Qt::Dialog : Qt::Window) |
                            Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (Has(layout.style, style::kSysMenu)) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    setWindowFlags(flags);
    // Window-modal blocks input to the parent window only, not to other top-level windows.
    if (parent != nullptr) setWindowModality(Qt::WindowModal);

    setFont(DialogFont(layout));
    // The base units are measured after setFont so that they come from the dialog's own font;
    // every later control rectangle uses them.
    base = MeasureBaseUnits(fontMetrics());
    setFixedSize(HorizontalPixels(layout.width, base), VerticalPixels(layout.height, base));

    const std::vector<ControlState>& states = givenWindow.Controls();
    QWidget* previousTabStop = nullptr;
    for (std::size_t i = 0; i < layout.controls.size(); ++i) {
        // The states are indexed by layout position, so Controls() must hold an entry for each
        // control of the layout.
        QWidget* control = CreateControl(layout.controls[i], states[i]);
        controls.push_back(control);
        if (Has(layout.controls[i].style, style::kTabStop)) {
            // The layout order is the tab order.
            if (previousTabStop != nullptr) setTabOrder(previousTabStop, control);
            previousTabStop = control;
        } else if (qobject_cast<QPushButton*>(control) == nullptr) {
            control->setFocusPolicy(Qt::NoFocus);
        } else {
            control->setFocusPolicy(Qt::ClickFocus);
        }
        // The widget is pushed first because ApplyControl finds it by the same index.
        ApplyControl(i);
    }
    ApplyTitleAndIcon();
    RebuildShortcuts();
}

CQtDialogWidget::~CQtDialogWidget() = default;

QWidget* CQtDialogWidget::CreateControl(const vkt3::ControlLayout& layout,
                                        const ControlState& state) {
    QRect rect = DialogRect(layout.x, layout.y, layout.width, layout.height, base);
    QWidget* control = nullptr;
    switch (layout.kind) {
        case ControlKind::kButton: {
            auto* button = new QPushButton(QString::fromStdString(state.text), this);
            // Enter is the dialog's: see keyPressEvent.
            button->setAutoDefault(false);
            // This only marks the button as the default in its drawing: Enter is handled by
            // keyPressEvent, which never calls QDialog's handler.
            button->setDefault(layout.id == window.Layout().defaultButtonId);
            const int id = layout.id;
            // The click is only posted; the widget shows the result once the framework's handler
            // has run and Apply reflects the change.
            connect(button, &QPushButton::clicked, this, [this, id] { window.PostClick(id); });
            control = button;
            break;
        }
        case ControlKind::kComboBox: {
            auto* combo = new QComboBox(this);
            // The layout's height is that of the opened list; the closed box is one line.
            rect.setHeight(combo->sizeHint().height());
            control = combo;
            break;
        }
        case ControlKind::kProgressBar: {
            auto* bar = new QProgressBar(this);
            bar->setTextVisible(false);
            control = bar;
            break;
        }
        case ControlKind::kEdit:
            if (Has(layout.style, style::kMultiLine)) {
                // A multi-line edit with kWantReturn uses the subclass that swallows Return, so
                // Return neither presses a button nor posts Enter.
                QPlainTextEdit* edit = Has(layout.style, style::kWantReturn)
                                           ? new CWantReturnEdit(this)
                                           : new QPlainTextEdit(this);
                edit->setReadOnly(Has(layout.style, style::kReadOnly));
                edit->setFrameShape(Has(layout.style, style::kBorder) ? QFrame::StyledPanel
                                                                      : QFrame::NoFrame);
                edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                // The horizontal bar is always off, and the vertical bar appears only with
                // kVScroll.
                edit->setVerticalScrollBarPolicy(Has(layout.style, style::kVScroll)
                                                     ? Qt::ScrollBarAsNeeded
                                                     : Qt::ScrollBarAlwaysOff);
                // No document margin, to match the layout's rectangle, and Tab moves the focus
                // instead of inserting a tab character.
                edit->document()->setDocumentMargin(0);
                edit->setTabChangesFocus(true);
                control = edit;
            } else {
                auto* edit = new QLineEdit(this);
                edit->setReadOnly(Has(layout.style, style::kReadOnly));
                edit->setFrame(Has(layout.style, style::kBorder));
                edit->setTextMargins(0, 0, 0, 0);
                control = edit;
            }
            if (Has(layout.style, style::kReadOnly)) UseWindowBackground(control);
            break;
        case ControlKind::kPicture: {
            auto* picture = new QLabel(this);
            // Only the application icon is drawn, at 32 by 32 pixels from the layout's position; a
            // picture with any other imageId stays an empty label.
            if (layout.imageId == vkt3::kAppIconId) {
                picture->setPixmap(appIcon.pixmap(kIconPixels, kIconPixels));
                rect.setSize(QSize(kIconPixels, kIconPixels));
            }
            control = picture;
            break;
        }
        case ControlKind::kText: {
            auto* text = new QLabel(this);
            text->setWordWrap(true);
            text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            control = text;
            break;
        }
    }
    control->setGeometry(rect);
    return control;
}

QWidget* CQtDialogWidget::Control(int controlId) const {
    // kNoControlId never matches, so controls without an id can be reached only through ControlAt.
    if (controlId == vkt3::kNoControlId) return nullptr;
    const auto& layouts = window.Layout().controls;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        // When ids repeat, the first layout entry with that id is returned.
        if (layouts[i].id == controlId) return controls[i];
    }
    return nullptr;
}

QWidget* CQtDialogWidget::ControlAt(std::size_t index) const {
    return index < controls.size() ? controls[index] : nullptr;
}

int CQtDialogWidget::ControlIdOf(const QWidget* widget) const {
    const auto it = std::find(controls.begin(), controls.end(), widget);
    if (it == controls.end()) return vkt3::kNoControlId;
    return window.Layout().controls[static_cast<std::size_t>(it - controls.begin())].id;
}

void CQtDialogWidget::ApplyControl(std::size_t index) {
    const ControlState& state = window.Controls()[index];
    QWidget* control = controls[index];
    // Enabled and visible are applied to every kind of control before its text or contents.
    control->setEnabled(state.enabled);
    control->setVisible(state.visible);
    const QString text = DisplayText(state.text);
    if (auto* button = qobject_cast<QPushButton*>(control)) {
        button->setText(text);
    } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
        // The text is replaced only when it differs, but the cursor goes back to the start on
        // every apply.
        if (line->text() != text) line->setText(text);
        // As the system's edit shows a new text: from its start.
        line->setCursorPosition(0);
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(control)) {
        if (edit->toPlainText() != text) edit->setPlainText(text);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        // A label that holds the icon pixmap keeps it, since setting a label's text would replace
        // its pixmap.
        if (label->pixmap().isNull()) label->setText(text);
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        QStringList items;
        for (const std::string& item : state.items) items << QString::fromStdString(item);
        QStringList shown;
        for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        // The list is rebuilt only when its items differ; a selection of -1 then leaves no item
        // current.
        if (shown != items) {
            combo->clear();
            combo->addItems(items);
        }
        combo->setCurrentIndex(state.selection);
    } else if (auto* bar = qobject_cast<QProgressBar*>(control)) {
        // An empty range would make Qt's bar a busy indicator; the system's stays empty.
        const bool empty = state.rangeHigh <= state.rangeLow;
        // Example: a range of 0 to 0 becomes 0 to 1 with the value 0; a range of 0 to 100 with
        // position 150 shows 100.
        bar->setRange(empty ? 0 : state.rangeLow, empty ? 1 : state.rangeHigh);
        bar->setValue(empty ? 0 : std::clamp(state.position, state.rangeLow, state.rangeHigh));
    }
}

void CQtDialogWidget::ApplyTitleAndIcon() {
    setWindowTitle(QString::fromStdString(window.Title()));
    // The big icon is preferred, and the small one is used when no big icon is set.
    const HICON icon = window.Icon(true) != nullptr ? window.Icon(true) : window.Icon(false);
    // The Qt host knows only the application icon: any icon whose resource id is not kAppIconId
    // leaves the window with an empty icon.
    setWindowIcon(IconResourceId(icon) == vkt3::kAppIconId ? appIcon : QIcon());
}

void CQtDialogWidget::Apply(WindowChange change, int controlId) {
    switch (change) {
        case WindowChange::kTitle:
        case WindowChange::kIcon:
            ApplyTitleAndIcon();
            return;
        case WindowChange::kSystemMenu:
            RebuildShortcuts();
            return;
        case WindowChange::kIconic:
            // Qt tells the framework, not the other way round; see changeEvent.
            return;
        default:
            break;
    }
    // Every other change concerns a control: each layout entry with that id is refreshed, so
    // repeated ids are all updated and an unknown id changes nothing.
    const auto& layouts = window.Layout().controls;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        if (layouts[i].id == controlId) ApplyControl(i);
    }
}

void CQtDialogWidget::FocusFirstControl() {
    const auto& layouts = window.Layout().controls;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        // isVisibleTo(this) checks visibility relative to the dialog, so this works before the
        // dialog itself is shown.
        if (Has(layouts[i].style, style::kTabStop) && controls[i]->isVisibleTo(this) &&
            controls[i]->isEnabled()) {
            controls[i]->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

void CQtDialogWidget::RebuildShortcuts() {
    // The old shortcuts are deleted before rebuilding, so a changed system menu leaves no stale
    // Alt keys behind.
    for (QShortcut* shortcut : shortcuts) delete shortcut;
    shortcuts.clear();
    for (const MenuItem& item : window.SystemMenu()) {
        // Separators and ids at or above 0xF000, the system's own commands, get no shortcut,
        // though the context menu still offers those commands.
        if ((item.flags & MF_SEPARATOR) != 0 || item.id >= kSystemCommandBase) continue;
        const QChar key = AccessKey(item.text);
        if (key.isNull()) continue;
        // Example: a menu item "&Settings" becomes Alt+S and posts that item's id.
        auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Alt+") + key), this);
        const UINT_PTR id = item.id;
        connect(shortcut, &QShortcut::activated, this,
                [this, id] { window.PostWindowMessage(WM_SYSCOMMAND, id, 0); });
        shortcuts.push_back(shortcut);
    }
}

void CQtDialogWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // When the focus is on anything other than a push button of this layout, Enter is
            // posted for the framework to handle.
            const auto* button = qobject_cast<const QPushButton*>(focusWidget());
            const int focused = button != nullptr ? ControlIdOf(button) : vkt3::kNoControlId;
            if (focused != vkt3::kNoControlId) {
                window.PostClick(focused);
            } else {
                window.PostEnter();
            }
            return;
        }
        case Qt::Key_Escape:
            window.PostEscape();
            return;
        default:
            // Not QDialog's: it would end the dialog on its own.
            QWidget::keyPressEvent(event);
    }
}

void CQtDialogWidget::reject() {
    // A rejection that does not come from the Escape key is also posted as Escape, so the dialog
    // stays open until the framework ends it.
    window.PostEscape();
}

void CQtDialogWidget::closeEvent(QCloseEvent* event) {
    // The framework decides; the widget goes when its window is destroyed.
    event->ignore();
    // The close box is posted as SC_CLOSE, the same command as the system's close.
    window.PostWindowMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

void CQtDialogWidget::contextMenuEvent(QContextMenuEvent* event) {
    auto* menu = new QMenu(this);
    // The menu deletes itself once closed, and as a child of the dialog it goes with the dialog if
    // that ends first.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const MenuItem& item : window.SystemMenu()) {
        if ((item.flags & MF_SEPARATOR) != 0) {
            // A separator is added only after at least one entry, so the menu never starts with
            // one.
            if (!menu->isEmpty()) menu->addSeparator();
            continue;
        }
        // The window manager moves windows; the program has no part in it.
        if (item.id == SC_MOVE) continue;
        QAction* action = menu->addAction(QString::fromStdString(item.text));
        const UINT_PTR id = item.id;
        connect(action, &QAction::triggered, this,
                [this, id] { window.PostWindowMessage(WM_SYSCOMMAND, id, 0); });
    }
    // Not exec(): the window may end while the menu is open.
    menu->popup(event->globalPos());
}

void CQtDialogWidget::changeEvent(QEvent* event) {
    // Qt's own handling runs first, so windowState() is already up to date below.
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // The framework keeps the minimised state; what a minimised window shows is the window
    // manager's business, which draws it from the window icon.
    const bool minimized = (windowState() & Qt::WindowMinimized) != 0;
    // A command is posted only when Qt's state differs from the framework's, so a state the
    // framework already has produces no command.
    if (minimized != window.IsIconic()) {
        window.PostWindowMessage(WM_SYSCOMMAND, minimized ? SC_MINIMIZE : SC_RESTORE, 0);
    }
}

}  // namespace vkt3
