/*
 * Builds the version line and answers the informational flags in one pass over the arguments: a
 * help flag ends the scan at once, while --version is only remembered until the end, so help wins
 * in either order.
 */
#include "common/program_info.h"

#include <unistd.h>

#include "common/build_commit.h"
#include "common/log.h"

namespace common {

std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + TROVEXACON_VERSION + " (commit " + kBuildCommit + ")";
}

std::optional<int> AnswerHelpOrVersion(int argc, char** argv, std::string_view program,
                                       std::string_view help) {
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      WriteAll(STDOUT_FILENO, help);
      return 0;
    }
    version = version || a == "--version";
  }
  if (!version) return std::nullopt;
  WriteAll(STDOUT_FILENO, VersionLine(program) + "\n");
  return 0;
}

}  // namespace common
