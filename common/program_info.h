// What every program of the project answers to --help and --version: the version line names
// the program, the project's version and the commit the program was built from, and the two
// flags are answered before anything else, so that neither needs a setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// "trovexacon-tx 0.1.0 (commit 55468d8c1a2b)". The commit is "unknown" for a build from a
// tree without git history (a source tarball) and carries "-dirty" when the tree had
// uncommitted changes.
std::string VersionLine(std::string_view program);

// When any argument is --help or -h, writes `help` to standard output and returns 0; else when
// any is --version, writes VersionLine(program) and returns 0; else returns nothing and the
// program goes on with its own flags. No program takes either text as a flag's value.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv, std::string_view program,
                                       std::string_view help);

}  // namespace common
