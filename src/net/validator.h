// Validators: what tells one version of a file on a server from the next, so
// that range requests for it can ask "only if it is still the same file"
// (If-Range).
//
// validator_of(response): the answer's strong ETag (quoted, without "W/"),
// else its Last-Modified; nullopt when it has neither. A weak ETag is no
// validator: the same weak tag may stand for other bytes.
// same_kind_validator(response, validator): the answer's validator of the
// same kind as `validator` (a quoted text is an ETag, anything else a date),
// so that an ETag is never compared with a date; nullopt when the answer
// lacks that header.
// Thread: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace larkwell::net {

std::optional<std::string> validator_of(const Response& response);
std::optional<std::string> same_kind_validator(const Response& response, std::string_view validator);

}  // namespace larkwell::net
