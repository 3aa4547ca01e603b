/*
 * Checks that redact_secrets, working in place on a collected result, replaces secret members by a
 * fixed text whatever JSON type they hold. Each case puts one secret value under listed and
 * unlisted names, compares the whole document, and then searches the rendered text for traces.
 */
#include "collect.h"

#include <gtest/gtest.h>

namespace inspection {
namespace {

using nlohmann::json;

struct SecretCase {
  const char* name;
  json secret;
  friend void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }
};

class Redaction : public testing::TestWithParam<SecretCase> {};

// A listed member is hidden whatever its value's type; the other members of the two collectors, and the
// same member names under any other collector, are left as they are.
TEST_P(Redaction, HidesListedMembersOfEveryType) {
  const json& secret = GetParam().secret;
  json result = {
      {"ro_vpd", {{"stable_device_secret_DO_NOT_SHARE", secret}, {"region", "US"}}},
      {"rw_vpd", {{"ubind_attribute", secret}, {"gbind_attribute", secret}, {"check_enrollment", 1}}},
      {"ro_vpd_copy", {{"stable_device_secret_DO_NOT_SHARE", secret}}},
  };
  redact_secrets(result);
  const json expected = {
      {"ro_vpd", {{"stable_device_secret_DO_NOT_SHARE", "<redacted>"}, {"region", "US"}}},
      {"rw_vpd", {{"ubind_attribute", "<redacted>"}, {"gbind_attribute", "<redacted>"}, {"check_enrollment", 1}}},
      {"ro_vpd_copy", {{"stable_device_secret_DO_NOT_SHARE", secret}}},
  };
  EXPECT_EQ(result, expected);
  // This collector keeps its secret on purpose, so it has to go before the text is searched.
  result.erase("ro_vpd_copy");
  const std::string text = render_json(result);
  // "null" and "true" are searched for because even a value's type or truth would tell something
  // about the secret.
  for (const char* hint : {"S3CR3T", "424242", "null", "true"})
    EXPECT_EQ(text.find(hint), std::string::npos) << hint << " in " << text;
}

// The empty object and array are spelled out, since empty braces would make a null value.
INSTANTIATE_TEST_SUITE_P(
    Secrets, Redaction,
    testing::Values(SecretCase{"String", "S3CR3T"}, SecretCase{"Number", 424242},
                    SecretCase{"Negative", -424242}, SecretCase{"Fraction", 4242.42},
                    SecretCase{"Object", {{"key", "S3CR3T"}, {"nested", {{"n", 424242}}}}},
                    SecretCase{"EmptyObject", json::object()},
                    SecretCase{"Array", json::array({"S3CR3T", 424242, json::array({"S3CR3T"})})},
                    SecretCase{"EmptyArray", json::array()}, SecretCase{"Null", nullptr},
                    SecretCase{"Boolean", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace inspection
