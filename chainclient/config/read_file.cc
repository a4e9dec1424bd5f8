/*
 * Reads a file's bytes unchanged and turns failures into error texts that carry the path.
 */
#include "chainclient/config/read_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace chainclient {

common::Result<std::string> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  // A directory opens like a file but cannot be read.
  if (std::filesystem::is_directory(path, ec)) {
    return common::Fail("read " + path + ": is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    // Lower-cases only the first letter: "No such file" becomes "no such file".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return common::Fail("open " + path + ": " + reason);
  }
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets no bad bit on the input, so it returns an empty string.
  if (in.bad()) return common::Fail("read " + path + ": input/output error");
  return text.str();
}

}  // namespace chainclient
