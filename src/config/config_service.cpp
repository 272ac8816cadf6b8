/*
 * Holds the live configuration behind a reader/writer lock and saves it after a change. A change
 * is applied and encoded under that lock, then written under a second one, and a version number
 * taken with the text decides whether it may still reach the disk.
 */
#include "config/config_service.h"

#include <string>
#include <utility>

#include "config/config_file.h"

namespace keldaro::config {

ConfigService::ConfigService(Config config, std::filesystem::path file)
    : file_(std::move(file)), config_(std::move(config)) {}

Config ConfigService::snapshot() const {
  std::shared_lock lock(mu_);
  return config_;
}

void ConfigService::read(const std::function<void(const Config&)>& read) const {
  std::shared_lock lock(mu_);
  read(config_);
}

Result<void> ConfigService::change(const std::function<bool(Config&)>& change) {
  std::string text;
  uint64_t version = 0;
  {
    std::unique_lock lock(mu_);
    if (!change(config_)) return {};
    auto encoded = Encode(config_);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    text = std::move(*encoded);
    version = ++textVersion_;
  }
  // Changes may arrive here out of order: if version 2 was written first, version 1 finds 1 < 2
  // and returns success without touching the file.
  std::lock_guard fileLock(fileMu_);
  // Each text holds every change made before it, so a later one already on disk covers this one.
  if (version < writtenVersion_) return {};
  auto written = WriteEncoded(file_, text);
  if (written) writtenVersion_ = version;
  return written;
}

}  // namespace keldaro::config
