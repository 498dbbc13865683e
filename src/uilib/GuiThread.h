#pragma once
// Handing work to the GUI thread (the thread that started the toolkit).
#include <functional>

namespace UiLib {

bool IsGuiThread();
// Queues the work behind everything already queued; never waits. Without a
// running toolkit the work is dropped.
void PostToGui(std::function<void()> work);

}  // namespace UiLib
