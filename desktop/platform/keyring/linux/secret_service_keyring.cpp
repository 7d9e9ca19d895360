/*
 * Keeps, looks up and clears secrets through libsecret's blocking calls, matching items on a
 * service and an account name. The three item calls pass the same schema and the same two
 * attributes, so what write stores is what read finds and remove clears. No state is held between
 * calls. An item call that fails leaves a GError, which from_gerror turns into the returned Error;
 * available answers with a plain bool and frees the error itself.
 */
#include "platform/keyring/linux/secret_service_keyring.hpp"

#include <libsecret/secret.h>

namespace platform::keyring::secret_service {
namespace {

// Items match on their attributes alone, so an item written by an earlier build under another
// schema name is still found and replaced.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.mivona.desktop.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of error and frees it, so the message is copied into the Error first. A null
// error is accepted and gives the fixed text; what is added as context in both cases.
mivona::Error from_gerror(GError* error, const char* what) {
  mivona::Error e(error && error->message ? error->message : "the keyring gave no reason");
  if (error) g_error_free(error);
  return std::move(e).context(what);
}

}  // namespace

bool SecretServiceKeyring::available() {
  GError* error = nullptr;
  // Opening a session is a call the service must answer: a bus without one fails here.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  // The session itself isn't kept: the answer is known, so the reference goes back at once.
  g_object_unref(service);
  return true;
}

mivona::Result<std::optional<std::string>> SecretServiceKeyring::read(std::string_view service,
                                                                       std::string_view account) {
  // A string_view need not end in a null byte, while the attribute list takes C strings, so both
  // names are copied. The nullptr that closes the list below marks its end.
  std::string s(service), a(account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                          "account", a.c_str(), nullptr);
  // A null value alone can't tell a missing item from a failed lookup, so the error is looked at
  // first.
  if (error) return from_gerror(error, "couldn't read from the keyring");
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Built from the length, so a secret with zero bytes inside comes back whole. The bytes belong
  // to value and must be copied before the unref.
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

mivona::Status SecretServiceKeyring::write(std::string_view service, std::string_view account,
                                           std::string_view secret) {
  std::string s(service), a(account);
  std::string label = "Mivona (" + s + ")";
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                                      nullptr);
  // Released before the result is checked, so the failing path doesn't leak it.
  secret_value_unref(value);
  if (!stored) return from_gerror(error, "couldn't save to the keyring");
  return mivona::ok();
}

mivona::Status SecretServiceKeyring::remove(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  // False without an error means there was no item: that counts as removed.
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return from_gerror(error, "couldn't remove from the keyring");
  return mivona::ok();
}

}  // namespace platform::keyring::secret_service
