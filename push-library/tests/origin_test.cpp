/*
 * Runs two tables of addresses through the code that reduces a server address to scheme, host and
 * port. The first table gives the canonical text expected of one address, or none when the address
 * can't name a server; the second says whether two addresses count as the same server. The first
 * test also compares an address with itself and expects a match exactly when a canonical text
 * exists, which ties the two tables together: an unusable address equals nothing, not even its own
 * copy.
 */
#include "norvo/push/origin.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

struct CanonicalCase {
  // Becomes the last part of the test's name, so it may hold just ASCII letters, digits and
  // underscores and must not repeat within the table.
  std::string_view name;
  std::string_view origin;
  std::optional<std::string_view> canonical;  // none: not a usable server address
};

const CanonicalCase kCanonicalCases[] = {
    {"Https", "https://chat.example.com", "https://chat.example.com:443"},
    {"Http", "http://chat.example.com", "http://chat.example.com:80"},
    {"Capitals", "HTTPS://Chat.EXAMPLE.com", "https://chat.example.com:443"},
    {"ExplicitDefaultHttps", "https://chat.example.com:443", "https://chat.example.com:443"},
    {"ExplicitDefaultHttp", "http://chat.example.com:80", "http://chat.example.com:80"},
    {"ExplicitPort", "https://chat.example.com:8443", "https://chat.example.com:8443"},
    {"LeadingZerosInPort", "https://h:0443", "https://h:443"},
    {"PortZero", "https://h:0", "https://h:0"},
    {"PortMaximum", "https://h:65535", "https://h:65535"},
    {"PortAboveRange", "https://h:65536", std::nullopt},
    {"PortThatWouldWrap", "https://h:99999", std::nullopt},
    {"PortHuge", "https://h:123456789012345678901234567890", std::nullopt},
    {"EmptyPort", "https://h:", std::nullopt},
    {"PathQueryFragmentUserIgnored", "https://user:pw@chat.example.com/a/b?q=1#frag",
     "https://chat.example.com:443"},
    {"TrailingSlash", "https://chat.example.com/", "https://chat.example.com:443"},
    {"TrailingDotKept", "https://chat.example.com.", "https://chat.example.com.:443"},
    {"OtherSchemeNoPort", "wss://chat.example.com", "wss://chat.example.com:-1"},
    {"OtherSchemeWithPort", "wss://chat.example.com:9", "wss://chat.example.com:9"},
    {"Ipv4", "https://192.168.0.1:8443", "https://192.168.0.1:8443"},
    {"Ipv6KeepsBrackets", "https://[2001:DB8::1]", "https://[2001:db8::1]:443"},
    {"Ipv6WithPort", "http://[::1]:8080", "http://[::1]:8080"},
    {"PercentEncodedHostDecoded", "https://ch%41t.example.com", "https://chat.example.com:443"},
    {"UnicodeHostLowerCased", "https://%C3%9CBER.example",
     "https://\xc3\xbc"
     "ber.example:443"},
    // Full lower case: U+0130 becomes "i" and a combining dot above, not "i" alone.
    {"DottedCapitalIKeepsItsDot", "https://%C4%B0x.example", "https://i\xcc\x87x.example:443"},
    // A capital sigma at the end of a word takes the final form; "." does not end a word.
    {"FinalSigmaAtTheEnd", "https://example.%CE%A3%CE%91%CE%A3",
     "https://example.\xcf\x83\xce\xb1\xcf\x82:443"},
    {"SigmaBeforeADotIsNotFinal", "https://%CE%A3%CE%91%CE%A3.example",
     "https://\xcf\x83\xce\xb1\xcf\x83.example:443"},
    {"SigmaBeforeAHyphenIsFinal", "https://%CE%A3%CE%91%CE%A3-x.example",
     "https://\xcf\x83\xce\xb1\xcf\x82-x.example:443"},
    {"InvalidUtf8Host", "https://%FF.example", std::nullopt},
    {"BareHost", "chat.example.com", std::nullopt},
    {"Empty", "", std::nullopt},
    {"MailAddress", "mailto:someone@example.com", std::nullopt},
    {"EmptyHost", "https://", std::nullopt},
    {"EmptyHostWithPath", "file:///etc/passwd", std::nullopt},
    {"NoSchemeAuthority", "//chat.example.com", std::nullopt},
    {"Unparsable", "https://exa mple.com", std::nullopt},
    {"ControlCharacter", "https://h\n.example", std::nullopt},
};

class CanonicalOrigin : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalOrigin, HasTheExpectedForm) {
  const auto canonical = canonicalOrigin(GetParam().origin);
  // An optional without a value equals just another without one, so an unusable address can't pass
  // by giving an empty text.
  EXPECT_EQ(canonical, GetParam().canonical);
  // Never the same as anything when there is no form, itself included.
  EXPECT_EQ(PushOrigin::same(GetParam().origin, GetParam().origin), canonical.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, CanonicalOrigin, ::testing::ValuesIn(kCanonicalCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct SameCase {
  std::string_view name;
  std::string_view a, b;
  bool same;
};

const SameCase kSameCases[] = {
    {"CaseFolding", "https://Chat.Example.COM", "HTTPS://chat.example.com", true},
    {"DefaultHttpsPort", "https://h.example:443", "https://h.example", true},
    {"DefaultHttpPort", "http://h.example:80", "http://h.example", true},
    {"SchemeDiffers", "http://h.example", "https://h.example", false},
    {"HttpOn443", "http://h.example:443", "https://h.example", false},
    {"OtherExplicitPort", "https://h.example:8443", "https://h.example", false},
    {"PortsThatWouldWrapTogether", "https://h:99999", "https://h:34463", false},
    {"PathIgnored", "https://h.example/team/a", "https://h.example/other?x#y", true},
    {"UserInfoIgnored", "https://mallory@h.example", "https://h.example", true},
    {"TrailingDotDiffers", "https://h.example.", "https://h.example", false},
    {"Subdomain", "https://evil.h.example", "https://h.example", false},
    {"LookalikeSuffix", "https://h.example.evil", "https://h.example", false},
    {"OtherSchemesSame", "custom://h.example", "CUSTOM://H.example", true},
    {"OtherSchemeVersusHttps", "custom://h.example:443", "https://h.example", false},
    {"BothEmpty", "", "", false},
    {"BareHosts", "h.example", "h.example", false},
    {"EmptyHostBoth", "https://", "https://", false},
    {"OneUnusable", "https://h.example", "h.example", false},
    // Hosts that folding one code point at a time made equal.
    {"DottedCapitalIIsNotI", "https://%C4%B0x.example", "https://ix.example", false},
    {"DottedCapitalIIsIWithDot", "https://%C4%B0x.example", "https://i%CC%87x.example", true},
    {"FinalSigmaIsNotMedialSigma", "https://example.%CE%A3%CE%91%CE%A3",
     "https://example.%CF%83%CE%B1%CF%83", false},
    {"FinalSigmaIsFinalSigma", "https://example.%CE%A3%CE%91%CE%A3",
     "https://example.%CF%83%CE%B1%CF%82", true},
};

class OriginSame : public ::testing::TestWithParam<SameCase> {};

TEST_P(OriginSame, ComparesCanonicalFormsSymmetrically) {
  // Asked in both orders, because a check made on one argument alone, such as whether it is
  // usable, would show as a differing answer in a row like OneUnusable.
  EXPECT_EQ(PushOrigin::same(GetParam().a, GetParam().b), GetParam().same);
  EXPECT_EQ(PushOrigin::same(GetParam().b, GetParam().a), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Cases, OriginSame, ::testing::ValuesIn(kSameCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo
