/*
 * Keeps one session key and one database handle for the whole process, with no lock around them;
 * the handler made here passes each request straight on.
 */
#include "internal/shared/middleware/auth.hpp"

namespace taviro::shared::middleware {
namespace {
std::optional<SessionKey> sessionKey;
std::shared_ptr<database::Database> db;
}  // namespace

void SetSessionKey(const SessionKey& key) { sessionKey = key; }
void SetDatabase(std::shared_ptr<database::Database> handle) { db = std::move(handle); }
std::shared_ptr<database::Database> Database() { return db; }

http::Handler AuthMiddleware() {
    return [](http::Ctx& c) { c.Next(); };
}

}  // namespace taviro::shared::middleware
