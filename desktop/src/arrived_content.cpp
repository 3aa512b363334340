#include "norvo/desktop/arrived_content.hpp"

#include <boost/json/parse.hpp>

#include "norvo/platform/extension.hpp"

namespace norvo::desktop {

std::optional<platform::NotificationContent> contentAsArrived(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return platform::contentFromPayload(std::move(value.get_object()));
}

}  // namespace norvo::desktop
