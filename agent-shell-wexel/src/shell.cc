/*
 * Assembles the desktop shell and runs its lifecycle. run registers the update, runner and
 * host-group states and the plug-ins, then builds the app and starts its event loop. The setup
 * step installs the menu and zoom, then spawns run_startup with ports that wrap the real app. The
 * spawn_host port picks a Python runner and launches the host. The after_window port restores
 * zoom, focuses the window, offers the runner download and starts updates. on_run_event stops the
 * host on every exit request and exits when the window main is destroyed. Most ports capture a
 * copy of app and go through try_state, so a missing state or plug-in degrades instead of failing.
 */
#include "shell.h"

#include <unistd.h>

#include <cstdio>


#include "commands/command_table.h"
#include "exit_steps.h"
#include "host.h"
#include "window/instance.h"
#include "window/menu.h"
#include "python_runner/commands.h"
#include "python_runner/host_runner.h"
#include "python_runner/messages.h"
#include "python_runner/prompt.h"
#include "commands/runner_commands.h"
#include "startup.h"
#include "update/update.h"
#include "window/zoom.h"
#include "wexel/dialogs.h"
#include "wexel/menu.h"
#include "wexel/process.h"
#include "wexel/runtime.h"
#include "wexel/single_instance.h"
#include "wexel/text.h"

namespace shell {

wexel::ShellContext shell_context(appctx::ApplicationContext context) {
  wexel::ShellContext shell;
  shell.identifier = context.identifier();
  const auto& icon = context.default_window_icon;
  shell.default_icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  shell.default_icon.width = icon.width;
  shell.default_icon.height = icon.height;
  // The authority is held in a shared_ptr so every copy of the check_command closure consults one
  // and the same authority.
  auto authority = std::make_shared<appctx::PermissionAuthority>(std::move(context.authority));
  shell.check_command = [authority](const wexel::CallSite& site, std::string_view command) {
    return authority->check_command(command, site.window_label, site.url);
  };
  return shell;
}

wexel::SetupStep setup_step(DesktopConfig config) {
  return [config = std::move(config)](wexel::App& app) -> std::expected<void, std::string> {
    auto menu = install_menu();
    // Zoom is bound to the menu items before the menu is installed; either failure returns its
    // error and stops the setup.
    if (auto bound = zoom::bind(app, config.data_dir_name, menu.items); !bound) return bound;
    if (auto installed = wexel::set_menu(app, std::move(menu.submenus), on_menu_event); !installed) {
      return installed;
    }
    // Spawned, not awaited: the setup step returns at once and the start-up runs as a task on the
    // run time.
    wexel::Runtime::instance().spawn(run_startup(config, app_ports(app, config)));
    return {};
  };
}

namespace {

/// The host's runner for this launch. A runner problem is reported and the host starts
/// without one.
node_host::RunnerChoice runner_choice(const wexel::App& app, const DesktopConfig& config) {
  // The closure captures its own copies of app and the product id, since the launcher may call it
  // after this function returns.
  return [app, product_id = config.app_slug](const node_host::HostPaths& paths,
                                             const std::filesystem::path& user_data_dir)
             -> std::optional<std::filesystem::path> {
    auto state = app.try_state<python_runner::PythonRunnerState>();
    // Without the runner state, the host is launched with no runner at all.
    if (!state) return std::nullopt;
    auto runner = python_runner::resolve_python_runner(*state, paths, user_data_dir, product_id);
    if (runner) return *runner;
    // The problem goes to stderr first and is flushed, so it is logged even when no dialog plug-in
    // is present.
    const std::string line = wexel::fill(python_runner::messages::kProblemLine, {runner.error()});
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // Shown without waiting: the host starts all the same.
    if (auto dialogs = app.try_state<wexel::Dialogs>()) {
      // Spawned, not awaited, so the dialog never delays the host launch; the chooser returns
      // nullopt right away.
      wexel::Runtime::instance().spawn(
          dialogs->message({.title = std::string(python_runner::messages::kProblemTitle),
                            .body = wexel::fill(python_runner::messages::kProblemBody, {runner.error()}),
                            .kind = wexel::DialogKind::Error}));
    }
    return std::nullopt;
  };
}

/// The first-run prompt, once the window is open; it asks and installs in the background.
void offer_runner_download(const wexel::App& app) {
  python_runner::RunnerApp runner = runner_app(app);
  // Without the runner state, there is nothing to prompt for or install into.
  if (!runner.state) return;
  python_runner::PromptPorts ports;
  ports.ask = [app](python_runner::ConfirmDialog question) -> asio::awaitable<bool> {
    auto dialogs = app.try_state<wexel::Dialogs>();
    if (!dialogs) co_return false;
    // Built before the await: temporaries inside an awaited call are mishandled by this
    // compiler's coroutines.
    wexel::ConfirmDialog dialog{.title = std::string(question.title),
                                .body = std::string(question.body),
                                .kind = wexel::DialogKind::Info,
                                .confirm_label = std::string(question.confirm_label),
                                .dismiss_label = std::string(question.dismiss_label)};
    co_return co_await dialogs->confirm(std::move(dialog));
  };
  ports.install_default = [runner]() -> asio::awaitable<void> {
    // An empty optional asks install for the default archive; it is named before the await for the
    // same compiler reason given above, and the install's result is dropped.
    std::optional<std::string> default_archive;
    (void)co_await python_runner::install(runner, std::move(default_archive));
  };
  wexel::Runtime::instance().spawn(python_runner::maybe_prompt(runner, std::move(ports)));
}

}  // namespace

StartupPorts app_ports(const wexel::App& app, const DesktopConfig& config) {
  StartupPorts ports;
  ports.spawn_host = [app, config]() -> asio::awaitable<std::expected<HostLaunch, std::string>> {
    auto dir = app.resource_dir();
    // A missing resource directory is not a failure here; its error travels inside ResourceDir for
    // the launcher to report.
    node_host::ResourceDir resources =
        dir ? node_host::ResourceDir(std::filesystem::path(*dir))
            : node_host::ResourceDir(std::unexpected(dir.error()));
    node_host::RunnerChoice choose = runner_choice(app, config);
    // Managed before the event loop runs, so every exit finds it.
    std::shared_ptr<node_host::HostGroups> groups = app.try_state<node_host::HostGroups>();
    if (!groups) co_return std::unexpected(std::string("the host launcher is not set up"));
    // Named before the awaits here: g++ 12 may destroy a temporary or a closure built inside a
    // co_await expression twice.
    const node_host::HostTimings timings;
    auto host = co_await node_host::HostProcess::launch(config, std::move(resources), timings, std::move(choose),
                                                        std::move(groups));
    if (!host) co_return std::unexpected(host.error());
    // The URL is copied out before *host is moved into HostLaunch; read afterwards, the moved-from
    // pointer would be empty.
    std::string url = (*host)->url().text;
    co_return HostLaunch{std::move(*host), std::move(url)};
  };
  // Managing the process makes it reachable through try_state<HostProcess>, which the exit steps
  // use to stop it.
  ports.register_host = [app](std::shared_ptr<node_host::HostProcess> host) { app.manage(std::move(host)); };
  ports.create_window = [app](wexel::WindowConfig window) -> asio::awaitable<std::expected<void, std::string>> {
    // The lambda captures window by reference; this is valid because the co_await below keeps this
    // frame alive until on_main has run it.
    auto create = [&] { return app.create_window(std::move(window)); };
    co_return co_await wexel::on_main(std::move(create));
  };
  ports.show_dialog = [app](wexel::MessageDialog dialog) -> asio::awaitable<void> {
    if (auto dialogs = app.try_state<wexel::Dialogs>()) {
      co_await dialogs->message(std::move(dialog));
    } else {
      // Without the dialog plug-in there is nobody to tell; the program still ends with 1.
      std::fprintf(stderr, "%s\n%s\n", dialog.title.c_str(), dialog.body.c_str());
    }
  };
  ports.request_exit = [app](int code) { app.exit(code); };
  ports.hand_off = [app]() -> asio::awaitable<bool> {
    auto hand_off = [app] { return wake_other_desktop_app(app); };
    // The wake-up runs through on_blocking, and its bool says whether another instance took the
    // launch.
    co_return co_await wexel::on_blocking(std::move(hand_off));
  };
  ports.after_window = [app]() -> asio::awaitable<void> {
    // The steps run on the main thread in this order, after the window has been created.
    auto follow_up = [app] {
      zoom::apply_saved(app);
      // exchange(false) both reads and clears the flag, so the window is focused once per request
      // even if this runs again.
      if (REVEAL_WHEN_READY.exchange(false)) focus_main_window(app);
      offer_runner_download(app);
      update::start(app);
    };
    co_await wexel::on_main(std::move(follow_up));
  };
  return ports;
}

void on_run_event(const wexel::App& app, const wexel::RunEvent& event) {
  switch (event.kind) {
    case wexel::RunEvent::Kind::ExitRequested:
      // Never prevents the exit. A second request finds the host already stopped. A host whose
      // launch has not finished, or that is not registered yet, is stopped through the
      // launcher's groups, which start no host from then on.
      event.finish_first(exit_steps({.stop_host = [app]() -> asio::awaitable<void> {
                                       if (auto host = app.try_state<node_host::HostProcess>()) co_await host->stop();
                                       if (auto groups = app.try_state<node_host::HostGroups>()) {
                                         co_await groups->stop_all();
                                       }
                                     },
                                     .install_update = [app] { update::install_pending(app); },
                                     .log =
                                         [](const std::string& line) {
                                           std::fprintf(stderr, "%s\n", line.c_str());
                                           std::fflush(stderr);
                                         }}));
      break;
    case wexel::RunEvent::Kind::WindowEvent:
      // Only the destruction of the window labelled main ends the program; other windows closing
      // do nothing here.
      if (event.label == "main" && event.window_event == wexel::WindowEventKind::Destroyed) app.exit(0);
      break;
    default:
      break;
  }
}

}  // namespace shell

void run(appctx::ApplicationContext context, DesktopConfig config) {
  // Copied before config is moved into the setup step, because the build-failure message below
  // still needs it.
  const std::string product_name = config.product_name;
  wexel::Builder builder;
  // States are managed on the builder before build, so try_state finds them from the setup step
  // onward.
  builder.manage(std::make_shared<update::UpdateState>(context.version().to_string()));
  builder.manage(std::make_shared<python_runner::PythonRunnerState>());
  builder.manage(std::make_shared<node_host::HostGroups>());
  builder.plugin(wexel::single_instance_plugin(shell::on_second_instance));
  builder.plugin(wexel::dialog_plugin());
  builder.plugin(wexel::process_plugin());
  auto updater = update::updater_config(context.updater.endpoints, context.updater.pubkey,
                                        context.version().to_string());
  update::apply_build_overrides(updater);
  builder.plugin(wexel::updater_plugin(std::move(updater)));
  builder.setup(shell::setup_step(std::move(config)));
  builder.invoke_handler(shell::command_table());
  auto app = builder.build(shell::shell_context(std::move(context)));
  if (!app) {
    std::fprintf(stderr, "failed to build %s desktop host: %s\n", product_name.c_str(), app.error().c_str());
    // fflush(nullptr) flushes every output stream, because _exit skips destructors, atexit
    // handlers and stdio flushing.
    std::fflush(nullptr);
    _exit(101);
  }
  app->run(shell::on_run_event);
}
