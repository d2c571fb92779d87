// Allocation hook of the torture harness: the process's malloc, calloc, realloc, free, strdup and
// strndup are defined here, in the executable, so that every allocation of the library, of libyyjson.so
// and of libc on their behalf passes through them. Each forwards to the next definition in symbol
// lookup order (libc's, or the sanitizer runtime's in a sanitizer build), found with dlsym(RTLD_NEXT).
//
// While the calling thread is armed, every allocation is counted; the one whose number equals the
// chosen injection point fails (NULL, errno ENOMEM). Every allocation that succeeds while armed is
// remembered in a fixed table until it is freed, so the harness can tell which blocks a scenario left
// behind. The table stores the pointers inverted, so that LeakSanitizer does not take the table itself
// for a reference to the blocks.

#include "alloc_hook.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);

malloc_fn next_malloc;
calloc_fn next_calloc;
realloc_fn next_realloc;
free_fn next_free;

// dlsym may allocate before the next definitions are known: those few blocks come from here and are
// never released.
alignas(16) char boot_area[64 * 1024];
size_t boot_used;
int resolving;

__thread int t_armed;      // this thread counts and tracks its allocations
__thread int t_inside;     // a hook function is running on this thread (no nested counting)
unsigned long g_count;     // allocations counted since arming
unsigned long g_fail_at;   // the allocation to fail (0: none)
int g_failed;              // the injected failure happened

constexpr size_t k_slots = 1u << 18;
uintptr_t g_live[k_slots]; // ~pointer, 0 empty, 1 deleted
size_t g_live_n;           // blocks in the table
size_t g_used;             // slots that are not empty (blocks and deleted marks)

bool in_boot(const void *p)
{
    return (const char *)p >= boot_area && (const char *)p < boot_area + sizeof boot_area;
}

void *boot_alloc(size_t n)
{
    size_t at = (boot_used + 15) & ~(size_t)15;
    if (n > sizeof boot_area - at)
        return nullptr;
    boot_used = at + n;
    return boot_area + at;
}

void resolve()
{
    if (next_malloc)
        return;
    resolving = 1;
    next_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
    next_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
    next_realloc = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
    next_free = (free_fn)dlsym(RTLD_NEXT, "free");
    resolving = 0;
    if (!next_malloc || !next_calloc || !next_realloc || !next_free) {
        static const char text[] = "alloc_hook: the next malloc family was not found\n";
        fwrite(text, 1, sizeof text - 1, stderr);
        abort();
    }
}

size_t slot_of(uintptr_t key)
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return (size_t)key & (k_slots - 1);
}

void track(void *p)
{
    uintptr_t key = ~(uintptr_t)p;
    if (g_used * 2 >= k_slots) {
        static const char text[] = "alloc_hook: the table of live blocks is full\n";
        fwrite(text, 1, sizeof text - 1, stderr);
        abort();
    }
    size_t i = slot_of(key);
    while (g_live[i] > 1)
        i = (i + 1) & (k_slots - 1);
    if (g_live[i] == 0)
        g_used++;
    g_live[i] = key;
    g_live_n++;
}

bool untrack(void *p)
{
    if (!g_live_n || !p)
        return false;
    uintptr_t key = ~(uintptr_t)p;
    for (size_t i = slot_of(key);; i = (i + 1) & (k_slots - 1)) {
        if (g_live[i] == 0)
            return false;
        if (g_live[i] == key) {
            g_live[i] = 1;
            g_live_n--;
            return true;
        }
    }
}

// Counts one allocation of an armed thread; true when it is the one to fail.
bool inject()
{
    if (!t_armed || t_inside)
        return false;
    ++g_count;
    if (g_fail_at && g_count == g_fail_at) {
        g_failed = 1;
        errno = ENOMEM;
        return true;
    }
    return false;
}

void note(void *p)
{
    if (p && t_armed && !t_inside)
        track(p);
}

} // namespace

extern "C" {

void *malloc(size_t n)
{
    if (!next_malloc) {
        if (resolving)
            return boot_alloc(n);
        resolve();
    }
    if (inject())
        return nullptr;
    void *p = next_malloc(n);
    note(p);
    return p;
}

void *calloc(size_t n, size_t size)
{
    if (!next_calloc) {
        if (resolving) {
            if (size && n > SIZE_MAX / size)
                return nullptr;
            return boot_alloc(n * size); // static storage is zero already
        }
        resolve();
    }
    if (inject())
        return nullptr;
    void *p = next_calloc(n, size);
    note(p);
    return p;
}

void *realloc(void *old, size_t n)
{
    if (!next_realloc) {
        if (resolving)
            return nullptr;
        resolve();
    }
    if (in_boot(old)) {
        void *p = malloc(n);
        if (p) {
            size_t room = (size_t)(boot_area + sizeof boot_area - (char *)old);
            memcpy(p, old, n < room ? n : room);
        }
        return p;
    }
    if (inject())
        return nullptr;
    void *p = next_realloc(old, n);
    if (p || n == 0) {
        bool was = untrack(old);
        if (p && (was || (t_armed && !t_inside)))
            track(p);
    }
    return p;
}

void free(void *p)
{
    if (!p || in_boot(p))
        return;
    if (!next_free)
        resolve();
    untrack(p);
    next_free(p);
}

char *strdup(const char *s)
{
    size_t n = strlen(s);
    char *p = (char *)malloc(n + 1);
    if (p)
        memcpy(p, s, n + 1);
    return p;
}

char *strndup(const char *s, size_t n)
{
    size_t len = strnlen(s, n);
    char *p = (char *)malloc(len + 1);
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

} // extern "C"

void torture_arm(unsigned long fail_at)
{
    if (g_live_n == 0 && g_used) {
        memset(g_live, 0, sizeof g_live);
        g_used = 0;
    }
    g_count = 0;
    g_fail_at = fail_at;
    g_failed = 0;
    t_armed = 1;
}

void torture_disarm(void)
{
    t_armed = 0;
}

void torture_pause(void)
{
    t_inside++;
}

void torture_resume(void)
{
    t_inside--;
}

unsigned long torture_count(void)
{
    return g_count;
}

int torture_failed(void)
{
    return g_failed;
}

size_t torture_live(void)
{
    return g_live_n;
}

void torture_forget_live(void)
{
    memset(g_live, 0, sizeof g_live);
    g_live_n = 0;
    g_used = 0;
}

void *torture_host_malloc(size_t n)
{
    if (!next_malloc)
        resolve();
    return next_malloc(n);
}
