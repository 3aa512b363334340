#pragma once

// The application server's key file: a P-256 private key in PEM, private to its owner.

#include <string>

#include "norvo/push/vapid_key.hpp"
#include "support.hpp"

namespace norvo::cli {

/// Reads the key: a regular file that neither group nor others may access, holding an
/// unencrypted P-256 private key in PEM. Usage failures name the file and what is wrong.
Result<VapidKey> readVapidKeyFile(const std::string& path);

/// Creates `path` (it must not exist, not even as a link) with mode 0600 and writes the key
/// as PKCS #8 PEM.
Result<void> writeNewVapidKeyFile(const std::string& path, const VapidKey& key);

}  // namespace norvo::cli
