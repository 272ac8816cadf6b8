#pragma once

#include <filesystem>

#include "storage/db_history.h"
#include "storage/settings_storage.h"
#include "storage/ssh_history.h"

namespace keldaro::storage {

// Every store of one server, each in its file of one data folder: ssh_history.json,
// settings.json and <engine>_history.json for mysql, pg, mongo and redis. The histories seal
// secrets with kDefaultHistoryPassphrase until their owner sets another.
//
// A relative folder is taken against the working folder: once, here, for the SSH history; at
// each write for the other stores.
//
// Thread safety: as each store's.
struct Stores {
  // Makes `folder` (mode 0755, with missing parents) when it does not exist, then opens every
  // store in it. A folder that cannot be made only makes every later write fail.
  explicit Stores(const std::filesystem::path& folder);
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  SettingsStorage settings;  // first: its constructor makes the folder the others write to
  Storage sshHistory;
  MySQLStorage mysqlHistory;
  PGStorage pgHistory;
  MongoStorage mongoHistory;
  RedisStorage redisHistory;
};

}  // namespace keldaro::storage
