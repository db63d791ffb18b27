// memcpy/memset/memmove/memcmp for the PE32+ images. Compilers emit calls to
// these for structure copies and large zero-fills even in freestanding code,
// and the images link no C library. Linked only into the firmware images.
#include "platform/base_lib.h"

extern "C" {
void *memcpy(void *D, const void *S, size_t N) { return CopyMem(D, S, N); }
void *memmove(void *D, const void *S, size_t N) { return CopyMem(D, S, N); }
void *memset(void *D, int V, size_t N) { return SetMem(D, N, (UINT8)V); }
int memcmp(const void *A, const void *B, size_t N) { return (int)CompareMem(A, B, N); }
}
