// Stand-in for the macOS SDK header, for the macOS compile check only: the
// declarations the platform layer calls, with the SDK's signatures. Nothing
// built from it is linked.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
