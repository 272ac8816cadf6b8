/*
 * Keeps an undo list for changes to a folder tree. Originals are renamed into a folder below the
 * root, new files and folders are only noted, and the order of the entries is what makes the undo
 * work. A caller must therefore record each change as it happens, then finish with rollback or
 * commit, both of which empty the list.
 */
#include "replace_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "utils/file_io.h"

namespace keldaro::updater {

namespace fs = std::filesystem;

ReplaceJournal::ReplaceJournal(fs::path root)
    : root_(std::move(root)), saved_(root_ / fmt::format(".update-rollback-{}", ::getpid())) {}

Result<void> ReplaceJournal::moveAside(const fs::path& path) {
  fs::path relative = path.lexically_relative(root_);
  // The path below the root is repeated below the saved folder, so bin/x is kept as <saved>/bin/x
  // and equal file names from different folders do not collide.
  if (relative.empty() || *relative.begin() == "..") {
    return fail(fmt::format("{} 不在 {} 之下", path.string(), root_.string()));
  }
  fs::path target = saved_ / relative;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(utils::fileError("mkdir", target.parent_path(), ec.value()));
  if (::rename(path.c_str(), target.c_str()) != 0) return fail(utils::fileError("rename", path, errno));
  // Recorded only once the rename has worked, so rollback never tries to bring back a file that
  // did not move.
  entries_.push_back({Change::MovedAside, path, target});
  return {};
}

void ReplaceJournal::created(const fs::path& path, bool isFolder) {
  entries_.push_back({isFolder ? Change::CreatedFolder : Change::CreatedFile, path, {}});
}

Result<void> ReplaceJournal::rollback() {
  std::optional<Error> first;
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  // Newest first, or the steps block each other: with web/dist moved aside, then made anew and
  // filled, the new files must go before rmdir can work, and the new folder before the old one
  // returns.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    switch (it->change) {
      case Change::CreatedFile:
        // Already gone is as good as removed.
        if (::unlink(it->path.c_str()) != 0 && errno != ENOENT) note(utils::fileError("remove", it->path, errno));
        break;
      case Change::CreatedFolder:
        if (::rmdir(it->path.c_str()) != 0 && errno != ENOENT) note(utils::fileError("remove", it->path, errno));
        break;
      case Change::MovedAside:
        if (::rename(it->saved.c_str(), it->path.c_str()) != 0) note(utils::fileError("rename", it->saved, errno));
        break;
    }
  }
  entries_.clear();
  // Returns before remove_all, since the saved folder may hold the only copy of an original.
  if (first) return fail(std::move(*first));
  std::error_code ec;
  fs::remove_all(saved_, ec);
  if (ec) return fail(utils::fileError("remove", saved_, ec.value()));
  return {};
}

Result<void> ReplaceJournal::commit() {
  entries_.clear();
  std::error_code ec;
  fs::remove_all(saved_, ec);
  if (ec) return fail(utils::fileError("remove", saved_, ec.value()));
  return {};
}

}  // namespace keldaro::updater
