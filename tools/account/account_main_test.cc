// trovexacon-account as a program: `new` output read back through `show` on standard input,
// the secret notice, and a mnemonic given on the command line refused without being echoed.
#include <gtest/gtest.h>

#include <regex>

#include "tools/testing/run_tool.h"

namespace tools {
namespace {

using testing::RunTool;

// Returns the rest of the line that starts with "name: ", or an empty string when there is none.
// The `(^|\n)` part ties the match to a line start. The name goes into the pattern unescaped, so
// it must hold no regex characters.
std::string Field(const std::string& out, const std::string& name) {
  std::smatch m;
  const std::regex line("(^|\n)" + name + ": ([^\n]*)");
  return std::regex_search(out, m, line) ? m[2].str() : std::string();
}

TEST(AccountProgramTest, NewThenShowGiveOneAccount) {
  for (const char* suite : {"xchain", "gm"}) {
    SCOPED_TRACE(suite);
    auto made = RunTool({TROVEXACON_ACCOUNT_BIN, "new", "--crypto", suite});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.err.find("secret"), std::string::npos);
    const std::string mnemonic = Field(made.out, "mnemonic");
    const std::string address = Field(made.out, "address");
    // An empty mnemonic would be found at position 0 of any text, so the searches below mean
    // something only after this check.
    ASSERT_FALSE(mnemonic.empty());
    ASSERT_FALSE(address.empty());
    // The secret goes to standard output alone; the notice on standard error must not repeat it.
    EXPECT_EQ(made.err.find(mnemonic), std::string::npos);

    // The added newline stands for a typed line end, which the program trims before deriving the
    // account.
    auto shown = RunTool({TROVEXACON_ACCOUNT_BIN, "show", "--crypto", suite}, mnemonic + "\n");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(Field(shown.out, "address"), address);
    EXPECT_EQ(Field(shown.out, "public key"), Field(made.out, "public key"));
    EXPECT_EQ(shown.out.find(mnemonic), std::string::npos);
  }
}

// Status 2 marks arguments refused before standard input is read; status 1 marks a mnemonic that
// was read and then refused.
TEST(AccountProgramTest, RefusesBadInputWithStatusAndReason) {
  auto made = RunTool({TROVEXACON_ACCOUNT_BIN, "new"});
  ASSERT_EQ(made.status, 0);
  const std::string mnemonic = Field(made.out, "mnemonic");

  // The whole mnemonic is one argument here, in the place where a flag is expected.
  auto on_argv = RunTool({TROVEXACON_ACCOUNT_BIN, "show", mnemonic});
  EXPECT_EQ(on_argv.status, 2);
  EXPECT_NE(on_argv.err.find("standard input"), std::string::npos);
  EXPECT_EQ(on_argv.err.find(mnemonic), std::string::npos);
  EXPECT_EQ(on_argv.out, "");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err_part;
  };
  // An empty `err_part` matches any text, so the second case checks only status and output.
  // "--words 12" is a valid count, yet `show` refuses it because the command is checked before the
  // value is parsed.
  const Case cases[] = {
      {{"show"}, "one two three\n", 1, "The number of words"},
      {{"show", "--crypto", "gm"}, mnemonic, 1, ""},  // checksum or code of the other suite
      {{"new", "--crypto", "sm9"}, "", 2, "unknown crypto suite"},
      {{"new", "--words", "13"}, "", 2, "12, 18 or 24"},
      {{"show", "--words", "12"}, "", 2, "new accounts only"},
      {{"rotate"}, "", 2, "unknown command"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TROVEXACON_ACCOUNT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunTool(argv, c.input);
    SCOPED_TRACE(c.args[0] + " " + c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    // A refused run prints nothing on standard output, so a script cannot take a partial result
    // for an account.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace tools
