#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "window/instance.h"
#include "wexel/single_instance.h"

namespace shell {
namespace {

TEST(SingleInstance, NamesComeFromTheIdentifier) {
  const struct {
    const char* identifier;
    const char* bus_name;
    const char* object_path;
    const char* socket;
  } cases[] = {
      {"com.example.ostine", "com.example.ostine.SingleInstance", "/com/example/ostine/SingleInstance",
       "/tmp/com_example_ostine_si.sock"},
      {"org.my-app.desk-top", "org.my-app.desk-top.SingleInstance", "/org/my_app/desk_top/SingleInstance",
       "/tmp/org_my_app_desk_top_si.sock"},
  };
  for (const auto& c : cases) {
    const auto names = wexel::single_instance_names(c.identifier);
    EXPECT_EQ(names.bus_name, c.bus_name);
    EXPECT_EQ(names.object_path, c.object_path);
    EXPECT_EQ(handoff_socket_path(c.identifier), c.socket);
  }
}

TEST(SingleInstance, HandOffMessageBytes) {
  using namespace std::string_literals;
  EXPECT_EQ(handoff_message("/home/u", {"/usr/bin/vellmar-agent", "a b", ""}),
            "/home/u\0\0/usr/bin/vellmar-agent\0a b\0"s);
  EXPECT_EQ(handoff_message("", {"prog"}), "\0\0prog"s);
  EXPECT_EQ(handoff_message("/", {}), "/\0\0"s);
}

// A unique identifier per run, so that the socket path is ours alone.
std::string test_identifier() { return "test.wake-" + std::to_string(::getpid()); }

TEST(SingleInstance, WakeWithoutAListenerFailsAtOnce) {
  EXPECT_FALSE(wake_other_desktop_app(test_identifier()));
}

class Listener {
 public:
  explicit Listener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      for (ssize_t n; peer >= 0 && (n = ::read(peer, buf, sizeof buf)) > 0;) received_.append(buf, n);
      if (peer >= 0) ::close(peer);
    });
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string received() {
    thread_.join();
    return received_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

TEST(SingleInstance, WakeReachesAListeningPeer) {
  Listener peer(handoff_socket_path(test_identifier()));
  EXPECT_TRUE(wake_other_desktop_app(test_identifier()));
  const std::string message = peer.received();
  const auto expected = handoff_message(wexel::current_directory_utf8(), wexel::process_arguments());
  EXPECT_EQ(message, expected);
}

}  // namespace
}  // namespace shell
