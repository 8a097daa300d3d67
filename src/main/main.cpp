// Varnel's entry point: logger, application context, bridge, window host, setup hook, event loop.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "main/dispatcher.hpp"
#include "main/setup.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop.hpp"
#include "shell/permissions.hpp"
#include "support/log.hpp"

namespace {

constexpr std::string_view kLogTarget = "varnel::main::main";

// The constant parts of the application (permission table, asset index) are built once on a
// thread of their own with a generous stack, before anything is served.
void* build_context(void* out) {
    try {
        const auto& table = varnel::shell::permission_table();
        bool ok = !table.allowed.empty() && varnel::shell::find_asset("/index.html") != nullptr;
        *static_cast<bool*>(out) = ok;
    } catch (...) {
        *static_cast<bool*>(out) = false;
    }
    return nullptr;
}

void build_context_or_exit() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t th;
    bool ok = false;
    int rc = pthread_create(&th, &attr, build_context, &ok);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(1);
    }
    pthread_setname_np(th, "app-context");
    pthread_join(th, nullptr);
    if (!ok) {
        std::fputs("the generated application context failed during its creation\n", stderr);
        std::exit(101);
    }
}

bool env_true(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

}  // namespace

int main() {
    using namespace varnel;
    // Every thread that allocates would otherwise get an allocator arena of its own (up to eight
    // per core), and memory freed in one is never reused by another: resident memory would grow
    // with the number of threads that ever ran a large command. A few shared arenas keep it flat.
    ::mallopt(M_ARENA_MAX, 4);
    // Blocks of 1 MiB and more (large bodies, file contents, command output) are mapped on their
    // own and go back to the system when freed. The allocator would otherwise raise this
    // threshold after such a block is freed and keep the next ones in its heaps for good.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    log::init_from_env();
    ::signal(SIGPIPE, SIG_IGN);
    build_context_or_exit();

    std::uint16_t port = 0;
    if (const char* p = std::getenv("VARNEL_PORT"); p && *p) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (*end != '\0' || v < 0 || v > 65535) {
            std::fprintf(stderr, "error while running application: invalid VARNEL_PORT '%s'\n", p);
            return 1;
        }
        port = static_cast<std::uint16_t>(v);
    }

    try {
        shell::App app;
        shell::Bridge bridge(app, port, [&app](shell::PageCall call) {
            main::Invocation inv{std::move(call.name),         std::move(call.body),    call.bytes_payload,
                                 std::move(call.window_label), std::move(call.respond), std::move(call.respond_text)};
            return main::dispatch_command(app, std::move(inv));
        });

        bool desktop = !env_true("VARNEL_HEADLESS") && shell::desktop_available();
        std::unique_ptr<shell::WindowHost> host =
            desktop ? shell::make_desktop_host(app, bridge, main::main_window_options()) : bridge.make_headless_host();
        host->on_close_requested = [&app](const std::string& label) { main::on_main_window_event(app, label); };
        app.set_window_host(std::move(host));

        try {
            main::setup_app(app);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }

        std::cout << "Varnel UI: " << bridge.start_url() << std::endl;

        boost::asio::signal_set signals(app.io(), SIGINT, SIGTERM);
        signals.async_wait([&app](const boost::system::error_code& ec, int) {
            if (!ec) app.exit();
        });

        if (desktop)
            shell::run_desktop(app);
        else {
            auto guard = boost::asio::make_work_guard(app.io());
            app.io().run();
        }

        LOG_INFO("Shutting down");
        bridge.stop();
        // Releasing the shared state stops every child the program started.
        app.release_states();
        // A command still working (a usage scan, a long chat read) does not hold the exit up: its
        // answer has nowhere to go, and files are written whole or not at all.
        if (!app.tasks_done_within(std::chrono::seconds(1))) {
            LOG_INFO("Exiting without waiting for the commands still under way");
            std::fflush(nullptr);
            std::_Exit(0);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running application: %s\n", e.what());
        return 1;
    }
    return 0;
}
