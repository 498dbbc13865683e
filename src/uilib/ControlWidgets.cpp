/*
 * Builds the Qt widget for a control and copies the control's record into it on the GUI thread.
 * MakeControlWidget picks the widget class once, from the kind and the record at creation, and
 * routes user input back to the WidgetHost through Clicked and UserText. ShowRecordInWidget later
 * sets the common properties and hands the record to the matching per-kind Show. The painted
 * widgets keep their own copy of the record so paintEvent can draw colours, images and borders
 * from it, and the kitApplying property marks the time a record is being copied so the signals it
 * raises are not reported as typing.
 */
#include "uilib/ControlWidgets.h"

#include <QAbstractButton>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "uilib/KitImage.h"
#include "uilib/EvenLines.h"
#include "uilib/QtText.h"

namespace UiLib {
namespace {

// Set while a record is copied into a widget, so that the widget's change
// signals are not taken for the user's input.
constexpr const char* kApplying = "kitApplying";

// Backgrounds and borders keep the record's alpha, so a colour with alpha 0 stays transparent.
QColor Background(std::uint32_t argb) { return QColor::fromRgba(argb); }
// Text ignores the alpha of the kit's colours.
QColor Foreground(std::uint32_t argb) { return QColor::fromRgb(argb & 0xFFFFFF); }
QString Css(std::uint32_t argb) {
    const QColor c = Background(argb);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}
QString CssText(std::uint32_t argb) { return QColor::fromRgb(argb & 0xFFFFFF).name(); }

// Bits 0..1 choose the horizontal flag and bits 2..3 the vertical one. As vcenter is 0, a record
// without vertical bits centres unwrapped text but puts wrapped text at the top; align 9 gives
// AlignHCenter | AlignBottom.
Qt::Alignment ToAlignment(int align, bool wrap) {
    Qt::Alignment a = (align & 3) == kAlignCenter ? Qt::AlignHCenter : (align & 3) == kAlignRight ? Qt::AlignRight : Qt::AlignLeft;
    if (align & kAlignTop) a |= Qt::AlignTop;
    else if (align & kAlignBottom) a |= Qt::AlignBottom;
    else a |= wrap ? Qt::AlignTop : Qt::AlignVCenter;
    return a;
}

// Tooltips would take text that looks like markup as markup.
QString PlainToolTip(const std::wstring& text) {
    // An empty tooltip gives a null string, which clears it. Other text is escaped and wrapped in
    // a white-space:pre paragraph, so its blanks and line breaks show as typed.
    return text.empty() ? QString() : QStringLiteral("<p style='white-space:pre'>%1</p>").arg(ToQString(text).toHtmlEscaped());
}

// The corner radius is half of round: borderround 8 draws radius 4.
void PaintBackground(QPainter& p, const QRectF& r, std::uint32_t color, int round) {
    if ((color >> 24) == 0) return;  // alpha 0 paints nothing
    p.setPen(Qt::NoPen);
    p.setBrush(Background(color));
    if (round > 0) p.drawRoundedRect(r, round / 2.0, round / 2.0);
    else p.drawRect(r);
}

void PaintBorder(QPainter& p, const QRectF& r, const ControlState& s) {
    if (s.borderSize <= 0 || (s.borderColor >> 24) == 0) return;
    // A pen is centred on its path, so the rectangle is pulled in by half the width to keep the
    // whole stroke inside r; size 2 draws 1 pixel in.
    const qreal half = s.borderSize / 2.0;
    p.setPen(QPen(Background(s.borderColor), s.borderSize));
    p.setBrush(Qt::NoBrush);
    const QRectF inner = r.adjusted(half, half, -half, -half);
    if (s.borderRound > 0) p.drawRoundedRect(inner, s.borderRound / 2.0, s.borderRound / 2.0);
    else p.drawRect(inner);
}

void PaintImage(QPainter& p, const QRect& r, const std::wstring& text, WidgetHost& host) {
    if (text.empty()) return;
    const KitImage image = ParseKitImage(text);
    // No file name means nothing to draw, and a null pixmap from the host is skipped too.
    const QPixmap* pixmap = image.file.empty() ? nullptr : host.Image(image.file);
    if (!pixmap) return;
    QRect target = r;
    // dest is relative to r's top-left, as left, top, right, bottom: r at (10,10) with dest
    // 4,4,20,20 draws at (14,14), 16 by 16.
    if (image.hasDest)
        target = QRect(r.left() + image.dest.left, r.top() + image.dest.top, image.dest.right - image.dest.left,
                       image.dest.bottom - image.dest.top);
    p.drawPixmap(target, *pixmap);
}

// Containers: background colour, image and border.
class KitPanel : public QWidget {
public:
    explicit KitPanel(WidgetHost& host, QWidget* parent) : QWidget(parent), host_(host) {}
    void Show(const ControlState& s) {
        state_ = s;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        PaintBackground(p, rect(), state_.bkColor, state_.borderRound);
        PaintImage(p, rect(), state_.bkImage, host_);
        PaintBorder(p, rect(), state_);
    }

private:
    WidgetHost& host_;
    ControlState state_;
};

// Labels and texts: always plain text (they show names read from outside),
// given even lines as escaped text when the layout asks for it.
class KitLabel : public QLabel {
public:
    KitLabel(WidgetHost& host, QWidget* parent) : QLabel(parent), host_(host) {
        setTextFormat(Qt::PlainText);
        setTextInteractionFlags(Qt::NoTextInteraction);
    }
    void Show(const ControlState& s) {
        state_ = s;
        if (s.lineHeightPercent > 0) {
            // Spacing 18 at 150 percent gives a 27-pixel line; blankLinePercent 50 then gives
            // qRound(13.5) = 14. font() is the one ShowRecordInWidget set just before, so the
            // measure follows the layout font.
            const int line = qRound(QFontMetrics(font()).lineSpacing() * s.lineHeightPercent / 100.0);
            // Rich text only for the EvenLinesHtml result; the other branch restores plain format,
            // so a record without line height never reads its text as markup.
            setTextFormat(Qt::RichText);
            setText(EvenLinesHtml(ToQString(s.text), line, qRound(line * s.blankLinePercent / 100.0)));
        } else {
            setTextFormat(Qt::PlainText);
            setText(ToQString(s.text));
        }
        setWordWrap(s.wordWrap);
        setAlignment(ToAlignment(s.align, s.wordWrap));
        setContentsMargins(s.textPadding.left, s.textPadding.top, s.textPadding.right, s.textPadding.bottom);
        QPalette pal = palette();
        // Active and Inactive get the same colour so the text does not change when the window
        // loses focus; disabled text falls back to a fixed colour.
        pal.setColor(QPalette::Active, QPalette::WindowText, Foreground(s.textColor));
        pal.setColor(QPalette::Inactive, QPalette::WindowText, Foreground(s.textColor));
        pal.setColor(QPalette::Disabled, QPalette::WindowText,
                     Foreground(s.disabledTextColor ? s.disabledTextColor : 0xFFA0A0A0));
        setPalette(pal);
        update();
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            PaintBackground(p, rect(), state_.bkColor, state_.borderRound);
            PaintImage(p, rect(), state_.bkImage, host_);
            PaintBorder(p, rect(), state_);
        }
        QLabel::paintEvent(e);
    }

private:
    WidgetHost& host_;
    ControlState state_;
};

const char* ScrollBarCss() {
    return "QScrollBar:vertical{width:10px;background:transparent;margin:2px 2px 2px 0;}"
           "QScrollBar::handle:vertical{background:#B9C2CC;border-radius:4px;min-height:24px;}"
           "QScrollBar::handle:vertical:hover{background:#9AA5B1;}"
           "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
           "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none;}";
}

// A text with a vertical scroll bar.
class KitScrollText : public QScrollArea {
public:
    // The label starts without a parent; setWidget makes the scroll area own it. A resizable
    // widget follows the viewport width, so wrapped text breaks at the visible edge and only
    // vertical scrolling is needed.
    KitScrollText(WidgetHost& host, QWidget* parent) : QScrollArea(parent), label_(new KitLabel(host, nullptr)) {
        setWidget(label_);
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFocusPolicy(Qt::NoFocus);
    }
    void Show(const ControlState& s) {
        // grew compares the text length with the one shown last, so only longer text scrolls to
        // the end; a shorter or equal replacement keeps the user's position.
        const bool grew = s.text.size() > shown_;
        shown_ = s.text.size();
        ControlState inner = s;
        // The scroll area draws background and border through its style sheet, so the inner label
        // gets neither and they are not drawn twice.
        inner.bkColor = 0;
        inner.borderSize = 0;
        label_->Show(inner);
        setStyleSheet(QStringLiteral("QScrollArea{background:%1;border:%2px solid %3;border-radius:%4px;}"
                                     "QScrollArea>QWidget>QWidget{background:transparent;}%5")
                          .arg(Css(s.bkColor))
                          .arg(s.borderSize)
                          .arg(Css(s.borderColor))
                          .arg(s.borderRound / 2)
                          .arg(QString::fromLatin1(ScrollBarCss())));
        if (s.autoVScroll && grew) {
            // adjustSize gives the label its new height now; the bar is set to its maximum at once
            // and again by a queued call that runs after the pending events have been handled.
            label_->adjustSize();
            verticalScrollBar()->setValue(verticalScrollBar()->maximum());
            QScrollBar* bar = verticalScrollBar();
            QMetaObject::invokeMethod(bar, [bar] { bar->setValue(bar->maximum()); }, Qt::QueuedConnection);
        }
    }

private:
    KitLabel* label_;
    std::size_t shown_ = 0;
};

// Buttons and options, drawn the kit's way: colour, image by state, text.
class KitButton : public QAbstractButton {
public:
    KitButton(Control& control, WidgetHost& host, QWidget* parent)
        : QAbstractButton(parent), control_(control), host_(host) {
        // WA_Hover makes Qt repaint on hover enter and leave, which the hot colours and images
        // need.
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::StrongFocus);
        // control_ and host_ are references, so both must outlive the button.
        connect(this, &QAbstractButton::clicked, this, [this] { host_.Clicked(control_); });
    }
    void Show(const ControlState& s) {
        state_ = s;
        setText(ToQString(s.text));
        setCursor(s.cursorHand ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool enabled = isEnabled();
        const bool pushed = enabled && isDown();
        const bool hot = enabled && underMouse();
        const bool selected = control_.GetKind() == ControlKind::Option && state_.selected;
        auto pick = [](std::uint32_t first, std::uint32_t fallback) { return first ? first : fallback; };

        std::uint32_t bk = state_.bkColor;
        if (selected) bk = pick(state_.selectedBkColor, bk);
        // Disabled, then pushed, then hot. A pushed button without a pushed colour shows the hot
        // colour, and failing that the selected or plain one.
        if (!enabled) bk = pick(state_.disabledBkColor, bk);
        else if (pushed) bk = pick(state_.pushedBkColor, pick(state_.hotBkColor, bk));
        else if (hot) bk = pick(state_.hotBkColor, bk);
        PaintBackground(p, rect(), bk, state_.borderRound);
        PaintImage(p, rect(), state_.bkImage, host_);

        const std::wstring* image = &state_.normalImage;
        // A selected option's image wins over every other state, with its hot variant under the
        // mouse; otherwise disabled, pushed and hot images are tried in that order before the
        // normal one.
        if (selected && !state_.selectedImage.empty()) image = hot && !state_.selectedHotImage.empty() ? &state_.selectedHotImage : &state_.selectedImage;
        else if (!enabled && !state_.disabledImage.empty()) image = &state_.disabledImage;
        else if (pushed && !state_.pushedImage.empty()) image = &state_.pushedImage;
        else if (hot && !state_.hotImage.empty()) image = &state_.hotImage;
        PaintImage(p, rect(), *image, host_);
        PaintBorder(p, rect(), state_);

        std::uint32_t color = state_.textColor;
        if (selected) color = pick(state_.selectedTextColor, color);
        // Disabled text ignores selection and falls back to a fixed colour; the focused colour
        // applies only when the button is neither pushed nor hot.
        if (!enabled) color = pick(state_.disabledTextColor, 0xFFA0A0A0);
        else if (pushed) color = pick(state_.pushedTextColor, pick(state_.hotTextColor, color));
        else if (hot) color = pick(state_.hotTextColor, color);
        else if (hasFocus()) color = pick(state_.focusedTextColor, color);
        p.setPen(Foreground(color));
        p.setFont(font());
        const QRect textRect = rect().adjusted(state_.textPadding.left, state_.textPadding.top,
                                               -state_.textPadding.right, -state_.textPadding.bottom);
        int flags = static_cast<int>(ToAlignment(state_.align, state_.wordWrap));
        if (state_.wordWrap) flags |= Qt::TextWordWrap;
        p.drawText(textRect, flags, text());
        // The ring shows only for focus that came by Tab or Backtab, as recorded in focusInEvent.
        if (hasFocus() && keyboardFocus_) {
            // A quiet focus ring, so that keyboard users see where they are.
            QPen ring(QColor(255, 255, 255, 150), 1, Qt::DotLine);
            p.setPen(ring);
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 2, 2);
        }
    }

    void focusInEvent(QFocusEvent* event) override {
        // Focus by click or by code clears the flag, so the ring is hidden then.
        keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        QAbstractButton::focusInEvent(event);
    }

private:
    Control& control_;
    WidgetHost& host_;
    ControlState state_;
    bool keyboardFocus_ = false;
};

QString EditCss(const char* type, const ControlState& s) {
    // Unset colours fall back to fixed defaults; the focus border falls back to the normal border
    // and the border width to 1. CSS padding runs top, right, bottom, left, hence the argument
    // order.
    const std::uint32_t border = s.borderColor ? s.borderColor : 0xFFC9D1DB;
    const std::uint32_t focus = s.focusBorderColor ? s.focusBorderColor : border;
    return QStringLiteral("%1{background:%2;color:%3;border:%4px solid %5;border-radius:%6px;"
                          "padding:%7px %8px %9px %10px;selection-background-color:#3D8FE0;}"
                          "%1:focus{border-color:%11;}%1:disabled{color:%12;background:%13;}")
        .arg(QString::fromLatin1(type))
        .arg(Css(s.bkColor ? s.bkColor : 0xFFFFFFFF))
        .arg(CssText(s.textColor))
        .arg(s.borderSize > 0 ? s.borderSize : 1)
        .arg(Css(border))
        .arg(s.borderRound / 2)
        .arg(s.textPadding.top)
        .arg(s.textPadding.right)
        .arg(s.textPadding.bottom)
        .arg(s.textPadding.left)
        .arg(Css(focus))
        .arg(CssText(s.disabledTextColor ? s.disabledTextColor : 0xFF9AA3AE))
        .arg(Css(0xFFF4F6F8));
}

void ShowLineEdit(QLineEdit* edit, const ControlState& s) {
    const QString text = ToQString(s.text);
    // setText moves the caret to the end, so it runs only when the text differs, not when the
    // record carries what the user just typed.
    if (edit->text() != text) edit->setText(text);
    edit->setReadOnly(s.readOnly);
    edit->setEchoMode(s.password ? QLineEdit::Password : QLineEdit::Normal);
    // The record's 0 means no limit; 32767 is QLineEdit's default maximum.
    edit->setMaxLength(s.maxChars > 0 ? s.maxChars : 32767);
    edit->setAlignment(ToAlignment(s.align, false));
    edit->setStyleSheet(EditCss("QLineEdit", s));
}

void ShowTextEdit(QPlainTextEdit* edit, const ControlState& s) {
    const QString text = ToQString(s.text);
    // Replacing only on a difference keeps caret and scroll while the user types; after a real
    // replacement caret and view go to the end.
    if (edit->toPlainText() != text) {
        edit->setPlainText(text);
        edit->moveCursor(QTextCursor::End);
    }
    edit->setReadOnly(s.readOnly);
    edit->setVerticalScrollBarPolicy(s.vScroll ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    edit->setStyleSheet(EditCss("QPlainTextEdit", s) + QString::fromLatin1(ScrollBarCss()));
}

void ShowProgress(QProgressBar* bar, const ControlState& s) {
    bar->setRange(s.minValue, s.maxValue);
    // The value is held inside the range: min 0, max 100 and value 130 show 100.
    bar->setValue(std::clamp(s.value, s.minValue, s.maxValue));
    bar->setTextVisible(false);
    const int round = s.borderRound / 2;
    // QString::arg fills the lowest number first, so the calls give %1 the background, %2 the
    // chunk colour and both %3 the radius.
    bar->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:none;border-radius:%3px;}"
                                      "QProgressBar::chunk{background:%2;border-radius:%3px;}")
                           .arg(Css(s.bkColor ? s.bkColor : 0xFFE4E8EE))
                           .arg(Css(s.foreColor ? s.foreColor : 0xFF1E9E5A))
                           .arg(round));
}

}  // namespace

QWidget* MakeControlWidget(Control& control, WidgetHost& host, QWidget* parent) {
    QWidget* widget = nullptr;
    // Read once under the control's lock; whether a text scrolls is decided here, and a later
    // vScroll change does not swap the widget.
    const ControlState s = control.GetState();
    switch (control.GetKind()) {
    case ControlKind::Label:
    case ControlKind::Text:
        if (s.vScroll) widget = new KitScrollText(host, parent);
        else widget = new KitLabel(host, parent);
        break;
    case ControlKind::Button:
    case ControlKind::Option: widget = new KitButton(control, host, parent); break;
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(parent);
        // textEdited fires only for user edits, not for setText, so this signal needs no
        // kitApplying check.
        QObject::connect(edit, &QLineEdit::textEdited, edit, [&control, &host](const QString& t) { host.UserText(control, t); });
        widget = edit;
        break;
    }
    case ControlKind::RichEdit: {
        auto* edit = new QPlainTextEdit(parent);
        // Tab is typed into the text instead of moving focus.
        edit->setTabChangesFocus(false);
        edit->setFrameShape(QFrame::NoFrame);
        QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, &control, &host] {
            // textChanged also fires for setPlainText, so changes made while a record is applied
            // are skipped.
            if (edit->property(kApplying).toBool()) return;
            QString text = edit->toPlainText();
            // QPlainTextEdit has no length limit, so maxChars is enforced here, read from the
            // record at each change. With limit 10, 12 characters and the caret at 12, characters
            // 10 and 11 are cut and the caret goes to 10.
            const int limit = control.GetState().maxChars;
            if (limit > 0 && text.size() > limit) {
                // Cut what goes beyond the limit, keeping the caret where it was.
                QTextCursor cursor = edit->textCursor();
                const int at = std::min(cursor.position(), limit);
                // Set around the cut so the textChanged it raises returns early instead of
                // reporting the text a second time.
                edit->setProperty(kApplying, true);
                QTextCursor cut(edit->document());
                cut.setPosition(limit);
                cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
                cut.removeSelectedText();
                cursor.setPosition(at);
                edit->setTextCursor(cursor);
                edit->setProperty(kApplying, false);
                text = edit->toPlainText();
            }
            host.UserText(control, text);
        });
        widget = edit;
        break;
    }
    case ControlKind::Progress: widget = new QProgressBar(parent); break;
    // Containers, layouts and the plain Control kind get a painted panel.
    default: widget = new KitPanel(host, parent); break;
    }
    widget->setObjectName(ToQString(control.GetName()));
    return widget;
}

void ShowRecordInWidget(Control& control, const ControlState& s, QWidget* widget, WidgetHost& host) {
    // kitApplying brackets the whole copy so every change signal it raises is ignored.
    widget->setProperty(kApplying, true);
    widget->setEnabled(s.enabled);
    widget->setToolTip(PlainToolTip(s.toolTip));
    // Set before the per-kind Show, because KitLabel measures font() for its line heights.
    widget->setFont(host.Font(s.font));
    // None of these classes derives from another, so the cast order does not change which Show
    // runs; a widget matching none gets only the common properties.
    if (auto* panel = dynamic_cast<KitPanel*>(widget)) panel->Show(s);
    else if (auto* label = dynamic_cast<KitLabel*>(widget)) label->Show(s);
    else if (auto* text = dynamic_cast<KitScrollText*>(widget)) text->Show(s);
    else if (auto* button = dynamic_cast<KitButton*>(widget)) button->Show(s);
    else if (auto* line = dynamic_cast<QLineEdit*>(widget)) ShowLineEdit(line, s);
    else if (auto* edit = dynamic_cast<QPlainTextEdit*>(widget)) ShowTextEdit(edit, s);
    else if (auto* bar = dynamic_cast<QProgressBar*>(widget)) ShowProgress(bar, s);
    widget->setProperty(kApplying, false);
    (void)control;
}

void ScrollWidgetToTop(QWidget* widget) {
    // A KitScrollText is a QScrollArea and reaches the second branch, where only its bar moves; a
    // QPlainTextEdit is not one, so the branches never overlap.
    if (auto* edit = dynamic_cast<QPlainTextEdit*>(widget)) {
        edit->moveCursor(QTextCursor::Start);
        edit->verticalScrollBar()->setValue(0);
    } else if (auto* area = dynamic_cast<QScrollArea*>(widget)) {
        area->verticalScrollBar()->setValue(0);
    }
}

}  // namespace UiLib
