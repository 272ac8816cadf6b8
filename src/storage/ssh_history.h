#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.h"

namespace keldaro::storage {

template <class Value>
class JsonStore;

// One saved SSH connection. `password`, `keyContent` and `passphrase` hold encrypted text
// (utils::SecureEncrypt) iff `encrypted`; `keyPath` names a file and is never encrypted.
struct SSHHistoryItem {
  std::string id;  // creation time "20250301140509", "-2", "-3"... when that second is taken
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string authType;  // "password", "key" or "key_password"; kept as given
  std::string password;
  std::string keyPath;
  std::string keyContent;
  std::string passphrase;
  bool encrypted = false;
  std::chrono::system_clock::time_point lastUsed{};
  std::string alias;
  bool autoConnect = false;

  bool operator==(const SSHHistoryItem&) const = default;
};

// The item as it appears in the file and in answers: keys id, host, port, username, auth_type,
// password, key_path, key_content, passphrase, encrypted, last_used, alias, auto_connect in this
// order; the five texts from password to passphrase and alias are left out when empty,
// encrypted when false. last_used is RFC 3339 in the local zone with up to nine fraction digits.
nlohmann::ordered_json toJson(const SSHHistoryItem& item);

// The SSH connection history: every host the user connected to, newest first, kept in one JSON
// file (mode 0600, set again on every save) that is rewritten whole and atomically on every change. Secrets
// are encrypted under the store's passphrase before they are kept.
//
// Thread safety: every member may be called from any thread at once. Changes are serialised;
// readers get copies.
class Storage {
 public:
  // Reads `file` (missing, null or damaged: an empty store; see JsonStore). Its folder must exist
  // for changes to be written. `secretKey` is the passphrase until SetSecretKey.
  Storage(std::filesystem::path file, std::string secretKey);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // The passphrase for later additions and readings. Stored entries are not re-encrypted: those
  // written under another passphrase read back with empty secrets.
  void SetSecretKey(std::string passphrase);

  // Records a connection. An entry with the same host, port and username (exact comparison)
  // is refreshed in place: last_used now, auth_type, key_path and the three secrets replaced (an
  // empty one clears the stored one), alias only when `item.alias` is not empty; its id and
  // auto_connect stay. Otherwise a new entry is added with auto_connect true and item.id, or a
  // new id when that is empty, made unique with "-2", "-3"... Either way the entry is encrypted
  // and the list re-sorted newest first. Fails, with nothing changed, when encryption fails;
  // a failed write is returned with the change kept in memory for the next write.
  [[nodiscard]] Result<void> AddHistory(SSHHistoryItem item);

  // Copies of all entries, newest first, secrets decrypted for entries marked encrypted. A secret
  // that does not decrypt under the current passphrase is answered empty, and logged by entry id.
  std::vector<SSHHistoryItem> GetHistory() const;

  // Sets alias (empty clears it) and auto_connect of the first entry with `id`. No such entry:
  // success, and the file is not touched.
  [[nodiscard]] Result<void> UpdateHistoryMeta(std::string_view id, std::string_view alias, bool autoConnect);

  // Removes every entry with `id` and rewrites the file, also when none had it.
  [[nodiscard]] Result<void> DeleteHistory(std::string_view id);

  const std::filesystem::path& file() const;

 private:
  std::string secretKey() const;

  std::unique_ptr<JsonStore<std::vector<SSHHistoryItem>>> store_;
  // Guards secretKey_ alone; never held while store_ is used or a secret is sealed or opened.
  mutable std::mutex keyMu_;
  std::string secretKey_;
};

}  // namespace keldaro::storage
