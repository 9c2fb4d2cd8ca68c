#pragma once
// The window shell: a small application layer over GTK 3, WebKitGTK 4.1 and GLib.
//
// A `Builder` collects managed state, plug-ins, a setup step and the invoke handler;
// `Builder::build` initialises the toolkit and the plug-ins and gives an `App`, the
// copyable application handle that every thread may hold. `App::run` runs the GTK main
// loop on the calling (main) thread and never returns: the process ends with the code of
// the exit request that stopped the loop.
//
// Threading: every GTK and WebKit call happens on the main thread. Functions of `App`
// marked "any thread" hand their work to the main loop and, when they give a result,
// wait for it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace wexel {

class App;

/// Where a page call came from: the window's label and the address of the frame that made it.
struct CallSite {
  std::string window_label;
  std::string url;
};

/// Admits or refuses one command name for one call site; an error text refuses.
using CommandCheck =
    std::function<std::expected<void, std::string>(const CallSite&, std::string_view command)>;

/// An RGBA image, rows top to bottom, 4 bytes per pixel.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// What the shell takes from the application context.
struct ShellContext {
  std::string identifier;  ///< reverse-domain application identifier
  RgbaImage default_icon;  ///< every window's icon; none when empty
  /// Every page call passes this check before the invoke handler sees it. Without one,
  /// every call is refused: a page never reaches native code unchecked.
  CommandCheck check_command;
};

/// Objects registered once and found by type from any thread.
class StateMap {
 public:
  /// False when an object of this type is already managed (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return map_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

/// The answer channel of one page call. Thread-safe; the first answer wins, later ones are
/// ignored. Dropping every copy without answering resolves the call with null.
class Resolver {
 public:
  struct Reply;
  explicit Resolver(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  void resolve(const nlohmann::json& value) const;
  /// Resolves with a JSON text written by the caller (a record whose keys keep their order);
  /// the caller vouches that it is one valid JSON value.
  void resolve_json_text(std::string_view json_text) const;
  void reject(std::string error) const;

 private:
  std::shared_ptr<Reply> reply_;
};

/// One admitted page call, handed to the invoke handler.
struct Invoke {
  std::string command;
  nlohmann::json payload;  ///< the parsed arguments (an object when the page gave none)
  CallSite site;
  Resolver resolver;
};

/// Answers `true` when it took the call (and answers through its resolver, now or later),
/// `false` when it does not know the command; the shell then answers kCommandNotFound.
using InvokeHandler = std::function<bool(const App&, Invoke&)>;

enum class WindowEventKind { CloseRequested, Destroyed };

struct RunEvent {
  enum class Kind { Ready, ExitRequested, WindowEvent, Exit };
  Kind kind = Kind::Ready;
  std::optional<int> code;  ///< ExitRequested: the requested code (none: the shell's own exit)
  std::string label;        ///< WindowEvent: the window's label
  WindowEventKind window_event = WindowEventKind::Destroyed;
  /// ExitRequested: hands over work the process must finish before it ends (stopping what it
  /// started, say). The window shell runs it on the run time, in the order handed over, and
  /// ends the process once all of it has finished; what it throws is logged.
  std::function<void(asio::awaitable<void>)> finish_first;
};

using RunCallback = std::function<void(const App&, const RunEvent&)>;
using SetupStep = std::function<std::expected<void, std::string>(App&)>;

/// A part of the shell added by the application; initialised at build in the order added.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<void, std::string> initialize(App& app) = 0;
  virtual void on_event(const App&, const RunEvent&) {}
};

/// What a navigation filter is asked about. The engine does not say which frame a navigation
/// is for, only which document the main frame has committed.
enum class NavigationScope {
  AnyFrame,  ///< a navigation about to happen, in the main frame or in a sub-frame
  MainFrame  ///< a document the main frame has committed
};

/// Decides whether a navigation of a window to `url` is performed. A main-frame document it
/// refuses is replaced by the last main-frame page it admitted.
using NavigationFilter = std::function<bool(std::string_view url, NavigationScope scope)>;

struct WindowConfig {
  std::string label;
  std::string url;  ///< an external http(s) URL
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  NavigationFilter navigation_filter;  ///< none: every navigation is performed
};

struct AppInner;

/// The application handle. Cheap to copy; valid on every thread.
class App {
 public:
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

  // --- managed state (any thread)
  template <class T>
  bool manage(std::shared_ptr<T> value) const { return states().manage<T>(std::move(value)); }
  template <class T>
  std::shared_ptr<T> try_state() const { return states().try_get<T>(); }

  const ShellContext& context() const;

  /// The read-only install tree: $VELLMAR_RESOURCE_DIR when set, else the directory
  /// "resources" beside the executable. Error when neither names a directory.
  std::expected<std::string, std::string> resource_dir() const;

  // --- windows (any thread; waits for the main thread)
  std::expected<void, std::string> create_window(WindowConfig config) const;
  bool has_window(std::string_view label) const;
  /// Unminimizes, shows and brings the window forward; false when there is no such window.
  bool focus_window(std::string_view label) const;

  /// Sends an event to the top-level page of every window (any thread, does not wait).
  void emit(std::string_view event, const nlohmann::json& payload) const;
  /// The same with a payload that is a JSON text written by the caller (one valid JSON value).
  void emit_json_text(std::string_view event, std::string_view payload_text) const;

  /// Asks the event loop to end the process with `code` (any thread, does not wait).
  void exit(int code) const;

  /// Ends the application through the same path as an exit request with code 0 (the
  /// run-event callback sees it) and then starts the program again with the same arguments
  /// and environment (any thread, does not wait).
  void restart() const;

  /// Runs `fn` on the main thread; when called there, runs it at once.
  void run_on_main(std::function<void()> fn) const;

  /// Runs the main loop on the calling thread; ends the process with the exit code.
  [[noreturn]] void run(RunCallback callback) const;

  AppInner& inner() const { return *inner_; }

 private:
  StateMap& states() const;
  std::shared_ptr<AppInner> inner_;
};

class Builder {
 public:
  Builder();
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupStep step);
  Builder& invoke_handler(InvokeHandler handler);

  /// Initialises GTK and then every plug-in in order. The error names what failed.
  std::expected<App, std::string> build(ShellContext context);

 private:
  std::shared_ptr<StateMap> state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupStep setup_;
  InvokeHandler invoke_;
};

/// The resource directory: `env_value` (of VELLMAR_RESOURCE_DIR) when set and not empty, else
/// "resources" beside `executable`; an error text when that is not a directory.
std::expected<std::string, std::string> find_resource_dir(const char* env_value,
                                                          const std::filesystem::path& executable);

/// The message the shell writes when the setup step fails.
std::string setup_failure_message(std::string_view error);

}  // namespace wexel
