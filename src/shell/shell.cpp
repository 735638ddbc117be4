#include "shell/shell_internal.h"

#include "base/log.h"
#include "base/sync.h"
#include "shell/instance_id.h"
#include "shell/main_thread.h"
#include "sidecar/discovery.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace kelpa {

namespace {

[[noreturn]] void fail_start(std::string_view message)
{
    log_error(log_target::app, "应用程序外壳启动失败", { field("error", message) });
    std::fprintf(stderr, "Kelpa OCR 无法启动：%s\n", std::string(message).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks may already run; every change is on disk.
    ::_exit(1);
}

// The data directory is in use, or cannot be locked: said in a dialog (in the
// self-test, only on standard error), and the program ends.
[[noreturn]] void refuse_data_dir(AppHandle& app, const DataDirLockError& error, bool self_test)
{
    log_error(log_target::app, "数据目录无法使用", { field("error", error.message) });
    std::fprintf(stderr, "Kelpa OCR 无法启动：%s\n", error.message.c_str());
    if (!self_test) {
        std::string details = error.message;
        if (error.in_use) {
            details = "数据目录：" + path_text(error.folder) + "\n使用它的程序："
                + (error.holder ? lock_holder_text(*error.holder) : std::string("未知"))
                + "\n\n两个程序同时使用一个数据目录会互相覆盖对方的修改。请先关闭那个程序，再启动 Kelpa OCR。";
        }
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
            error.in_use ? "这个数据目录正在被另一个程序使用" : "无法使用数据目录");
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
        // The program's own words, whatever language the desktop's buttons are in.
        gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(product_name).c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
    app.exit(1);
    std::_Exit(1); // exit() above does not return; this tells the compiler
}

} // namespace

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
    auto app = std::make_shared<ShellAppHandle>(std::move(arguments), program_resource_dir());

    // One window per data directory. The first start of a folder owns its name
    // on the session bus; a later one hands its files to that window and ends.
    auto folders = find_data_folders(*app);
    if (!folders)
        fail_start(folders.error());
    auto instance = std::make_unique<SingleInstance>(instance_id(folders->data_dir, folders->app_dir),
        options.self_test ? SingleInstance::Registration::Alone : SingleInstance::Registration::Unique);
    if (instance->is_remote()) {
        log_info(shell_log_target, "这个数据目录的窗口已经打开，文件交给它处理",
            { field("data", path_text(folders->data_dir)), field("files", options.files.size()) });
        instance->hand_over(options.files);
        app->exit(0);
    }
    // Without a session bus, or against a program that is not a window (the
    // command harness, another user's window), the lock alone tells.
    if (auto locked = lock_data_folder(*app); !locked)
        refuse_data_dir(*app, locked.error(), options.self_test);

    int exit_code = 0;
    {
        MainWindow window(app, *commands);
        app->set_window(&window);
        instance->add_window(window.window());
        window.open_files(command_line_paths(options.files));
        instance->listen([&window](std::vector<std::string> paths) {
            window.open_files(std::move(paths));
            window.present();
        });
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
        // The window is gone: give up the name at once, so that a start from now
        // on does not hand its files to a program that is ending.
        instance.reset();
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
