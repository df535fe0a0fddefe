/*
 * Gives each ErrorKind a short lowercase name for messages, with a space where the enumerator has
 * an underscore.
 */
#include "core/error.h"

namespace larkwell {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::network: return "network";
    case ErrorKind::server_status: return "server status";
    case ErrorKind::digest: return "digest";
    case ErrorKind::disk: return "disk";
    case ErrorKind::extraction: return "extraction";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::feed: return "feed";
    case ErrorKind::feed_signature: return "feed signature";
    case ErrorKind::feed_outdated: return "feed outdated";
    case ErrorKind::feed_expired: return "feed expired";
    case ErrorKind::refused_input: return "refused input";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer,
    // which then reads as "other".
    return "other";
}

}  // namespace larkwell
