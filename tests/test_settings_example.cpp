// The example settings file an installer copies (packaging/carmaster.conf.example)
// against the settings table of the README: the same keys, each default
// shown with the table's value, and every key without a default commented
// out, so that a copied example sets no made-up host or secret. The two are
// kept by hand; this is what keeps them from drifting apart.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "test_support.h"

using testsupport::read_file;

namespace {

struct TableRow {
  std::string fallback;  // the default column's value in backticks, "" for none
};

// Keys of the README's settings table ("| `key`, `key2` | meaning | default |").
std::map<std::string, TableRow> readme_settings(const std::string &readme) {
  std::map<std::string, TableRow> rows;
  const size_t section = readme.find("\n## Settings\n");
  if (section == std::string::npos) return rows;
  std::istringstream in(readme.substr(section + 1));
  std::string line;
  bool in_table = false;
  const std::regex key_cell(R"(`([a-z0-9_]+)`)");
  while (std::getline(in, line)) {
    if (line.rfind("| key |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| ", 0) != 0) break;  // the end of the table
    const size_t first = line.find(" | ", 1);
    const size_t last = line.rfind(" | ");
    if (first == std::string::npos || last == first) continue;
    const std::string keys = line.substr(2, first - 2);
    const std::string fallback_cell = line.substr(last + 3);
    std::smatch m;
    std::string fallback;
    if (std::regex_search(fallback_cell, m, std::regex(R"(^`([^`]*)`)"))) fallback = m[1];
    for (std::sregex_iterator it(keys.begin(), keys.end(), key_cell), end; it != end; ++it)
      rows[(*it)[1]] = TableRow{fallback};
  }
  return rows;
}

struct ExampleLine {
  std::string value;
  bool commented = false;
};

// "key = value" lines of the example, active or commented out ("# key = value").
std::map<std::string, ExampleLine> example_settings(const std::string &text) {
  std::map<std::string, ExampleLine> lines;
  std::istringstream in(text);
  std::string line;
  const std::regex setting(R"(^(# ?)?([a-z0-9_]+) = (.*)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, setting)) lines[m[2]] = ExampleLine{m[3], m[1].matched};
  }
  return lines;
}

TEST(SettingsExample, MatchesTheReadmeTable) {
  const auto table = readme_settings(read_file(std::string(CARMASTER_SOURCE_DIR) + "/README.md"));
  const auto example =
      example_settings(read_file(std::string(CARMASTER_SOURCE_DIR) + "/packaging/carmaster.conf.example"));
  ASSERT_GE(table.size(), 10u) << "the README's settings table was not found";
  for (const auto &row : table) {
    SCOPED_TRACE(row.first);
    const auto line = example.find(row.first);
    if (line == example.end()) {
      ADD_FAILURE() << "the example does not list " << row.first;
      continue;
    }
    if (row.second.fallback.empty()) {
      EXPECT_TRUE(line->second.commented) << "a key without a default is set in the example";
    } else {
      EXPECT_EQ(line->second.value, row.second.fallback) << "the example shows another default";
    }
  }
  for (const auto &line : example)
    EXPECT_TRUE(table.count(line.first)) << "the example sets " << line.first << ", which the README does not list";
}

// The checks above read both files as the test's own parsers see them: a
// small sample shows that they tell a drift (a wrong default, a key missing
// on either side, a value given to a key without a default).
TEST(SettingsExample, ParsersSeeDrift) {
  const std::string readme =
      "intro\n\n## Settings\n\ntext\n\n| key | meaning | default |\n|---|---|---|\n"
      "| `a_s` | seconds | `30` |\n| `b_host`, `b_port` | where | none (off) |\n\nafter | x | y |\n";
  const auto table = readme_settings(readme);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("a_s").fallback, "30");
  EXPECT_EQ(table.at("b_port").fallback, "");
  const auto example = example_settings("# a comment = prose\n# a_s = 10\nb_host = h\n#b_port = 1\n");
  ASSERT_EQ(example.size(), 3u);
  EXPECT_EQ(example.at("a_s").value, "10");
  EXPECT_TRUE(example.at("a_s").commented);
  EXPECT_FALSE(example.at("b_host").commented);
  EXPECT_TRUE(example.at("b_port").commented);
}

}  // namespace
