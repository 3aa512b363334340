#include "norvo/push/secret_service_key_store.hpp"

#include <algorithm>
#include <utility>

#include "norvo/platform/keychain.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "norvo/support/utf8.hpp"
#include "secret_service_session.hpp"

namespace norvo {
namespace {

using detail::FoundSecret;
using detail::SecretAttributes;
using detail::SecretServiceSession;

constexpr std::string_view contentType = "application/json";

// JSON text is UTF-8: a record holding other bytes has no JSON form.
bool hasJsonForm(const PushDevice& device) {
  for (const std::string* text : {&device.id, &device.keyID, &device.origin, &device.token})
    if (!support::isValidUtf8(*text)) return false;
  return true;
}

// Preferred first: where two items claim one account, the first is the one that counts.
void preferredFirst(std::vector<FoundSecret>& found) {
  std::sort(found.begin(), found.end(), SecretServiceSession::isPreferred);
}

}  // namespace

SecretServicePushKeyStore::SecretServicePushKeyStore(std::optional<std::string> accessGroup,
                                                     SecretServiceFailureObserver onFailure,
                                                     Prompting prompting)
    : accessGroup_(std::move(accessGroup).value_or(std::string())),
      onFailure_(std::move(onFailure)),
      session_(std::make_unique<detail::SecretServiceSession>(prompting == Prompting::allowed)) {}

SecretServicePushKeyStore::~SecretServicePushKeyStore() = default;

void SecretServicePushKeyStore::tell(SecretServiceProblem problem) const {
  if (onFailure_) onFailure_(problem);
}

namespace {

// Exactly the four attributes of an item: the account only when one item is meant.
SecretAttributes attributesOf(const std::string& accessGroup,
                              std::optional<std::string_view> account) {
  SecretAttributes attributes{{"xdg:schema", std::string(SecretServicePushKeyStore::schemaName)},
                              {"service", std::string(KeychainPushKeyStore::service)},
                              {"access-group", accessGroup}};
  if (account) attributes.emplace_back("account", std::string(*account));
  return attributes;
}

}  // namespace

std::optional<PushDevice> SecretServicePushKeyStore::device(std::string_view origin) const {
  try {
    auto found = session_->search(attributesOf(accessGroup_, origin));
    if (!found) {
      tell(found.error());
      return std::nullopt;
    }
    if (found->empty()) return std::nullopt;
    if (found->size() > 1) {  // two writers at once left two: the one every reader prefers
      session_->fillModified(*found);
      preferredFirst(*found);
    }
    auto device = PushDevice::fromJson(platform::textOf(found->front().secret));
    // A record of another origin under this account is no record of this one.
    if (!device || device->origin != origin) {
      tell(SecretServiceProblem::malformedItem);
      return std::nullopt;
    }
    return device;
  } catch (...) {  // allocation failure reads as nothing, like every other failure
    return std::nullopt;
  }
}

std::vector<PushDevice> SecretServicePushKeyStore::devices(std::string_view keyID) const {
  try {
    std::vector<PushDevice> matching = everyDevice();
    std::erase_if(matching, [keyID](const PushDevice& device) { return device.keyID != keyID; });
    return matching;
  } catch (...) {
    return {};
  }
}

std::vector<PushDevice> SecretServicePushKeyStore::everyDevice() const {
  try {
    auto found = session_->search(attributesOf(accessGroup_, std::nullopt));
    if (!found) {
      tell(found.error());
      return {};
    }
    struct Candidate {
      PushDevice device;
      const FoundSecret* item;
    };
    std::vector<Candidate> candidates;
    for (const FoundSecret& item : *found) {
      auto device = PushDevice::fromJson(platform::textOf(item.secret));
      if (!device) {
        tell(SecretServiceProblem::malformedItem);
        continue;
      }
      candidates.push_back(Candidate{std::move(*device), &item});
    }
    // The service answers in no stable order; ours is the origin's, byte by byte.
    const auto byOrigin = [](const Candidate& a, const Candidate& b) {
      return a.device.origin < b.device.origin;
    };
    std::sort(candidates.begin(), candidates.end(), byOrigin);
    const bool twoOfAnOrigin = std::adjacent_find(candidates.begin(), candidates.end(),
                                                  [](const Candidate& a, const Candidate& b) {
                                                    return a.device.origin == b.device.origin;
                                                  }) != candidates.end();
    if (twoOfAnOrigin) {  // rare: writers at once; each origin's preferred item counts
      session_->fillModified(*found);
      std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.device.origin != b.device.origin) return a.device.origin < b.device.origin;
        return SecretServiceSession::isPreferred(*a.item, *b.item);
      });
    }
    std::vector<PushDevice> every;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const bool firstOfOrigin =
          i == 0 || candidates[i].device.origin != candidates[i - 1].device.origin;
      if (firstOfOrigin) every.push_back(candidates[i].device);  // a copy: the next compares
    }
    return every;
  } catch (...) {
    return {};
  }
}

std::expected<void, PushKeyStoreError> SecretServicePushKeyStore::save(const PushDevice& device) {
  using platform::KeychainStatus;
  // The JSON form holds the key in base64: secret text, wiped whatever way the save ends.
  platform::SecretText json;
  try {
    if (!hasJsonForm(device)) return std::unexpected(PushKeyStoreError{KeychainStatus::param});
    json = device.toJson();
  } catch (...) {
    return std::unexpected(PushKeyStoreError{KeychainStatus::param});
  }
  try {
    const auto saved =
        session_->replace(attributesOf(accessGroup_, device.origin),
                          "Norvo device key for " + device.origin, contentType, json.reveal());
    if (saved) return {};
    tell(saved.error());
  } catch (...) {  // allocation failure
  }
  return std::unexpected(PushKeyStoreError{KeychainStatus::notAvailable});
}

void SecretServicePushKeyStore::remove(std::string_view origin) {
  try {
    const auto removed = session_->removeAll(attributesOf(accessGroup_, origin));
    if (!removed) tell(removed.error());
  } catch (...) {  // reports nothing, as for every other failure
  }
}

}  // namespace norvo
