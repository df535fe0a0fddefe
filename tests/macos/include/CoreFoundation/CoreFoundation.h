// Stand-in for the macOS SDK header, for the macOS compile check only: the
// CoreFoundation types and functions the platform layer calls, with the SDK's
// signatures. Nothing built from it is linked.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int32_t SInt32;
// CFIndex is signed, so lengths and counts from these calls can be compared with negative results.
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef uint32_t CFStringEncoding;
typedef double CFTimeInterval;

// Every ref type converts implicitly to this const void*, which lets CFRetain, CFRelease and
// CFGetTypeID accept any kind of object.
typedef const void* CFTypeRef;
// Each ref points to its own incomplete struct. Passing a dictionary where a string is expected
// therefore fails to compile.
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFURL* CFURLRef;
typedef const struct __CFNumber* CFNumberRef;
// Error, run loop and run loop source refs are non-const pointers.
typedef struct __CFError* CFErrorRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
// A run loop mode is itself a CFStringRef.
typedef CFStringRef CFRunLoopMode;

typedef CFIndex CFNumberType;
// Anonymous enums give named integer constants that pass as CFNumberType or CFStringEncoding
// arguments without a cast.
enum { kCFNumberLongType = 10 };
enum { kCFStringEncodingUTF8 = 0x08000100 };

extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
// Compare this result with the *GetTypeID functions before casting an untyped value, for example
// one from CFDictionaryGetValue or CFArrayGetValueAtIndex.
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFURLGetTypeID(void);

CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
// "Get" functions hand back a value without ownership; it must not be released unless retained
// first.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef theString);
// Gives the worst-case byte count for a string of that length. The buffer passed to
// CFStringGetCString needs one more byte for the terminator.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Returns false when the buffer is too small for the converted string plus its terminator.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

CFURLRef CFURLCreateWithBytes(CFAllocatorRef allocator, const UInt8* URLBytes, CFIndex length,
                              CFStringEncoding encoding, CFURLRef baseURL);
CFStringRef CFURLGetString(CFURLRef anURL);

CFStringRef CFErrorCopyDescription(CFErrorRef err);

CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
// Runs the current thread's loop in the mode for at most the given seconds; CFRunLoopStop ends it
// early.
SInt32 CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);

// The info pointer is what the proxy auto-configuration callback receives as client. The retain,
// release and copyDescription callbacks let the framework manage and describe that pointer.
typedef struct {
    CFIndex version;
    void* info;
    void* (*retain)(void* info);
    void (*release)(void* info);
    CFStringRef (*copyDescription)(void* info);
} CFStreamClientContext;

#ifdef __cplusplus
}
#endif
