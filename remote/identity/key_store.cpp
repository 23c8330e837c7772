#include "remote/identity/key_store.hpp"

#include <sys/stat.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

namespace remote::identity {

namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kContentType[] = "application/octet-stream";

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "org.ombrix.UserKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "profile";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
};

struct AttributesUnref {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};

// A cancellable that a watchdog thread cancels once the bound has passed.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds bound) : cancellable_(g_cancellable_new()) {
        GCancellable* cancellable = cancellable_.get();
        watchdog_ = std::jthread([this, cancellable, bound](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_for(lock, stop, bound, [] { return false; }) && !stop.stop_requested()) {
                g_cancellable_cancel(cancellable);
            }
        });
    }
    ~Deadline() {
        watchdog_.request_stop();
        watchdog_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const noexcept { return cancellable_.get(); }
    bool passed() const noexcept { return g_cancellable_is_cancelled(cancellable_.get()); }

private:
    GPtr<GCancellable> cancellable_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread watchdog_;
};

KeyStoreResult problem_of(const GError* error, const Deadline& deadline) {
    if (deadline.passed()) return KeyStoreResult::fail(KeyStoreProblem::no_answer);
    std::string detail = error != nullptr && error->message != nullptr ? error->message : "";
    if (error == nullptr) return KeyStoreResult::fail(KeyStoreProblem::failed);
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_DISCONNECTED)) {
        return KeyStoreResult::fail(KeyStoreProblem::no_service, std::move(detail));
    }
    if (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT)) {
        return KeyStoreResult::fail(KeyStoreProblem::no_answer, std::move(detail));
    }
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) {
        return KeyStoreResult::fail(KeyStoreProblem::no_service, std::move(detail));
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return KeyStoreResult::fail(KeyStoreProblem::locked, std::move(detail));
    }
    return KeyStoreResult::fail(KeyStoreProblem::failed, std::move(detail));
}

// Whether someone owns the service name or the bus can start one.
KeyStoreResult service_present(GDBusConnection* connection, const Deadline& deadline) {
    ErrorHolder error;
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, deadline.get(), error.out());
    if (owned == nullptr) return problem_of(error.error, deadline);
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) return KeyStoreResult::ok();

    GVariant* names = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, deadline.get(), error.out());
    if (names == nullptr) return problem_of(error.error, deadline);
    bool activatable = false;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (std::strcmp(name, kBusName) == 0) activatable = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return activatable ? KeyStoreResult::ok() : KeyStoreResult::fail(KeyStoreProblem::no_service);
}

// libsecret's service object always connects to the process's shared
// session bus (its constructor names the bus type). A subtype that names our
// own connection instead, right after that constructor, so every call goes
// over the connection this store opened: to the bus it was given, under its
// deadline, and a bus that ends never ends the program with it.
thread_local GDBusConnection* constructing_on = nullptr;

GObject* own_bus_constructor(GType type, guint count, GObjectConstructParam* params) {
    GObjectClass* parent = G_OBJECT_CLASS(g_type_class_peek_parent(g_type_class_peek(type)));
    GObject* object = parent->constructor(type, count, params);
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, "g-connection", constructing_on, nullptr);
    return object;
}

void own_bus_class_init(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->constructor = own_bus_constructor; }

GType own_bus_service_type() {
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(SECRET_TYPE_SERVICE, &query);
        return g_type_register_static_simple(SECRET_TYPE_SERVICE, "OmbrixOwnBusSecretService", query.class_size,
                                             own_bus_class_init, query.instance_size, nullptr,
                                             static_cast<GTypeFlags>(0));
    }();
    return type;
}

SecretService* open_service(GDBusConnection* connection, GCancellable* cancellable, GError** error) {
    constructing_on = connection;
    auto* service = static_cast<SecretService*>(
        g_initable_new(own_bus_service_type(), cancellable, error, "flags", SECRET_SERVICE_OPEN_SESSION, nullptr));
    constructing_on = nullptr;
    return service;
}

class SecretServiceKeyStore final : public KeyStore {
public:
    SecretServiceKeyStore(std::string address, std::chrono::milliseconds bound)
        : address_(std::move(address)), bound_(bound) {}

    KeyStoreResult find(const std::string& profile, SecretBytes& key) override {
        key.wipe();
        return run([&](SecretService* service, GHashTable* attributes, const Deadline& deadline) {
            ErrorHolder error;
            std::unique_ptr<SecretValue, ValueUnref> value(
                secret_service_lookup_sync(service, key_schema(), attributes, deadline.get(), error.out()));
            if (error.error != nullptr) return problem_of(error.error, deadline);
            if (!value) return KeyStoreResult::none();
            gsize size = 0;
            const gchar* bytes = secret_value_get(value.get(), &size);
            if (bytes == nullptr || size != 32) {
                return KeyStoreResult::fail(KeyStoreProblem::failed,
                                            "the keyring item holds " + std::to_string(size) + " bytes, not 32");
            }
            key = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), size));
            return KeyStoreResult::ok();
        }, profile);
    }

    KeyStoreResult store(const std::string& profile, std::string_view label,
                         std::span<const std::uint8_t> key) override {
        const std::string label_text(label);
        return run([&](SecretService* service, GHashTable* attributes, const Deadline& deadline) {
            std::unique_ptr<SecretValue, ValueUnref> value(
                secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                 kContentType));
            ErrorHolder error;
            if (!secret_service_store_sync(service, key_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                           label_text.c_str(), value.get(), deadline.get(), error.out())) {
                return problem_of(error.error, deadline);
            }
            return KeyStoreResult::ok();
        }, profile);
    }

    KeyStoreResult remove(const std::string& profile) override {
        return run([&](SecretService* service, GHashTable* attributes, const Deadline& deadline) {
            ErrorHolder error;
            secret_service_clear_sync(service, key_schema(), attributes, deadline.get(), error.out());
            if (error.error != nullptr) return problem_of(error.error, deadline);
            return KeyStoreResult::ok();
        }, profile);
    }

private:
    // Connects to the bus, opens the service and runs `body`, all under one
    // deadline. A connection of our own (not the process's shared session
    // bus) so a bus that goes away never ends the program.
    template <class Body>
    KeyStoreResult run(Body&& body, const std::string& profile) {
        if (address_.empty()) return KeyStoreResult::fail(KeyStoreProblem::no_bus);
        std::lock_guard lock(mutex_);
        const Deadline deadline(bound_);
        ErrorHolder error;
        GPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, deadline.get(), error.out()));
        if (!connection) {
            if (deadline.passed()) return KeyStoreResult::fail(KeyStoreProblem::no_answer);
            return KeyStoreResult::fail(KeyStoreProblem::no_bus, error.error ? error.error->message : "");
        }
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);

        KeyStoreResult result = service_present(connection.get(), deadline);
        if (result.done()) {
            GPtr<SecretService> service(open_service(connection.get(), deadline.get(), error.out()));
            if (!service) {
                result = problem_of(error.error, deadline);
            } else {
                std::unique_ptr<GHashTable, AttributesUnref> attributes(
                    secret_attributes_build(key_schema(), "profile", profile.c_str(), nullptr));
                result = body(service.get(), attributes.get(), deadline);
            }
        }
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        return result;
    }

    const std::string address_;
    const std::chrono::milliseconds bound_;
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<KeyStore> make_secret_service_key_store(std::string bus_address, std::chrono::milliseconds bound) {
    return std::make_shared<SecretServiceKeyStore>(std::move(bus_address), bound);
}

std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

std::string key_store_label(std::string_view profile) {
    return "ombrix 사용자 키 (" + std::string(profile) + ")";
}

}  // namespace remote::identity
