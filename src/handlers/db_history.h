#pragma once

#include "http/context.h"

namespace keldaro::handlers {

// The connection-history routes of the four database panels, over the process's history stores.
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
void GetMySQLHistory(http::Context& ctx);
void AddMySQLHistory(http::Context& ctx);
void DeleteMySQLHistory(http::Context& ctx);

// /api/v1/pg/history
void GetPGHistory(http::Context& ctx);
void AddPGHistory(http::Context& ctx);
void DeletePGHistory(http::Context& ctx);

// /api/v1/mongo/history
void GetMongoHistory(http::Context& ctx);
void AddMongoHistory(http::Context& ctx);
void DeleteMongoHistory(http::Context& ctx);

// /api/v1/redis/history
void GetRedisHistory(http::Context& ctx);
void AddRedisHistory(http::Context& ctx);
void DeleteRedisHistory(http::Context& ctx);

}  // namespace keldaro::handlers
