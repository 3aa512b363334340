#include "norvo/push/endpoint_policy.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

struct EndpointCase {
  std::string_view name;
  std::string_view endpoint;
  bool allowInsecure;
  std::optional<std::string_view> refusal;
};

constexpr EndpointCase kEndpointCases[] = {
    {"PublicHttps", "https://push.example.net/p/1", false, std::nullopt},
    {"PublicAddress", "https://203.0.113.7/p", false, std::nullopt},
    {"PublicIpv6", "https://[2001:db8::1]/p", false, std::nullopt},
    {"Http", "http://push.example.net/p/1", false, "insecureEndpoint"},
    {"HttpAllowed", "http://push.example.net/p/1", true, std::nullopt},
    {"OtherScheme", "ftp://push.example.net/p", true, "endpointNotHttp"},
    {"NotUrl", "push.example.net/p", false, "endpointNotUrl"},
    {"Loopback", "https://127.0.0.1:8443/p", false, "privateAddress"},
    {"LoopbackAllowed", "http://127.0.0.1:8443/p", true, std::nullopt},
    {"Localhost", "https://LocalHost./p", false, "privateAddress"},
    {"Private10", "https://10.1.2.3/p", false, "privateAddress"},
    {"Private172", "https://172.20.0.1/p", false, "privateAddress"},
    {"Public172", "https://172.32.0.1/p", false, std::nullopt},
    {"Private192", "https://192.168.1.1/p", false, "privateAddress"},
    {"LinkLocal", "https://169.254.169.254/latest", false, "privateAddress"},
    {"Ipv6Loopback", "https://[::1]/p", false, "privateAddress"},
    {"Ipv6LinkLocal", "https://[fe80::1]/p", false, "privateAddress"},
    {"Ipv6UniqueLocal", "https://[fd00::5]/p", false, "privateAddress"},
    {"Ipv4MappedLoopback", "https://[::ffff:127.0.0.1]/p", false, "privateAddress"},
};

class EndpointPolicy : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointPolicy, RefusesWhatIsNotAllowed) {
  const EndpointCase& c = GetParam();
  EXPECT_EQ(endpointRefusal(c.endpoint, c.allowInsecure), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointPolicy, ::testing::ValuesIn(kEndpointCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(PublicAddress, NamesAreNotAddresses) {
  EXPECT_FALSE(isPublicAddress("push.example.net"));
  EXPECT_FALSE(isPublicAddress(""));
  EXPECT_TRUE(isPublicAddress("8.8.8.8"));
  EXPECT_FALSE(isPublicAddress("100.64.0.1"));
}

}  // namespace
}  // namespace norvo
