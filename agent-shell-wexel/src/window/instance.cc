/*
 * Brings the window main forward when this process's single-instance callback fires, and offers
 * the current launch to another process over a Unix stream socket under /tmp. The callback sets
 * INSTANCE_PING. The hand-off clears that flag before sending and polls it afterwards, so a
 * message that reached this same process is not counted as delivered.
 */
#include "window/instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "wexel/single_instance.h"

namespace shell {

void on_second_instance(const wexel::App& app, std::vector<std::string>, std::string) {
  // Set before the reveal, so that a hand-off attempt polling the flag sees it as soon as the
  // callback runs.
  INSTANCE_PING = true;
  reveal_main_window(app);
}

void reveal_main_window(const wexel::App& app) {
  if (!app.has_window("main")) {
    // The window does not exist yet; the flag keeps the request so that it can be honoured once
    // main is created.
    REVEAL_WHEN_READY = true;
    return;
  }
  focus_main_window(app);
  // Once more from the main loop, after the requests above have been handled.
  app.run_on_main([app] { focus_main_window(app); });
}

void focus_main_window(const wexel::App& app) { (void)app.focus_window("main"); }

std::string handoff_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    // For example, the identifier app.sample-x gives /tmp/app_sample_x_si.sock.
    if (c == '-' || c == '.') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

std::string handoff_message(std::string_view cwd, const std::vector<std::string>& args) {
  std::string message(cwd);
  // For cwd /w and args {a, b} the message is /w, two zero bytes, a, one zero byte, b. With no
  // arguments it ends after the two zero bytes.
  message.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message += args[i];
  }
  return message;
}

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A send timeout
    // also ends the loop with false.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool wake_other_desktop_app(const wexel::App& app) { return wake_other_desktop_app(app.context().identifier); }

bool wake_other_desktop_app(std::string_view identifier) {
  INSTANCE_PING = false;
  const std::string path = handoff_socket_path(identifier);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero must fit in sun_path; a longer path is refused rather than
  // cut.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A failed connect means that no process is listening on the socket.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  const timeval timeout{0, 200'000};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    ::close(fd);
    return false;
  }
  const std::string message = handoff_message(wexel::current_directory_utf8(), wexel::process_arguments());
  // Three writes: the directory, the two zero bytes, the arguments.
  const std::size_t dir_end = message.find(std::string_view("\0\0", 2));
  const std::string_view all(message);
  const bool written = write_all(fd, all.substr(0, dir_end)) && write_all(fd, all.substr(dir_end, 2)) &&
                       write_all(fd, all.substr(dir_end + 2));
  ::close(fd);
  if (!written) return false;

  if (INSTANCE_PING) return false;
  // Nine waits of 20 ms plus a final one give about 200 ms for this process's own callback to show
  // that the socket led back here.
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (INSTANCE_PING) return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

}  // namespace shell
