#include "norvo/push/response_json.hpp"

#include <boost/json/value.hpp>

namespace norvo {

boost::json::object toJson(const PushActionRequest& request) {
  boost::json::value words = nullptr;
  if (request.words) words = *request.words;
  return boost::json::object{{"action", rawValue(request.action)},
                             {"origin", request.origin},
                             {"conversationID", request.conversationID},
                             {"words", std::move(words)}};
}

boost::json::object toJson(const PushRoute& route) {
  return boost::json::object{{"origin", route.origin}, {"conversationID", route.conversationID}};
}

}  // namespace norvo
