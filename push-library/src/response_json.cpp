#include "norvo/push/response_json.hpp"

#include <boost/json/value.hpp>

namespace norvo {

boost::json::object toJson(const PushActionRequest& request, boost::json::storage_ptr storage) {
  boost::json::object object(std::move(storage));
  object.reserve(4);
  object.emplace("action", rawValue(request.action));
  object.emplace("origin", request.origin);
  object.emplace("conversationID", request.conversationID);
  if (request.words)
    object.emplace("words", *request.words);
  else
    object.emplace("words", nullptr);
  return object;
}

boost::json::object toJson(const PushRoute& route) {
  return boost::json::object{{"origin", route.origin}, {"conversationID", route.conversationID}};
}

}  // namespace norvo
