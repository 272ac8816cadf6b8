#pragma once

#include "http/context.h"
#include "storage/db_history.h"

namespace keldaro::handlers {

// The connection-history routes of the four database panels, each over the history store it is
// handed.
// The answers carry saved passwords in the clear: bind them behind the token check.
//
//   GET    .../history      200 {"success": true, "data": [entries, newest first]}
//   POST   .../history      the body's connection recorded: 200 {"success": true};
//                           400 {"error": <binding error>}; 500 {"error": <store error>}
//   DELETE .../history/:id  every entry with that id removed (none is no error):
//                           200 {"success": true}; 500 {"error": <store error>}
//
// POST bodies: MySQL host, port, username, password, database, container, alias; PostgreSQL and
// MongoDB the same without container; Redis host, port, password, db, container, alias.

// /api/v1/mysql/history
void GetMySQLHistory(http::Context& ctx, const storage::MySQLStorage& store);
void AddMySQLHistory(http::Context& ctx, storage::MySQLStorage& store);
void DeleteMySQLHistory(http::Context& ctx, storage::MySQLStorage& store);

// /api/v1/pg/history
void GetPGHistory(http::Context& ctx, const storage::PGStorage& store);
void AddPGHistory(http::Context& ctx, storage::PGStorage& store);
void DeletePGHistory(http::Context& ctx, storage::PGStorage& store);

// /api/v1/mongo/history
void GetMongoHistory(http::Context& ctx, const storage::MongoStorage& store);
void AddMongoHistory(http::Context& ctx, storage::MongoStorage& store);
void DeleteMongoHistory(http::Context& ctx, storage::MongoStorage& store);

// /api/v1/redis/history
void GetRedisHistory(http::Context& ctx, const storage::RedisStorage& store);
void AddRedisHistory(http::Context& ctx, storage::RedisStorage& store);
void DeleteRedisHistory(http::Context& ctx, storage::RedisStorage& store);

}  // namespace keldaro::handlers
