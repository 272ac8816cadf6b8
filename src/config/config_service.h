#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "config/config.h"
#include "utils/result.h"

namespace keldaro::config {

// The program's configuration while it runs, and the file it is saved to. The server and the SSH
// manager work from a snapshot taken when they start; the settings routes read and change the
// configuration here, and a change takes effect at the next start.
//
// Thread safety: every member may be called from any thread at once.
class ConfigService {
 public:
  // `file` is where change() saves; it is not read here.
  ConfigService(Config config, std::filesystem::path file);
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  // A copy of the configuration as it is now.
  [[nodiscard]] Config snapshot() const;

  // Runs `read` with the configuration under the read lock. `read` must not block or call back
  // into the service.
  void read(const std::function<void(const Config& config)>& read) const;

  // Runs `change` with the configuration under the write lock; when it returns true, the
  // configuration is then written to file() (config::Save). The text is made under the lock and
  // written after it is released, so no reader waits for the disk; writes are serialised, and a
  // text is never written over one made after it. Returns the write's error (the change stays in
  // memory, as the readers then see), success when nothing was to be written. `change` must not
  // block or call back into the service.
  [[nodiscard]] Result<void> change(const std::function<bool(Config& config)>& change);

  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;

  // Guards config_ and textVersion_. Taken alone; nothing waits while holding it, file I/O
  // included.
  mutable std::shared_mutex mu_;
  Config config_;
  uint64_t textVersion_ = 0;  // texts made so far

  // Orders the writes of the file. Taken only after mu_ is released, never together with it, so
  // a slow disk holds up other saves but no reader and no change.
  std::mutex fileMu_;
  uint64_t writtenVersion_ = 0;  // guarded by fileMu_: the version the file holds
};

}  // namespace keldaro::config
