#include "startup.h"
#include "wexel/text.h"


#include "window/navigation.h"

namespace shell {

bool names_occupied_store(std::string_view error) {
  for (auto marker : kStoreOwnedMarkers) {
    if (error.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

wexel::MessageDialog startup_error_dialog(std::string_view product_name, std::string error) {
  return {wexel::fill("{} 无法启动", {product_name}), std::move(error), wexel::DialogKind::Error};
}

wexel::MessageDialog occupied_store_dialog(std::string_view product_name) {
  return {wexel::fill("{} 无法再开一个", {product_name}),
          wexel::fill("再打开一次{}时，会回到已经打开的窗口。\n\n"
                      "这次没有回到那个窗口，是因为本地数据库正被另一个进程占用。"
                      "如果终端里还在跑 pnpm dev:bs，先在那个终端按 Ctrl+C 停掉，再重新打开{}。\n\n"
                      "重新启动后的开发服务会使用单独的数据目录，之后可以和桌面版同时开。", {product_name, product_name}),
          wexel::DialogKind::Warning};
}

wexel::WindowConfig main_window_config(const DesktopConfig& config, std::string url, std::string host_origin) {
  wexel::WindowConfig window;
  window.label = "main";
  window.url = std::move(url);
  window.title = config.product_name;
  window.width = 1200;
  window.height = 800;
  window.min_size = {900, 650};
  window.navigation_filter = [guard = NavigationGuard(std::move(host_origin))](std::string_view target,
                                                                               wexel::NavigationScope scope) {
    return guard.allows(target, scope);
  };
  return window;
}

namespace {
std::string invalid_host_url(std::string_view url) { return wexel::fill("invalid host URL {}", {url}); }
}  // namespace

asio::awaitable<void> run_startup(DesktopConfig config, StartupPorts ports) {
  // Every start-up dialog ends the program with 1 once it is closed, whatever the answer. The
  // dialog is a named value before each await: this compiler's coroutines mishandle temporaries
  // that need destroying inside an awaited expression.
  std::optional<wexel::MessageDialog> failure;

  auto launch = co_await ports.spawn_host();
  if (!launch) {
    const std::string& error = launch.error();
    if (names_occupied_store(error)) {
      // Awaited before the condition, not in it: see scripts/check_await_temporaries.py.
      bool handed_off = false;
      if (ports.hand_off) handed_off = co_await ports.hand_off();
      if (handed_off) {
        ports.request_exit(0);
        co_return;
      }
      failure = occupied_store_dialog(config.product_name);
    } else {
      failure = startup_error_dialog(config.product_name, error);
    }
  }

  if (launch) {
    // Registered before the window exists, so that any exit from here on stops the host.
    ports.register_host(launch->process);
    if (auto origin = origin_of(launch->url); !origin) {
      failure = startup_error_dialog(config.product_name, invalid_host_url(launch->url));
    } else {
      wexel::WindowConfig window = main_window_config(config, launch->url, *origin);
      auto created = co_await ports.create_window(std::move(window));
      if (!created) failure = startup_error_dialog(config.product_name, created.error());
    }
  }
  if (failure) {
    co_await ports.show_dialog(std::move(*failure));
    ports.request_exit(1);
    co_return;
  }
  if (ports.after_window) co_await ports.after_window();
}

}  // namespace shell
