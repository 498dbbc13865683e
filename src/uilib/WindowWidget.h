#pragma once
// The frameless top-level widget of a window: dragged by its caption band,
// closing through the window's close handling.
#include <QPoint>
#include <QWidget>

namespace UiLib {

class WindowCore;

class WindowWidget : public QWidget {
public:
    WindowWidget(WindowCore& core, QWidget* owner);
    void Detach() { core_ = nullptr; }
    // Moves the focus as Tab or Shift+Tab would.
    void MoveFocus(bool next) { focusNextPrevChild(next); }
    // A new native window in place of one another program destroyed.
    void Renew();
    void BringToFront();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    WindowCore* core_;
    bool dragging_ = false;
    QPoint dragOffset_;
};

}  // namespace UiLib
