// trovexacon-tx: inspects a transaction as the node would.
//
//   trovexacon-tx [--hex | --binary] [FILE | -]
//
// Reads a pb.Transaction as protobuf bytes or their hex (found out by itself unless told) from
// FILE, or from standard input when FILE is "-" or absent: for instance a file that the
// service or the local chain wrote into its transaction dump directory. Prints the message
// JSON form, the digest and ID under the version's rules and whether `txid` matches the ID,
// the signers' addresses, then each failed check on its own "FAILED:" line and each check
// that cannot be made offline on a "CANNOT CHECK OFFLINE:" line.
// Exit status: 0 every check passed, 1 a check failed or the input is not a transaction (too
// large for one included), 2 usage or unreadable input (a directory too), 3 no check failed
// but some cannot be made offline (who may sign for a contract account is the chain's to say).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "common/program_info.h"
#include "tools/tx/tx_inspect.h"

namespace {

constexpr char kUsage[] = "usage: trovexacon-tx [--hex | --binary] [FILE | -]\n";

constexpr char kHelp[] =
    "usage: trovexacon-tx [--hex | --binary] [FILE | -]\n"
    "\n"
    "Inspects a transaction as the node would: its JSON form, digest and ID, whether txid\n"
    "matches, the signers' addresses, then each failed check on a \"FAILED:\" line.\n"
    "\n"
    "  FILE | -              the transaction to read [-: standard input]\n"
    "  --hex, --binary       its form: hex text or protobuf bytes [found out from the input]\n"
    "  --help, --version     this text; the version and commit\n"
    "Exit status: 0 every check passed, 1 a check failed or the input is not a transaction,\n"
    "2 usage or unreadable file.\n";

}  // namespace

int main(int argc, char** argv) {
  if (auto done = common::AnswerHelpOrVersion(argc, argv, "trovexacon-tx", kHelp)) return *done;
  tools::TxForm form = tools::TxForm::kAuto;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hex") {
      form = tools::TxForm::kHex;
    } else if (a == "--binary") {
      form = tools::TxForm::kBinary;
    } else if (file.empty() && (a == "-" || a.rfind("-", 0) != 0)) {
      file = a;
    } else {
      std::cerr << "trovexacon-tx: unexpected argument " << a << "\n" << kUsage;
      return 2;
    }
  }

  const bool from_stdin = file.empty() || file == "-";
  const int fd = from_stdin ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto input = fd < 0 ? common::Result<std::string>(common::Fail(std::strerror(errno)))
                      : tools::ReadInput(fd, form);
  if (fd >= 0 && !from_stdin) close(fd);
  if (!input) {
    std::cerr << "trovexacon-tx: cannot read " << (from_stdin ? "standard input" : file) << ": "
              << input.error().text() << "\n";
    return 2;
  }

  auto tx = tools::ReadTransaction(std::move(*input), form);
  if (!tx) {
    std::cout << "FAILED: " << tx.error().text() << "\n";
    return 1;
  }
  const auto inspection = tools::InspectTransaction(*tx);
  std::cout << tools::FormatInspection(inspection);
  return tools::InspectionExitStatus(inspection);
}
