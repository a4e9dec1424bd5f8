// Streaming reader of multipart/form-data bodies: keeps the values of named non-file
// parts and reads file parts without storing them. Memory use is bounded by the
// value budget plus one read buffer. Not thread-safe; one per request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/http/body_source.h"
#include "service/http/form.h"

namespace service {

// The value of parameter `name` (lower-case) of a Content-Type text, or nullopt when
// it is absent or the parameters cannot be read.
std::optional<std::string> ContentTypeParam(std::string_view content_type, std::string_view name);

// Reads the parts delimited by `boundary` into `fields`. Returns false, leaving
// `fields` empty, when the body is malformed, ends early, or its values exceed
// `value_budget` bytes (names and a fixed overhead per part count too). Kept fields are
// charged to `body`'s memory share as they grow, with the operation's copies of them
// (BodySource::operation_copies); the charge is given back when the parse fails.
boost::asio::awaitable<bool> ReadMultipart(std::string_view boundary, BodySource& body,
                                           FormFields& fields,
                                           size_t value_budget = kMultipartValueBudget);
// ReadMultipart run to its end on the calling thread, for a body in memory.
bool ParseMultipart(std::string_view boundary, BodySource& body, FormFields& fields,
                    size_t value_budget = kMultipartValueBudget);

}  // namespace service
