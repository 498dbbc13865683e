#pragma once
// Window-kit vocabulary shared by the windows: message and key numbers (the
// values the windows compare against), dialog results, resource kinds and the
// notification record.
#include <cstdint>
#include <string>

namespace UiLib {

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Messages a window's handlers see.
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr WPARAM SC_MINIMIZE = 0xF020;

// Key codes of WM_KEYDOWN.
inline constexpr WPARAM VK_BACK = 8;
inline constexpr WPARAM VK_TAB = 9;
inline constexpr WPARAM VK_RETURN = 13;
inline constexpr WPARAM VK_SHIFT = 16;
inline constexpr WPARAM VK_CONTROL = 17;
inline constexpr WPARAM VK_MENU = 18;
inline constexpr WPARAM VK_ESCAPE = 27;
inline constexpr WPARAM VK_SPACE = 32;

// Dialog results and message-box kinds.
inline constexpr UINT IDOK = 1;
inline constexpr UINT IDCANCEL = 2;
inline constexpr UINT IDYES = 6;
inline constexpr UINT IDNO = 7;
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;

// Where a window's layout comes from (GetResourceType).
inline constexpr int kSkinFiles = 1;        // a file in the skin folder beside the program
inline constexpr int kSkinZipResource = 4;  // an entry of a "ZIPRES" module resource

// Notification types.
inline constexpr const wchar_t* kNotifyWindowInit = L"windowinit";
inline constexpr const wchar_t* kNotifyClick = L"click";
inline constexpr const wchar_t* kNotifySetFocus = L"setfocus";
inline constexpr const wchar_t* kNotifyKillFocus = L"killfocus";

class Control;

struct Notification {
    std::wstring type;
    Control* sender = nullptr;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class INotifier {
public:
    virtual ~INotifier() = default;
    virtual void Notify(Notification& msg) = 0;
};

}  // namespace UiLib
