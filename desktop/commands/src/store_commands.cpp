/*
 * Page commands for the protected key-value store and the install id. Each is a thin wrapper that
 * rejects missing arguments and turns store results into replies. None of them needs the app
 * state.
 */
#include "bodies.hpp"
#include "tessaline/desktop/store/install_id.hpp"
#include "tessaline/desktop/store/protected_store.hpp"

namespace tessaline::desktop::commands {

InvokeReply secure_get(Call& call) {
  auto key = call.args().string("key");
  if (!key) return reject(key.error());
  auto value = store::secure_get(*key);
  if (!value) return reply_error(value.error());
  // A key with no stored value replies null, which the page can tell apart from a store failure,
  // which replies with an error.
  return *value ? reply_value(**value) : reply_null();
}

InvokeReply secure_set(Call& call) {
  auto key = call.args().string("key");
  if (!key) return reject(key.error());
  auto value = call.args().string("value");
  if (!value) return reject(value.error());
  auto done = store::secure_set(*key, *value);
  // Success carries no value, so the page gets null.
  return done ? reply_null() : reply_error(done.error());
}

InvokeReply secure_remove(Call& call) {
  auto key = call.args().string("key");
  if (!key) return reject(key.error());
  auto done = store::secure_remove(*key);
  return done ? reply_null() : reply_error(done.error());
}

InvokeReply install_id(Call&) {
  auto id = store::load_or_create_install_id();
  return id ? reply_value(*id) : reply_error(id.error());
}

}  // namespace tessaline::desktop::commands
