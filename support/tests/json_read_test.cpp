#include "norvo/support/json_read.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

namespace norvo::support {
namespace {

constexpr std::string_view kDocument = R"({
  "text": "words", "negative": -5, "largest": 9223372036854775807,
  "aboveLargest": 9223372036854775808, "fraction": 1.5, "wholeDouble": 1.0, "flag": true,
  "nothing": null, "object": {"a": 1}, "array": [1]
})";

enum class Reader { string, int64, number, object, array };

// What a reader gave, as text: the value, or the error's name.
std::string readAs(Reader reader, const boost::json::object& object, std::string_view key) {
  const auto errorText = [](FieldError error) -> std::string {
    switch (error) {
      case FieldError::missing:
        return "missing";
      case FieldError::null:
        return "null";
      case FieldError::wrongKind:
        return "wrongKind";
    }
    return "?";
  };
  const auto text = [&](const auto& field, auto show) {
    return field ? show(*field) : errorText(field.error());
  };
  switch (reader) {
    case Reader::string:
      return text(stringField(object, key), [](std::string_view v) { return std::string(v); });
    case Reader::int64:
      return text(int64Field(object, key), [](std::int64_t v) { return std::to_string(v); });
    case Reader::number:
      return text(numberField(object, key),
                  [](double v) { return boost::json::serialize(boost::json::value(v)); });
    case Reader::object:
      return text(objectField(object, key),
                  [](const boost::json::object* v) { return boost::json::serialize(*v); });
    case Reader::array:
      return text(arrayField(object, key),
                  [](const boost::json::array* v) { return boost::json::serialize(*v); });
  }
  return "?";
}

struct FieldCase {
  std::string_view name;
  Reader reader;
  std::string_view key;
  std::string_view read;
};

constexpr FieldCase kFieldCases[] = {
    {"StringValue", Reader::string, "text", "words"},
    {"StringMissing", Reader::string, "absent", "missing"},
    {"StringNull", Reader::string, "nothing", "null"},
    {"StringFromNumber", Reader::string, "negative", "wrongKind"},
    {"Int64Negative", Reader::int64, "negative", "-5"},
    {"Int64Largest", Reader::int64, "largest", "9223372036854775807"},
    {"Int64AboveLargest", Reader::int64, "aboveLargest", "wrongKind"},
    {"Int64FromWholeDouble", Reader::int64, "wholeDouble", "wrongKind"},
    {"Int64FromBool", Reader::int64, "flag", "wrongKind"},
    {"Int64FromString", Reader::int64, "text", "wrongKind"},
    {"Int64Null", Reader::int64, "nothing", "null"},
    {"Int64Missing", Reader::int64, "absent", "missing"},
    {"NumberFraction", Reader::number, "fraction", "1.5E0"},
    {"NumberFromInteger", Reader::number, "negative", "-5E0"},
    {"NumberFromUnsigned", Reader::number, "aboveLargest", "9.223372036854776E18"},
    {"NumberFromBool", Reader::number, "flag", "wrongKind"},
    {"ObjectValue", Reader::object, "object", R"({"a":1})"},
    {"ObjectFromArray", Reader::object, "array", "wrongKind"},
    {"ObjectNull", Reader::object, "nothing", "null"},
    {"ArrayValue", Reader::array, "array", "[1]"},
    {"ArrayFromObject", Reader::array, "object", "wrongKind"},
};

class JsonField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(JsonField, TellsMissingNullAndWrongKindFromAValue) {
  const FieldCase& c = GetParam();
  const auto document = parseJson(kDocument);
  ASSERT_TRUE(document && document->is_object());
  EXPECT_EQ(readAs(c.reader, document->get_object(), c.key), c.read);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonField, ::testing::ValuesIn(kFieldCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct RuleCase {
  std::string_view name;
  Field<int> field;
  std::optional<int> lenient;
  std::expected<std::optional<int>, FieldError> nullable;
  std::expected<std::optional<int>, FieldError> omittable;
};

const RuleCase kRuleCases[] = {
    {"Value", 7, 7, std::optional<int>(7), std::optional<int>(7)},
    {"Missing", std::unexpected(FieldError::missing), std::nullopt, std::optional<int>(),
     std::optional<int>()},
    {"Null", std::unexpected(FieldError::null), std::nullopt, std::optional<int>(),
     std::unexpected(FieldError::null)},
    {"WrongKind", std::unexpected(FieldError::wrongKind), std::nullopt,
     std::unexpected(FieldError::wrongKind), std::unexpected(FieldError::wrongKind)},
};

class JsonRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(JsonRule, EachRuleTreatsMissingNullAndWrongKindItsWay) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(lenient(c.field), c.lenient);
  EXPECT_EQ(nullable(c.field), c.nullable);
  EXPECT_EQ(omittable(c.field), c.omittable);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonRule, ::testing::ValuesIn(kRuleCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, NestsToTheLimitAndNoDeeper) {
  EXPECT_TRUE(parseJson(nested(maxJsonDepth)));
  EXPECT_FALSE(parseJson(nested(maxJsonDepth + 1)));
  EXPECT_EQ(jsonParseOptions().max_depth, maxJsonDepth);
}

TEST(ParseJson, KeepsTheStrictDefaults) {
  EXPECT_TRUE(parseJson(R"({"a": 1})"));
  EXPECT_FALSE(parseJson(R"({"a": 1,})"));        // trailing comma
  EXPECT_FALSE(parseJson("{\"a\": 1} // note"));  // comment
  EXPECT_FALSE(parseJson("\"\xC0\xAF\""));        // not UTF-8
  EXPECT_FALSE(parseJson(""));
}

}  // namespace
}  // namespace norvo::support
