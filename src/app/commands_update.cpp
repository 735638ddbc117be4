#include "app/app_internal.h"

#include "update/update.h"

namespace kelpa {

namespace {

// The application handle as the updater sees it: the page's events, and the exit.
class AppUpdateHost final : public UpdateHost {
public:
    explicit AppUpdateHost(std::shared_ptr<AppHandle> app)
        : m_app(std::move(app))
    {
    }

    void emit_event(std::string_view name, const Json& payload) override { m_app->emit_event(name, payload); }
    void exit(int code) override { m_app->exit(code); }

private:
    std::shared_ptr<AppHandle> m_app;
};

} // namespace

void register_update_commands(CommandTable& table)
{
    table.add("check_update", [](CommandCall&) -> CommandResult { return answer(check_update()); });
    // Emits "update-progress" through the application handle and ends the
    // application two seconds after a verified package was handed over.
    table.add("install_update", [](CommandCall& call) -> CommandResult {
        return answer(install_update(std::make_shared<AppUpdateHost>(call.app)));
    });
    // Answered on the caller's thread: a cancel must not queue behind the
    // download it cancels.
    table.add(
        "cancel_update",
        [](CommandCall&) -> CommandResult {
            update_cancel_requested.store(true);
            return std::optional<std::string>("null");
        },
        CommandRun::Inline);
}

} // namespace kelpa
