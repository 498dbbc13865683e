#pragma once
// The toolkit of a process: started once on the thread that will run the
// message loop (the GUI thread), ended when the returned object goes.
#include <memory>
#include <string_view>

#include "uilib/UiDefs.h"

namespace UiLib {

class WindowImplBase;

class Toolkit {
public:
    // Null, after an error line in the run log, when no display can be used
    // (no X display named, or the one named cannot be opened). With a display
    // named but unusable the process ends with kNoDisplayExitCode right away,
    // as the display library allows no return.
    static std::unique_ptr<Toolkit> Start(int& argc, char** argv);
    ~Toolkit();
    Toolkit(const Toolkit&) = delete;
    Toolkit& operator=(const Toolkit&) = delete;

    static constexpr int kNoDisplayExitCode = 3;

private:
    struct Impl;
    explicit Toolkit(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Runs until QuitMessageLoop; gives its code.
int MessageLoop();
// May be called from any thread.
void QuitMessageLoop(int code = 0);

// A modal message box (plain text). From a thread other than the GUI thread
// the call waits for the user's answer. Gives IDOK, IDCANCEL, IDYES or IDNO.
UINT MessageBox(WindowImplBase* owner, std::wstring_view text, std::wstring_view caption, UINT type = MB_OK);

// Closes every modal box and modal window on the screen, as their own close
// would; a window whose close rules refuse stays. For a request to end the
// program from outside, which no box may hold up. Any thread; never waits.
void CloseModalWindows();

// Brings the modal window that blocks the others, if any, to the user: shown,
// above the others, on a screen, with the input. GUI thread.
void BringModalWindowToFront();

// Negative while the key (VK_CONTROL, VK_SHIFT, VK_MENU) was held down when the
// input being handled was made. GUI thread (a window's key handling).
short GetKeyState(WPARAM key);

}  // namespace UiLib
