#include "secret_service_session.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "libsecret_api.hpp"

namespace norvo::detail {
namespace {

// A reference to a GObject, given back when dropped.
template <typename T>
class ObjectRef {
 public:
  ObjectRef(const LibsecretApi* api, T* object) noexcept : api_(api), object_(object) {}
  ObjectRef(ObjectRef&& other) noexcept
      : api_(other.api_), object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    std::swap(api_, other.api_);
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectRef() {
    if (object_ != nullptr) api_->objectUnref(object_);
  }
  T* get() const noexcept { return object_; }

 private:
  const LibsecretApi* api_;
  T* object_;
};

// The error slot of one call, freed when dropped.
class ErrorSlot {
 public:
  explicit ErrorSlot(const LibsecretApi* api) noexcept : api_(api) {}
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr) api_->errorFree(error_);
  }
  GError** out() noexcept { return &error_; }
  const GError* get() const noexcept { return error_; }

 private:
  const LibsecretApi* api_;
  GError* error_ = nullptr;
};

// A secret as libsecret holds it (in its own wiped memory), given back when dropped.
class ValueRef {
 public:
  ValueRef(const LibsecretApi* api, SecretValue* value) noexcept : api_(api), value_(value) {}
  ValueRef(const ValueRef&) = delete;
  ValueRef& operator=(const ValueRef&) = delete;
  ~ValueRef() {
    if (value_ != nullptr) api_->valueUnref(value_);
  }
  SecretValue* get() const noexcept { return value_; }

 private:
  const LibsecretApi* api_;
  SecretValue* value_;
};

// The attributes as libsecret takes them: a table borrowing the caller's strings.
class AttributeTable {
 public:
  AttributeTable(const LibsecretApi* api, const SecretAttributes& attributes)
      : api_(api), table_(api->hashTableNew(api->strHash, api->strEqual)) {
    for (const auto& [name, value] : attributes)
      api_->hashTableInsert(table_, const_cast<char*>(name.c_str()),
                            const_cast<char*>(value.c_str()));
  }
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;
  ~AttributeTable() { api_->hashTableUnref(table_); }
  GHashTable* get() const noexcept { return table_; }

 private:
  const LibsecretApi* api_;
  GHashTable* table_;
};

using Items = std::vector<ObjectRef<SecretItem>>;

}  // namespace

void SecretServiceSession::TableUnref::operator()(GHashTable* table) const noexcept {
  api->hashTableUnref(table);
}

void SecretServiceSession::StrvFree::operator()(char** strings) const noexcept {
  api->strfreev(strings);
}

std::set<std::string, std::less<>> SecretServiceSession::pathSet(const Paths& paths) {
  std::set<std::string, std::less<>> set;
  if (paths)
    for (char** path = paths.get(); *path != nullptr; ++path) set.emplace(*path);
  return set;
}

namespace {

// Takes the references out of a list that libsecret handed over, and frees the list.
Items takeItems(const LibsecretApi* api, GList* list) {
  Items items;
  for (GList* node = list; node != nullptr; node = node->next)
    items.emplace_back(api, static_cast<SecretItem*>(node->data));
  api->listFree(list);
  return items;
}

// Prompt refusal. The service class the store uses when it may not prompt answers every
// prompt the service asks for with an error, so no window can ever appear on its behalf.
constexpr const char* promptRefused = "prompting is not allowed";

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  const LibsecretApi* api = libsecretApi();
  api->setErrorLiteral(error, api->ioErrorQuark(), G_IO_ERROR_PERMISSION_DENIED, promptRefused);
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  const LibsecretApi* api = libsecretApi();
  GTask* task = api->taskNew(self, cancellable, callback, data);
  api->taskReturnNewError(task, api->ioErrorQuark(), G_IO_ERROR_PERMISSION_DENIED, "%s",
                          promptRefused);
  api->objectUnref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(
      libsecretApi()->taskPropagatePointer(reinterpret_cast<GTask*>(result), error));
}

void initNeverPromptingClass(gpointer typeClass, gpointer) {
  auto* serviceClass = static_cast<SecretServiceClass*>(typeClass);
  serviceClass->prompt_sync = refusePromptSync;
  serviceClass->prompt_async = refusePromptAsync;
  serviceClass->prompt_finish = refusePromptFinish;
}

GType neverPromptingServiceType(const LibsecretApi* api) {
  static const GType type = api->typeRegisterStaticSimple(
      api->serviceGetType(), "NorvoNeverPromptingSecretService", sizeof(SecretServiceClass),
      initNeverPromptingClass, sizeof(SecretService), nullptr, GTypeFlags{});
  return type;
}

}  // namespace

class SecretServiceSession::DefaultCollection {
 public:
  explicit DefaultCollection(ObjectRef<SecretCollection> collection) noexcept
      : collection_(std::move(collection)) {}
  SecretCollection* get() const noexcept { return collection_.get(); }

 private:
  ObjectRef<SecretCollection> collection_;
};

SecretServiceSession::SecretServiceSession(bool mayPrompt) noexcept
    : api_(libsecretApi()), mayPrompt_(mayPrompt) {}

SecretServiceSession::~SecretServiceSession() {
  if (service_ != nullptr) api_->objectUnref(service_);
}

bool SecretServiceSession::isPreferred(const FoundSecret& a, const FoundSecret& b) noexcept {
  if (a.modified != b.modified) return a.modified > b.modified;
  return a.path > b.path;
}

SecretServiceProblem SecretServiceSession::failure(const GError* error) {
  if (error != nullptr) {
    if (error->domain == api_->errorQuark() && error->code == SECRET_ERROR_IS_LOCKED)
      return SecretServiceProblem::locked;
    if (error->domain == api_->ioErrorQuark() && error->code == G_IO_ERROR_PERMISSION_DENIED)
      return SecretServiceProblem::locked;  // a prompt we refused: the service wanted an unlock
  }
  // The service may have gone or restarted (its session with us gone too): connect afresh
  // next time.
  if (service_ != nullptr) api_->objectUnref(std::exchange(service_, nullptr));
  if (error != nullptr && error->domain == api_->dbusErrorQuark()) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
        return SecretServiceProblem::noService;
      default:
        break;
    }
  }
  if (error != nullptr && error->domain == api_->ioErrorQuark() && error->code == G_IO_ERROR_CLOSED)
    return SecretServiceProblem::noService;
  return SecretServiceProblem::failed;
}

auto SecretServiceSession::openDefaultCollection()
    -> std::expected<DefaultCollection, SecretServiceProblem> {
  if (api_ == nullptr) return std::unexpected(SecretServiceProblem::noLibrary);
  if (service_ == nullptr) {
    ErrorSlot error(api_);
    const GType type = mayPrompt_ ? api_->serviceGetType() : neverPromptingServiceType(api_);
    // Not the process's shared service: this one's class decides about prompts.
    service_ =
        api_->serviceOpenSync(type, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
    // No bus, or nobody owning the service's name on it.
    if (service_ == nullptr) return std::unexpected(SecretServiceProblem::noService);
    // GLib's shared session connection ends the process when the bus goes away; a store
    // that loses its bus only reads nothing.
    api_->connectionSetExitOnClose(
        api_->proxyGetConnection(reinterpret_cast<GDBusProxy*>(service_)), FALSE);
  }
  // Looked up afresh on each call (the service loads no collections), so the lock state is
  // the service's current one, not a cached property.
  ErrorSlot error(api_);
  ObjectRef<SecretCollection> collection(
      api_, api_->collectionForAliasSync(service_, "default", SECRET_COLLECTION_NONE, nullptr,
                                         error.out()));
  if (error.get() != nullptr) return std::unexpected(failure(error.get()));
  // No default collection: making one would ask the user for a password.
  if (collection.get() == nullptr) return std::unexpected(SecretServiceProblem::locked);
  if (api_->collectionGetLocked(collection.get())) {
    if (!mayPrompt_) return std::unexpected(SecretServiceProblem::locked);
    GList one{collection.get(), nullptr, nullptr};
    ErrorSlot unlockError(api_);
    if (api_->serviceUnlockSync(service_, &one, nullptr, nullptr, unlockError.out()) < 1)
      return std::unexpected(unlockError.get() != nullptr ? failure(unlockError.get())
                                                          : SecretServiceProblem::locked);
  }
  return DefaultCollection(std::move(collection));
}

std::expected<std::vector<FoundSecret>, SecretServiceProblem> SecretServiceSession::search(
    const SecretAttributes& attributes) {
  const std::lock_guard lock(mutex_);
  auto collection = openDefaultCollection();
  if (!collection) return std::unexpected(collection.error());
  // Paths, then every secret in one GetSecrets call: a constant number of round trips however
  // many items match (an item object would cost several each).
  auto paths = findPaths(collection->get(), attributes);
  if (!paths) return std::unexpected(paths.error());
  if (!*paths || (*paths).get()[0] == nullptr) return std::vector<FoundSecret>{};
  ErrorSlot error(api_);
  // Never an unlock: that would prompt. A locked item simply has no secret in the answer.
  std::unique_ptr<GHashTable, TableUnref> secrets(
      api_->serviceGetSecretsForPathsSync(service_, const_cast<const gchar**>(paths->get()),
                                          nullptr, error.out()),
      TableUnref{api_});
  if (error.get() != nullptr || !secrets) return std::unexpected(failure(error.get()));
  std::vector<FoundSecret> found;
  for (gchar** path = paths->get(); *path != nullptr; ++path) {
    auto* value = static_cast<SecretValue*>(api_->hashTableLookup(secrets.get(), *path));
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* bytes = api_->valueGet(value, &length);
    found.push_back(FoundSecret{*path, 0, platform::SecretBytes(bytes, bytes + length)});
  }
  return found;  // libsecret's copies go with the table, wiped, as this returns
}

void SecretServiceSession::fillModified(std::vector<FoundSecret>& found) {
  const std::lock_guard lock(mutex_);
  if (service_ == nullptr) return;
  for (FoundSecret& item : found) {
    ErrorSlot error(api_);
    const ObjectRef<SecretItem> object(
        api_, api_->itemNewForPathSync(service_, item.path.c_str(), SECRET_ITEM_NONE, nullptr,
                                       error.out()));
    if (object.get() != nullptr) item.modified = api_->itemGetModified(object.get());
  }
}

auto SecretServiceSession::findPaths(SecretCollection* collection,
                                     const SecretAttributes& attributes)
    -> std::expected<Paths, SecretServiceProblem> {
  const AttributeTable table(api_, attributes);
  ErrorSlot error(api_);
  Paths paths(
      api_->collectionSearchForPathsSync(collection, nullptr, table.get(), nullptr, error.out()),
      StrvFree{api_});
  if (error.get() != nullptr) return std::unexpected(failure(error.get()));
  return paths;
}

std::expected<void, SecretServiceProblem> SecretServiceSession::replace(
    const SecretAttributes& attributes, const std::string& label, std::string_view contentType,
    std::string_view secret) {
  const std::lock_guard lock(mutex_);
  auto collection = openDefaultCollection();
  if (!collection) return std::unexpected(collection.error());
  // What was there before, to tell older items of the account from ones written at the
  // same time as ours.
  auto before = findPaths(collection->get(), attributes);
  if (!before) return std::unexpected(before.error());
  const std::set<std::string, std::less<>> earlier = pathSet(*before);

  const AttributeTable table(api_, attributes);
  std::string ours;
  {
    // libsecret copies the secret into its own wiped memory.
    const ValueRef value(api_, api_->valueNew(secret.data(), static_cast<gssize>(secret.size()),
                                              std::string(contentType).c_str()));
    ErrorSlot error(api_);
    const ObjectRef<SecretItem> created(
        api_, api_->itemCreateSync(collection->get(), nullptr, table.get(), label.c_str(),
                                   value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (created.get() == nullptr) return std::unexpected(failure(error.get()));
    ours = api_->proxyGetObjectPath(reinterpret_cast<GDBusProxy*>(created.get()));
  }

  // Replacing is the service's to do, atomically where it can; another program may have left
  // a second item, and a service that does not replace atomically lets two writers at once
  // each create one. The items that were there before this save began are older than ours:
  // they go. One written meanwhile by another writer stays (its writer may be deleting ours
  // as older; deleting each other's would leave none); readers take the same one of the two,
  // and the next save removes the other. The save itself is done: a failure from here on
  // changes nothing of it.
  auto after = findPaths(collection->get(), attributes);
  if (!after) return {};
  for (const std::string& path : pathSet(*after)) {
    if (path == ours || !earlier.contains(path)) continue;
    ErrorSlot error(api_);
    const ObjectRef<SecretItem> item(
        api_,
        api_->itemNewForPathSync(service_, path.c_str(), SECRET_ITEM_NONE, nullptr, error.out()));
    ErrorSlot deleteError(api_);  // another writer may have deleted it first
    if (item.get() != nullptr) api_->itemDeleteSync(item.get(), nullptr, deleteError.out());
  }
  return {};
}

std::expected<void, SecretServiceProblem> SecretServiceSession::removeAll(
    const SecretAttributes& attributes) {
  const std::lock_guard lock(mutex_);
  auto collection = openDefaultCollection();
  if (!collection) return std::unexpected(collection.error());
  const AttributeTable table(api_, attributes);
  ErrorSlot error(api_);
  GList* list = api_->collectionSearchSync(collection->get(), nullptr, table.get(),
                                           SECRET_SEARCH_ALL, nullptr, error.out());
  if (error.get() != nullptr) return std::unexpected(failure(error.get()));
  for (const auto& item : takeItems(api_, list)) {
    ErrorSlot deleteError(api_);
    if (!api_->itemDeleteSync(item.get(), nullptr, deleteError.out()))
      return std::unexpected(failure(deleteError.get()));
  }
  return {};
}

}  // namespace norvo::detail
