// trovexacon-account's output used as it is meant to be: the new mnemonic becomes a writer's
// account on the local chain, and the service signs a record with it.
#include <gtest/gtest.h>

#include <regex>

#include "tools/testing/local_chain.h"
#include "tools/testing/run_tool.h"

namespace tools {
namespace {

std::string Field(const std::string& out, const std::string& name) {
  std::smatch m;
  const std::regex line("(^|\n)" + name + ": ([^\n]*)");
  return std::regex_search(out, m, line) ? m[2].str() : std::string();
}

devchain::e2e::TestAccount NewAccountByTool(const char* suite) {
  auto run = testing::RunTool({TROVEXACON_ACCOUNT_BIN, "new", "--crypto", suite});
  EXPECT_EQ(run.status, 0) << run.err;
  return {Field(run.out, "mnemonic"), Field(run.out, "address")};
}

TEST(AccountToolOnChainTest, NewMnemonicSignsAWrite) {
  for (const char* suite : {"xchain", "gm"}) {
    SCOPED_TRACE(suite);
    testing::LocalChainAccounts accounts;
    accounts.gm = std::string(suite) == "gm";
    accounts.writer = NewAccountByTool(suite);
    accounts.query = NewAccountByTool(suite);
    ASSERT_FALSE(accounts.writer.mnemonic.empty());
    testing::LocalChain chain(accounts);
    ASSERT_TRUE(chain.Start());

    const std::string created = chain.Create("crate-7", "pears");
    EXPECT_TRUE(std::regex_match(created, std::regex("^data:.* TxID:[0-9a-f]{64}$")))
        << created << "\n" << chain.Logs();
    EXPECT_NE(chain.Query("crate-7").find("pears"), std::string::npos) << chain.Logs();
  }
}

}  // namespace
}  // namespace tools
