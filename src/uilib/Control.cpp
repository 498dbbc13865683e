/*
 * Each control keeps a ControlState record behind a mutex. Getters copy fields under that lock,
 * and every setter goes through Change, which edits the record under the lock and then shows it:
 * at once on the GUI thread, or through one queued PostToGui call from any other thread. Queued
 * work holds only a weak reference, so it does nothing once the control is gone. Option selection
 * with a window attached goes through the core's SelectOption.
 */
#include "uilib/Control.h"

#include "uilib/ControlAttributes.h"
#include "uilib/GuiThread.h"
#include "uilib/WindowCore.h"

namespace UiLib {

// An enum value not listed here also gives "Control".
const wchar_t* ControlKindName(ControlKind kind) {
    switch (kind) {
    case ControlKind::Control: return L"Control";
    case ControlKind::Label: return L"Label";
    case ControlKind::Text: return L"Text";
    case ControlKind::Button: return L"Button";
    case ControlKind::Option: return L"Option";
    case ControlKind::Edit: return L"Edit";
    case ControlKind::RichEdit: return L"RichEdit";
    case ControlKind::Progress: return L"Progress";
    case ControlKind::Container: return L"Container";
    case ControlKind::VerticalLayout: return L"VerticalLayout";
    case ControlKind::HorizontalLayout: return L"HorizontalLayout";
    case ControlKind::TabLayout: return L"TabLayout";
    }
    return L"Control";
}

Control::Control(ControlKind kind, std::wstring name) : kind_(kind), name_(std::move(name)) {}
Control::~Control() = default;

// Only the plain container and the three layout kinds count as containers.
bool Control::IsContainer() const {
    return kind_ == ControlKind::Container || kind_ == ControlKind::VerticalLayout ||
           kind_ == ControlKind::HorizontalLayout || kind_ == ControlKind::TabLayout;
}

ControlState Control::GetState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Control::Change(const std::function<void(ControlState&)>& change) {
    {
        std::lock_guard lock(mutex_);
        // The change runs with the non-recursive mutex held, so it must not call a locking member
        // of this control or it would deadlock. The showing happens after the lock is released.
        change(state_);
    }
    if (IsGuiThread()) {
        ShowRecord();
        return;
    }
    // One queued showing per control is enough: it shows the record as it is
    // when it runs, so a burst of changes from a worker costs one repaint.
    if (showPending_.exchange(true)) return;
    PostToGui([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // The flag is cleared before the record is read, so any change made after this point
            // queues a fresh showing.
            self->showPending_ = false;
            self->ShowRecord();
        }
    });
}

void Control::ShowRecord() {
    // A control not yet attached to a core shows nothing, but its record still keeps every change.
    if (core_) core_->ShowControl(*this);
}

WindowImplBase* Control::GetWindow() const { return core_ ? &core_->Owner() : nullptr; }

QWidget* Control::GetWidget() const { return core_ ? core_->WidgetOf(*this) : nullptr; }

std::wstring Control::GetText() const {
    std::lock_guard lock(mutex_);
    return state_.text;
}
void Control::SetText(std::wstring_view text) {
    Change([&](ControlState& s) { s.text = text; });
}
void Control::ModifyText(const std::function<std::wstring(const std::wstring&)>& change) {
    Change([&](ControlState& s) { s.text = change(s.text); });
}
void Control::AppendText(std::wstring_view text) {
    Change([&](ControlState& s) { s.text += text; });
}
std::wstring Control::GetToolTip() const {
    std::lock_guard lock(mutex_);
    return state_.toolTip;
}
void Control::SetToolTip(std::wstring_view text) {
    Change([&](ControlState& s) { s.toolTip = text; });
}

bool Control::IsVisible() const {
    std::lock_guard lock(mutex_);
    return state_.visible;
}
void Control::SetVisible(bool visible) {
    Change([&](ControlState& s) { s.visible = visible; });
}
bool Control::IsEnabled() const {
    std::lock_guard lock(mutex_);
    return state_.enabled;
}
void Control::SetEnabled(bool enabled) {
    Change([&](ControlState& s) { s.enabled = enabled; });
}

std::uint32_t Control::GetBkColor() const {
    std::lock_guard lock(mutex_);
    return state_.bkColor;
}
void Control::SetBkColor(std::uint32_t color) {
    Change([&](ControlState& s) { s.bkColor = color; });
}
void Control::SetHotBkColor(std::uint32_t color) {
    Change([&](ControlState& s) { s.hotBkColor = color; });
}
std::uint32_t Control::GetTextColor() const {
    std::lock_guard lock(mutex_);
    return state_.textColor;
}
void Control::SetTextColor(std::uint32_t color) {
    Change([&](ControlState& s) { s.textColor = color; });
}
void Control::SetFocusedTextColor(std::uint32_t color) {
    Change([&](ControlState& s) { s.focusedTextColor = color; });
}
void Control::SetDisabledTextColor(std::uint32_t color) {
    Change([&](ControlState& s) { s.disabledTextColor = color; });
}

void Control::SetFloat(bool floating) {
    Change([&](ControlState& s) { s.floating = floating; });
}
void Control::SetFixedXY(int left, int top) {
    Change([&](ControlState& s) {
        // The control moves and keeps its size. For example, pos {10,20,110,70} moved to (0,0)
        // becomes {0,0,100,50}.
        s.pos.right += left - s.pos.left;
        s.pos.bottom += top - s.pos.top;
        s.pos.left = left;
        s.pos.top = top;
    });
}
void Control::SetFixedWidth(int width) {
    Change([&](ControlState& s) {
        s.fixedWidth = width;
        // The right edge follows from the current left edge plus the new width.
        s.pos.right = s.pos.left + width;
    });
}
void Control::SetFixedHeight(int height) {
    Change([&](ControlState& s) {
        s.fixedHeight = height;
        s.pos.bottom = s.pos.top + height;
    });
}
ControlRect Control::GetPos() const {
    std::lock_guard lock(mutex_);
    return state_.pos;
}
int Control::GetFixedWidth() const {
    std::lock_guard lock(mutex_);
    return state_.fixedWidth;
}
int Control::GetFixedHeight() const {
    std::lock_guard lock(mutex_);
    return state_.fixedHeight;
}

void Control::SetFocus() {
    if (IsGuiThread()) {
        if (core_) core_->FocusControl(*this);
        return;
    }
    PostToGui([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->core_) self->core_->FocusControl(*self);
    });
}

bool Control::SetAttribute(std::wstring_view name, std::wstring_view value) {
    bool ok = false;
    Change([&](ControlState& s) {
        // The attribute is applied to a copy, so a value that fails leaves the record untouched.
        ControlState next = s;
        ok = ApplyControlAttribute(kind_, next, name, value);
        if (ok) s = std::move(next);
    });
    if (ok && kind_ == ControlKind::Option && name == L"selected" && value == L"true")
        static_cast<Option*>(this)->Selected(true);
    return ok;
}

std::wstring Option::GetGroup() const { return GetState().group; }

void Option::SetGroup(std::wstring_view group) {
    Change([&](ControlState& s) { s.group = group; });
    if (IsSelected()) Selected(true);  // keeps the new group exclusive
}

bool Option::IsSelected() const { return GetState().selected; }

void Option::Selected(bool selected) {
    // Deselecting, or selecting with no core, only sets the record's flag; selecting with a core
    // is handed to the core's SelectOption.
    if (!selected || !Core()) {
        Change([&](ControlState& s) { s.selected = selected; });
        return;
    }
    Core()->SelectOption(*this);
}

void Edit::SetReadOnly(bool readOnly) {
    Change([&](ControlState& s) { s.readOnly = readOnly; });
}
bool Edit::IsReadOnly() const { return GetState().readOnly; }
void Edit::SetMaxChar(int count) {
    Change([&](ControlState& s) {
        s.maxChars = count;
        // A positive count cuts the existing text: "abcdef" with 3 becomes "abc". A count of 0 or
        // less leaves the text as it is.
        if (count > 0 && s.text.size() > static_cast<std::size_t>(count)) s.text.resize(static_cast<std::size_t>(count));
    });
}
int Edit::GetMaxChar() const { return GetState().maxChars; }

void RichEdit::HomeUp() {
    // This is always posted, even from the GUI thread, and it scrolls only when the control has a
    // window.
    PostToGui([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->GetWindow()) WindowCore::ScrollToTop(*self);
    });
}

int Progress::GetValue() const { return GetState().value; }
void Progress::SetValue(int value) {
    Change([&](ControlState& s) { s.value = value; });
}
void Progress::SetMinValue(int value) {
    Change([&](ControlState& s) { s.minValue = value; });
}
void Progress::SetMaxValue(int value) {
    Change([&](ControlState& s) { s.maxValue = value; });
}

Control* Container::GetItemAt(int index) const {
    // An index of -1 or of GetCount() gives nullptr.
    if (index < 0 || index >= GetCount()) return nullptr;
    return GetItems()[static_cast<std::size_t>(index)];
}

int TabLayout::GetCurSel() const { return GetState().selectedItem; }
void TabLayout::SelectItem(int index) {
    // An index out of range is ignored and the selection stays as it was.
    if (index < 0 || index >= GetCount()) return;
    Change([&](ControlState& s) { s.selectedItem = index; });
}

}  // namespace UiLib
