#pragma once

/// The JSON form of what a user's response to a notification becomes: an action request or a
/// route, as the application that handles responses receives them.

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include "norvo/push/action_request.hpp"
#include "norvo/push/route.hpp"

namespace norvo {

/// {"action": ..., "origin": ..., "conversationID": ..., "words": text or null}. The words are
/// what the user typed: a caller that keeps them from freed memory passes wiping `storage`
/// (platform::WipingJsonMemory).
boost::json::object toJson(const PushActionRequest& request, boost::json::storage_ptr storage = {});

/// {"origin": ..., "conversationID": ...}.
boost::json::object toJson(const PushRoute& route);

}  // namespace norvo
