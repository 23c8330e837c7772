#include "remote/identity/key_store.hpp"

#include <sys/stat.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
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

constexpr std::size_t kKeySize = 32;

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

// The same attribute without the schema's name, for searching.
const SecretSchema* search_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s = *key_schema();
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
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
// While the keyring shows the user a prompt (unlock the keyring) the bound
// is the prompt's: then the keyring waits for the user, not the other way.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds bound)
        : cancellable_(g_cancellable_new()), until_(std::chrono::steady_clock::now() + bound) {
        GCancellable* cancellable = cancellable_.get();
        watchdog_ = std::jthread([this, cancellable](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            while (!stop.stop_requested()) {
                const auto until = until_;
                if (wake_.wait_until(lock, stop, until, [&] { return until_ != until; })) continue;
                if (stop.stop_requested()) return;
                g_cancellable_cancel(cancellable);
                return;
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
    // A prompt the thread refuses: the bound ends now (the watchdog cancels
    // the prompt as it would a late one), and the call says "locked".
    void refuse_prompt() {
        prompt_refused_ = true;
        const std::lock_guard lock(mutex_);
        until_ = std::chrono::steady_clock::now();
        wake_.notify_all();
    }
    bool prompt_refused() const noexcept { return prompt_refused_; }
    void extend(std::chrono::milliseconds bound) {
        const std::lock_guard lock(mutex_);
        until_ = std::max(until_, std::chrono::steady_clock::now() + bound);
        wake_.notify_all();
    }

private:
    GPtr<GCancellable> cancellable_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::chrono::steady_clock::time_point until_;
    bool prompt_refused_ = false;
    std::jthread watchdog_;
};

KeyStoreResult problem_of(const GError* error, const Deadline& deadline) {
    if (deadline.prompt_refused()) return KeyStoreResult::fail(KeyStoreProblem::locked, "unlock prompt refused");
    if (deadline.passed()) return KeyStoreResult::fail(KeyStoreProblem::no_answer);
    std::string detail = error != nullptr && error->message != nullptr ? error->message : "";
    if (error == nullptr) return KeyStoreResult::fail(KeyStoreProblem::failed);
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_DISCONNECTED)) {
        return KeyStoreResult::fail(KeyStoreProblem::no_service, std::move(detail));
    }
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT)) {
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
// The deadline of the call running on this thread (libsecret's sync calls
// run their steps on the calling thread).
thread_local Deadline* running_under = nullptr;
constexpr std::chrono::minutes kPromptBound{2};
thread_local int prompts_refused = 0;  // RefuseKeyringPrompts alive on this thread

GObject* own_bus_constructor(GType type, guint count, GObjectConstructParam* params) {
    GObjectClass* parent = G_OBJECT_CLASS(g_type_class_peek_parent(g_type_class_peek(type)));
    GObject* object = parent->constructor(type, count, params);
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, "g-connection", constructing_on, nullptr);
    return object;
}

void own_bus_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                          GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    if (running_under != nullptr && prompts_refused > 0) {
        // Refused before the keyring shows anything: answered at once as
        // cancelled, on this thread. (Starting the prompt and cancelling it
        // from the watchdog raced with the prompt's own start: on a loaded
        // machine the prompt could end without an answer, and the unlock
        // waiting for it waited for ever.)
        running_under->refuse_prompt();
        GTask* task = g_task_new(self, cancellable, callback, user_data);
        g_task_set_source_tag(task, reinterpret_cast<gpointer>(&own_bus_prompt_async));
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "unlock prompt refused");
        g_object_unref(task);
        return;
    }
    if (running_under != nullptr) running_under->extend(kPromptBound);
    auto* parent = static_cast<SecretServiceClass*>(g_type_class_peek_parent(G_OBJECT_GET_CLASS(self)));
    parent->prompt_async(self, prompt, return_type, cancellable, callback, user_data);
}

GVariant* own_bus_prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
    if (g_task_is_valid(result, self) &&
        g_task_get_source_tag(G_TASK(result)) == reinterpret_cast<gpointer>(&own_bus_prompt_async)) {
        return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
    }
    auto* parent = static_cast<SecretServiceClass*>(g_type_class_peek_parent(G_OBJECT_GET_CLASS(self)));
    return parent->prompt_finish(self, result, error);
}

void own_bus_class_init(gpointer klass, gpointer) {
    G_OBJECT_CLASS(klass)->constructor = own_bus_constructor;
    static_cast<SecretServiceClass*>(klass)->prompt_async = own_bus_prompt_async;
    static_cast<SecretServiceClass*>(klass)->prompt_finish = own_bus_prompt_finish;
}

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
        return run(
            [&](SecretService* service, GHashTable* attributes, const Deadline& deadline) {
                // Searched by the attribute alone: a locked keyring does not
                // match the schema's name (it is hidden until unlocked), and a
                // locked item must be unlocked (the keyring asks the user), not
                // taken for a missing one. Only items of our schema are used.
                ErrorHolder error;
                GList* items =
                    secret_service_search_sync(service, search_schema(), attributes,
                                               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                                              SECRET_SEARCH_LOAD_SECRETS),
                                               deadline.get(), error.out());
                if (error.error != nullptr) return problem_of(error.error, deadline);
                bool locked = false;
                KeyStoreResult result = KeyStoreResult::none();
                for (GList* at = items; at != nullptr && !result.done(); at = at->next) {
                    auto* item = static_cast<SecretItem*>(at->data);
                    if (secret_item_get_locked(item)) {
                        locked = true;
                        continue;
                    }
                    gchar* schema = secret_item_get_schema_name(item);
                    const bool ours = schema != nullptr && std::strcmp(schema, key_schema()->name) == 0;
                    g_free(schema);
                    if (!ours) continue;
                    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
                    gsize size = 0;
                    const gchar* bytes = value ? secret_value_get(value.get(), &size) : nullptr;
                    if (bytes == nullptr || size != kKeySize) {
                        result =
                            KeyStoreResult::fail(KeyStoreProblem::failed,
                                                 "the keyring item holds " + std::to_string(size) + " bytes, not 32");
                        break;
                    }
                    key = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), size));
                    result = KeyStoreResult::ok();
                }
                g_list_free_full(items, g_object_unref);
                if (result.absent() && locked)
                    return KeyStoreResult::fail(KeyStoreProblem::locked,
                                                deadline.prompt_refused() ? "unlock prompt refused" : "");
                return result;
            },
            profile);
    }

    KeyStoreResult store(const std::string& profile, std::string_view label,
                         std::span<const std::uint8_t> key) override {
        const std::string label_text(label);
        return run(
            [&](SecretService* service, GHashTable* attributes, const Deadline& deadline) {
                std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
                    reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()), kContentType));
                ErrorHolder error;
                if (!secret_service_store_sync(service, key_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                               label_text.c_str(), value.get(), deadline.get(), error.out())) {
                    return problem_of(error.error, deadline);
                }
                return KeyStoreResult::ok();
            },
            profile);
    }

    KeyStoreResult remove(const std::string& profile) override {
        return run(
            [&](SecretService* service, GHashTable* attributes, const Deadline& deadline) {
                ErrorHolder error;
                secret_service_clear_sync(service, key_schema(), attributes, deadline.get(), error.out());
                if (error.error != nullptr) return problem_of(error.error, deadline);
                return KeyStoreResult::ok();
            },
            profile);
    }

private:
    // Connects to the bus, opens the service and runs `body`, all under one
    // deadline. A connection of our own (not the process's shared session
    // bus) so a bus that goes away never ends the program.
    template <class Body>
    KeyStoreResult run(Body&& body, const std::string& profile) {
        if (address_.empty()) return KeyStoreResult::fail(KeyStoreProblem::no_bus);
        std::lock_guard lock(mutex_);
        Deadline deadline(bound_);
        running_under = &deadline;
        struct Forget {
            ~Forget() { running_under = nullptr; }
        } forget;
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

RefuseKeyringPrompts::RefuseKeyringPrompts() noexcept { ++prompts_refused; }
RefuseKeyringPrompts::~RefuseKeyringPrompts() { --prompts_refused; }
bool RefuseKeyringPrompts::active() noexcept { return prompts_refused > 0; }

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

std::string key_store_label(std::string_view profile) { return "ombrix 사용자 키 (" + std::string(profile) + ")"; }

}  // namespace remote::identity
