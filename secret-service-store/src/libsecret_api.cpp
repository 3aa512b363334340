#include "libsecret_api.hpp"

#include <dlfcn.h>

namespace norvo::detail {
namespace {

// Each symbol into its pointer: false when one is missing, so a partial table is never used.
template <typename Function>
bool bind(void* library, const char* symbol, Function& function) noexcept {
  void* address = dlsym(library, symbol);
  if (address == nullptr) return false;
  function = reinterpret_cast<Function>(address);
  return true;
}

const LibsecretApi* load() noexcept {
  // RTLD_LOCAL: the symbols serve this table only and never satisfy anything else's lookups.
  void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static LibsecretApi api{};
  // dlsym on the handle also searches the libraries libsecret depends on (GLib, GIO).
  const bool complete =
      bind(library, "secret_service_get_type", api.serviceGetType) &&
      bind(library, "secret_service_open_sync", api.serviceOpenSync) &&
      bind(library, "secret_service_unlock_sync", api.serviceUnlockSync) &&
      bind(library, "secret_collection_for_alias_sync", api.collectionForAliasSync) &&
      bind(library, "secret_collection_get_locked", api.collectionGetLocked) &&
      bind(library, "secret_collection_search_sync", api.collectionSearchSync) &&
      bind(library, "secret_item_create_sync", api.itemCreateSync) &&
      bind(library, "secret_item_delete_sync", api.itemDeleteSync) &&
      bind(library, "secret_collection_search_for_dbus_paths_sync",
           api.collectionSearchForPathsSync) &&
      bind(library, "secret_service_get_secrets_for_dbus_paths_sync",
           api.serviceGetSecretsForPathsSync) &&
      bind(library, "secret_item_new_for_dbus_path_sync", api.itemNewForPathSync) &&
      bind(library, "secret_item_get_modified", api.itemGetModified) &&
      bind(library, "secret_value_new", api.valueNew) &&
      bind(library, "secret_value_get", api.valueGet) &&
      bind(library, "secret_value_unref", api.valueUnref) &&
      bind(library, "secret_error_get_quark", api.errorQuark) &&
      bind(library, "g_hash_table_new", api.hashTableNew) &&
      bind(library, "g_hash_table_insert", api.hashTableInsert) &&
      bind(library, "g_hash_table_unref", api.hashTableUnref) &&
      bind(library, "g_hash_table_lookup", api.hashTableLookup) &&
      bind(library, "g_strfreev", api.strfreev) && bind(library, "g_str_hash", api.strHash) &&
      bind(library, "g_str_equal", api.strEqual) && bind(library, "g_list_free", api.listFree) &&
      bind(library, "g_object_unref", api.objectUnref) &&
      bind(library, "g_error_free", api.errorFree) &&
      bind(library, "g_dbus_error_quark", api.dbusErrorQuark) &&
      bind(library, "g_io_error_quark", api.ioErrorQuark) &&
      bind(library, "g_type_register_static_simple", api.typeRegisterStaticSimple) &&
      bind(library, "g_task_new", api.taskNew) &&
      bind(library, "g_task_return_new_error", api.taskReturnNewError) &&
      bind(library, "g_task_propagate_pointer", api.taskPropagatePointer) &&
      bind(library, "g_set_error_literal", api.setErrorLiteral) &&
      bind(library, "g_dbus_proxy_get_connection", api.proxyGetConnection) &&
      bind(library, "g_dbus_proxy_get_object_path", api.proxyGetObjectPath) &&
      bind(library, "g_dbus_connection_set_exit_on_close", api.connectionSetExitOnClose);
  // An incomplete library stays mapped: GLib may have registered types already.
  return complete ? &api : nullptr;
}

}  // namespace

const LibsecretApi* libsecretApi() noexcept {
  static const LibsecretApi* const api = load();
  return api;
}

}  // namespace norvo::detail
