#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.h"

namespace keldaro::storage {

template <class Value>
class JsonStore;

// The passphrase the database history stores encrypt with unless told otherwise. Files written
// with it must stay readable, so it never changes.
inline constexpr std::string_view kDefaultHistoryPassphrase = "builtin-store-pass";

// When an entry was last used, with the UTC offset it is written in: an entry read from a file
// keeps its offset, so rewriting the file leaves untouched entries byte for byte as they were.
struct HistoryTime {
  std::optional<std::chrono::system_clock::time_point> at;  // empty: never set, written as year 1
  int utcOffset = 0;                                        // seconds east of UTC
};

// One remembered database connection per engine. `password` is encrypted text when `encrypted`
// is true (as stored), or the secret itself (as GetHistory answers it).
struct MySQLHistoryItem {
  std::string id;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string database;
  std::string container;
  bool encrypted = false;
  HistoryTime lastUsed;
  std::string alias;
};

// PostgreSQL and MongoDB remember the same fields; `Engine` only keeps their types apart.
template <class Engine>
struct HostUserHistoryItem {
  std::string id;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string database;
  bool encrypted = false;
  HistoryTime lastUsed;
  std::string alias;
};

struct PGEngine;
struct MongoEngine;
using PGHistoryItem = HostUserHistoryItem<PGEngine>;
using MongoHistoryItem = HostUserHistoryItem<MongoEngine>;

struct RedisHistoryItem {
  std::string id;
  std::string host;
  int64_t port = 0;
  std::string password;
  int64_t db = 0;
  std::string container;
  bool encrypted = false;
  HistoryTime lastUsed;
  std::string alias;
};

// An item as the store file and the answers write it: keys in declaration order, empty optional
// fields left out.
nlohmann::ordered_json toJson(const MySQLHistoryItem& item);
nlohmann::ordered_json toJson(const PGHistoryItem& item);
nlohmann::ordered_json toJson(const MongoHistoryItem& item);
nlohmann::ordered_json toJson(const RedisHistoryItem& item);

// The connection history of one database engine, kept newest first in one JSON file.
//
// AddHistory encrypts the password, then merges the item into the first entry with the same
// connection key (host, port and user; for Redis host, port and db number) or appends it under
// a new identifier: the local time as 14 digits and the engine's suffix ("20250301140509m"),
// with "-2", "-3", ... when an entry made in the same second holds that one already.
//
// Example:
//   storage::MySQLStorage store({.file = folder / "mysql_history.json"});
//   if (auto r = store.AddHistory({.host = "db1", .port = 3306, .username = "root", .password = pw}); !r) ...
//   for (const auto& item : store.GetHistory()) ...  // passwords in the clear
//
// Thread safety: every member may be called from any thread; the file is written under the
// store's own locks, never another store's.
template <class Item>
class HistoryStore {
 public:
  struct Options {
    std::filesystem::path file;
    std::string passphrase = std::string(kDefaultHistoryPassphrase);
    // The current time; the system clock when empty. Tests fix it.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  // Loads `options.file` (missing: empty; damaged: kept as "<file>.bad", empty). The file's
  // folder must exist for changes to be saved; every save gives the file mode 0600.
  explicit HistoryStore(Options options);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Copies of all entries, newest first, passwords decrypted. A password that does not decrypt
  // (the passphrase changed) comes back empty and is logged; an entry not marked encrypted comes
  // back as stored.
  std::vector<Item> GetHistory() const;

  // Records a connection (see above); sets the entry's last use to now. Fails when encryption
  // fails (nothing changed) or the file cannot be written (the change is kept in memory).
  [[nodiscard]] Result<void> AddHistory(Item item);

  // Removes every entry with `id` and rewrites the file, also when none had it.
  [[nodiscard]] Result<void> DeleteHistory(std::string_view id);

  // Replaces the passphrase for later additions and readings; stored entries stay as they are.
  void SetSecretKey(std::string passphrase);

  const std::filesystem::path& file() const;

 private:
  std::string passphrase() const;

  std::function<std::chrono::system_clock::time_point()> now_;
  std::unique_ptr<JsonStore<std::vector<Item>>> store_;
  // Guards passphrase_ alone; held only to copy or replace it.
  mutable std::mutex passphraseMu_;
  std::string passphrase_;
};

extern template class HistoryStore<MySQLHistoryItem>;
extern template class HistoryStore<PGHistoryItem>;
extern template class HistoryStore<MongoHistoryItem>;
extern template class HistoryStore<RedisHistoryItem>;

using MySQLStorage = HistoryStore<MySQLHistoryItem>;
using PGStorage = HistoryStore<PGHistoryItem>;
using MongoStorage = HistoryStore<MongoHistoryItem>;
using RedisStorage = HistoryStore<RedisHistoryItem>;

}  // namespace keldaro::storage
