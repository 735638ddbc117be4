#include "shell/shell_internal.h"

#include "base/log.h"
#include "base/sync.h"
#include "shell/main_thread.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace kelpa {

namespace {

// The folder of the running program: resources installed with it sit beside it.
std::optional<fs::path> program_folder()
{
    std::error_code error;
    auto program = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return program.parent_path();
}

[[noreturn]] void fail_start(std::string_view message)
{
    log_error(log_target::app, "应用程序外壳启动失败", { field("error", message) });
    std::fprintf(stderr, "Kelpa OCR 无法启动：%s\n", std::string(message).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks may already run; every change is on disk.
    ::_exit(1);
}

} // namespace

Result<ShellOptions> parse_shell_options(const std::vector<std::string>& arguments)
{
    ShellOptions options;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--self-test") {
            options.self_test = true;
        } else if (argument == "--snapshot") {
            if (i + 1 >= arguments.size())
                return fail("--snapshot needs the path of a PNG file");
            options.snapshot_path = arguments[++i];
        } else {
            return fail(fmt::format("unknown argument {}; the program takes --self-test and --snapshot <file.png>",
                argument));
        }
    }
    return options;
}

void run_shell(const ShellOptions& options, std::vector<std::string> arguments)
{
    mark_main_thread();
    g_set_prgname("kelpa-ocr");
    g_set_application_name(std::string(product_name).c_str());
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr))
        fail_start("无法连接图形界面（没有可用的显示）");

    auto commands = build_command_table();
    if (!commands)
        fail_start(commands.error());
    auto app = std::make_shared<ShellAppHandle>(std::move(arguments), program_folder());

    int exit_code = 0;
    {
        MainWindow window(app, *commands);
        app->set_window(&window);
        // Set-up runs before the page loads, so that no command arrives before
        // the state it works on exists.
        if (auto setup = setup_app(app); !setup)
            fail_start(setup.error());

        if (options.self_test) {
            start_self_test(window, app, options.snapshot_path, [&exit_code, &window](int code) {
                exit_code = code;
                if (window.window())
                    gtk_widget_destroy(GTK_WIDGET(window.window()));
            });
        }
        window.load_page();
        window.show();
        gtk_main();
        app->set_window(nullptr);
    }

    // The window hook has started stopping the engine; wait for that a moment,
    // so that the engine does not outlive the program, then end without running
    // static destructors under the tasks that still run (job worker, HTTP API).
    auto stopped = std::make_shared<Notify>();
    spawn_task([app, stopped] {
        stop_engine_on_exit(app);
        stopped->notify();
    });
    stopped->wait_until(Clock::now() + std::chrono::seconds(2));
    app->exit(exit_code);
    std::_Exit(exit_code); // exit() above does not return; this tells the compiler
}

} // namespace kelpa
