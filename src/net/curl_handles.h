// RAII owners of libcurl's C handles and the one-time global initialisation.
// Internal to the HTTP client.
//
// Thread: ensure_curl_global() may be called from any thread (std::call_once).
// An easy handle belongs to one thread at a time; a CurlShare is used by many
// easy handles on many threads through its lock callbacks.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/error.h"

namespace larkwell::net::detail {

// curl_global_init once per process; the error of the first call stays.
Result<> ensure_curl_global();

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// Appends one line to a header list; false when libcurl is out of memory.
bool slist_append(Slist& list, const char* line);

// A share handle for connections, DNS and TLS sessions, with one mutex per
// kind of shared data. Copies of one client hold the same CurlShare; it must
// outlive every easy handle attached to it (shared_ptr ownership does that).
class CurlShare {
public:
    static Result<std::shared_ptr<CurlShare>> create();
    ~CurlShare();
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;
    CURLSH* get() const { return share_; }

private:
    CurlShare() = default;
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace larkwell::net::detail
