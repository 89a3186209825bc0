
/*
 * The status page: cumulative counters of all workers in a shared memory
 * zone, the per-request outcome variables, and the ext_status handler.
 *
 * Each worker adds to a slot of its own (ngx_worker), so the hot path is
 * one uncontended atomic add; the page sums the slots when it is read.
 * Nothing here touches the per-report counters of the statistics report.
 *
 * To add a counter: a name to ngx_ext_status_counter_e before
 * NGX_EXT_STATUS_COUNTERS, and its row, in the same place, to the table
 * in nginx_ext_status.cpp (a compile-time check holds the two in step).
 * The zone grows with the enum, so a reload that adds counters starts
 * them from zero instead of reading a zone of the old layout.
 */


#ifndef _NGINX_EXT_STATUS_H_INCLUDED_
#define _NGINX_EXT_STATUS_H_INCLUDED_


#include "nginx_ext_common.h"


typedef enum {
    NGX_EXT_STATUS_AUTH_SUBREQUESTS = 0,
    NGX_EXT_STATUS_AUTH_ALLOW,
    NGX_EXT_STATUS_AUTH_DENY_401,
    NGX_EXT_STATUS_AUTH_DENY_403,
    NGX_EXT_STATUS_AUTH_FAIL_ALLOW,
    NGX_EXT_STATUS_AUTH_FAIL,
    NGX_EXT_STATUS_AUTH_BYPASS,
    NGX_EXT_STATUS_AUTH_BACKOFF,
    NGX_EXT_STATUS_AUTH_NOLOGGING,

    NGX_EXT_STATUS_MIRROR_SAMPLED_OUT,
    NGX_EXT_STATUS_MIRROR_BYPASS,
    NGX_EXT_STATUS_MIRROR_BACKOFF,
    NGX_EXT_STATUS_MIRROR_NOLOGGING,
    NGX_EXT_STATUS_MIRROR_NO_ENDPOINT,

    NGX_EXT_STATUS_RECORDS_DECIDED,
    NGX_EXT_STATUS_RECORDS_BUILT,
    NGX_EXT_STATUS_RECORDS_SENT,
    NGX_EXT_STATUS_RECORDS_ACKNOWLEDGED,
    NGX_EXT_STATUS_RECORDS_FAILED,
    NGX_EXT_STATUS_RECORDS_IN_FLIGHT,
    NGX_EXT_STATUS_DROPPED_QUEUE_FULL,
    NGX_EXT_STATUS_DROPPED_BACKOFF,
    NGX_EXT_STATUS_DROPPED_SHUTDOWN,
    NGX_EXT_STATUS_DROPPED_DOWN,
    NGX_EXT_STATUS_DROPPED_BUILD_FAILED,

    NGX_EXT_STATUS_HEARTBEATS_SENT,
    NGX_EXT_STATUS_HEARTBEATS_FAILED,
    NGX_EXT_STATUS_REPORTS_SENT,
    NGX_EXT_STATUS_REPORTS_FAILED,

    NGX_EXT_STATUS_POLICY_REFUSED_PATTERNS,
    NGX_EXT_STATUS_POLICY_REFUSED_SIZE,
    NGX_EXT_STATUS_MATCH_LIMITED_PATTERN,
    NGX_EXT_STATUS_MATCH_LIMITED_REQUEST,

    /* new counters go here, with their rows in ngx_ext_status_defs */

    NGX_EXT_STATUS_COUNTERS
} ngx_ext_status_counter_e;


/* one worker's counters, a cache line of its own and more */
struct ngx_ext_status_slot_s {
    alignas(64) ngx_atomic_uint_t  counter[NGX_EXT_STATUS_COUNTERS];
};


/*
 * Adds n to a counter of this worker, from its event loop; other
 * processes read the slot.  Before the worker has its slot (and without an
 * http block) nothing is counted.  A counter of type gauge may be lowered
 * by adding (ngx_uint_t) -n: the page prints its sum as a signed number.
 */

static inline void
ngx_ext_status_add(ngx_ext_status_counter_e id, ngx_uint_t n)
{
    ngx_ext_status_slot_t  *slot;

    slot = ngx_ext->status_slot;

    if (slot) {
        __atomic_fetch_add(&slot->counter[id], n, __ATOMIC_RELAXED);
    }
}


/* the request variables the modules set (indexes of status_var_index) */
typedef enum {
    NGX_EXT_VAR_AUTH_DECISION = 0,
    NGX_EXT_VAR_AUTH_STATUS,
    NGX_EXT_VAR_MIRROR,
    NGX_EXT_VARS
} ngx_ext_status_var_e;


/* the zone, made by gatekin's preconfiguration */
ngx_int_t ngx_ext_status_zone_add(ngx_conf_t *cf);

/* at worker start: the zone, the worker's slot, the variable indexes */
void ngx_ext_status_init_process(ngx_cycle_t *cycle);

/*
 * A collector endpoint's row, kept by the caller in *index (0 before the
 * first call); event loop.  sent and failed count records, up is 1 or 0,
 * or -1 to leave the state as it is.
 */
void ngx_ext_status_endpoint(ngx_uint_t *index, ngx_str_t *endpoint,
    ngx_uint_t sent, ngx_uint_t failed, ngx_int_t up);

/* the counters of one decision cache zone, as gatekin hands them over */
typedef struct {
    ngx_str_t                  name;
    ngx_uint_t                 hits;
    ngx_uint_t                 misses;
    ngx_uint_t                 expired;
    ngx_uint_t                 stores;
    ngx_uint_t                 evictions;
    ngx_uint_t                 entries;
    ngx_uint_t                 pages_used;
    ngx_uint_t                 pages_total;
} ngx_ext_status_cache_t;

/* the most cache zones the page shows */
#define NGX_EXT_STATUS_CACHES  16

/* the page, for ext_status's content handler, with the cache zones' rows */
ngx_int_t ngx_ext_status_page(ngx_http_request_t *r,
    ngx_ext_status_cache_t *caches, ngx_uint_t ncaches);

/*
 * The variables: their get handler (data is an ngx_ext_status_var_e),
 * and what sets them.  The value is the main request's, so that
 * subrequests log the client's request, and it is kept in the variable
 * itself, which survives internal redirects.
 */
ngx_int_t ngx_ext_status_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);
void ngx_ext_status_set(ngx_http_request_t *r, ngx_ext_status_var_e var,
    const char *value);
void ngx_ext_status_set_str(ngx_http_request_t *r, ngx_ext_status_var_e var,
    ngx_str_t *value);
/* the main request's value as set, NGX_DECLINED when none was */
ngx_int_t ngx_ext_status_get(ngx_http_request_t *r, ngx_ext_status_var_e var,
    ngx_str_t *value);


#endif /* _NGINX_EXT_STATUS_H_INCLUDED_ */
