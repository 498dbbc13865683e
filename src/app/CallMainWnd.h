#pragma once
// Makes the main window, shows it and runs the message loop until it is gone.
#include "app/GuiWndServices.h"

// True when every worker of the window has ended by then. A window whose own
// workers still run is left to the process end rather than destroyed under
// them. Throws when the window cannot be made or built.
bool CallMainWnd(const GuiWndServices& services);
