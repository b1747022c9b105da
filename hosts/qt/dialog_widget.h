// One dialog drawn with Qt Widgets: the controls of its layout at their converted positions,
// in step with the framework's window state. What the user does goes back to the framework
// through the window's Post* input calls, so every handler runs on the framework's terms (and
// not at all while a box is open over the window).
//
// Keys: Enter presses the focused push button, else the default button; Escape is IDCANCEL;
// the close box is the system command SC_CLOSE. The system menu has no equivalent on Linux:
// its entries are offered in the window's context menu, and the program's own entries (ids
// below the system's command range) also on their access key with Alt.
//
// Created, changed and destroyed on the window's thread, which is Qt's GUI thread.
#pragma once

#include <QDialog>
#include <QIcon>
#include <cstddef>
#include <vector>

#include "hosts/qt/dialog_metrics.h"
#include "platform/framework/window.h"

class QShortcut;

namespace vkt3 {

class CQtDialogWidget : public QDialog {
  public:
    // `parent`: the window this one is modal over; null for a top-level window of its own.
    CQtDialogWidget(CDialogWindow& window, const QIcon& appIcon, QWidget* parent);
    ~CQtDialogWidget() override;

    CDialogWindow& Window() const { return window; }
    const DialogBaseUnits& BaseUnits() const { return base; }
    // The widget of control `controlId`; null when the layout has no such control.
    QWidget* Control(int controlId) const;
    // The widget of the layout's control number `index` (controls without an id included).
    QWidget* ControlAt(std::size_t index) const;

    // Reflects one change of the framework's window state.
    void Apply(WindowChange change, int controlId);
    // As a dialog starts: the first visible, enabled tab stop takes the focus.
    void FocusFirstControl();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Only the framework ends a dialog.
    void accept() override {}
    void reject() override;

  private:
    QWidget* CreateControl(const vkt3::ControlLayout& layout, const ControlState& state);
    void ApplyControl(std::size_t index);
    void ApplyTitleAndIcon();
    void RebuildShortcuts();
    int ControlIdOf(const QWidget* widget) const;

    CDialogWindow& window;
    const QIcon appIcon;
    DialogBaseUnits base;
    std::vector<QWidget*> controls;  // in layout order
    std::vector<QShortcut*> shortcuts;
};

}  // namespace vkt3
