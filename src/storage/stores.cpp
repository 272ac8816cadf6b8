/*
 * Opens the settings and the five connection histories on files of one data folder, with the SSH
 * history's path made absolute first and the other paths used as joined.
 */
#include "storage/stores.h"

#include <string>
#include <system_error>

namespace keldaro::storage {
namespace {

namespace fs = std::filesystem;

// The SSH history is resolved once, so a later change of working folder cannot move it.
fs::path sshHistoryFile(const fs::path& folder) {
  std::error_code ec;
  auto file = fs::absolute(folder / "ssh_history.json", ec);
  // The error_code overload reports failure without throwing; the joined path then serves as it
  // stands, so the store still gets a file name.
  return ec ? folder / "ssh_history.json" : file;
}

template <class Store>
typename Store::Options historyIn(const fs::path& folder, const char* name) {
  return typename Store::Options{.file = folder / name};
}

}  // namespace

Stores::Stores(const fs::path& folder)
    : settings(folder / "settings.json"),
      sshHistory(sshHistoryFile(folder), std::string(kDefaultHistoryPassphrase)),
      mysqlHistory(historyIn<MySQLStorage>(folder, "mysql_history.json")),
      pgHistory(historyIn<PGStorage>(folder, "pg_history.json")),
      mongoHistory(historyIn<MongoStorage>(folder, "mongo_history.json")),
      redisHistory(historyIn<RedisStorage>(folder, "redis_history.json")) {}

}  // namespace keldaro::storage
