#include "norvo/desktop/arrived_content.hpp"

#include <boost/json/parse.hpp>

#include "norvo/platform/payload_content.hpp"
#include "norvo/support/json_read.hpp"

namespace norvo::desktop {

std::optional<platform::NotificationContent> contentAsArrived(std::string_view line) {
  boost::system::error_code ec;
  // As deep as the extension reads: a line it would take is never refused here.
  boost::json::value value = boost::json::parse(line, ec, {}, support::jsonParseOptions());
  if (ec || !value.is_object()) return std::nullopt;
  return platform::contentFromPayload(std::move(value.get_object()));
}

}  // namespace norvo::desktop
