// Runs a command-line tool as a child process for the tools' tests: feeds `input` to its
// standard input and collects its exit status, standard output and standard error.
// Blocking; one call per child; safe from any one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tools::testing {

struct ToolRun {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

ToolRun RunTool(const std::vector<std::string>& argv, const std::string& input = "",
                const std::map<std::string, std::string>& env = {});

}  // namespace tools::testing
