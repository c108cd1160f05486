// zem-cli's side of the compress options' rules, from the table of cases the
// page's test reads too (tests/support/option_rules.json).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/args.h"
#include "json_value.h"
#include "support/env.h"

namespace zem::cli {
namespace {

using zem::testing::Json;
using zem::testing::JsonParser;

TEST(OptionRules, TheSharedCases) {
  std::ifstream in(zem::testing::SourceDir() + "/tests/support/option_rules.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<Json> table = JsonParser::Parse(text.str());
  ASSERT_TRUE(table.has_value()) << "the table does not parse";
  const std::vector<Json>& cases = (*table)["cases"].arr;
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    std::vector<std::string> args{"compress", "/pictures"};
    if (c.Has("format")) args.push_back("--format=" + c["format"].str);
    if (c.Has("target")) args.push_back("--target-size=" + c["target"].str + c["unit"].str);
    if (c.Has("width")) args.push_back("--width=" + c["width"].str);
    if (c.Has("height")) args.push_back("--height=" + c["height"].str);
    const ParseResult r = ParseArgs(args);
    EXPECT_EQ(r.error, c["cli"].str) << c["what"].str;
    const Json& sends = c["page"]["sends"];
    if (r.error.empty() && sends.Has("targetSize")) {
      // Accepted by both: the same options reach the service.
      EXPECT_EQ(r.inv.compress.format, sends["format"].str) << c["what"].str;
      EXPECT_EQ(r.inv.compress.target_size, static_cast<uint64_t>(sends["targetSize"].Int())) << c["what"].str;
      EXPECT_EQ(r.inv.compress.width, static_cast<uint64_t>(sends["targetWidth"].Int())) << c["what"].str;
      EXPECT_EQ(r.inv.compress.height, static_cast<uint64_t>(sends["targetHeight"].Int())) << c["what"].str;
    }
  }
}

}  // namespace
}  // namespace zem::cli
