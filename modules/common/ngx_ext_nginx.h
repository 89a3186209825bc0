
/*
 * nginx's headers for the C++ sources of both modules.  They must come first
 * in every translation unit: they fix the large-file off_t before any system
 * header is read.
 */


#ifndef _NGX_EXT_NGINX_H_INCLUDED_
#define _NGX_EXT_NGINX_H_INCLUDED_


extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
#include <ngx_md5.h>
#include <ngx_thread_pool.h>
}

#include "ngx_ext_compat.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <initializer_list>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>


/*
 * Both modules compile the shared sources; each copy stays inside its own
 * module, so that neither can bind to the other's by accident.  Only what
 * nginx looks up (ngx_modules and the module names, defined by nginx's own
 * generated source) and gatekin's shared state are exported.  Every system
 * header the sources use is included above, as declarations read after
 * this line are taken to be the module's own.  The unit tests, which link
 * everything into one program, leave it out.
 */
#ifndef NGX_EXT_UNIT_TESTS
#pragma GCC visibility push(hidden)
#endif


#if !(NGX_THREADS)
#error "these modules need nginx built with --with-threads"
#endif

#if !(NGX_OPENSSL)
#error "these modules need nginx built with --with-http_ssl_module"
#endif

#if !(NGX_PCRE)
#error "these modules need nginx built with PCRE"
#endif


/* one relaxed read-modify-write on a counter shared by all threads */

static inline void
ngx_ext_count(ngx_atomic_t &counter)
{
    __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
}


static inline ngx_atomic_uint_t
ngx_ext_take(ngx_atomic_t &counter)
{
    return __atomic_exchange_n(&counter, 0, __ATOMIC_RELAXED);
}


/* holds an nginx thread mutex for the lifetime of a scope */

class ngx_ext_mutex_guard_t {
public:
    ngx_ext_mutex_guard_t(ngx_thread_mutex_t *mtx, ngx_log_t *log)
        : mtx_(mtx), log_(log)
    {
        locked_ = (ngx_thread_mutex_lock(mtx_, log_) == NGX_OK);
    }

    ~ngx_ext_mutex_guard_t()
    {
        if (locked_) {
            (void) ngx_thread_mutex_unlock(mtx_, log_);
        }
    }

    bool locked() const { return locked_; }

    ngx_ext_mutex_guard_t(const ngx_ext_mutex_guard_t &) = delete;
    ngx_ext_mutex_guard_t &operator=(const ngx_ext_mutex_guard_t &) = delete;

private:
    ngx_thread_mutex_t  *mtx_;
    ngx_log_t           *log_;
    bool                 locked_;
};


static inline bool
ngx_ext_str_eq(const ngx_str_t *a, const ngx_str_t *b)
{
    return a->len == b->len
           && (a->len == 0 || ngx_memcmp(a->data, b->data, a->len) == 0);
}


#endif /* _NGX_EXT_NGINX_H_INCLUDED_ */
