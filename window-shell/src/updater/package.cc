/*
 * Unpacks a tar package into a fresh directory beside an install tree and swaps it in for that
 * tree. install first checks the tree and its marker file, then makes a hidden staging directory
 * with mkdtemp and has unpack extract into it. It then checks that the staging copy holds the
 * named executable and the marker before exchanging the two directories. unpack streams entries
 * from memory through a libarchive reader and a disk writer. It checks each name with components
 * and link_stays_inside and rewrites it to an absolute path under the staging directory. Every
 * failure after staging exists removes that directory.
 */
#include "wexel/updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "wexel/text.h"

namespace wexel::package {
namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr free the reader and writer on every return path of unpack.
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The components of an entry name relative to the tree's root, or nothing when the name is
// absolute or climbs with "..". "." components and repeated slashes fall away.
std::optional<std::vector<std::string>> components(std::string_view name) {
  // "./a//b/c" gives {a, b, c}. "a/../b" is refused even though it ends inside the tree, because
  // any ".." component is refused.
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

// Whether a symbolic link at `link` (components) with `target` stays inside the tree.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // The caller passes a non-empty component list, so end() - 1 is valid; the last component is the
  // link's own name.
  std::vector<std::string> at(link.begin(), link.end() - 1);  // the link's directory
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    // Each ".." pops one directory and fails once none is left. For a link at bin/tool, "../lib/x"
    // ends at lib/x and is allowed, while "../../x" pops past the root and is refused.
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path p = root;
  for (const auto& part : parts) p /= part;
  return p;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<void, std::string> unpack(std::span<const std::uint8_t> data, const fs::path& dir) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  // Any compression filter is accepted, but only the tar and GNU tar formats.
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  // The names are made absolute below our own directory, so the absolute-path guard would
  // refuse every entry; the names were checked before that.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return std::unexpected(fill("cannot read the package: {}", {archive_error_string(reader.get())}));
  }
  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning lets extraction go on; any other status ends it with the reader's message.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return std::unexpected(fill("cannot read the package: {}", {archive_error_string(reader.get())}));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = components(name);
    if (!parts) return std::unexpected(fill("package entry {} leaves the install tree", {name}));
    // Names that reduce to nothing, such as "./", are skipped and do not count toward the empty
    // check.
    if (parts->empty()) continue;  // the archive's own root, "./"
    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (hardlink) {
      auto target = components(hardlink);
      if (!target || target->empty()) {
        return std::unexpected(fill("package entry {} links outside the install tree", {name}));
      }
      // Hard link targets are rewritten to absolute paths under dir, like entry names. A target
      // that reduces to nothing is refused.
      archive_entry_set_hardlink(entry, join(dir, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // Symbolic link targets stay relative as stored; only where they resolve from the link's
      // directory is checked.
      if (!target || !link_stays_inside(*parts, target)) {
        return std::unexpected(fill("package entry {} links outside the install tree", {name}));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(fill("package entry {} is not a file, directory or link", {name}));
    }
    // The entry is written at dir joined with its cleaned components, so "./a//b" lands at
    // dir/a/b.
    archive_entry_set_pathname(entry, join(dir, *parts).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(fill("cannot unpack {}: {}", {name, archive_error_string(writer.get())}));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // Blocks carry their own offsets, so sparse entries land in the right place. The loop stops
      // on EOF, and any other non-OK status counts as a read failure.
      while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected(fill("cannot unpack {}: {}", {name, archive_error_string(writer.get())}));
        }
      }
      if (r != ARCHIVE_EOF) {
        return std::unexpected(fill("cannot read the package: {}", {archive_error_string(reader.get())}));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return std::unexpected(fill("cannot unpack {}: {}", {name, archive_error_string(writer.get())}));
    }
    any = true;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected(fill("cannot unpack the package: {}", {archive_error_string(writer.get())}));
  }
  // An archive holding only its root directory, or nothing at all, is refused as empty.
  if (!any) return std::unexpected(std::string("the package is empty"));
  return {};
}

std::expected<void, std::string> install(std::span<const std::uint8_t> archive, const fs::path& tree_in,
                                         std::string_view executable) {
  std::error_code ec;
  // Resolving symbolic links here makes parent and base refer to the real directory that the
  // renames below act on.
  const fs::path tree = fs::canonical(tree_in, ec);
  if (ec) return std::unexpected(fill("install tree {}: {}", {tree_in.string(), ec.message()}));
  struct stat tree_stat {};
  if (::stat(tree.c_str(), &tree_stat) != 0 || !S_ISDIR(tree_stat.st_mode)) {
    return std::unexpected(fill("install tree {} is not a directory", {tree.string()}));
  }
  struct stat tree_marker {};
  // lstat, not stat, so a marker that is a symbolic link does not count. Without a regular marker
  // the directory is never touched.
  if (::lstat((tree / kTreeMarker).c_str(), &tree_marker) != 0 || !S_ISREG(tree_marker.st_mode)) {
    return std::unexpected(fill("{} is not an install tree (it has no {}); it is left alone",
                                {tree.string(), kTreeMarker}));
  }
  const fs::path parent = tree.parent_path();
  const std::string base = tree.filename().string();

  // The staging directory sits in the same parent and is hidden by a leading dot, so the final
  // renames stay on one file system. For /opt/app the template is /opt/.app.new-XXXXXX.
  std::string pattern = (parent / ("." + base + ".new-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    return std::unexpected(fill("cannot create a directory beside {}: {}", {tree.string(), errno_text(errno)}));
  }
  const fs::path staging = pattern;
  // Called on every failure once staging exists, and after a successful exchange to remove the old
  // tree.
  auto discard = [&] { fs::remove_all(staging, ec); };

  if (auto done = unpack(archive, staging); !done) {
    discard();
    return done;
  }
  struct stat exe {};
  // The executable must be a regular file, not a link, with the owner execute bit set.
  if (::lstat((staging / executable).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) || !(exe.st_mode & S_IXUSR)) {
    discard();
    return std::unexpected(fill("the package holds no executable {}", {executable}));
  }
  struct stat marker {};
  if (::lstat((staging / kTreeMarker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
    discard();
    return std::unexpected(fill("the package is not an install tree (it has no {})", {kTreeMarker}));
  }
  ::chmod(staging.c_str(), tree_stat.st_mode & 07777);

  // One atomic exchange where the file system offers it; the old tree then sits at the
  // staging name and is removed. The fallback's two renames put the old tree back when the
  // second one fails.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0) {
    discard();
    return {};
  }
  // EINVAL and ENOSYS mean the file system or kernel lacks the exchange, so only these fall
  // through to the two-rename path. Any other error stops with the old tree still in place.
  if (errno != EINVAL && errno != ENOSYS) {
    int err = errno;
    discard();
    return std::unexpected(fill("cannot swap in the new install tree: {}", {errno_text(err)}));
  }
  std::string old_pattern = (parent / ("." + base + ".old-XXXXXX")).string();
  // The directory is made and removed at once only to reserve an unused hidden name that the old
  // tree can be renamed to.
  if (!::mkdtemp(old_pattern.data()) || ::rmdir(old_pattern.c_str()) != 0) {
    int err = errno;
    discard();
    return std::unexpected(fill("cannot create a directory beside {}: {}", {tree.string(), errno_text(err)}));
  }
  if (::rename(tree.c_str(), old_pattern.c_str()) != 0) {
    int err = errno;
    discard();
    return std::unexpected(fill("cannot move the old install tree aside: {}", {errno_text(err)}));
  }
  // Between the two renames the tree path is briefly absent.
  if (::rename(staging.c_str(), tree.c_str()) != 0) {
    int err = errno;
    ::rename(old_pattern.c_str(), tree.c_str());
    discard();
    return std::unexpected(fill("cannot move the new install tree in place: {}", {errno_text(err)}));
  }
  fs::remove_all(old_pattern, ec);
  return {};
}

}  // namespace wexel::package
