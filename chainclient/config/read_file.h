// Reads a whole file into memory, with error texts in the "open <path>: <reason>"
// and "read <path>: <reason>" form that configuration and TLS material errors
// carry to the caller. Stateless; safe from any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace chainclient {

// The bytes of the file at `path`. A directory is a read error, not an empty file.
common::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace chainclient
