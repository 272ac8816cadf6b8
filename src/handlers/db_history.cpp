/*
 * Serves the saved connections of four database panels through three shared templates that list,
 * add and delete entries. The exported functions merely pair a store with a template and, for
 * adding, with the table of JSON keys that may be read from the body. An added entry is bound from
 * the body, moved into the store and confirmed without being sent back, so a client has to list
 * again to see what the store assigned.
 */
#include "handlers/db_history.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/json_binding.h"
#include "storage/db_history.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

// The keys a panel posts. id, encrypted and last_used are not among them: the store assigns
// them, whatever a client sends.
const auto kMySQLBody = http::JsonFields<storage::MySQLHistoryItem>{
    http::field("host", &storage::MySQLHistoryItem::host),
    http::field("port", &storage::MySQLHistoryItem::port),
    http::field("username", &storage::MySQLHistoryItem::username),
    http::field("password", &storage::MySQLHistoryItem::password),
    http::field("database", &storage::MySQLHistoryItem::database),
    http::field("container", &storage::MySQLHistoryItem::container),
    http::field("alias", &storage::MySQLHistoryItem::alias),
};

// PostgreSQL and MongoDB take the same body.
template <class Item>
const auto kHostUserBody = http::JsonFields<Item>{
    http::field("host", &Item::host),
    http::field("port", &Item::port),
    http::field("username", &Item::username),
    http::field("password", &Item::password),
    http::field("database", &Item::database),
    http::field("alias", &Item::alias),
};

// Redis binds db instead of database and takes no username, so the shared template above does not
// fit it.
const auto kRedisBody = http::JsonFields<storage::RedisHistoryItem>{
    http::field("host", &storage::RedisHistoryItem::host),
    http::field("port", &storage::RedisHistoryItem::port),
    http::field("password", &storage::RedisHistoryItem::password),
    http::field("db", &storage::RedisHistoryItem::db),
    http::field("container", &storage::RedisHistoryItem::container),
    http::field("alias", &storage::RedisHistoryItem::alias),
};

// Failures carry just an error key and no success flag, so a client should go by the status or by
// that key.
void answerError(http::Context& ctx, int status, const Error& error) {
  ctx.json(status, ordered_json{{"error", error.message()}});
}

void answerSuccess(http::Context& ctx) { ctx.json(200, ordered_json{{"success", true}}); }

template <class Item>
void listEntries(http::Context& ctx, const storage::HistoryStore<Item>& store) {
  // Starting from an array makes an empty history come out as [] rather than null. Entries keep
  // the order in which the store returns them.
  ordered_json data = ordered_json::array();
  for (const auto& item : store.GetHistory()) data.push_back(storage::toJson(item));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

// Item is deduced from both the store and the key table, so pairing a store with another item's
// table does not compile.
template <class Item>
void addEntry(http::Context& ctx, storage::HistoryStore<Item>& store, const http::JsonFields<Item>& body) {
  Item item;
  // A body that cannot be bound is the client's error, 400, and returns before the store is
  // touched; a failing store is 500.
  if (auto bound = http::bindJson(ctx.body(), item, body); !bound) return answerError(ctx, 400, bound.error());
  // The item is moved into the store and must not be read after this call.
  if (auto added = store.AddHistory(std::move(item)); !added) return answerError(ctx, 500, added.error());
  answerSuccess(ctx);
}

template <class Item>
void deleteEntry(http::Context& ctx, storage::HistoryStore<Item>& store) {
  // The id comes from the route's path, not from a body or the query, so the route must name that
  // segment id.
  if (auto deleted = store.DeleteHistory(ctx.param("id")); !deleted) return answerError(ctx, 500, deleted.error());
  answerSuccess(ctx);
}

}  // namespace

void GetMySQLHistory(http::Context& ctx, const storage::MySQLStorage& store) { listEntries(ctx, store); }
void AddMySQLHistory(http::Context& ctx, storage::MySQLStorage& store) { addEntry(ctx, store, kMySQLBody); }
void DeleteMySQLHistory(http::Context& ctx, storage::MySQLStorage& store) { deleteEntry(ctx, store); }

void GetPGHistory(http::Context& ctx, const storage::PGStorage& store) { listEntries(ctx, store); }
// The table is a variable template, so its item type has to be spelled out; it must be the item
// type of the store.
void AddPGHistory(http::Context& ctx, storage::PGStorage& store) { addEntry(ctx, store, kHostUserBody<storage::PGHistoryItem>); }
void DeletePGHistory(http::Context& ctx, storage::PGStorage& store) { deleteEntry(ctx, store); }

void GetMongoHistory(http::Context& ctx, const storage::MongoStorage& store) { listEntries(ctx, store); }
void AddMongoHistory(http::Context& ctx, storage::MongoStorage& store) { addEntry(ctx, store, kHostUserBody<storage::MongoHistoryItem>); }
void DeleteMongoHistory(http::Context& ctx, storage::MongoStorage& store) { deleteEntry(ctx, store); }

void GetRedisHistory(http::Context& ctx, const storage::RedisStorage& store) { listEntries(ctx, store); }
void AddRedisHistory(http::Context& ctx, storage::RedisStorage& store) { addEntry(ctx, store, kRedisBody); }
void DeleteRedisHistory(http::Context& ctx, storage::RedisStorage& store) { deleteEntry(ctx, store); }

}  // namespace keldaro::handlers
