/*
 * Checks that a carrier id finds its UUID by exact text, and that ids without an entry, the empty
 * one included, give "generic".
 */
#include "common-helper/carrier_table.h"

#include <gtest/gtest.h>

namespace {

TEST(CarrierTableTest, IdsAreComparedAsText) {
  // "16" has an entry while "016" does not, so parsing ids as numbers would wrongly merge the two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"235", "7248391b-ad39-43fa-900c-1972e0060d53"},
      {"16", "f6118c58-54aa-4648-bd50-38056ab19ec5"},
      {"016", "generic"},
      {"1", "generic"},
      {"001", "generic"},
      {"245", "758e1b4f-d9eb-495e-9c1e-b178099fa744"},
      {"101", "c83d6597-dc91-4d48-a3a7-d86b80123751"},
      {"999", "generic"},
      {"", "generic"},
      {" 235", "generic"},
  };
  for (const auto& [id, uuid] : cases) EXPECT_EQ(modem::CarrierIdToUuid(id), uuid) << id;
}

}  // namespace
