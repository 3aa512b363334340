#pragma once

// The extension's line protocol, without threads or I/O: one bounded input line in, either an
// error line to answer with or a payload whose content is to be delivered; and the answer
// lines themselves.

#include <expected>
#include <string>
#include <string_view>

#include "norvo/platform/notifications.hpp"

namespace norvo::platform::detail {

/// One input line as the reader hands it over: its bytes, the newline dropped. `tooLong`
/// when the line had more than `maxPayloadLineBytes` bytes, the excess not kept.
struct BoundedLine {
  std::string_view text;
  bool tooLong = false;
};

/// One answer line, without its newline.
struct Reply {
  std::string text;
  bool isError = false;  ///< {"error": ...}: the input line was refused
};

/// A payload line that was taken: the content the system builds from it, and whether it asks
/// for a service (mutable content).
struct Payload {
  NotificationContent content;
  bool mutableContent = false;
};

/// Takes one input line, or refuses it with the error line to answer: a line that is too
/// long, blank, not JSON (or nested deeper than 2048 levels), not a JSON object, or that holds
/// a number beyond the range of a double. May throw only when memory runs out.
std::expected<Payload, Reply> readPayloadLine(BoundedLine line);

/// The answer showing `content`: its JSON form.
Reply contentReply(NotificationContent content);

/// The answer to a line whose processing failed for want of memory; the next may well fit.
Reply failedLineReply();

}  // namespace norvo::platform::detail
