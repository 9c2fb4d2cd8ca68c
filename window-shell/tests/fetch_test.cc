// The updater's HTTPS transfer against a server on loopback (fixtures/fetch_server.py) whose
// certificate a CA made for this run signs; the CA is trusted through SSL_CERT_FILE.
#include "wexel/updater/fetch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Every test shares one server and one trust setup, made in SetUpTestSuite and undone in
// TearDownTestSuite; the static members carry them between the two.
class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the directory name keeps parallel runs of this suite from sharing key
    // files.
    dir_ = fs::temp_directory_path() / ("fetch-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string make =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=ca -keyout ca.key -out ca.pem"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 &&"
        " openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout s.key -out s.csr >/dev/null 2>&1 &&"
        " echo subjectAltName=IP:127.0.0.1 > ext.cnf &&"
        " openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf"
        " -out s.pem >/dev/null 2>&1";
    // std::system gives 0 only when every step joined by && succeeded, so any failing openssl step
    // stops the setup here.
    ASSERT_EQ(std::system(make.c_str()), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child's standard output goes into the pipe, and _exit(127) ends it if python3 cannot be
    // started, so it never runs on into the test code.
    server_ = ::fork();
    if (server_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", FETCH_SERVER, (d + "/s.pem").c_str(), (d + "/s.key").c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // fscanf waits for the port the server prints first; closing the write end just before lets a
    // server that dies early show as end of input, which fails the assert instead of hanging.
    FILE* f = ::fdopen(out[0], "r");
    int port = 0;
    ASSERT_EQ(std::fscanf(f, "%d", &port), 1);
    std::fclose(f);
    // The host is the IP written into the certificate's subjectAltName, so the name check passes.
    origin_ = "https://127.0.0.1:" + std::to_string(port);
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    fs::remove_all(dir_);
  }

  // The default limit of 1500 bytes is the number the limit tests expect in their error text.
  static wexel::fetch::Options options(std::uint64_t max_bytes = 1500) {
    wexel::fetch::Options o;
    o.accept = "application/octet-stream";
    o.max_bytes = max_bytes;
    o.status_failure = "Download request failed with status";
    return o;
  }

  static fs::path dir_;
  static pid_t server_;
  static std::string origin_;
};
fs::path FetchTest::dir_;
pid_t FetchTest::server_ = 0;
std::string FetchTest::origin_;

TEST_F(FetchTest, ChunksReportTheStatedTotal) {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  int chunks = 0;
  auto r = wexel::fetch::get(origin_ + "/ok", options(), [&](std::size_t n, std::optional<std::uint64_t> t) {
    received += n;
    total = t;
    ++chunks;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_EQ(received, 1000u);
  EXPECT_EQ(total, 1000u);
  EXPECT_GE(chunks, 1);

  auto accept = wexel::fetch::get(origin_ + "/accept", options());
  ASSERT_TRUE(accept) << accept.error();
  EXPECT_EQ(std::string(accept->body.begin(), accept->body.end()), "application/octet-stream");
}

TEST_F(FetchTest, BodiesAboveTheLimitFail) {
  // Stated above the limit: refused before the body is read.
  bool any_chunk = false;
  // A length stated above the limit is refused before the callback is called even once.
  auto stated = wexel::fetch::get(origin_ + "/stated", options(), [&](auto, auto) { any_chunk = true; });
  ASSERT_FALSE(stated);
  EXPECT_EQ(stated.error(), "response exceeds the limit of 1500 bytes");
  EXPECT_FALSE(any_chunk);
  // Unstated: cut off once the received bytes pass the limit.
  std::optional<std::uint64_t> total = 1;
  auto unstated = wexel::fetch::get(origin_ + "/unstated", options(), [&](auto, auto t) { total = t; });
  ASSERT_FALSE(unstated);
  EXPECT_EQ(unstated.error(), "response exceeds the limit of 1500 bytes");
  EXPECT_EQ(total, std::nullopt);
  // The same response fits under 4000 bytes, so only the limit caused the failure above.
  EXPECT_TRUE(wexel::fetch::get(origin_ + "/unstated", options(4000)));
}

TEST_F(FetchTest, RefusalsAndInsecureSchemes) {
  auto teapot = wexel::fetch::get(origin_ + "/teapot", options());
  ASSERT_FALSE(teapot);
  // The failure text is the status_failure option, then the code and phrase, inside backticks.
  EXPECT_EQ(teapot.error(), "`Download request failed with status: 418 I'm a Teapot`");  // the server's own reason phrase
  auto missing = wexel::fetch::get(origin_ + "/missing", options());
  EXPECT_EQ(missing.error(), "`Download request failed with status: 404 Not Found`");
  EXPECT_FALSE(wexel::fetch::get(origin_ + "/redirect", options()));
  EXPECT_FALSE(wexel::fetch::get("http://127.0.0.1:1/ok", options()));
  // With an empty phrase given, the standard phrase for the code is returned.
  EXPECT_EQ(wexel::fetch::reason_phrase(500, ""), "Internal Server Error");
}

}  // namespace
