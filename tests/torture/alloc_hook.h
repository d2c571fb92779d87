// Control of the torture harness's allocation hook (alloc_hook.cpp).
#ifndef TROVIK_TORTURE_ALLOC_HOOK_H
#define TROVIK_TORTURE_ALLOC_HOOK_H

#include <stddef.h>

// Starts counting this thread's allocations; the allocation numbered fail_at (1-based) fails, none
// when fail_at is 0. Blocks allocated while armed are tracked until freed.
void torture_arm(unsigned long fail_at);
void torture_disarm(void);
// Between pause and resume the armed thread's allocations are neither counted nor tracked (the
// harness's own bookkeeping, a host transport's buffers).
void torture_pause(void);
void torture_resume(void);
// Allocations counted since torture_arm, and whether the chosen one was failed.
unsigned long torture_count(void);
int torture_failed(void);
// Tracked blocks not yet freed, and forgetting them (after a reported leak).
size_t torture_live(void);
void torture_forget_live(void);
// Memory for a host transport's answers: never counted, never failed, released with free.
void *torture_host_malloc(size_t n);

#endif
