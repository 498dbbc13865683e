#pragma once
// Controls of a window, found by name. Every setter may be called from any
// thread and never waits: it changes the control's record at once (so a later
// read on any thread sees it) and asks the GUI thread to show the record.
// Reads give the record, including what the user typed or selected.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "uilib/ControlState.h"

class QWidget;

namespace UiLib {

class WindowImplBase;
class WindowCore;

enum class ControlKind {
    Control, Label, Text, Button, Option, Edit, RichEdit, Progress, Container, VerticalLayout, HorizontalLayout,
    TabLayout
};

// The layout element name of a kind ("Button", "VerticalLayout", ...).
const wchar_t* ControlKindName(ControlKind kind);

class Control : public std::enable_shared_from_this<Control> {
public:
    Control(ControlKind kind, std::wstring name);
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    const std::wstring& GetName() const { return name_; }
    ControlKind GetKind() const { return kind_; }
    const wchar_t* GetClass() const { return ControlKindName(kind_); }
    bool IsContainer() const;

    std::wstring GetText() const;
    void SetText(std::wstring_view text);
    // Reads and replaces the text as one step, so that concurrent changes of
    // the same control are never lost. The change runs under the control's
    // lock: it must not call the control.
    void ModifyText(const std::function<std::wstring(const std::wstring&)>& change);
    void AppendText(std::wstring_view text);
    std::wstring GetToolTip() const;
    void SetToolTip(std::wstring_view text);

    bool IsVisible() const;
    void SetVisible(bool visible = true);
    bool IsEnabled() const;
    void SetEnabled(bool enabled = true);

    std::uint32_t GetBkColor() const;
    void SetBkColor(std::uint32_t color);
    void SetHotBkColor(std::uint32_t color);
    std::uint32_t GetTextColor() const;
    void SetTextColor(std::uint32_t color);
    void SetFocusedTextColor(std::uint32_t color);
    void SetDisabledTextColor(std::uint32_t color);

    // Floating placement inside the parent (left, top), and fixed sizes.
    void SetFloat(bool floating = true);
    void SetFixedXY(int left, int top);
    void SetFixedWidth(int width);
    void SetFixedHeight(int height);
    ControlRect GetPos() const;
    int GetFixedWidth() const;
    int GetFixedHeight() const;

    void SetFocus();
    bool IsFocused() const { return focused_.load(); }

    // A layout attribute by its layout name ("bkcolor", "text", "pos", ...);
    // false for an unknown name or a malformed value.
    bool SetAttribute(std::wstring_view name, std::wstring_view value);

    ControlState GetState() const;

    Control* GetParent() const { return parent_; }
    const std::vector<Control*>& GetItems() const { return items_; }
    WindowImplBase* GetWindow() const;

    // The widget showing the control, GUI thread only; null before the window
    // is created and after it is closed.
    QWidget* GetWidget() const;

protected:
    WindowCore* Core() const { return core_; }
    // Changes the record under the lock, then has it shown.
    void Change(const std::function<void(ControlState&)>& change);

private:
    friend class WindowCore;
    friend class LayoutBuilder;
    void ShowRecord();  // GUI thread

    const ControlKind kind_;
    const std::wstring name_;
    mutable std::mutex mutex_;
    ControlState state_;
    std::atomic<bool> showPending_{false};
    std::atomic<bool> focused_{false};
    Control* parent_ = nullptr;
    std::vector<Control*> items_;
    WindowCore* core_ = nullptr;
};

class Label : public Control {
public:
    explicit Label(std::wstring name, ControlKind kind = ControlKind::Label) : Control(kind, std::move(name)) {}
};

class Text : public Label {
public:
    explicit Text(std::wstring name) : Label(std::move(name), ControlKind::Text) {}
};

class Button : public Control {
public:
    explicit Button(std::wstring name, ControlKind kind = ControlKind::Button) : Control(kind, std::move(name)) {}
};

class Option : public Button {
public:
    explicit Option(std::wstring name) : Button(std::move(name), ControlKind::Option) {}
    std::wstring GetGroup() const;
    // Options of one group exclude each other: selecting one clears the others.
    void SetGroup(std::wstring_view group);
    bool IsSelected() const;
    void Selected(bool selected);
};

class Edit : public Control {
public:
    explicit Edit(std::wstring name, ControlKind kind = ControlKind::Edit) : Control(kind, std::move(name)) {}
    void SetReadOnly(bool readOnly);
    bool IsReadOnly() const;
    void SetMaxChar(int count);
    int GetMaxChar() const;
};

class RichEdit : public Edit {
public:
    explicit RichEdit(std::wstring name) : Edit(std::move(name), ControlKind::RichEdit) {}
    void SetLimitText(int count) { SetMaxChar(count); }
    // Scrolls to the first line.
    void HomeUp();
};

class Progress : public Control {
public:
    explicit Progress(std::wstring name) : Control(ControlKind::Progress, std::move(name)) {}
    int GetValue() const;
    void SetValue(int value);
    void SetMinValue(int value);
    void SetMaxValue(int value);
};

class Container : public Control {
public:
    explicit Container(std::wstring name, ControlKind kind = ControlKind::Container)
        : Control(kind, std::move(name)) {}
    int GetCount() const { return static_cast<int>(GetItems().size()); }
    Control* GetItemAt(int index) const;
};

class TabLayout : public Container {
public:
    explicit TabLayout(std::wstring name) : Container(std::move(name), ControlKind::TabLayout) {}
    int GetCurSel() const;
    void SelectItem(int index);
};

}  // namespace UiLib
