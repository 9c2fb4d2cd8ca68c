/*
 * Reads, parses and writes the runner's record files and works out install paths and URLs from a
 * `RunnerContext`. The lock and the configuration are read through `read_record_file` and parsed
 * by `runner_json` records, which turn each field error into a message. The configuration is
 * written through `render_config`, then `write_whole_file` to a temporary name, then a rename, all
 * under one mutex. Path helpers compare paths, test for regular files, and derive the default and
 * custom install directories from the user data directory.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "strict_json.h"
#include "messages.h"
#include "wexel/child_process.h"
#include "wexel/small_file.h"
#include "wexel/utf8.h"

#ifndef OSTINE_PYTHON_RUNNER_BASE_URL
#error "OSTINE_PYTHON_RUNNER_BASE_URL must be set by the build"
#endif

namespace fs = std::filesystem;

namespace python_runner {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

std::expected<PythonRunnerTarget, std::string> parse_target(const runner_json::Record& record) {
  // The record must be an object before its fields are read. The first field that is missing or
  // not a string ends the parse with its error.
  if (auto self = record.object("a target object"); !self) return std::unexpected(self.error());
  PythonRunnerTarget target;
  // Each key is paired with the member it fills, so the three required strings share one
  // read-and-fail path.
  for (auto [key, field] : {std::pair{"triple", &target.triple}, {"sha256", &target.sha256}, {"runner", &target.runner}}) {
    auto text = record.required_string(key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return target;
}

/// Writes all of `text` to a new file at `file`, replacing what stood there. Whatever was left
/// at that name goes first: opening a FIFO there would wait for a reader with a worker thread
/// held, and a link would carry the bytes to wherever it points.
std::expected<void, std::string> write_whole_file(const fs::path& file, std::string_view text) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  // O_EXCL makes the open fail rather than reuse anything created at the name after the unlink.
  // O_NOFOLLOW refuses a final symbolic link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write is retried. A partial write only drops the bytes already written, and
    // the loop goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // An error from close is reported too, since close can report a failed write.
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

// nlohmann's dump gives the text quoted and escaped as a JSON string literal.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::expected<std::string, std::string> read_record_file(const fs::path& file) {
  auto bytes = wexel::read_small_file(file);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));
  return std::move(*bytes);
}

std::expected<PythonRunnerLock, std::string> PythonRunnerLock::parse(std::string_view text) {
  auto doc = runner_json::parse_strict(text, "targets");
  if (!doc) return std::unexpected(doc.error());
  const runner_json::Record root(*doc, "");
  // The empty pointer names the whole document, so root errors point at the top.
  if (auto self = root.object("a lock object"); !self) return std::unexpected(self.error());
  PythonRunnerLock lock;
  for (auto [key, field] : {std::pair{"version", &lock.version},
                            {"pythonVersion", &lock.python_version},
                            {"pythonBuildStandaloneRelease", &lock.python_build_standalone_release}}) {
    auto value = root.required_string(key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  const auto targets = doc->value.find("targets");
  // `targets` is looked up in the raw document so that its absence can be reported against the
  // root.
  if (targets == doc->value.end()) return std::unexpected(root.fault({}, "missing field `targets`"));
  const runner_json::Record targets_record(*doc, "/targets");
  if (auto self = targets_record.object("a map"); !self) return std::unexpected(self.error());
  for (const auto& [platform, value] : targets->items()) {
    // Each platform's record gets the pointer "/targets/<key>" built by `child_pointer`. Any bad
    // target fails the whole lock, even one for a platform this build never uses.
    auto target = parse_target(runner_json::Record(*doc, wexel::json::child_pointer("/targets", platform)));
    if (!target) return std::unexpected(target.error());
    lock.targets.insert_or_assign(platform, std::move(*target));
  }
  return lock;
}

std::expected<PythonRunnerLock, std::string> PythonRunnerLock::read(const fs::path& file) {
  auto bytes = read_record_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  // The UTF-8 check comes before parsing and gives its own fixed message.
  if (!wexel::is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
  return parse(*bytes);
}

const PythonRunnerTarget* PythonRunnerLock::target(std::string_view platform) const {
  // The map's key is `std::string`, so the view is copied for the lookup.
  const auto it = targets.find(std::string(platform));
  return it == targets.end() ? nullptr : &it->second;
}

std::expected<RunnerConfig, std::string> parse_config(std::string_view text) {
  auto doc = runner_json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  const runner_json::Record root(*doc, "");
  if (auto self = root.object("a config object"); !self) return std::unexpected(self.error());
  // `source` is read but not checked against its known values.
  auto source = root.required_string("source");
  if (!source) return std::unexpected(source.error());
  auto url = root.optional_string("url");
  if (!url) return std::unexpected(url.error());
  auto path = root.optional_string("path");
  if (!path) return std::unexpected(path.error());
  auto runner = root.required_string("runner");
  if (!runner) return std::unexpected(runner.error());
  return RunnerConfig{std::move(*source), std::move(*url), std::move(*path), fs::path(std::move(*runner))};
}

std::expected<std::string, std::string> render_config(const RunnerConfig& config) {
  // Each written string must be valid UTF-8 and free of NUL bytes, and is then quoted as JSON.
  const auto checked = [](std::string_view text) -> std::expected<std::string, std::string> {
    if (!wexel::is_valid_utf8(text)) return std::unexpected("path contains invalid UTF-8 characters");
    if (wexel::holds_nul(text)) return std::unexpected(std::string(messages::kPathHoldsNul));
    return json_string(text);
  };
  std::vector<std::pair<std::string_view, std::string>> members;
  // The member order is fixed: source, url, path, runner. `url` and `path` are written only when
  // set. `source` is not optional, so its pointer is null and it is handled by name.
  for (auto [key, value] : {std::pair<std::string_view, const std::optional<std::string>*>{"source", nullptr},
                            {"url", &config.url},
                            {"path", &config.path}}) {
    if (key == "source") {
      auto text = checked(config.source);
      if (!text) return std::unexpected(text.error());
      members.emplace_back(key, std::move(*text));
    } else if (*value) {
      auto text = checked(**value);
      if (!text) return std::unexpected(text.error());
      members.emplace_back(key, std::move(*text));
    }
  }
  auto runner = checked(config.runner.native());
  if (!runner) return std::unexpected(runner.error());
  members.emplace_back("runner", std::move(*runner));

  // For example, `{` newline `  "source": "default",` newline `  "runner": "<path>"` newline `}`,
  // with no final newline.
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  \"";
    out += members[i].first;
    out += "\": ";
    out += members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::optional<RunnerConfig> read_config(const fs::path& user_data_dir) {
  auto bytes = read_record_file(user_data_dir / "python-runner/config.json");
  // Every read or parse failure becomes nothing, and the error text is dropped.
  if (!bytes) return std::nullopt;
  auto config = parse_config(*bytes);
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::expected<void, std::string> write_config(const fs::path& user_data_dir, const RunnerConfig& config) {
  const fs::path target = user_data_dir / "python-runner/config.json";
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected("Python runner config has no parent directory");

  // Every writer uses the one temporary name; one writer at a time keeps a reader from ever
  // seeing two writers' bytes mixed.
  static std::mutex write_mutex;
  // The lock covers everything from creating the directory to the rename.
  std::lock_guard lock(write_mutex);

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  auto text = render_config(config);
  if (!text) return std::unexpected(text.error());
  fs::path temporary = target;
  // "config.json" becomes "config.json.tmp", in the same directory as the target.
  temporary.replace_extension("json.tmp");
  if (auto written = write_whole_file(temporary, *text); !written) return written;
  // POSIX rename replaces the target in one step, so a reader sees either the old file or the new
  // one, never a partial file.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

bool is_regular_file_at(const fs::path& path) {
  // The system would look only at the part before a NUL.
  if (wexel::holds_nul(path.native())) return false;
  std::error_code ec;
  // The error_code overload turns any stat failure into false instead of throwing.
  return fs::is_regular_file(path, ec);
}

bool is_absolute_regular_file(const fs::path& path) {
  return path.is_absolute() && is_regular_file_at(path);
}

std::optional<fs::path> configured_runner(const fs::path& user_data_dir) {
  auto config = read_config(user_data_dir);
  // A relative runner path is rejected even if it would name a file from the working directory.
  if (!config || !is_absolute_regular_file(config->runner)) return std::nullopt;
  return config->runner;
}

std::optional<fs::path> default_runner(const fs::path& user_data_dir, const PythonRunnerLock& lock,
                                       std::string_view platform, const PythonRunnerTarget& target) {
  // This is the same place as `default_destination` joined with the target's runner path: <user
  // data>/python-runner/<lock version>/<platform>/<runner>.
  const fs::path runner = user_data_dir / "python-runner" / lock.version / platform / target.runner;
  if (!is_regular_file_at(runner)) return std::nullopt;
  return runner;
}

fs::path default_destination(const RunnerContext& context) {
  return context.user_data_dir / "python-runner" / context.lock.version / context.platform;
}

fs::path custom_destination(const RunnerContext& context, std::string_view url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 of the URL bytes. Its first 6 bytes give 12 hex digits after "custom-", so the same
  // URL always maps to the same directory.
  EVP_Digest(url.data(), url.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "custom-";
  for (int i = 0; i < 6; ++i) {
    // The high nibble is written before the low one; for example, byte 0x3f gives "3f".
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0x0f];
  }
  return context.user_data_dir / "python-runner" / name;
}

std::string_view default_download_base() { return OSTINE_PYTHON_RUNNER_BASE_URL; }

std::string default_url(const RunnerContext& context) {
  const PythonRunnerLock& lock = context.lock;
  // With release R, Python version V and triple T, the result is base +
  // "R/cpython-V+R-T-install_only_stripped.tar.gz".
  return std::string(default_download_base()) + lock.python_build_standalone_release + "/cpython-" +
         lock.python_version + "+" + lock.python_build_standalone_release + "-" + context.target.triple +
         "-install_only_stripped.tar.gz";
}

bool same_path(const fs::path& a, const fs::path& b) {
  const auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const fs::path& part : p) {
      // Empty parts (from a trailing separator) and "." parts are skipped. ".." is kept and links
      // are not resolved. So "/a/./b/" equals "/a/b", but "/a/b" and "a/b" differ by absoluteness.
      if (part.empty() || part == ".") continue;
      out.push_back(part.native());
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

bool same_runner(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  // Two absent runners count as the same; one absent and one present count as different.
  if (!a || !b) return !a && !b;
  return same_path(*a, *b);
}

std::string_view RunnerPhase::name() const {
  // A phase reported by the installer takes precedence over the stored enum.
  if (reported_) return *reported_;
  switch (phase_) {
    case Phase::Idle: return "idle";
    case Phase::Downloading: return "downloading";
    case Phase::Ready: return "ready";
    case Phase::Error: return "error";
  }
  // Reached only for a value outside the four named phases.
  return "idle";
}

// Same text as wexel's `display_path`, exposed in this namespace.
std::string display_path(const fs::path& path) { return wexel::display_path(path); }

}  // namespace python_runner
