// Stand-in for the macOS SDK header, for the macOS compile check only: the
// CFNetwork proxy calls and keys the platform layer uses, with the SDK's
// signatures. Nothing built from it is linked.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// "Copy" in the name means the caller owns the returned dictionary and must CFRelease it.
CFDictionaryRef CFNetworkCopySystemProxySettings(void);
// Returns an array of proxy dictionaries for the URL; each entry is read through the kCFProxy*Key
// constants below.
CFArrayRef CFNetworkCopyProxiesForURL(CFURLRef url, CFDictionaryRef proxySettings);

// Receives the context's info pointer as client, plus either a proxy list or an error.
typedef void (*CFProxyAutoConfigurationResultCallback)(void* client, CFArrayRef proxyList, CFErrorRef error);
// Neither form evaluates at once. Each returns a run loop source that must be added to a run loop
// and run until the callback fires.
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationScript(CFStringRef proxyAutoConfigurationScript,
                                                                CFURLRef targetURL,
                                                                CFProxyAutoConfigurationResultCallback cb,
                                                                CFStreamClientContext* clientContext);
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationURL(CFURLRef proxyAutoConfigURL, CFURLRef targetURL,
                                                             CFProxyAutoConfigurationResultCallback cb,
                                                             CFStreamClientContext* clientContext);

// These keys are defined only by the framework, so code can use them as dictionary keys but cannot
// know their values at compile time.
extern const CFStringRef kCFProxyTypeKey;
extern const CFStringRef kCFProxyHostNameKey;
extern const CFStringRef kCFProxyPortNumberKey;
extern const CFStringRef kCFProxyUsernameKey;
extern const CFStringRef kCFProxyPasswordKey;
extern const CFStringRef kCFProxyAutoConfigurationURLKey;
extern const CFStringRef kCFProxyAutoConfigurationJavaScriptKey;
// Possible values of the kCFProxyTypeKey entry in a proxy dictionary.
extern const CFStringRef kCFProxyTypeNone;
extern const CFStringRef kCFProxyTypeHTTP;
extern const CFStringRef kCFProxyTypeHTTPS;
extern const CFStringRef kCFProxyTypeSOCKS;
extern const CFStringRef kCFProxyTypeFTP;
extern const CFStringRef kCFProxyTypeAutoConfigurationURL;
extern const CFStringRef kCFProxyTypeAutoConfigurationJavaScript;
// Keys of the system settings dictionary returned by CFNetworkCopySystemProxySettings.
extern const CFStringRef kCFNetworkProxiesExcludeSimpleHostnames;
extern const CFStringRef kCFNetworkProxiesHTTPEnable;
extern const CFStringRef kCFNetworkProxiesHTTPSEnable;
extern const CFStringRef kCFNetworkProxiesSOCKSEnable;
extern const CFStringRef kCFNetworkProxiesProxyAutoConfigEnable;
extern const CFStringRef kCFNetworkProxiesProxyAutoDiscoveryEnable;

#ifdef __cplusplus
}
#endif
