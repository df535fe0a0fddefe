// The macOS form of the system proxy answer: CFNetwork's view of System
// Settings -> Network -> Proxies.
//
// CFNetworkCopySystemProxySettings gives the current settings;
// CFNetworkCopyProxiesForURL applies them to the URL (the exceptions list
// included) and answers HTTP, HTTPS, SOCKS and "none" entries, or an
// auto-configuration entry (a script URL, or the script itself). A script URL
// is fetched through the caller's bounded fetch (size and time) rather than by
// CFNetwork, and every script runs through
// CFNetworkExecuteProxyAutoConfigurationScript on this thread's run loop, in a
// private mode, for at most SCRIPT_LIMIT. "Exclude simple host names" is
// applied here as well, since it is a setting CFNetwork leaves to the caller.
//
// Thread: any; each call runs the script on the calling thread's own run loop.
#if defined(__APPLE__)

#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "system/system_proxy.h"

namespace larkwell::sys {
namespace {

// The same limit bounds the run-loop wait and is quoted in the time-out message.
constexpr std::chrono::seconds SCRIPT_LIMIT{5};
// Depth starts at 0: a script's entries are read at depth + 1, so a script reached at depth 2 is
// refused and at most two nested scripts run.
constexpr int MAX_SCRIPT_DEPTH = 2;  // a script's answer naming another script

// An owned CoreFoundation reference (Create/Copy rule).
template <typename T>
class Cf {
public:
    Cf() = default;
    // Takes the reference as it is, without retaining it, so only a Create/Copy result or an
    // already retained one may be passed.
    explicit Cf(T ref) : ref_(ref) {}
    ~Cf() {
        if (ref_) CFRelease(ref_);
    }
    Cf(Cf&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    // The held reference is released before the other's is taken; self-assignment is skipped so
    // the reference is not released and then kept.
    Cf& operator=(Cf&& other) noexcept {
        if (this != &other) {
            if (ref_) CFRelease(ref_);
            ref_ = std::exchange(other.ref_, nullptr);
        }
        return *this;
    }
    // Copying is deleted so each reference is released exactly once.
    Cf(const Cf&) = delete;
    Cf& operator=(const Cf&) = delete;
    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    T ref_ = nullptr;
};

Cf<CFStringRef> cf_string(std::string_view text) {
    return Cf<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

Cf<CFURLRef> cf_url(std::string_view text) {
    return Cf<CFURLRef>(CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                             static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, nullptr));
}

std::string utf8(CFStringRef text) {
    if (!text || CFGetTypeID(text) != CFStringGetTypeID()) return {};
    // The maximum UTF-8 size plus one for the terminator, so the conversion cannot run out of
    // room.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<std::size_t>(size), '\0');
    if (!CFStringGetCString(text, out.data(), size, kCFStringEncodingUTF8)) return {};
    // The buffer was sized for the worst case, so it is cut back at the terminator.
    out.resize(out.find('\0'));
    return out;
}

std::string dict_string(CFDictionaryRef dict, CFStringRef key) {
    const void* value = CFDictionaryGetValue(dict, key);
    return value ? utf8(static_cast<CFStringRef>(value)) : std::string();
}

// 0 stands for absent, not a number, or not fitting a long; callers read 0 as disabled or as no
// port.
long dict_number(CFDictionaryRef dict, CFStringRef key) {
    const void* value = CFDictionaryGetValue(dict, key);
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return 0;
    long number = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongType, &number)) return 0;
    return number;
}

// The host of an absolute URL, without brackets ("" when there is none).
std::string host_of(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    start += 3;
    auto end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) return std::string(authority.substr(1, authority.find(']') - 1));
    return std::string(authority.substr(0, authority.rfind(':')));
}

// Filled by on_script_result through the context pointer; done separates an answer, even an empty
// one, from a time-out.
struct ScriptResult {
    Cf<CFArrayRef> proxies;
    std::string error;
    bool done = false;
};

// Runs inside CFRunLoopRunInMode on the thread that called run_script; stopping the loop returns
// control to run_script's wait.
void on_script_result(void* client, CFArrayRef proxies, CFErrorRef error) {
    auto* result = static_cast<ScriptResult*>(client);
    if (error) {
        Cf<CFStringRef> text(CFErrorCopyDescription(error));
        result->error = text ? utf8(text.get()) : "unknown error";
    } else if (proxies) {
        // Cf releases what it holds, so the array is retained first to take a reference of its
        // own.
        CFRetain(proxies);
        result->proxies = Cf<CFArrayRef>(proxies);
    }
    result->done = true;
    CFRunLoopStop(CFRunLoopGetCurrent());
}

// Runs `script` for `target` on this thread's run loop, within SCRIPT_LIMIT.
ScriptResult run_script(CFStringRef script, CFURLRef target) {
    ScriptResult result;
    // The context points at this stack frame's result, which is why the source must be detached
    // before returning.
    CFStreamClientContext context{0, &result, nullptr, nullptr, nullptr};
    Cf<CFRunLoopSourceRef> source(
        CFNetworkExecuteProxyAutoConfigurationScript(script, target, &on_script_result, &context));
    if (!source) {
        result.error = "the script could not be started";
        return result;
    }
    // A private mode: nothing else scheduled on this run loop runs meanwhile.
    Cf<CFStringRef> mode = cf_string("larkwell.proxy-auto-config");
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source.get(), mode.get());
    const auto deadline = std::chrono::steady_clock::now() + SCRIPT_LIMIT;
    while (!result.done) {
        // Each pass waits only for the time left, and returns after one handled source so done is
        // rechecked; once the deadline passes the loop ends unanswered.
        const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        CFRunLoopRunInMode(mode.get(), left, true);
    }
    // Removing and invalidating the source keeps the callback, which holds a pointer to result,
    // from running after this returns.
    CFRunLoopRemoveSource(loop, source.get(), mode.get());
    CFRunLoopSourceInvalidate(source.get());
    // A time-out reads as "no answer within 5 seconds".
    if (!result.done) result.error = fmt::format("no answer within {} seconds", SCRIPT_LIMIT.count());
    return result;
}

void add_route(SystemProxyAnswer& answer, std::string route) {
    // Duplicates are dropped and first-seen order kept, so an earlier route keeps its priority.
    if (std::ranges::find(answer.routes, route) == answer.routes.end()) answer.routes.push_back(std::move(route));
}

void add_entries(CFArrayRef entries, CFURLRef target, const std::string& host, const ProxyScriptFetch& fetch_script,
                 int depth, SystemProxyAnswer& answer);

// Runs an auto-configuration script (by URL or inline) and adds its entries;
// any failure is a warning and a direct route.
void add_script_entries(CFDictionaryRef entry, CFURLRef target, const std::string& host,
                        const ProxyScriptFetch& fetch_script, int depth, SystemProxyAnswer& answer) {
    const void* type = CFDictionaryGetValue(entry, kCFProxyTypeKey);
    Cf<CFStringRef> fetched;
    CFStringRef script = nullptr;
    std::string where = "the inline proxy auto-config script";
    if (CFEqual(type, kCFProxyTypeAutoConfigurationURL)) {
        const void* url = CFDictionaryGetValue(entry, kCFProxyAutoConfigurationURLKey);
        const std::string script_url =
            url && CFGetTypeID(url) == CFURLGetTypeID() ? utf8(CFURLGetString(static_cast<CFURLRef>(url))) : "";
        where = "the proxy auto-config script " + script_url;
        // A missing or non-URL value fails without calling the fetch; a fetch failure adds a
        // warning and a direct route.
        auto text = script_url.empty() ? Result<std::string>(fail("no script URL")) : fetch_script(script_url);
        if (!text) {
            answer.warnings.push_back(fmt::format("{} cannot be used: {}", where, text.error().message));
            add_route(answer, std::string(DIRECT_ROUTE));
            return;
        }
        // Null when the fetched bytes are not valid UTF-8; that falls to the "not valid text"
        // warning below.
        fetched = cf_string(*text);
        script = fetched.get();
    } else {
        const void* inline_script = CFDictionaryGetValue(entry, kCFProxyAutoConfigurationJavaScriptKey);
        if (inline_script && CFGetTypeID(inline_script) == CFStringGetTypeID())
            script = static_cast<CFStringRef>(inline_script);
    }
    // A null script means unreadable text; a non-null one refused here was reached at the depth
    // limit.
    if (!script || depth >= MAX_SCRIPT_DEPTH) {
        answer.warnings.push_back(
            fmt::format("{} cannot be used: {}", where, script ? "it names another script" : "it is not valid text"));
        add_route(answer, std::string(DIRECT_ROUTE));
        return;
    }
    ScriptResult result = run_script(script, target);
    // An error, a missing array or an empty one all end in a warning and a direct route.
    if (!result.error.empty() || !result.proxies || CFArrayGetCount(result.proxies.get()) == 0) {
        answer.warnings.push_back(fmt::format("{} failed for {}: {}", where, host,
                                              result.error.empty() ? "it gave no usable answer" : result.error));
        add_route(answer, std::string(DIRECT_ROUTE));
        return;
    }
    // Counting routes catches a script whose entries were all unusable; because add_route drops
    // duplicates, one naming only routes already present also counts as nothing added.
    const std::size_t before = answer.routes.size();
    add_entries(result.proxies.get(), target, host, fetch_script, depth + 1, answer);
    if (answer.routes.size() == before) {
        answer.warnings.push_back(fmt::format("{} gave no usable answer for {}", where, host));
        add_route(answer, std::string(DIRECT_ROUTE));
    }
}

void add_entries(CFArrayRef entries, CFURLRef target, const std::string& host, const ProxyScriptFetch& fetch_script,
                 int depth, SystemProxyAnswer& answer) {
    const CFIndex count = CFArrayGetCount(entries);
    for (CFIndex i = 0; i < count; ++i) {
        const void* value = CFArrayGetValueAtIndex(entries, i);
        // Values that are not dictionaries, and dictionaries without a type, are skipped without a
        // warning.
        if (!value || CFGetTypeID(value) != CFDictionaryGetTypeID()) continue;
        const auto entry = static_cast<CFDictionaryRef>(value);
        const void* type = CFDictionaryGetValue(entry, kCFProxyTypeKey);
        if (!type) continue;
        if (CFEqual(type, kCFProxyTypeNone)) {
            add_route(answer, std::string(DIRECT_ROUTE));
        } else if (CFEqual(type, kCFProxyTypeAutoConfigurationURL) ||
                   CFEqual(type, kCFProxyTypeAutoConfigurationJavaScript)) {
            add_script_entries(entry, target, host, fetch_script, depth, answer);
        } else {
            // HTTPS entries are HTTP proxies that tunnel (CONNECT).
            const char* kind = CFEqual(type, kCFProxyTypeHTTP) || CFEqual(type, kCFProxyTypeHTTPS) ? "http"
                               : CFEqual(type, kCFProxyTypeSOCKS)                                  ? "socks"
                                                                                                   : nullptr;
            if (!kind) continue;  // FTP and kinds this installer cannot speak
            // A port outside 1 to 65535 is passed as 0 so proxy_route refuses the entry; a missing
            // host is refused the same way, and either is skipped silently.
            const long port = dict_number(entry, kCFProxyPortNumberKey);
            std::string route =
                proxy_route(kind, dict_string(entry, kCFProxyHostNameKey),
                            port > 0 && port <= 65535 ? static_cast<unsigned>(port) : 0,
                            dict_string(entry, kCFProxyUsernameKey), dict_string(entry, kCFProxyPasswordKey));
            if (!route.empty()) add_route(answer, std::move(route));
        }
    }
}

}  // namespace

SystemProxyAnswer system_proxies_for_url(const std::string& url, const ProxyScriptFetch& fetch_script) {
    SystemProxyAnswer answer;
    Cf<CFDictionaryRef> settings(CFNetworkCopySystemProxySettings());
    // No settings gives no routes and no warnings, which callers take as direct.
    if (!settings) return answer;  // no settings: direct
    for (CFStringRef enabled : {kCFNetworkProxiesHTTPEnable, kCFNetworkProxiesHTTPSEnable, kCFNetworkProxiesSOCKSEnable,
                                kCFNetworkProxiesProxyAutoConfigEnable, kCFNetworkProxiesProxyAutoDiscoveryEnable})
        if (dict_number(settings.get(), enabled) != 0) answer.configured = true;
    const std::string host = host_of(url);
    if (dict_number(settings.get(), kCFNetworkProxiesExcludeSimpleHostnames) != 0 && is_simple_host_name(host))
        return answer;
    Cf<CFURLRef> target = cf_url(url);
    if (!target) {
        answer.warnings.push_back("the URL cannot be given to the system: " + url);
        return answer;
    }
    Cf<CFArrayRef> entries(CFNetworkCopyProxiesForURL(target.get(), settings.get()));
    if (!entries) return answer;
    // Depth 0: scripts named here may themselves name one more.
    add_entries(entries.get(), target.get(), host, fetch_script, 0, answer);
    return answer;
}

}  // namespace larkwell::sys

#endif
