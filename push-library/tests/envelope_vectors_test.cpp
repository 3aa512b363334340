// The format's conformance suite, tests/vectors/norvo_envelope_test.json, checked both ways:
// the library agrees with every vector, and the generator reproduces the file byte for byte.

#include <gtest/gtest.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "norvo/push/decryptor.hpp"
#include "norvo/push/open_error.hpp"
#include "ordered_key_store.hpp"
#include "test_support.hpp"

namespace norvo {
namespace {

const std::string kFile = std::string(NORVO_VECTORS_DIR) + "/norvo_envelope_test.json";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Vector {
  std::string name;
  boost::json::object test;
};

void PrintTo(const Vector& v, std::ostream* out) { *out << v.name; }

std::vector<Vector> vectors() {
  std::vector<Vector> all;
  const std::string text = fileText(kFile);
  boost::system::error_code ec;
  const auto file = boost::json::parse(text, ec);
  if (ec) return all;  // reported by FileIsWhole
  for (const auto& group : file.at("testGroups").as_array())
    for (const auto& test : group.at("tests").as_array())
      all.push_back({"tc" + std::to_string(test.at("tcId").as_int64()), test.as_object()});
  return all;
}

class NorvoEnvelopeVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(NorvoEnvelopeVectors, TheLibraryAgrees) {
  const boost::json::object& test = GetParam().test;
  SCOPED_TRACE(std::string(test.at("comment").as_string()));
  std::vector<PushDevice> devices;
  for (const auto& d : test.at("devices").as_array()) {
    auto device = PushDevice::fromJson(boost::json::serialize(d));
    ASSERT_TRUE(device.has_value()) << d;
    devices.push_back(std::move(*device));
  }
  const testing::OrderedKeyStore store(std::move(devices));
  const auto opened = PushDecryptor(store).open(test.at("payload").as_object(),
                                                testing::at(test.at("now").to_number<double>()));
  if (test.at("result") == "valid") {
    ASSERT_TRUE(opened.has_value()) << name(opened.error());
    EXPECT_TRUE(test.at("error").is_null());
    EXPECT_EQ(boost::json::value(opened->toJsonObject()), test.at("message"));
  } else {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(name(opened.error()), test.at("error").as_string());
    EXPECT_TRUE(test.at("message").is_null());
  }
}

INSTANTIATE_TEST_SUITE_P(File, NorvoEnvelopeVectors, ::testing::ValuesIn(vectors()),
                         [](const auto& tc) { return tc.param.name; });

TEST(NorvoEnvelopeVectorsFile, IsWholeAndCoversEveryOpenError) {
  const auto file = boost::json::parse(fileText(kFile));
  EXPECT_EQ(file.at("algorithm"), "norvo-envelope");
  const auto all = vectors();
  EXPECT_EQ(file.at("numberOfTests").as_int64(), static_cast<std::int64_t>(all.size()));
  std::set<std::string> errors;
  std::int64_t tcId = 0;
  for (const Vector& v : all) {
    EXPECT_EQ(v.test.at("tcId").as_int64(), ++tcId) << "numbered in order";
    if (v.test.at("error").is_string()) errors.insert(std::string(v.test.at("error").as_string()));
    for (const auto& flag : v.test.at("flags").as_array())
      EXPECT_TRUE(file.at("notes").as_object().contains(flag.as_string())) << flag;
  }
  for (const PushOpenError error :
       {PushOpenError::notSealed, PushOpenError::unsupportedVersion, PushOpenError::noKey,
        PushOpenError::malformed, PushOpenError::authenticationFailed,
        PushOpenError::originMismatch, PushOpenError::stale})
    EXPECT_TRUE(errors.contains(std::string(name(error)))) << name(error);
}

TEST(NorvoEnvelopeVectorsFile, TheGeneratorReproducesItByteForByte) {
  const std::unique_ptr<FILE, int (*)(FILE*)> generator(::popen(NORVO_ENVELOPE_VECTORS, "r"),
                                                        ::pclose);
  ASSERT_NE(generator, nullptr);
  std::string generated;
  std::array<char, 65536> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), generator.get())) > 0;)
    generated.append(buffer.data(), got);
  const std::string checkedIn = fileText(kFile);
  EXPECT_EQ(generated.size(), checkedIn.size());
  EXPECT_TRUE(generated == checkedIn)
      << "regenerate with: norvo-envelope-vectors > tests/vectors/norvo_envelope_test.json";
}

}  // namespace
}  // namespace norvo
