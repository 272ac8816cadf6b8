#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "utils/result.h"

namespace keldaro::updater {

// What a copy over the installation changed, so that a copy failing part way can put every
// file back: originals that would be overwritten or removed are moved aside (a rename, not a
// copy: nothing can fail half way through saving one) into a folder inside the installation, and
// what the copy creates is recorded. Either rollback() or commit() ends it.
//
// One thread uses it at a time.
class ReplaceJournal {
 public:
  // `root`: the folder the copy writes into; every path handed in lies below it. The folder of
  // saved originals is made there on first need, under a name of this process's own.
  explicit ReplaceJournal(std::filesystem::path root);
  // Neither committed nor rolled back: the saved originals stay where they are, never lost.
  ~ReplaceJournal() = default;
  ReplaceJournal(const ReplaceJournal&) = delete;
  ReplaceJournal& operator=(const ReplaceJournal&) = delete;

  // Moves the existing `path` (a file, link or whole folder) out of the way into the saved folder.
  [[nodiscard]] Result<void> moveAside(const std::filesystem::path& path);
  // Records that the copy made `path` (a file, or an empty folder it made).
  void created(const std::filesystem::path& path, bool isFolder);

  // Undoes every change, newest first, and removes the saved folder. The first failure is
  // returned; the steps after it still run, and the saved folder then stays, with what could not
  // be put back.
  [[nodiscard]] Result<void> rollback();
  // Keeps the changes and removes the saved originals.
  [[nodiscard]] Result<void> commit();

  const std::filesystem::path& savedFolder() const { return saved_; }

 private:
  enum class Change { MovedAside, CreatedFile, CreatedFolder };
  struct Entry {
    Change change;
    std::filesystem::path path;   // in the installation
    std::filesystem::path saved;  // MovedAside: where the original is now
  };

  std::filesystem::path root_;
  std::filesystem::path saved_;
  std::vector<Entry> entries_;
};

}  // namespace keldaro::updater
