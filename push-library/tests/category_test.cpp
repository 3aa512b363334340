#include "norvo/push/category.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo {
namespace {

using platform::NotificationAction;
using platform::NotificationActionIcon;
using platform::NotificationActionOptions;
using platform::NotificationCategory;

// --- the two enumerations ---

struct ActionCase {
  std::string_view name;
  PushAction action;
  std::string_view rawValue;
  bool takesWords;
  std::string_view title;
};

constexpr ActionCase kActionCases[] = {
    {"Reply", PushAction::reply, "norvo.reply", /*takesWords=*/true, "Reply"},
    {"Note", PushAction::note, "norvo.note", /*takesWords=*/true, "Add Note"},
    {"Archive", PushAction::archive, "norvo.archive", /*takesWords=*/false, "Archive"},
    {"AssignToMe", PushAction::assignToMe, "norvo.assign-to-me", /*takesWords=*/false,
     "Assign to Me"},
};

class PushActionTable : public ::testing::TestWithParam<ActionCase> {};

TEST_P(PushActionTable, IdentifierWordsAndTitle) {
  const ActionCase& c = GetParam();
  EXPECT_EQ(rawValue(c.action), c.rawValue);
  EXPECT_EQ(PushActions::fromRawValue(c.rawValue), c.action);
  EXPECT_EQ(takesWords(c.action), c.takesWords);
  EXPECT_EQ(title(c.action), c.title);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushActionTable, ::testing::ValuesIn(kActionCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct CategoryCase {
  std::string_view name;
  PushCategory category;
  std::string_view rawValue;
  std::vector<PushAction> actions;
};

const std::vector<CategoryCase> kCategoryCases = {
    {"Message",
     PushCategory::message,
     "norvo.message",
     {PushAction::reply, PushAction::archive, PushAction::assignToMe}},
    {"Assigned",
     PushCategory::assigned,
     "norvo.assigned",
     {PushAction::reply, PushAction::archive}},
    {"Note",
     PushCategory::note,
     "norvo.note",
     {PushAction::note, PushAction::archive, PushAction::assignToMe}},
};

class PushCategoryTable : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(PushCategoryTable, IdentifierAndActionsInOrder) {
  const CategoryCase& c = GetParam();
  EXPECT_EQ(rawValue(c.category), c.rawValue);
  EXPECT_EQ(PushCategories::fromRawValue(c.rawValue), c.category);
  const auto offered = actions(c.category);
  EXPECT_EQ(std::vector<PushAction>(offered.begin(), offered.end()), c.actions);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushCategoryTable, ::testing::ValuesIn(kCategoryCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(PushCategory, AllCasesInDeclaredOrder) {
  EXPECT_EQ(PushActions::allCases, (std::array{PushAction::reply, PushAction::note,
                                               PushAction::archive, PushAction::assignToMe}));
  EXPECT_EQ(PushCategories::allCases,
            (std::array{PushCategory::message, PushCategory::assigned, PushCategory::note}));
}

// --- look-ups from strings ---

struct LookupCase {
  std::string_view name;
  std::string_view text;
  std::optional<PushAction> action;
  std::optional<PushCategory> category;
};

constexpr LookupCase kLookupCases[] = {
    {"ReplyWithoutPrefix", "reply", std::nullopt, std::nullopt},
    {"ReplyOtherCase", "norvo.Reply", std::nullopt, std::nullopt},
    {"ReplyWithSpace", " norvo.reply", std::nullopt, std::nullopt},
    {"Empty", "", std::nullopt, std::nullopt},
    {"ReplyIsNoCategory", "norvo.reply", PushAction::reply, std::nullopt},
    {"MessageIsNoAction", "norvo.message", std::nullopt, PushCategory::message},
    {"NoteNamesBoth", "norvo.note", PushAction::note, PushCategory::note},
};

class RawValueLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(RawValueLookup, ExactAndSeparatePerEnumeration) {
  EXPECT_EQ(PushActions::fromRawValue(GetParam().text), GetParam().action);
  EXPECT_EQ(PushCategories::fromRawValue(GetParam().text), GetParam().category);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawValueLookup, ::testing::ValuesIn(kLookupCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct KindCase {
  std::string_view name;
  std::optional<std::string_view> kind;
  std::optional<PushCategory> category;
};

constexpr KindCase kKindCases[] = {
    {"Message", "message", PushCategory::message},
    {"NewConversation", "new_conversation", PushCategory::message},
    {"Assigned", "assigned", PushCategory::assigned},
    {"Comment", "comment", PushCategory::note},
    {"Mention", "mention", PushCategory::note},
    {"NoteIsNoKind", "note", std::nullopt},
    {"UpperCase", "Message", std::nullopt},
    {"LeadingSpace", " message", std::nullopt},
    {"Empty", "", std::nullopt},
    {"Absent", std::nullopt, std::nullopt},
};

class KindMapping : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindMapping, GivesTheCategoryOfTheKindTable) {
  EXPECT_EQ(PushCategories::fromKind(GetParam().kind), GetParam().category);
}

INSTANTIATE_TEST_SUITE_P(Cases, KindMapping, ::testing::ValuesIn(kKindCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// --- the platform categories in both forms ---

constexpr auto kAuth = NotificationActionOptions::authenticationRequired;
constexpr auto kForeground = NotificationActionOptions::foreground;

// One action as the presentation table describes it; an empty button title means a plain
// action.
struct ExpectedAction {
  std::string_view identifier;
  std::string_view title;
  std::string_view icon;
  NotificationActionOptions options;
  std::string_view buttonTitle;
  std::string_view placeholder;

  NotificationAction platformAction() const {
    auto systemIcon = NotificationActionIcon::withSystemImageName(std::string(icon));
    if (buttonTitle.empty())
      return NotificationAction::make(std::string(identifier), std::string(title), options,
                                      systemIcon);
    return NotificationAction::makeTextInput(std::string(identifier), std::string(title), options,
                                             systemIcon, std::string(buttonTitle),
                                             std::string(placeholder));
  }
};

constexpr ExpectedAction kReplyInput{"norvo.reply", "Reply", "arrowshape.turn.up.left",
                                     kAuth,         "Send",  "Reply"};
constexpr ExpectedAction kReplyInApp{"norvo.reply", "Reply", "arrowshape.turn.up.left",
                                     kForeground,   "",      ""};
constexpr ExpectedAction kNoteInput{"norvo.note", "Add Note", "text.bubble",
                                    kAuth,        "Add",      "Note to your team"};
constexpr ExpectedAction kNoteInApp{"norvo.note", "Add Note", "text.bubble", kForeground, "", ""};
constexpr ExpectedAction kArchive{"norvo.archive", "Archive", "archivebox", kAuth, "", ""};
constexpr ExpectedAction kAssignToMe{
    "norvo.assign-to-me", "Assign to Me", "hand.raised", kAuth, "", ""};

struct PresentationCase {
  std::string_view name;
  bool writtenInApp;
  std::string_view category;
  std::vector<ExpectedAction> actions;
};

const std::vector<PresentationCase> kPresentationCases = {
    {"MessageDefault", false, "norvo.message", {kReplyInput, kArchive, kAssignToMe}},
    {"AssignedDefault", false, "norvo.assigned", {kReplyInput, kArchive}},
    {"NoteDefault", false, "norvo.note", {kNoteInput, kArchive, kAssignToMe}},
    {"MessageInApp", true, "norvo.message", {kReplyInApp, kArchive, kAssignToMe}},
    {"AssignedInApp", true, "norvo.assigned", {kReplyInApp, kArchive}},
    {"NoteInApp", true, "norvo.note", {kNoteInApp, kArchive, kAssignToMe}},
};

class CategoryPresentation : public ::testing::TestWithParam<PresentationCase> {};

TEST_P(CategoryPresentation, MatchesThePresentationTable) {
  const PresentationCase& c = GetParam();
  const auto categories = PushCategories::all(c.writtenInApp);
  ASSERT_EQ(categories.size(), 3u);

  std::vector<NotificationAction> expectedActions;
  for (const ExpectedAction& action : c.actions) expectedActions.push_back(action.platformAction());
  const NotificationCategory expected =
      NotificationCategory::make(std::string(c.category), expectedActions, /*intentIdentifiers=*/{},
                                 platform::NotificationCategoryOptions::none);
  EXPECT_EQ(categories.count(expected), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CategoryPresentation, ::testing::ValuesIn(kPresentationCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(CategoryPresentation, DefaultFormIsTheOneWithoutArgument) {
  EXPECT_EQ(PushCategories::all(), PushCategories::all(false));
  EXPECT_NE(PushCategories::all(), PushCategories::all(true));
}

}  // namespace
}  // namespace norvo
