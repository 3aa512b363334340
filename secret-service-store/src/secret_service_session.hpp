#pragma once

/// One store's connection to the Secret Service and the few calls the store makes on the
/// default collection, over the libsecret table.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/platform/bytes.hpp"
#include "norvo/push/secret_service_key_store.hpp"

struct _GError;
struct _GHashTable;
struct _SecretCollection;
struct _SecretService;

namespace norvo::detail {

struct LibsecretApi;

/// Attribute names and values of an item, in the order given; none of them secret.
using SecretAttributes = std::vector<std::pair<std::string, std::string>>;

/// An item found in the default collection, with its secret.
struct FoundSecret {
  std::string path;            ///< the item's object path: tells two items apart
  std::uint64_t modified = 0;  ///< seconds since the epoch, as the service keeps it
  platform::SecretBytes secret;
};

/// The connection, opened on the first call and again after a call that found the service
/// gone. Every call works on the collection the alias "default" names, checks its lock state
/// first and, unless prompting is allowed, leaves a locked collection locked: the service
/// class used then refuses every prompt, so nothing can ask the user even if the collection
/// locks between the check and the call. The session with the service is encrypted when the
/// service offers it; secrets come back in libsecret's wiped memory and are copied into ours.
/// Thread safety: every call holds the session's lock for its whole length.
class SecretServiceSession {
 public:
  /// Loads libsecret (once per process); `mayPrompt` lets an unlock ask the user.
  explicit SecretServiceSession(bool mayPrompt) noexcept;
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  /// Every item of the default collection with exactly these attribute values (others may
  /// hold more), secrets loaded, `modified` left 0. A locked item is left out.
  std::expected<std::vector<FoundSecret>, SecretServiceProblem> search(
      const SecretAttributes& attributes);
  /// Stores `secret` in the item with exactly these attributes, replacing the one that has
  /// them, and deletes any other item with them that was there before: another program's
  /// second one, or one left by two writers at once on a service that does not replace
  /// atomically (an item written while this call ran stays, for the next save to remove).
  std::expected<void, SecretServiceProblem> replace(const SecretAttributes& attributes,
                                                    const std::string& label,
                                                    std::string_view contentType,
                                                    std::string_view secret);
  /// Reads each item's modification time, for telling two items of one account apart (rare:
  /// it costs round trips per item). An item gone meanwhile keeps 0.
  void fillModified(std::vector<FoundSecret>& found);
  /// Deletes every item with these attribute values.
  std::expected<void, SecretServiceProblem> removeAll(const SecretAttributes& attributes);

  /// Of two items of the same account, the one every reader takes: the later modified, then
  /// the greater path. A total order, so all processes agree.
  static bool isPreferred(const FoundSecret& a, const FoundSecret& b) noexcept;

 private:
  class DefaultCollection;
  struct TableUnref {
    const LibsecretApi* api;
    void operator()(_GHashTable* table) const noexcept;
  };
  struct StrvFree {
    const LibsecretApi* api;
    void operator()(char** strings) const noexcept;
  };
  /// A NULL-terminated array of object paths, as libsecret answers them.
  using Paths = std::unique_ptr<char*, StrvFree>;

  /// The paths, as a set.
  static std::set<std::string, std::less<>> pathSet(const Paths& paths);
  /// The paths of the collection's items with these attribute values.
  std::expected<Paths, SecretServiceProblem> findPaths(_SecretCollection* collection,
                                                       const SecretAttributes& attributes);

  /// The default collection, unlocked (asking the user only if prompting is allowed).
  std::expected<DefaultCollection, SecretServiceProblem> openDefaultCollection();
  /// What went wrong in words of our own; forgets the service when it may be gone.
  SecretServiceProblem failure(const _GError* error);

  const LibsecretApi* api_;
  bool mayPrompt_;
  std::mutex mutex_;
  _SecretService* service_ = nullptr;  // guarded by mutex_; owned (one reference)
};

}  // namespace norvo::detail
