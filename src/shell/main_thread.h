#pragma once

#include <functional>

namespace kelpa {

// Runs `work` on the GTK main thread: at once when called there, otherwise from
// the main loop. The closure is freed by the source's destroy-notify, also when
// the loop never runs it.
void run_on_main_thread(std::function<void()> work);
// Call once from the main thread before anything else here.
void mark_main_thread();
bool on_main_thread();

} // namespace kelpa
