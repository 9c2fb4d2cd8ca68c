// A program on the window shell alone, driven by a page of the probe server: it admits calls
// only from pages on http://127.0.0.1 in the window `main` and answers a few test commands.
// Every "report" call is printed as one line "REPORT <json>"; a report with "done" asks, from
// another thread, to exit with code 7. A "mark" call prints "MARK <n>" as it is handled. Run events are printed as "EVENT ..." lines.
// With "--fail-setup" its setup step fails instead. With "--restart-once MARK" it restarts
// itself through the process-control plug-in when MARK does not exist yet (creating it), and
// otherwise exits with 5. With "--nested-loop" it runs a main loop of its own inside the
// program's, as a toolkit dialog that waits for its answer does, and never leaves it.

#include <cstdio>
#include <string>
#include <thread>

#include <glib.h>
#include <unistd.h>

#include "wexel/app.h"
#include "wexel/messages.h"
#include "wexel/process.h"
#include "wexel/text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_shell_probe URL|--fail-setup|--restart-once MARK|--nested-loop\n");
    return 2;
  }
  const std::string url = argv[1];
  const bool fail_setup = url == "--fail-setup";
  const bool nested_loop = url == "--nested-loop";
  const std::string restart_mark = url == "--restart-once" && argc == 3 ? argv[2] : "";
  wexel::ShellContext context;
  context.identifier = "dev.example.probe";
  context.check_command = [](const wexel::CallSite& site, std::string_view command) -> std::expected<void, std::string> {
    if (site.window_label == "main" && site.url.starts_with("http://127.0.0.1:") && command != "secret") return {};
    return std::unexpected(wexel::fill(wexel::kCommandNotAllowed, {command}));
  };
  wexel::Builder builder;
  builder.invoke_handler([](const wexel::App& app, wexel::Invoke& call) {
    if (call.command == "echo") {
      call.resolver.resolve({{"payload", call.payload}, {"url", call.site.url}});
    } else if (call.command == "fail") {
      call.resolver.reject("boom");
    } else if (call.command == "later") {
      std::thread([resolver = call.resolver] { resolver.resolve("later"); }).detach();
    } else if (call.command == "mark") {
      std::printf("MARK %s\n", call.payload.value("n", nlohmann::json()).dump().c_str());
      std::fflush(stdout);
      call.resolver.resolve(nullptr);
    } else if (call.command == "report") {
      std::printf("REPORT %s\n", call.payload.dump().c_str());
      std::fflush(stdout);
      if (call.payload.contains("ask_event")) app.emit("probe:ping", {{"n", 1}});
      if (call.payload.contains("done")) std::thread([app] { app.exit(7); }).detach();
      call.resolver.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
  builder.plugin(wexel::process_plugin());
  builder.setup([url, fail_setup, nested_loop, restart_mark](wexel::App& app) -> std::expected<void, std::string> {
    if (fail_setup) return std::unexpected("unknown path");
    if (nested_loop) {
      g_idle_add(
          [](gpointer) -> gboolean {
            GMainLoop* inner = g_main_loop_new(nullptr, FALSE);
            std::printf("EVENT nested\n");
            std::fflush(stdout);
            g_main_loop_run(inner);
            return G_SOURCE_REMOVE;
          },
          nullptr);
      return {};
    }
    if (!restart_mark.empty()) {
      auto process = app.try_state<wexel::ProcessControl>();
      if (FILE* mark = std::fopen(restart_mark.c_str(), "r")) {
        std::fclose(mark);
        std::printf("EVENT restarted %d\n", int(getpid()));
        process->exit(5);
      } else {
        std::fclose(std::fopen(restart_mark.c_str(), "w"));
        std::printf("EVENT first-start %d\n", int(getpid()));
        std::thread([process] { process->restart(); }).detach();
      }
      std::fflush(stdout);
      return {};
    }
    wexel::WindowConfig window;
    window.label = "main";
    window.url = url;
    window.title = "Probe";
    window.width = 640;
    window.height = 480;
    window.navigation_filter = [](std::string_view target, wexel::NavigationScope) { return target.find("forbidden") == std::string_view::npos; };
    // Created from another thread, as the desktop program does.
    std::thread([app, window] {
      if (auto made = app.create_window(window); !made) {
        std::fprintf(stderr, "window: %s\n", made.error().c_str());
        app.exit(3);
      }
    }).detach();
    return {};
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 101;
  }
  app->run([](const wexel::App&, const wexel::RunEvent& event) {
    using Kind = wexel::RunEvent::Kind;
    switch (event.kind) {
      case Kind::Ready: std::printf("EVENT ready\n"); break;
      case Kind::ExitRequested: std::printf("EVENT exit-requested %d\n", event.code.value_or(-1)); break;
      case Kind::WindowEvent: std::printf("EVENT window %s\n", event.label.c_str()); break;
      case Kind::Exit: std::printf("EVENT exit %d\n", event.code.value_or(-1)); break;
    }
    std::fflush(stdout);
  });
}
