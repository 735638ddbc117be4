/*
 * Hands closures to GLib's default main context and remembers which thread was marked as the main
 * one.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <thread>

namespace kelpa {

namespace {

// Until it is set, it equals no running thread's id, so on_main_thread() returns false.
std::thread::id main_thread_id;

gboolean run_once(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    // Removes the source after one run; otherwise the loop would call the closure again.
    return G_SOURCE_REMOVE;
}

void free_work(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void run_on_main_thread(std::function<void()> work)
{
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)),
        free_work);
}

void mark_main_thread()
{
    main_thread_id = std::this_thread::get_id();
}

bool on_main_thread()
{
    return std::this_thread::get_id() == main_thread_id;
}

} // namespace kelpa
