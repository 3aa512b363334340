#pragma once

/// libsecret and the GLib calls that go with it, reached through a table of function pointers
/// filled from dlopen: the store compiles against the headers and links nothing of them.

// The object-path calls (secret-paths.h) read many items in a constant number of round trips,
// where item objects cost several each. libsecret files them as subject to change; the table
// binds them by name, so a library without them is no library rather than a crash.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

namespace norvo::detail {

/// The functions the keyring store calls, each typed after its declaration in the headers, so
/// a mismatch between the table and the library's API fails to compile.
struct LibsecretApi {
  // libsecret
  decltype(&secret_service_get_type) serviceGetType;
  decltype(&secret_service_open_sync) serviceOpenSync;
  decltype(&secret_service_unlock_sync) serviceUnlockSync;
  decltype(&secret_collection_for_alias_sync) collectionForAliasSync;
  decltype(&secret_collection_get_locked) collectionGetLocked;
  decltype(&secret_collection_search_sync) collectionSearchSync;
  decltype(&secret_item_create_sync) itemCreateSync;
  decltype(&secret_item_delete_sync) itemDeleteSync;
  decltype(&secret_collection_search_for_dbus_paths_sync) collectionSearchForPathsSync;
  decltype(&secret_service_get_secrets_for_dbus_paths_sync) serviceGetSecretsForPathsSync;
  decltype(&secret_item_new_for_dbus_path_sync) itemNewForPathSync;
  decltype(&secret_item_get_modified) itemGetModified;
  decltype(&secret_value_new) valueNew;
  decltype(&secret_value_get) valueGet;
  decltype(&secret_value_unref) valueUnref;
  decltype(&secret_error_get_quark) errorQuark;
  // GLib, GObject and GIO, which libsecret brings along
  decltype(&g_hash_table_new) hashTableNew;
  decltype(&g_hash_table_insert) hashTableInsert;
  decltype(&g_hash_table_unref) hashTableUnref;
  decltype(&g_hash_table_lookup) hashTableLookup;
  decltype(&g_strfreev) strfreev;
  decltype(&g_str_hash) strHash;
  decltype(&g_str_equal) strEqual;
  decltype(&g_list_free) listFree;
  decltype(&g_object_unref) objectUnref;
  decltype(&g_error_free) errorFree;
  decltype(&g_dbus_error_quark) dbusErrorQuark;
  decltype(&g_io_error_quark) ioErrorQuark;
  decltype(&g_type_register_static_simple) typeRegisterStaticSimple;
  decltype(&g_task_new) taskNew;
  decltype(&g_task_return_new_error) taskReturnNewError;
  decltype(&g_task_propagate_pointer) taskPropagatePointer;
  decltype(&g_set_error_literal) setErrorLiteral;
  decltype(&g_dbus_proxy_get_connection) proxyGetConnection;
  decltype(&g_dbus_proxy_get_object_path) proxyGetObjectPath;
  decltype(&g_dbus_connection_set_exit_on_close) connectionSetExitOnClose;
};

/// The table, loaded on the first call (thread-safe) and kept for the life of the process:
/// GObject types cannot be unregistered, so the library is never closed. Null when
/// libsecret-1.so.0 or one of the functions is missing; then every call answers null again.
const LibsecretApi* libsecretApi() noexcept;

}  // namespace norvo::detail
