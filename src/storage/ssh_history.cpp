/*
 * Keeps the SSH connection list in a JSON store and its secrets sealed inside that list. The store
 * is given the decode and encode functions here, and public members reach the list through its
 * read or update calls. Additions are sealed before the update begins, while readings copy the
 * list first and open the secrets in the copy, so the cipher runs outside both callbacks. The
 * passphrase has its own mutex, held just long enough to copy or replace it.
 */
#include "storage/ssh_history.h"

#include "storage/db_history.h"
#include "storage/history_id.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/config.h"
#include "storage/json_store.h"
#include "utils/secure.h"
#include "utils/time_text.h"

namespace keldaro::storage {
namespace {

namespace chr = std::chrono;
using History = std::vector<SSHHistoryItem>;

// Narrows the parsed result to its instant, the one part the history keeps.
std::optional<chr::system_clock::time_point> parseRfc3339(std::string_view s) {
  auto t = utils::parseRfc3339(s);
  if (!t) return std::nullopt;
  return t->at;
}

// The tolerant reading: a field of the wrong type keeps its zero value, an element that is not
// an object is dropped, and neither costs the rest of the list.
void readText(const nlohmann::json& obj, const char* key, std::string& out) {
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) out = it->get<std::string>();
}

void readBool(const nlohmann::json& obj, const char* key, bool& out) {
  if (auto it = obj.find(key); it != obj.end() && it->is_boolean()) out = it->get<bool>();
}

// The library counts unsigned numbers as integers too, so the unsigned case must be tested first.
// There a value above INT64_MAX, such as 9223372036854775808, leaves `out` as it was instead of
// wrapping to a negative one. A number with a fraction part, even 22.0, is ignored.
void readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_number_unsigned()) {
    if (auto v = it->get<uint64_t>(); v <= uint64_t(INT64_MAX)) out = int64_t(v);
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
  }
}

// Text that does not parse leaves the epoch in a fresh item, which the newest-first sort puts
// behind every later date.
void readTime(const nlohmann::json& obj, const char* key, chr::system_clock::time_point& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return;
  if (auto t = parseRfc3339(it->get_ref<const std::string&>())) out = *t;
}

History decodeHistory(const nlohmann::json& doc) {
  History list;
  // Null or any other value that is no array gives an empty list. For an array, the entries keep
  // the file's order; sorting waits for the next AddHistory.
  if (!doc.is_array()) return list;
  for (const auto& obj : doc) {
    if (!obj.is_object()) continue;
    SSHHistoryItem item;
    readText(obj, "id", item.id);
    readText(obj, "host", item.host);
    readInt(obj, "port", item.port);
    readText(obj, "username", item.username);
    readText(obj, "auth_type", item.authType);
    readText(obj, "password", item.password);
    readText(obj, "key_path", item.keyPath);
    readText(obj, "key_content", item.keyContent);
    readText(obj, "passphrase", item.passphrase);
    readBool(obj, "encrypted", item.encrypted);
    readTime(obj, "last_used", item.lastUsed);
    readText(obj, "alias", item.alias);
    readBool(obj, "auto_connect", item.autoConnect);
    list.push_back(std::move(item));
  }
  return list;
}

nlohmann::ordered_json encodeHistory(const History& list) {
  auto doc = nlohmann::ordered_json::array();
  for (const auto& item : list) doc.push_back(toJson(item));
  return doc;
}

// Seals each non-empty secret of `item` in place.
Result<void> encryptSecrets(SSHHistoryItem& item, const std::string& key) {
  // A failure part way leaves the earlier secrets sealed and `encrypted` unset, so the caller must
  // drop the item then. AddHistory does: it works on its own copy and returns before touching the
  // store.
  for (std::string* secret : {&item.password, &item.keyContent, &item.passphrase}) {
    if (secret->empty()) continue;
    auto sealed = utils::SecureEncrypt(*secret, key);
    if (!sealed) return fail(std::move(sealed.error()).wrap("加密连接凭据失败: "));
    *secret = std::move(*sealed);
  }
  // Set even when all three secrets are empty; GetHistory skips empty ones. The flag is not
  // consulted on entry, so secrets must arrive as plain text or they are sealed twice.
  item.encrypted = true;
  return {};
}

}  // namespace

// An ordered_json object keeps insertion order, so the order of these statements is the order of
// the keys in the file.
nlohmann::ordered_json toJson(const SSHHistoryItem& item) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) obj[key] = value;
  };
  obj["id"] = item.id;
  obj["host"] = item.host;
  obj["port"] = item.port;
  obj["username"] = item.username;
  obj["auth_type"] = item.authType;
  optional("password", item.password);
  optional("key_path", item.keyPath);
  optional("key_content", item.keyContent);
  optional("passphrase", item.passphrase);
  if (item.encrypted) obj["encrypted"] = true;
  obj["last_used"] = utils::rfc3339NanoLocal(item.lastUsed);
  optional("alias", item.alias);
  obj["auto_connect"] = item.autoConnect;
  return obj;
}

Storage::Storage(std::filesystem::path file, std::string secretKey)
    : store_(std::make_unique<JsonStore<History>>(JsonStore<History>::Options{
          .file = std::move(file),
          .mode = std::filesystem::perms(0600),  // it holds secrets, sealed or not
          .decode = decodeHistory,
          .encode = encodeHistory,
      })),
      secretKey_(std::move(secretKey)) {}

Storage::~Storage() = default;

const std::filesystem::path& Storage::file() const { return store_->file(); }

// Returns a copy, so a caller works with one passphrase to its end even if SetSecretKey runs
// meanwhile.
std::string Storage::secretKey() const {
  std::lock_guard lock(keyMu_);
  return secretKey_;
}

void Storage::SetSecretKey(std::string passphrase) {
  std::lock_guard lock(keyMu_);
  secretKey_ = std::move(passphrase);
}

Result<void> Storage::AddHistory(SSHHistoryItem item) {
  // Sealed before the store is locked: the cipher does not need the list.
  if (auto sealed = encryptSecrets(item, secretKey()); !sealed) return sealed;
  // One reading of the clock serves both the generated id and last_used.
  auto now = chr::system_clock::now();
  return store_->update([&](History& list) {
    // Port 22 and port 2222 on one host are two entries, and so are two users on the same port.
    auto match = std::find_if(list.begin(), list.end(), [&](const SSHHistoryItem& e) {
      return e.host == item.host && e.port == item.port && e.username == item.username;
    });
    if (match != list.end()) {
      match->lastUsed = now;
      match->authType = std::move(item.authType);
      match->keyPath = std::move(item.keyPath);
      match->password = std::move(item.password);
      match->keyContent = std::move(item.keyContent);
      match->passphrase = std::move(item.passphrase);
      // The matched entry may have come from the file unsealed. All three secrets were just
      // replaced with sealed or empty text, so the flag holds for the whole entry.
      match->encrypted = true;
      if (!item.alias.empty()) match->alias = std::move(item.alias);
    } else {
      // The id is chosen inside the update, against the list as it is now, so two additions in the
      // same second cannot take the same one: the second gets "-2".
      item.id = firstFreeId(list, item.id.empty() ? utils::compactLocalTime(now) : item.id);
      item.lastUsed = now;
      item.autoConnect = true;
      list.push_back(std::move(item));
    }
    // Runs after both branches, since a refreshed entry must move up too. Being stable, it leaves
    // entries with equal times in their present order.
    std::stable_sort(list.begin(), list.end(), [](const SSHHistoryItem& a, const SSHHistoryItem& b) {
      return a.lastUsed > b.lastUsed;
    });
  });
}

std::vector<SSHHistoryItem> Storage::GetHistory() const {
  History list = store_->read([](const History& l) { return l; });
  std::string key = secretKey();
  for (auto& item : list) {
    // Entries not marked encrypted hold plain text and are handed out as they are.
    if (!item.encrypted) continue;
    std::string failed;
    std::string reason;
    for (auto [name, secret] : {std::pair{"password", &item.password},
                                std::pair{"key_content", &item.keyContent},
                                std::pair{"passphrase", &item.passphrase}}) {
      if (secret->empty()) continue;
      auto plain = utils::SecureDecrypt(*secret, key);
      if (plain) {
        *secret = std::move(*plain);
        continue;
      }
      // Handing the sealed text on would make a client try it as the password.
      secret->clear();
      // Gathers the names for one warning per entry, such as "password, passphrase"; `reason`
      // keeps the last error alone.
      failed += failed.empty() ? name : fmt::format(", {}", name);
      reason = plain.error().message();
    }
    if (!failed.empty()) {
      spdlog::warn("[Storage] SSH 历史记录 {} 的 {} 无法用当前密钥解密 ({})，按空值返回", item.id, failed, reason);
    }
  }
  return list;
}

Result<void> Storage::UpdateHistoryMeta(std::string_view id, std::string_view alias, bool autoConnect) {
  bool found = false;
  auto r = store_->update([&](History& list) -> Result<void> {
    auto it = std::find_if(list.begin(), list.end(), [&](const SSHHistoryItem& e) { return e.id == id; });
    if (it == list.end()) return fail("no such entry", ErrorKind::NotFound);  // leaves the file alone
    found = true;
    it->alias = alias;
    it->autoConnect = autoConnect;
    return {};
  });
  // An error with `found` unset means that no entry matched, which counts as success. Once an
  // entry was found, the error comes from the store and must reach the caller.
  if (!r && !found) return {};
  return r;
}

Result<void> Storage::DeleteHistory(std::string_view id) {
  return store_->update([&](History& list) {
    // Erasing keeps the order of the remaining entries, so no new sort is needed.
    std::erase_if(list, [&](const SSHHistoryItem& e) { return e.id == id; });
  });
}

}  // namespace keldaro::storage
