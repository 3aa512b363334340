// Which Notify call a delivered content becomes, for servers of different capabilities.

#include "norvo/desktop/desktop_notification.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace norvo::desktop {
namespace {

using Actions = std::vector<std::pair<std::string, std::string>>;
using Kind = OfferedResponse::Kind;

constexpr ServerCapabilities kPlain{/*actions=*/false, /*bodyMarkup=*/false, /*inlineReply=*/false};
constexpr ServerCapabilities kButtons{/*actions=*/true, /*bodyMarkup=*/false,
                                      /*inlineReply=*/false};
constexpr ServerCapabilities kMarkup{/*actions=*/true, /*bodyMarkup=*/true, /*inlineReply=*/false};
constexpr ServerCapabilities kInline{/*actions=*/true, /*bodyMarkup=*/false, /*inlineReply=*/true};

platform::NotificationContent content(std::string category) {
  platform::NotificationContent c;
  c.title = "Dana <b>&</b>";
  c.body = "Ship <i>it</i> & go";
  c.categoryIdentifier = std::move(category);
  return c;
}

TEST(ServerCapabilitiesTest, ReadsTheThreeCapabilitiesThatMatterAndNothingElse) {
  EXPECT_EQ(ServerCapabilities::fromList({"body", "actions", "persistence"}), kButtons);
  EXPECT_EQ(ServerCapabilities::fromList({"body-markup", "actions", "inline-reply"}),
            (ServerCapabilities{true, true, true}));
  EXPECT_EQ(ServerCapabilities::fromList({"Actions", "body-hyperlinks"}), kPlain);
}

struct ButtonCase {
  std::string_view name;
  std::string category;
  ServerCapabilities capabilities;
  Actions actions;
  std::optional<PushAction> inlineReplyAction;
};

// Cases print as their names.
void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

const ButtonCase kButtonCases[] = {
    {"MessageWithButtons",
     "norvo.message",
     kButtons,
     {{"default", "Open"},
      {"norvo.reply", "Reply"},
      {"norvo.archive", "Archive"},
      {"norvo.assign-to-me", "Assign to Me"}},
     std::nullopt},
    {"AssignedWithButtons",
     "norvo.assigned",
     kButtons,
     {{"default", "Open"}, {"norvo.reply", "Reply"}, {"norvo.archive", "Archive"}},
     std::nullopt},
    {"NoteWithButtons",
     "norvo.note",
     kButtons,
     {{"default", "Open"},
      {"norvo.note", "Add Note"},
      {"norvo.archive", "Archive"},
      {"norvo.assign-to-me", "Assign to Me"}},
     std::nullopt},
    {"MessageWithInlineReply",
     "norvo.message",
     kInline,
     {{"default", "Open"},
      {"inline-reply", "Reply"},
      {"norvo.archive", "Archive"},
      {"norvo.assign-to-me", "Assign to Me"}},
     PushAction::reply},
    {"NoteWithInlineReply",
     "norvo.note",
     kInline,
     {{"default", "Open"},
      {"inline-reply", "Add Note"},
      {"norvo.archive", "Archive"},
      {"norvo.assign-to-me", "Assign to Me"}},
     PushAction::note},
    {"MessageWithoutActionsCapability", "norvo.message", kPlain, {}, std::nullopt},
    {"PlaceholderHasNoCategory", "", kInline, {}, std::nullopt},
    {"UnknownCategory", "norvo.reply", kInline, {}, std::nullopt},
};

class ButtonsTest : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ButtonsTest, OffersTheCategoryActionsTheServerCanTake) {
  const ButtonCase& c = GetParam();
  const auto notification = DesktopNotification::fromContent(content(c.category), c.capabilities);
  EXPECT_EQ(notification.actions, c.actions);
  EXPECT_EQ(notification.inlineReplyAction, c.inlineReplyAction);
  // Every offered key but the reply field has a meaning; nothing else has one.
  std::size_t keyed = 0;
  for (const auto& [key, label] : notification.actions)
    if (key != kInlineReplyActionKey) {
      ++keyed;
      EXPECT_TRUE(notification.responses.contains(key)) << key;
    }
  EXPECT_EQ(notification.responses.size(), keyed);
}

INSTANTIATE_TEST_SUITE_P(Categories, ButtonsTest, ::testing::ValuesIn(kButtonCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(DesktopNotificationTest, TextActionsWithoutReplyFieldOpenTheConversation) {
  const auto notification = DesktopNotification::fromContent(content("norvo.note"), kButtons);
  EXPECT_EQ(notification.responses.at("norvo.note").kind, Kind::openConversation);
  EXPECT_EQ(notification.responses.at("default").kind, Kind::tap);
  EXPECT_EQ(notification.responses.at("norvo.archive"),
            (OfferedResponse{Kind::action, PushAction::archive}));
  EXPECT_FALSE(notification.replyPlaceholder.has_value());
}

TEST(DesktopNotificationTest, ReplyFieldCarriesTheActionsPlaceholderAndButton) {
  const auto message = DesktopNotification::fromContent(content("norvo.message"), kInline);
  EXPECT_EQ(message.replyPlaceholder, "Reply");
  EXPECT_EQ(message.replySubmitTitle, "Send");
  const auto note = DesktopNotification::fromContent(content("norvo.note"), kInline);
  EXPECT_EQ(note.replyPlaceholder, "Note to your team");
  EXPECT_EQ(note.replySubmitTitle, "Add");
  EXPECT_FALSE(note.responses.contains("norvo.note"));
}

TEST(DesktopNotificationTest, BodyIsEscapedOnlyForServersThatRenderMarkup) {
  const auto markup = DesktopNotification::fromContent(content("norvo.message"), kMarkup);
  EXPECT_EQ(markup.body, "Ship &lt;i&gt;it&lt;/i&gt; &amp; go");
  EXPECT_EQ(markup.summary, "Dana <b>&</b>");  // the summary is plain text on every server
  const auto plain = DesktopNotification::fromContent(content("norvo.message"), kButtons);
  EXPECT_EQ(plain.body, "Ship <i>it</i> & go");
}

TEST(DesktopNotificationTest, SubtitleLeadsTheBody) {
  auto c = content("");
  c.subtitle = "In #launch";
  EXPECT_EQ(DesktopNotification::fromContent(c, kPlain).body, "In #launch\nShip <i>it</i> & go");
  c.body.clear();
  EXPECT_EQ(DesktopNotification::fromContent(c, kPlain).body, "In #launch");
}

TEST(DesktopNotificationTest, UrgencyFollowsTheInterruptionLevelAndSoundIsNamed) {
  using platform::InterruptionLevel;
  EXPECT_EQ(urgency(InterruptionLevel::passive), 0);
  EXPECT_EQ(urgency(InterruptionLevel::active), 1);
  EXPECT_EQ(urgency(InterruptionLevel::timeSensitive), 2);
  EXPECT_EQ(urgency(InterruptionLevel::critical), 2);
  auto c = content("");
  EXPECT_FALSE(DesktopNotification::fromContent(c, kPlain).sound.has_value());
  c.sound = "default";
  EXPECT_EQ(DesktopNotification::fromContent(c, kPlain).sound, "message-new-instant");
}

TEST(EscapeMarkupTest, EscapesTheThreeCharactersAndKeepsTheRest) {
  EXPECT_EQ(escapeMarkup("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  EXPECT_EQ(escapeMarkup("&amp;"), "&amp;amp;");
  EXPECT_EQ(escapeMarkup(""), "");
}

}  // namespace
}  // namespace norvo::desktop
