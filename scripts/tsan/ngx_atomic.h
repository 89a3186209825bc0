
/*
 * nginx's src/os/unix/ngx_atomic.h for ThreadSanitizer builds only
 * (scripts/sanitize.sh tsan puts this directory first on the include path).
 *
 * It is nginx's GCC-builtin variant with one change: ngx_unlock() is a
 * release store and ngx_trylock() reads the lock atomically.  nginx unlocks
 * with a full barrier followed by a plain store, which orders the same on
 * the machines it runs on but which ThreadSanitizer cannot see: the thread
 * pool hands finished tasks back to the event loop under such a lock, and
 * without this every result a thread writes would be reported as a race.
 */


#ifndef _NGX_ATOMIC_H_INCLUDED_
#define _NGX_ATOMIC_H_INCLUDED_


#include <ngx_config.h>
#include <ngx_core.h>


#define NGX_HAVE_ATOMIC_OPS  1

typedef long                        ngx_atomic_int_t;
typedef unsigned long               ngx_atomic_uint_t;

#if (NGX_PTR_SIZE == 8)
#define NGX_ATOMIC_T_LEN            (sizeof("-9223372036854775808") - 1)
#else
#define NGX_ATOMIC_T_LEN            (sizeof("-2147483648") - 1)
#endif

typedef volatile ngx_atomic_uint_t  ngx_atomic_t;


#define ngx_atomic_cmp_set(lock, old, set)                                    \
    __sync_bool_compare_and_swap(lock, old, set)

#define ngx_atomic_fetch_add(value, add)                                      \
    __sync_fetch_and_add(value, add)

#define ngx_memory_barrier()        __sync_synchronize()

#if ( __i386__ || __i386 || __amd64__ || __amd64 )
#define ngx_cpu_pause()             __asm__ ("pause")
#else
#define ngx_cpu_pause()
#endif


void ngx_spinlock(ngx_atomic_t *lock, ngx_atomic_int_t value, ngx_uint_t spin);

#define ngx_trylock(lock)                                                     \
    (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0                             \
     && ngx_atomic_cmp_set(lock, 0, 1))
#define ngx_unlock(lock)    __atomic_store_n(lock, 0, __ATOMIC_RELEASE)


#endif /* _NGX_ATOMIC_H_INCLUDED_ */
