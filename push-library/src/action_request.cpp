#include "norvo/push/action_request.hpp"

#include <algorithm>
#include <utility>

#include "norvo/push/decryptor.hpp"
#include "norvo/push/envelope.hpp"
#include "norvo/support/utf8.hpp"

namespace norvo {
namespace {

// Whitespace and newlines as the platform's trimming set knows them: the space separators
// (Unicode category Zs), tab, line feed to carriage return, next line, and the line and
// paragraph separators.
bool isWhitespaceOrNewline(char32_t c) noexcept {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u202F':
    case U'\u205F':
    case U'\u2028':
    case U'\u2029':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

// The text without whitespace and newlines at either end, judged by code point so a
// multi-byte character is never cut; none when the text is not valid UTF-8. The words are
// walked where they are, and the one copy made is the one handed back.
std::optional<std::string> trimmed(std::string_view text) {
  std::size_t first = text.size();  // where the first kept code point starts
  std::size_t last = 0;             // where the last kept code point ends
  for (std::size_t at = 0; at < text.size();) {
    const auto codePoint = support::firstCodePoint(text.substr(at));
    if (!codePoint) return std::nullopt;
    if (!isWhitespaceOrNewline(codePoint->value)) {
      first = std::min(first, at);
      last = at + codePoint->length;
    }
    at += codePoint->length;
  }
  if (first >= last) return std::string();
  return std::string(text.substr(first, last - first));
}

}  // namespace

std::string_view name(PushActionRefusal::Reason reason) noexcept {
  using Reason = PushActionRefusal::Reason;
  switch (reason) {
    case Reason::unknownAction:
      return "unknownAction";
    case Reason::notOpened:
      return "notOpened";
    case Reason::noConversation:
      return "noConversation";
    case Reason::noCategory:
      return "noCategory";
    case Reason::actionNotOffered:
      return "actionNotOffered";
    case Reason::wordsMissing:
      return "wordsMissing";
    case Reason::wordsNotText:
      return "wordsNotText";
    case Reason::failed:
      return "failed";
  }
  return "failed";
}

std::optional<PushActionRequest> PushActionRequest::make(std::string_view actionIdentifier,
                                                         const boost::json::object& userInfo,
                                                         std::optional<std::string_view> words,
                                                         const PushKeyStoring& store,
                                                         std::chrono::system_clock::time_point now,
                                                         bool writtenInApp) noexcept {
  auto request = makeWithReason(actionIdentifier, userInfo, words, store, now, writtenInApp);
  if (!request) return std::nullopt;
  return std::move(*request);
}

std::expected<PushActionRequest, PushActionRefusal> PushActionRequest::makeWithReason(
    std::string_view actionIdentifier, const boost::json::object& userInfo,
    std::optional<std::string_view> words, const PushKeyStoring& store,
    std::chrono::system_clock::time_point now, bool writtenInApp) noexcept {
  using Reason = PushActionRefusal::Reason;
  const auto refuse = [](Reason reason, std::optional<PushOpenError> openError = std::nullopt) {
    return std::unexpected(PushActionRefusal{reason, openError});
  };
  try {
    // An unknown identifier ends here, before any key is looked up.
    const auto action = PushActions::fromRawValue(actionIdentifier);
    if (!action) return refuse(Reason::unknownAction);

    const PushDecryptor decryptor(store);
    const auto envelope = PushEnvelope::parse(userInfo);
    if (!envelope) return refuse(Reason::notOpened, PushOpenError::notSealed);
    auto message = decryptor.open(*envelope, now);
    if (!message) return refuse(Reason::notOpened, message.error());
    if (!message->conversation) return refuse(Reason::noConversation);

    const auto category = PushCategories::fromKind(message->kind);
    if (!category) return refuse(Reason::noCategory);
    const auto offered = actions(*category);
    if (std::find(offered.begin(), offered.end(), *action) == offered.end())
      return refuse(Reason::actionNotOffered);

    auto text = trimmed(words.value_or(std::string_view{}));
    if (!text) return refuse(Reason::wordsNotText);
    const bool takesWordsHere = takesWords(*action) && !writtenInApp;
    if (takesWordsHere && text->empty()) return refuse(Reason::wordsMissing);

    return PushActionRequest{
        *action, std::move(message->origin), std::move(*message->conversation),
        takesWordsHere ? std::optional<std::string>(std::move(*text)) : std::nullopt};
  } catch (...) {  // allocation failure, or a store that threw: no request
    return refuse(Reason::failed);
  }
}

}  // namespace norvo
