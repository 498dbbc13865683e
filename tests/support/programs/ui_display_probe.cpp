// Starts the window toolkit the way the program does and reports how that
// went: 0 with a display, 2 when the toolkit declined (no display named).
// With a display named but unusable the toolkit itself ends the process.
#include <cstdio>

#include "uilib/Toolkit.h"

int main(int argc, char** argv) {
    auto toolkit = UiLib::Toolkit::Start(argc, argv);
    if (!toolkit) {
        std::puts("no display");
        return 2;
    }
    std::puts("display");
    return 0;
}
