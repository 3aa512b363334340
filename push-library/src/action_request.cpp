#include "norvo/push/action_request.hpp"

#include <algorithm>
#include <utility>

#include "detail/utf8.hpp"
#include "norvo/push/decryptor.hpp"
#include "norvo/push/envelope.hpp"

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
// multi-byte character is never cut; none when the text is not valid UTF-8.
std::optional<std::string> trimmed(std::string_view text) {
  const auto codePoints = detail::decodeUtf8(text);
  if (!codePoints) return std::nullopt;
  const auto first =
      std::find_if_not(codePoints->begin(), codePoints->end(), isWhitespaceOrNewline);
  const auto last = std::find_if_not(codePoints->rbegin(), std::make_reverse_iterator(first),
                                     isWhitespaceOrNewline)
                        .base();
  std::string out;
  out.reserve(text.size());
  for (auto it = first; it != last; ++it) detail::appendUtf8(out, *it);
  return out;
}

}  // namespace

std::optional<PushActionRequest> PushActionRequest::make(std::string_view actionIdentifier,
                                                         const boost::json::object& userInfo,
                                                         std::optional<std::string_view> words,
                                                         const PushKeyStoring& store,
                                                         std::chrono::system_clock::time_point now,
                                                         bool writtenInApp) noexcept {
  try {
    // An unknown identifier ends here, before any key is looked up.
    const auto action = PushActions::fromRawValue(actionIdentifier);
    if (!action) return std::nullopt;

    const PushDecryptor decryptor(store);
    const auto envelope = PushEnvelope::parse(userInfo);
    if (!envelope) return std::nullopt;
    auto message = decryptor.open(*envelope, now);
    if (!message || !message->conversation) return std::nullopt;

    const auto category = PushCategories::fromKind(message->kind);
    if (!category) return std::nullopt;
    const auto offered = actions(*category);
    if (std::find(offered.begin(), offered.end(), *action) == offered.end()) return std::nullopt;

    auto text = trimmed(words.value_or(std::string_view{}));
    if (!text) return std::nullopt;
    const bool takesWordsHere = takesWords(*action) && !writtenInApp;
    if (takesWordsHere && text->empty()) return std::nullopt;

    return PushActionRequest{
        *action, std::move(message->origin), std::move(*message->conversation),
        takesWordsHere ? std::optional<std::string>(std::move(*text)) : std::nullopt};
  } catch (...) {  // allocation failure, or a store that threw: no request
    return std::nullopt;
  }
}

}  // namespace norvo
