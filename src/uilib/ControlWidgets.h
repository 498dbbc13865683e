#pragma once
// The Qt widgets that show the controls, and how a control's record is shown
// in its widget. GUI thread only.
#include <QFont>
#include <QPixmap>
#include <QString>
#include <string>

#include "uilib/Control.h"

class QWidget;

namespace UiLib {

// What the widgets need from their window.
class WidgetHost {
public:
    virtual ~WidgetHost() = default;
    // Null when the skin has no such image.
    virtual const QPixmap* Image(const std::wstring& file) = 0;
    virtual QFont Font(int id) const = 0;
    virtual void Clicked(Control& control) = 0;
    virtual void UserText(Control& control, const QString& text) = 0;
};

QWidget* MakeControlWidget(Control& control, WidgetHost& host, QWidget* parent);
void ShowRecordInWidget(Control& control, const ControlState& state, QWidget* widget, WidgetHost& host);
void ScrollWidgetToTop(QWidget* widget);

}  // namespace UiLib
