#pragma once

// A key store for tests: answers devices in the order given and counts how often it is asked.

#include <atomic>
#include <vector>

#include "norvo/push/key_store.hpp"

namespace norvo::testing {

class OrderedKeyStore final : public PushKeyStoring {
 public:
  explicit OrderedKeyStore(std::vector<PushDevice> devices) : devices_(std::move(devices)) {}

  std::optional<PushDevice> device(std::string_view origin) const override {
    for (const auto& d : devices_)
      if (d.origin == origin) return d;
    return std::nullopt;
  }
  std::vector<PushDevice> devices(std::string_view keyID) const override {
    ++asked_;
    std::vector<PushDevice> matching;
    for (const auto& d : devices_)
      if (d.keyID == keyID) matching.push_back(d);
    return matching;
  }
  std::expected<void, PushKeyStoreError> save(const PushDevice&) override {
    return std::unexpected(PushKeyStoreError{-4});  // read-only
  }
  void remove(std::string_view) override {}

  int timesAsked() const { return asked_; }

 private:
  std::vector<PushDevice> devices_;
  mutable std::atomic<int> asked_{0};
};

}  // namespace norvo::testing
