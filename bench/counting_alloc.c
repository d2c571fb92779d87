/* A counting allocator over the C library's own allocator (see counting_alloc.h). */

#include "counting_alloc.h"

#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>

void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t k);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t align, size_t n);
void __libc_free(void *p);

static _Atomic long long g_in_use;
static _Atomic long long g_peak;

static void note(long long delta)
{
    long long now = atomic_fetch_add_explicit(&g_in_use, delta, memory_order_relaxed) + delta;
    long long peak = atomic_load_explicit(&g_peak, memory_order_relaxed);
    while (now > peak &&
           !atomic_compare_exchange_weak_explicit(&g_peak, &peak, now, memory_order_relaxed, memory_order_relaxed)) {
    }
}

static long long usable(void *p)
{
    return p ? (long long)malloc_usable_size(p) : 0;
}

long long bench_heap_in_use(void)
{
    return atomic_load_explicit(&g_in_use, memory_order_relaxed);
}

long long bench_heap_peak(void)
{
    return atomic_load_explicit(&g_peak, memory_order_relaxed);
}

void bench_heap_peak_reset(void)
{
    atomic_store_explicit(&g_peak, atomic_load_explicit(&g_in_use, memory_order_relaxed), memory_order_relaxed);
}

void *malloc(size_t n)
{
    void *p = __libc_malloc(n);
    note(usable(p));
    return p;
}

void *calloc(size_t n, size_t k)
{
    void *p = __libc_calloc(n, k);
    note(usable(p));
    return p;
}

/* Whether the C library serves this block with its own mapping (the IS_MMAPPED bit of the chunk's
 * size word): such a block is moved by remapping its pages, never by copying them. */
static int mapped(void *p)
{
    return (((size_t *)p)[-1] & 2) != 0;
}

void *realloc(void *p, size_t n)
{
    long long old = usable(p);
    int was_mapped = p && mapped(p);
    void *q = __libc_realloc(p, n);
    if (q && q != p && p && !was_mapped) {
        note(usable(q)); /* a moved block was copied: for a moment both were held */
        note(-old);
    } else if (q) {
        note(usable(q) - old);
    } else if (p && n == 0) {
        note(-old); /* realloc(p, 0) released the block */
    }
    return q;
}

void free(void *p)
{
    note(-usable(p));
    __libc_free(p);
}

void *memalign(size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    note(usable(p));
    return p;
}

void *aligned_alloc(size_t align, size_t n)
{
    return memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n)
{
    if (align < sizeof(void *) || (align & (align - 1)))
        return EINVAL;
    void *p = memalign(align, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t n)
{
    return memalign(4096, n);
}
