#include "net/curl_handles.h"

#include <string>

namespace larkwell::net::detail {

Result<> ensure_curl_global() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_ALL); });
    if (code != CURLE_OK) return fail(std::string("Failed to initialise libcurl: ") + curl_easy_strerror(code));
    return {};
}

bool slist_append(Slist& list, const char* line) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (!next) return false;
    (void)list.release();  // `next` now owns the old nodes
    list.reset(next);
    return true;
}

Result<std::shared_ptr<CurlShare>> CurlShare::create() {
    if (auto ok = ensure_curl_global(); !ok) return std::unexpected(ok.error());
    std::shared_ptr<CurlShare> share(new CurlShare());
    share->share_ = curl_share_init();
    if (!share->share_) return fail("Failed to create the connection pool");
    CURLSH* sh = share->share_;
    CURLSHcode rc = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_USERDATA, share.get());
    if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc != CURLSHE_OK) return fail(std::string("Failed to create the connection pool: ") + curl_share_strerror(rc));
    return share;
}

CurlShare::~CurlShare() {
    if (share_) curl_share_cleanup(share_);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace larkwell::net::detail
