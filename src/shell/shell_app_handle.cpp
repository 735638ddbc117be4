/*
 * Passes events to the main thread, keeping the handle alive meanwhile and dropping them if the
 * window has gone.
 */
#include "shell/shell_internal.h"

#include "shell/main_thread.h"

namespace kelpa {

void ShellAppHandle::emit_event(std::string_view name, const Json& payload)
{
    auto self = std::static_pointer_cast<ShellAppHandle>(shared_from_this());
    run_on_main_thread([self, name = std::string(name), payload] {
        if (self->m_window)
            self->m_window->emit_event(name, payload);
    });
}

} // namespace kelpa
