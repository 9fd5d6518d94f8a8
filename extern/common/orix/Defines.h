#pragma once

// ORIX_API marks what liborix.so exports; everything else has hidden
// visibility. Types whose identity must agree across libraries (exception
// classes caught in another library) carry it too.
#if defined(_WIN32)
#define ORIX_API
#else
#define ORIX_API __attribute__((visibility("default")))
#endif
