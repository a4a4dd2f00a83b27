// A locked keyring: a store waits on the unlock prompt, so it must be given up on and
// its prompt dismissed; a lookup finds nothing. The keyring is unlocked again afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "support/session_helpers.h"
#include "linux/dbus/secret_service_credential_store.h"
#include "linux/dbus/session_bus.h"

namespace murmurly::testing {
namespace {

// The password scripts/test-session gives the session's keyring.
constexpr char kSessionKeyringPassword[] = "murmurly-session";
const std::string kName = "Murmurly.LockedTest";

void lockDefaultKeyring() {
    output("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
           "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null 2>&1");
}
// Unlocks with the password through gnome-keyring's own interface (the one its unlock
// prompt uses), over one connection: a "plain" session, then the password as its secret.
bool unlockDefaultKeyring() {
    constexpr char kSecrets[] = "org.freedesktop.secrets";
    constexpr char kServicePath[] = "/org/freedesktop/secrets";
    SessionBusConnections buses;
    auto bus = buses.connect();
    if (!bus) return false;

    DBusMessage* alias = dbus_message_new_method_call(kSecrets, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias");
    const char* name = "default";
    dbus_message_append_args(alias, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessagePtr aliasReply(bus->call(alias, 5000));
    const char* collection = nullptr;
    if (!aliasReply || !dbus_message_get_args(aliasReply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &collection, DBUS_TYPE_INVALID))
        return false;

    DBusMessage* open = dbus_message_new_method_call(kSecrets, kServicePath, "org.freedesktop.Secret.Service", "OpenSession");
    DBusMessageIter iter, variant;
    dbus_message_iter_init_append(open, &iter);
    const char* algorithm = "plain";
    const char* empty = "";
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &algorithm);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "s", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &empty);
    dbus_message_iter_close_container(&iter, &variant);
    DBusMessagePtr openReply(bus->call(open, 5000));
    if (!openReply || !dbus_message_iter_init(openReply.get(), &iter)) return false;
    dbus_message_iter_next(&iter);  // past the algorithm's output
    const char* session = nullptr;
    dbus_message_iter_get_basic(&iter, &session);

    DBusMessage* unlock = dbus_message_new_method_call(
        kSecrets, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword");
    DBusMessageIter args, secret, bytes;
    dbus_message_iter_init_append(unlock, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &collection);
    dbus_message_iter_open_container(&args, DBUS_TYPE_STRUCT, nullptr, &secret);
    dbus_message_iter_append_basic(&secret, DBUS_TYPE_OBJECT_PATH, &session);
    dbus_message_iter_open_container(&secret, DBUS_TYPE_ARRAY, "y", &bytes);  // no parameters
    dbus_message_iter_close_container(&secret, &bytes);
    const unsigned char* password = reinterpret_cast<const unsigned char*>(kSessionKeyringPassword);
    dbus_message_iter_open_container(&secret, DBUS_TYPE_ARRAY, "y", &bytes);
    dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &password,
                                         static_cast<int>(std::strlen(kSessionKeyringPassword)));
    dbus_message_iter_close_container(&secret, &bytes);
    const char* contentType = "text/plain";
    dbus_message_iter_append_basic(&secret, DBUS_TYPE_STRING, &contentType);
    dbus_message_iter_close_container(&args, &secret);
    DBusMessagePtr unlockReply(bus->call(unlock, 5000));
    return unlockReply != nullptr;
}

TEST(SecretServiceLocked, aStoreIsAbandonedAfterItsBoundAndALookupFindsNothing) {
    SecretServiceCredentialStore store("Murmurly OpenAI API key", std::chrono::milliseconds(1000));
    store.write(kName, "sk-before");
    ASSERT_EQ(store.read(kName), "sk-before");

    lockDefaultKeyring();
    for (int i = 0; i < 2; ++i) {  // and the abandoned prompt does not hold up the next call
        const auto start = std::chrono::steady_clock::now();
        store.write(kName, "sk-while-locked");
        EXPECT_EQ(store.read(kName), "");
        EXPECT_LT(secondsSince(start), 4.0);
    }

    ASSERT_TRUE(unlockDefaultKeyring());
    EXPECT_EQ(store.read(kName), "sk-before");
    store.write(kName, "");
    EXPECT_EQ(store.read(kName), "");
}

}  // namespace
}  // namespace murmurly::testing
