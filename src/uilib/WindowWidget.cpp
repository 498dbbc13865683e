/*
 * Turns the events of the frameless top-level widget into calls on its WindowCore. A left press
 * inside the caption band starts a move, a close request becomes WM_CLOSE, and each show and move
 * is reported to the core. Every handler checks core_ first, so after Detach the widget acts as a
 * plain QWidget except that close requests are still ignored. Renew swaps the native window in
 * place while keeping the widget's position and visibility.
 */
#include "uilib/WindowWidget.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QWindow>

#include "uilib/WindowCore.h"

namespace UiLib {

WindowWidget::WindowWidget(WindowCore& core, QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint), core_(&core) {
    // A close never deletes the widget; its lifetime stays with the core, which holds it through a
    // QPointer.
    setAttribute(Qt::WA_DeleteOnClose, false);
}

void WindowWidget::mousePressEvent(QMouseEvent* event) {
    if (!core_ || event->button() != Qt::LeftButton || !core_->CaptionBand().contains(event->position().toPoint())) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The window manager moves the window where it can; without one the
    // window follows the pointer itself.
    if (windowHandle() && windowHandle()->startSystemMove()) return;
    // Fallback drag: the offset between the pointer and the frame corner is kept so the window
    // does not jump. A press at global (500,300) on a frame at (400,280) keeps (100,20), so a move
    // to (600,350) puts the frame at (500,330).
    dragging_ = true;
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void WindowWidget::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) move(event->globalPosition().toPoint() - dragOffset_);
    else QWidget::mouseMoveEvent(event);
}

void WindowWidget::mouseReleaseEvent(QMouseEvent* event) {
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

void WindowWidget::closeEvent(QCloseEvent* event) {
    // The window's own handling decides, as for a close of the program.
    event->ignore();
    if (core_) core_->Dispatch(WM_CLOSE, 0, 0);
}

void WindowWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (core_) core_->FirstShown();
}

}  // namespace UiLib

namespace UiLib {

void WindowWidget::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (core_) core_->Moved();
}

void WindowWidget::BringToFront() {
    if (core_) core_->BringToFront();
}

void WindowWidget::Renew() {
    const bool shown = isVisible();
    const QPoint at = pos();
    hide();
    // Destroys the native window and those of its children but keeps the QWidget and its state,
    // then create() makes a fresh native window. The position is read beforehand and put back, and
    // the widget is shown again only if it was visible.
    destroy(true, true);
    create();
    move(at);
    if (shown) show();
}

}  // namespace UiLib
