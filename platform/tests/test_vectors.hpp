#pragma once

// Reads the published AES-GCM and HMAC-SHA-256 vectors for the crypto tests.

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "norvo/platform/bytes.hpp"

namespace norvo::testing {

inline boost::json::value readVectorFile(const std::string& name) {
  std::ifstream in(std::string(NORVO_VECTORS_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing vector file " + name);
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str());
}

inline platform::Bytes hex(const boost::json::value& value) {
  const boost::json::string& text = value.as_string();
  platform::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(
        std::stoi(std::string(text.data() + i, 2), nullptr, 16)));
  return out;
}

}  // namespace norvo::testing
