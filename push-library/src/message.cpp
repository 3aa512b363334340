#include "norvo/push/message.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>
#include <utility>

#include "detail/message_json.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/platform/secret_text.hpp"
#include "norvo/support/json_read.hpp"

namespace norvo {
namespace {

// Reads a message straight from the parser's events, without building a document: opening a
// notification spent more on the document than on AES-GCM. It reads exactly what `fromJson`
// reads from a parsed value: the same parser checks the text (strict, valid UTF-8, depth
// limit), and of a key given twice the last value counts, as in a parsed object.
class MessageReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  MessageReader() = default;
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  /// The message, when the document was an object holding one.
  std::optional<PushMessage> message() {
    if (!isObject_) return std::nullopt;
    const auto optionalText = [](Field& field) -> std::optional<std::optional<std::string>> {
      if (field.kind == Kind::missing || field.kind == Kind::null)
        return std::optional<std::string>{};
      if (field.kind != Kind::string) return std::nullopt;
      return std::optional<std::string>(field.text.reveal());
    };
    if (title_.kind != Kind::string || body_.kind != Kind::string || origin_.kind != Kind::string)
      return std::nullopt;
    auto conversation = optionalText(conversation_);
    auto kind = optionalText(kind_);
    if (!conversation || !kind) return std::nullopt;
    std::optional<std::int64_t> at;
    if (at_.kind == Kind::integer) {
      at = at_.number;
    } else if (at_.kind != Kind::missing && at_.kind != Kind::null) {
      return std::nullopt;
    }
    return PushMessage{std::string(title_.text.reveal()),  std::string(body_.text.reveal()),
                       std::move(*conversation),           std::move(*kind),
                       std::string(origin_.text.reveal()), at};
  }

  // ---- The parser's events; `depth_` 1 is the members of the top-level object. ----
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    if (depth_ == 0) isObject_ = true;
    return beginContainer();
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return endContainer(); }
  bool on_array_begin(boost::json::error_code&) { return beginContainer(); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return endContainer(); }
  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) key_.append(std::string_view(part.data(), part.size()));
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) {
      key_.append(std::string_view(part.data(), part.size()));
      pending_ = fieldNamed(key_.reveal());
      key_.clear();
    }
    return true;
  }
  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1 && pending_ != nullptr)
      value_.append(std::string_view(part.data(), part.size()));
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1 && pending_ != nullptr) {
      value_.append(std::string_view(part.data(), part.size()));
      // The field's earlier text (a key given twice) is wiped as `value_` is emptied.
      std::swap(pending_->text, value_);
      value_.clear();
      set(Kind::string);
    }
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t number, boost::json::string_view, boost::json::error_code&) {
    setNumber(number);
    return true;
  }
  bool on_uint64(std::uint64_t number, boost::json::string_view, boost::json::error_code&) {
    // The parser keeps non-negative values above INT64_MAX as uint64: out of range here, as
    // for support::int64Field.
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      setNumber(static_cast<std::int64_t>(number));
    else
      set(Kind::other);
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) {
    set(Kind::other);
    return true;
  }
  bool on_bool(bool, boost::json::error_code&) {
    set(Kind::other);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    set(Kind::null);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  enum class Kind { missing, null, string, integer, other };
  // Texts are decrypted plaintext: they live in wiped memory, and only the message's own
  // fields get copies.
  struct Field {
    Kind kind = Kind::missing;
    platform::SecretText text;
    std::int64_t number = 0;
  };

  Field* fieldNamed(std::string_view name) {
    if (name == "title") return &title_;
    if (name == "body") return &body_;
    if (name == "conversation") return &conversation_;
    if (name == "kind") return &kind_;
    if (name == "origin") return &origin_;
    if (name == "at") return &at_;
    return nullptr;
  }

  // The value of the member just named, when it is one of the message's.
  void set(Kind kind) {
    if (depth_ == 1 && pending_ != nullptr) pending_->kind = kind;
    if (depth_ == 1) pending_ = nullptr;
  }
  void setNumber(std::int64_t number) {
    if (depth_ == 1 && pending_ != nullptr) pending_->number = number;
    set(Kind::integer);
  }
  bool beginContainer() {
    set(Kind::other);  // an object or array as a member's value: of no kind a field takes
    ++depth_;
    return true;
  }
  bool endContainer() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool isObject_ = false;
  Field* pending_ = nullptr;
  platform::SecretText key_;
  platform::SecretText value_;
  Field title_, body_, conversation_, kind_, origin_, at_;
};

}  // namespace

std::optional<PushMessage> PushMessage::fromJson(std::string_view text) noexcept {
  try {
    boost::json::basic_parser<MessageReader> parser{support::jsonParseOptions()};
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used < text.size()) return std::nullopt;
    return parser.handler().message();
  } catch (...) {  // allocation failure while copying text: no message
    return std::nullopt;
  }
}

std::optional<PushMessage> PushMessage::fromJson(const boost::json::value& value) noexcept {
  try {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    // Keys are read in this order; the first failure ends the reading. Null reads as absent
    // for the optional ones.
    const auto title = support::stringField(*object, "title");
    if (!title) return std::nullopt;
    const auto body = support::stringField(*object, "body");
    if (!body) return std::nullopt;
    const auto conversation = support::nullable(support::stringField(*object, "conversation"));
    if (!conversation) return std::nullopt;
    const auto kind = support::nullable(support::stringField(*object, "kind"));
    if (!kind) return std::nullopt;
    const auto origin = support::stringField(*object, "origin");
    if (!origin) return std::nullopt;
    const auto at = support::nullable(support::int64Field(*object, "at"));
    if (!at) return std::nullopt;
    const auto text = [](std::optional<std::string_view> view) -> std::optional<std::string> {
      if (!view) return std::nullopt;
      return std::string(*view);
    };
    return PushMessage{std::string(*title), std::string(*body),   text(*conversation),
                       text(*kind),         std::string(*origin), *at};
  } catch (...) {  // allocation failure while copying text: no message
    return std::nullopt;
  }
}

boost::json::object PushMessage::toJsonObject() const {
  boost::json::object object;
  object["title"] = title;
  object["body"] = body;
  if (conversation) object["conversation"] = *conversation;
  if (kind) object["kind"] = *kind;
  object["origin"] = origin;
  if (at) object["at"] = *at;
  return object;
}

std::string PushMessage::toJson() const {
  return std::string(detail::messageJson(*this, at).reveal());
}

platform::SecretText detail::messageJson(const PushMessage& message,
                                         std::optional<std::int64_t> at) {
  // Built in wiped memory on the stack and written straight into the secret text: no copy
  // of the plaintext is left behind in freed memory.
  platform::WipingJsonMemory memory;
  boost::json::object object(memory.storage());
  object.reserve(6);
  object.emplace("title", message.title);
  object.emplace("body", message.body);
  if (message.conversation) object.emplace("conversation", *message.conversation);
  if (message.kind) object.emplace("kind", *message.kind);
  object.emplace("origin", message.origin);
  if (at) object.emplace("at", *at);
  platform::SecretText text;
  // Room for the members, their names and quotes, and the time: escapes aside, one piece.
  const auto sizeOf = [](const std::optional<std::string>& field) {
    return field ? field->size() : 0;
  };
  text.reserve(message.title.size() + message.body.size() + message.origin.size() +
               sizeOf(message.conversation) + sizeOf(message.kind) + 96);
  platform::appendJson(text, object);
  return text;
}

}  // namespace norvo
