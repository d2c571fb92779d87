/* A counting allocator: the program that links counting_alloc.c routes every malloc, calloc, realloc,
 * aligned allocation and free of the process (the library's, yyjson's and the C++ runtime's) through
 * counters of the bytes in use (usable block sizes, as the C library reports them) and of their peak. */
#ifndef TROVIK_BENCH_COUNTING_ALLOC_H
#define TROVIK_BENCH_COUNTING_ALLOC_H

#ifdef __cplusplus
extern "C" {
#endif

long long bench_heap_in_use(void);
long long bench_heap_peak(void);
/* Starts a new peak measurement from the bytes in use now. */
void bench_heap_peak_reset(void);

#ifdef __cplusplus
}
#endif

#endif
