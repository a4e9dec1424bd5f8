// trovexacon-tx as a program: its exit statuses, and input that is no transaction refused with
// a reason: a directory, an endless input from a file or standard input (under a memory limit
// that an unbounded read would exhaust), a bad hex character.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "devchain/testing/tx_builder.h"
#include "tools/testing/run_tool.h"

namespace tools {
namespace {

using testing::RunTool;

// The tool run through the shell under the address-space limit of this build (none where the
// sanitizers reserve their shadow memory).
testing::ToolRun RunLimited(const std::vector<std::string>& args, const std::string& redirect = "",
                            const std::string& input = "") {
  std::string script = std::string("ulimit -v ") + TROVEXACON_TX_MEMORY_LIMIT + " && exec \"$0\"";
  for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
  script += redirect;
  std::vector<std::string> argv{"/bin/sh", "-c", script, TROVEXACON_TX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, input);
}

std::string TempDir() {
  char dir[] = "/tmp/tx-main-test-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

TEST(TxProgramTest, ExitStatusSaysWhatBecameOfTheInput) {
  const std::string dir = TempDir();
  const auto signer = devchain::testing::NewSigner();
  pb::Transaction tx;
  tx.set_nonce("n");
  tx.set_version(3);
  tx.set_initiator(signer.address);
  tx.add_auth_require(signer.address);
  devchain::testing::SignTx(tx, signer);
  const std::string sound = common::Hex(tx.SerializeAsString());
  // A contract account signed for by an address that nothing in the transaction names for it.
  tx.set_initiator("XC1111111111111111@xuper");
  devchain::testing::ResetSigs(tx);
  devchain::testing::SignTx(tx, signer);
  const std::string open_question = common::Hex(tx.SerializeAsString());

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string redirect, input;
    int status;
    std::string out, err;  // parts expected
  } cases[] = {
      {"sound", {"--hex"}, "", sound, 0, "result: every check passed", ""},
      {"a check only the chain can make",
       {"--hex"},
       "",
       open_question,
       3,
       "CANNOT CHECK OFFLINE: whether " + signer.address +
           " may sign for the contract account XC1111111111111111@xuper",
       ""},
      {"a directory", {dir}, "", "", 2, "", "cannot read " + dir + ": Is a directory"},
      {"a missing file", {dir + "/none"}, "", "", 2, "", "cannot read " + dir + "/none: No such file"},
      {"an endless file",
       {"/dev/zero"},
       "",
       "",
       1,
       "FAILED: the input is larger than 67108864 bytes, the largest transaction a node takes",
       ""},
      {"endless standard input",
       {},
       " < /dev/zero",
       "",
       1,
       "FAILED: the input is larger than 67108864 bytes, the largest transaction a node takes",
       ""},
      {"endless standard input as hex",
       {"--hex", "-"},
       " < /dev/zero",
       "",
       1,
       "FAILED: the input has an invalid hex character, byte 0x00 at offset 0",
       ""},
      {"a bad hex character", {"--hex"}, "", "0a0b\n0x", 1,
       "FAILED: the input has an invalid hex character, byte 0x78 at offset 6", ""},
      {"an odd number of hex digits", {"--hex"}, "", "0a0b0", 1,
       "FAILED: the input is not an even number of hex digits", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = RunLimited(c.args, c.redirect, c.input);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tools
