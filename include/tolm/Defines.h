#pragma once

// TOLM_API marks what libKorvaneSDK.so exports; everything else has hidden
// visibility.
#if defined(_WIN32)
#define TOLM_API
#else
#define TOLM_API __attribute__((visibility("default")))
#endif
