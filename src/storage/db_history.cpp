#include "storage/db_history.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "storage/json_store.h"
#include "utils/secure.h"
#include "storage/history_id.h"
#include "utils/time_text.h"

namespace keldaro::storage {
namespace {

namespace chr = std::chrono;
using nlohmann::json;
using nlohmann::ordered_json;

// A time that was never set: the first moment of the year 1, which the clock cannot hold.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string timeText(const HistoryTime& t) {
  if (!t.at) return std::string(kZeroTimeText);
  return utils::rfc3339Nano(*t.at, t.utcOffset);
}

// RFC 3339 as timeText writes it, keeping the offset; a text that does not parse, or a moment the
// clock cannot hold (year 1 among them), reads as never set.
HistoryTime parseTime(std::string_view s) {
  auto t = utils::parseRfc3339(s);
  if (!t) return {};
  return {t->at, t->utcOffset};
}

// ---- item fields, in file order ----

template <class Item, class T>
struct Field {
  const char* key;
  T Item::*member;
  bool omitEmpty = false;  // left out when "", 0 or false
};

template <class Item, class T>
constexpr Field<Item, T> field(const char* key, T Item::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

void put(ordered_json& out, const char* key, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) out[key] = v;
}
void put(ordered_json& out, const char* key, int64_t v, bool omitEmpty) {
  if (!omitEmpty || v != 0) out[key] = v;
}
void put(ordered_json& out, const char* key, bool v, bool omitEmpty) {
  if (!omitEmpty || v) out[key] = v;
}
void put(ordered_json& out, const char* key, const HistoryTime& v, bool) { out[key] = timeText(v); }

// A value of the wrong type leaves the field as it was: one bad field loses only itself.
void take(const json& v, std::string& out) {
  if (v.is_string()) out = v.get_ref<const std::string&>();
}
void take(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= uint64_t(std::numeric_limits<int64_t>::max())) out = int64_t(n);
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
  }
}
void take(const json& v, bool& out) {
  if (v.is_boolean()) out = v.get<bool>();
}
void take(const json& v, HistoryTime& out) {
  if (v.is_string()) out = parseTime(v.get_ref<const std::string&>());
}

// What differs between the engines: the identifier suffix, the fields, which entry an item
// matches and what it replaces there. Everything else is HistoryStore's.
template <class Item>
struct Traits;

template <>
struct Traits<MySQLHistoryItem> {
  using I = MySQLHistoryItem;
  static constexpr std::string_view kIdSuffix = "m";
  static constexpr auto kFields = std::make_tuple(
      field("id", &I::id), field("host", &I::host), field("port", &I::port),
      field("username", &I::username), field("password", &I::password, true),
      field("database", &I::database, true), field("container", &I::container, true),
      field("encrypted", &I::encrypted, true), field("last_used", &I::lastUsed),
      field("alias", &I::alias, true));
  static bool sameConnection(const I& a, const I& b) {
    return a.host == b.host && a.port == b.port && a.username == b.username;
  }
  static void takeOver(I& stored, const I& item) {
    stored.database = item.database;
    stored.container = item.container;
    stored.password = item.password;
    stored.encrypted = item.encrypted;
  }
};

// What PostgreSQL and MongoDB differ in: the identifier suffix and whether a user is required.
template <class Engine>
struct EngineNames;

template <>
struct EngineNames<PGEngine> {
  static constexpr std::string_view kIdSuffix = "pg";
  static constexpr bool kUserOptional = false;
};

template <>
struct EngineNames<MongoEngine> {
  static constexpr std::string_view kIdSuffix = "mgo";
  // Unlike the SQL engines, a MongoDB server may take no user at all.
  static constexpr bool kUserOptional = true;
};

template <class Engine>
struct Traits<HostUserHistoryItem<Engine>> {
  using I = HostUserHistoryItem<Engine>;
  static constexpr std::string_view kIdSuffix = EngineNames<Engine>::kIdSuffix;
  static constexpr auto kFields = std::make_tuple(
      field("id", &I::id), field("host", &I::host), field("port", &I::port),
      field("username", &I::username, EngineNames<Engine>::kUserOptional), field("password", &I::password, true),
      field("database", &I::database, true), field("encrypted", &I::encrypted, true),
      field("last_used", &I::lastUsed), field("alias", &I::alias, true));
  static bool sameConnection(const I& a, const I& b) {
    return a.host == b.host && a.port == b.port && a.username == b.username;
  }
  static void takeOver(I& stored, const I& item) {
    stored.database = item.database;
    stored.password = item.password;
    stored.encrypted = item.encrypted;
  }
};

template <>
struct Traits<RedisHistoryItem> {
  using I = RedisHistoryItem;
  static constexpr std::string_view kIdSuffix = "rds";
  static constexpr auto kFields = std::make_tuple(
      field("id", &I::id), field("host", &I::host), field("port", &I::port),
      field("password", &I::password, true), field("db", &I::db, true),
      field("container", &I::container, true), field("encrypted", &I::encrypted, true),
      field("last_used", &I::lastUsed), field("alias", &I::alias, true));
  // A Redis server has no users; each database number is a connection of its own.
  static bool sameConnection(const I& a, const I& b) {
    return a.host == b.host && a.port == b.port && a.db == b.db;
  }
  // Here the alias follows the latest connection, an empty one clearing it.
  static void takeOver(I& stored, const I& item) {
    stored.container = item.container;
    stored.password = item.password;
    stored.alias = item.alias;
    stored.encrypted = item.encrypted;
  }
};

template <class Item>
ordered_json encodeItem(const Item& item) {
  ordered_json out = ordered_json::object();
  std::apply([&](const auto&... f) { (put(out, f.key, item.*f.member, f.omitEmpty), ...); },
             Traits<Item>::kFields);
  return out;
}

template <class Item, class T>
void takeField(const json& obj, const Field<Item, T>& f, Item& item) {
  if (auto it = obj.find(f.key); it != obj.end()) take(*it, item.*f.member);
}

template <class Item>
Item decodeItem(const json& obj) {
  Item item;
  std::apply([&](const auto&... f) { (takeField(obj, f, item), ...); }, Traits<Item>::kFields);
  return item;
}

template <class Item>
std::vector<Item> decodeList(const json& doc, const std::filesystem::path& file) {
  std::vector<Item> list;
  if (!doc.is_array()) {
    // The next change replaces the file; say so while its content can still be recovered.
    spdlog::warn("[Storage] {} 不是 JSON 数组，以空列表启动", file.string());
    return list;
  }
  for (const auto& v : doc) {
    if (v.is_object()) list.push_back(decodeItem<Item>(v));  // anything else holds no entry
  }
  return list;
}

template <class Item>
ordered_json encodeList(const std::vector<Item>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& item : list) out.push_back(encodeItem(item));
  return out;
}

template <class Item>
std::string newId(const std::vector<Item>& list, chr::system_clock::time_point t) {
  return firstFreeId(list, utils::compactLocalTime(t) + std::string(Traits<Item>::kIdSuffix));
}

bool usedLater(const HistoryTime& a, const HistoryTime& b) {
  if (!b.at) return a.at.has_value();
  return a.at && *a.at > *b.at;
}

}  // namespace

nlohmann::ordered_json toJson(const MySQLHistoryItem& item) { return encodeItem(item); }
nlohmann::ordered_json toJson(const PGHistoryItem& item) { return encodeItem(item); }
nlohmann::ordered_json toJson(const MongoHistoryItem& item) { return encodeItem(item); }
nlohmann::ordered_json toJson(const RedisHistoryItem& item) { return encodeItem(item); }

template <class Item>
HistoryStore<Item>::HistoryStore(Options options)
    : now_(options.now ? std::move(options.now) : [] { return chr::system_clock::now(); }),
      passphrase_(std::move(options.passphrase)) {
  auto file = options.file;
  store_ = std::make_unique<JsonStore<std::vector<Item>>>(typename JsonStore<std::vector<Item>>::Options{
      .file = std::move(options.file),
      .decode = [file](const json& doc) { return decodeList<Item>(doc, file); },
      .encode = encodeList<Item>,
  });
}

template <class Item>
HistoryStore<Item>::~HistoryStore() = default;

template <class Item>
std::vector<Item> HistoryStore<Item>::GetHistory() const {
  auto list = store_->read([](const std::vector<Item>& items) { return items; });
  // Decrypted on the copies, outside the store's lock.
  std::string key = passphrase();
  for (auto& item : list) {
    if (!item.encrypted || item.password.empty()) continue;
    auto secret = utils::SecureDecrypt(item.password, key);
    if (secret) {
      item.password = std::move(*secret);
    } else {
      // Handing back the encrypted text would put it in the password field of a login form.
      spdlog::warn("[Storage] {} 中条目 {} 的密码无法解密（口令可能已更改）: {}；以空密码返回",
                   store_->file().string(), item.id, secret.error().message());
      item.password.clear();
    }
  }
  return list;
}

template <class Item>
Result<void> HistoryStore<Item>::AddHistory(Item item) {
  if (!item.password.empty()) {
    auto sealed = utils::SecureEncrypt(item.password, passphrase());
    if (!sealed) return fail(std::move(sealed.error()));
    item.password = std::move(*sealed);
  }
  item.encrypted = true;
  auto at = now_();
  HistoryTime used{at, utils::localUtcOffset(at)};
  return store_->update([&](std::vector<Item>& list) {
    auto match = std::ranges::find_if(list, [&](const Item& e) { return Traits<Item>::sameConnection(e, item); });
    if (match != list.end()) {
      Traits<Item>::takeOver(*match, item);
      match->lastUsed = used;
    } else {
      if (item.id.empty()) item.id = newId(list, at);
      item.lastUsed = used;
      list.push_back(std::move(item));
    }
    std::ranges::stable_sort(list, usedLater, &Item::lastUsed);
  });
}

template <class Item>
Result<void> HistoryStore<Item>::DeleteHistory(std::string_view id) {
  return store_->update([&](std::vector<Item>& list) {
    std::erase_if(list, [&](const Item& e) { return e.id == id; });
  });
}

template <class Item>
void HistoryStore<Item>::SetSecretKey(std::string passphrase) {
  std::lock_guard lock(passphraseMu_);
  passphrase_ = std::move(passphrase);
}

template <class Item>
const std::filesystem::path& HistoryStore<Item>::file() const {
  return store_->file();
}

template <class Item>
std::string HistoryStore<Item>::passphrase() const {
  std::lock_guard lock(passphraseMu_);
  return passphrase_;
}

template class HistoryStore<MySQLHistoryItem>;
template class HistoryStore<PGHistoryItem>;
template class HistoryStore<MongoHistoryItem>;
template class HistoryStore<RedisHistoryItem>;

}  // namespace keldaro::storage
