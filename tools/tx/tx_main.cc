// trovexacon-tx: inspects a transaction as the node would.
//
//   trovexacon-tx [--hex | --binary] [FILE | -]
//
// Reads a pb.Transaction as protobuf bytes or their hex (found out by itself unless told) from
// FILE, or from standard input when FILE is "-" or absent: for instance a file that the
// service or the local chain wrote into its transaction dump directory. Prints the message
// JSON form, the digest and ID under the version's rules and whether `txid` matches the ID,
// the signers' addresses, then each failed check on its own "FAILED:" line.
// Exit status: 0 every check passed, 1 a check failed or the input is not a transaction,
// 2 usage or unreadable file.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/tx/tx_inspect.h"

namespace {

constexpr char kUsage[] = "usage: trovexacon-tx [--hex | --binary] [FILE | -]\n";

}  // namespace

int main(int argc, char** argv) {
  tools::TxForm form = tools::TxForm::kAuto;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hex") {
      form = tools::TxForm::kHex;
    } else if (a == "--binary") {
      form = tools::TxForm::kBinary;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (file.empty() && (a == "-" || a.rfind("-", 0) != 0)) {
      file = a;
    } else {
      std::cerr << "trovexacon-tx: unexpected argument " << a << "\n" << kUsage;
      return 2;
    }
  }

  std::string input;
  if (file.empty() || file == "-") {
    std::ostringstream buf;
    buf << std::cin.rdbuf();
    input = buf.str();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "trovexacon-tx: cannot read " << file << "\n";
      return 2;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    input = buf.str();
  }

  auto tx = tools::ReadTransaction(input, form);
  if (!tx) {
    std::cout << "FAILED: " << tx.error().text() << "\n";
    return 1;
  }
  const auto inspection = tools::InspectTransaction(*tx);
  std::cout << tools::FormatInspection(inspection);
  return inspection.failures.empty() ? 0 : 1;
}
