// trovexacon-account: makes accounts and shows the public side of a mnemonic.
//
//   trovexacon-account new  [--crypto xchain|gm] [--language zh|en] [--words 12|18|24]
//   trovexacon-account show [--crypto xchain|gm] [--language zh|en]  < mnemonic
//
// `new` prints a fresh mnemonic, its address and public-key JSON; `show` reads a mnemonic from
// standard input (never from the command line, where other users and shell histories see it)
// and prints its address and public-key JSON. The defaults match the service: the xchain suite
// and the Simplified Chinese word list. TROVEXACON_ACCOUNT_PASSWORD is honoured as the service
// honours it. Exit status: 0 done, 1 the mnemonic was refused, 2 usage.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/program_info.h"
#include "tools/account/account_tool.h"

namespace {

constexpr char kUsage[] =
    "usage: trovexacon-account new  [--crypto xchain|gm] [--language zh|en] [--words 12|18|24]\n"
    "       trovexacon-account show [--crypto xchain|gm] [--language zh|en]  < mnemonic\n";

constexpr char kHelp[] =
    "usage: trovexacon-account new  [--crypto xchain|gm] [--language zh|en] [--words 12|18|24]\n"
    "       trovexacon-account show [--crypto xchain|gm] [--language zh|en]  < mnemonic\n"
    "\n"
    "  new                   print a fresh mnemonic, its address and public-key JSON\n"
    "  show                  read a mnemonic from standard input (never the command line) and\n"
    "                        print its address and public-key JSON\n"
    "  --crypto xchain|gm    the crypto suite [xchain]\n"
    "  --language zh|en      the word list: Simplified Chinese or English [zh]\n"
    "  --words 12|18|24      the length of a new mnemonic [12]\n"
    "  --help, --version     this text; the version and commit\n"
    "TROVEXACON_ACCOUNT_PASSWORD is the password text of the derivation, as for the service\n"
    "[maple crow at dusk!].\n"
    "Exit status: 0 done, 1 the mnemonic was refused, 2 usage.\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "trovexacon-account: " << why << "\n";
  std::cerr << kUsage;
  return 2;
}

// Reads the mnemonic from standard input; on a terminal it asks for it with echo off.
common::Secret ReadMnemonic() {
  common::Secret text;
  if (isatty(STDIN_FILENO)) {
    termios saved{};
    const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::cerr << "mnemonic: " << std::flush;
    std::string line;
    std::getline(std::cin, line);
    if (quiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
    text.Append(line);
    common::WipeString(line);
    return text;
  }
  // read(2) rather than iostreams, so that no stream buffer keeps a copy of the secret.
  char buf[4096];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    text.Append({buf, static_cast<size_t>(n)});
  }
  common::Wipe(buf, sizeof buf);
  tools::TrimLineEnding(text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto done = common::AnswerHelpOrVersion(argc, argv, "trovexacon-account", kHelp)) {
    return *done;
  }
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  if (command != "new" && command != "show") return Usage("unknown command \"" + command + "\"");

  tools::AccountChoice choice;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag != "--crypto" && flag != "--language" && flag != "--words") {
      // Never repeat the argument: it may be a mnemonic typed where it does not belong.
      return Usage(command == "show"
                       ? "unexpected argument; the mnemonic is read from standard input only"
                       : "unexpected argument");
    }
    if (i + 1 >= argc) return Usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--crypto") {
      auto suite = tools::ParseSuite(value);
      if (!suite) return Usage(suite.error().text());
      choice.suite = *suite;
    } else if (flag == "--language") {
      auto language = tools::ParseLanguage(value);
      if (!language) return Usage(language.error().text());
      choice.language = *language;
    } else {
      if (command != "new") return Usage("--words applies to new accounts only");
      auto words = tools::ParseWordCount(value);
      if (!words) return Usage(words.error().text());
      choice.words = *words;
    }
  }

  if (command == "new") {
    auto account = tools::MakeNewAccount(choice);
    if (!account) {
      std::cerr << "trovexacon-account: " << account.error().text() << "\n";
      return 1;
    }
    std::cout << "mnemonic: " << account->mnemonic.view() << "\n"
              << "address: " << account->address << "\n"
              << "public key: " << account->public_key_json << "\n"
              << std::flush;
    std::cerr << "trovexacon-account: the mnemonic is this account's secret: whoever has it can "
                 "sign for the account. Keep it safe; it is stored nowhere else.\n";
    return 0;
  }

  const common::Secret mnemonic = ReadMnemonic();
  auto account = tools::DescribeMnemonic(mnemonic, choice);
  if (!account) {
    std::cerr << "trovexacon-account: " << account.error().text() << "\n";
    return 1;
  }
  std::cout << "address: " << account->address << "\n"
            << "public key: " << account->public_key_json << "\n";
  return 0;
}
