
/*
 * The status page: the zone of cumulative counters, the per-request
 * outcome variables and the ext_status handler.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_peers.h"
#include "nginx_ext_writer.h"
#include "nginx_ext_status.h"


// Counts what the workers do in a shared memory zone and shows the totals as JSON or as Prometheus
// text. The zone is reserved while the configuration is read, laid out or carried over when nginx
// maps it, and attached by a worker as it starts; the other functions rely on the pointers and
// variable indexes set there. Endpoint rows are then updated with atomics and no lock. The page
// handler sums the slots of all workers, copies endpoint rows and settings into its own memory,
// sizes a buffer for the worst case and lets one of two writers fill it. Request outcomes take
// another path: they are kept in variable slots of the main request.
#define NGX_EXT_STATUS_SLOTS          64
// Rows that endpoints can take, indexes 0 to 63. The array has one row more, index 64, for
// endpoints that found no row.
#define NGX_EXT_STATUS_ENDPOINTS      64
// A longer endpoint name is not cut: it is counted in the "other" row, since two cut names could
// look alike.
#define NGX_EXT_STATUS_ENDPOINT_LEN   128
/* a policy version longer than this is shown cut */
#define NGX_EXT_STATUS_VERSION_LEN    128

/* the states of an endpoint row */
#define NGX_EXT_STATUS_FREE           0
// One worker is filling in len and name; others must not read them yet.
#define NGX_EXT_STATUS_WRITING        1
// len and name are complete and do not change any more.
#define NGX_EXT_STATUS_READY          2


// Chooses the number format as well as the TYPE word: a counter is printed unsigned, a gauge
// signed.
typedef enum {
    NGX_EXT_STATUS_COUNTER = 0,
    NGX_EXT_STATUS_GAUGE
} ngx_ext_status_type_e;


/*
 * One row of the page.  Rows of one family stand together; the first
 * carries the family's help.  key names the row inside the family's JSON
 * object; a family of one row without key is a plain JSON number.
 */
typedef struct {
    // Must equal the row's position in the table, because the writers take sum[i] for row i.
    ngx_ext_status_counter_e  id;
    const char               *family;
    // Printed as it stands between braces, so quotes are already part of it; when there are no
    // characters here the braces are left out too.
    const char               *labels;
    // Must be there for the second and later rows of a family, which are members of a JSON object.
    const char               *key;
    ngx_ext_status_type_e     type;
    // NULL on the later rows of a family; it is printed once, ahead of the first.
    const char               *help;
} ngx_ext_status_def_t;


/*
 * A collector endpoint's row.  Rows are taken in order and never freed;
 * two workers that meet a new endpoint at once may each take one, and the
 * page adds such twins up.  generation is the newest configuration whose
 * workers sent to it, or have it configured: the page leaves out the rows
 * of configurations older than its own.
 */
typedef struct {
    // Goes from FREE to WRITING to READY and never back, which is why a worker may keep the index
    // of a row.
    ngx_atomic_t          state;
    ngx_atomic_t          generation;
    ngx_atomic_uint_t     sent;
    ngx_atomic_uint_t     failed;
    // Shared by the workers: the last one to store wins.
    ngx_atomic_t          up;
    // len and name are plain memory. They are written by the worker that moved state to WRITING,
    // and may be read after an acquire load has seen READY.
    size_t                len;
    u_char                name[NGX_EXT_STATUS_ENDPOINT_LEN];
} ngx_ext_status_endpoint_t;


struct ngx_ext_status_zone_s {
    /* the size of this layout, so that no other layout is taken over */
    size_t                      layout;
    /* one more for each configuration that took the zone */
    ngx_atomic_t                generation;
    /* the last row counts the endpoints that found no row of their own */
    ngx_ext_status_endpoint_t   endpoints[NGX_EXT_STATUS_ENDPOINTS + 1];
    // A slot can have more than one writer: workers 0 and 64 share slot 0, and during a reload an
    // old and a new worker of the same number share theirs. A plain increment could lose counts.
    ngx_ext_status_slot_t       slots[NGX_EXT_STATUS_SLOTS];
};


/* what the page shows of one endpoint, twins added up */
typedef struct {
    // Points to a copy in the request's pool, not into the zone.
    ngx_str_t             name;
    ngx_atomic_uint_t     sent;
    ngx_atomic_uint_t     failed;
    ngx_uint_t            up;
} ngx_ext_status_row_t;


/* the settings of the worker that serves the page */
typedef struct {
    // Brought into range when filled, as it indexes the table of mode names.
    LogMode               mode;
    // Between 1 and 100 once filled.
    ngx_uint_t            sampling_rate;
    ngx_uint_t            backoff;
    // Index 0 is the URL policy, 1 the header policy. The data pointers lead into the data array
    // of this same structure, so a copy of the structure would still point into the original.
    ngx_str_t             version[2];
    // Tells a policy that is not installed from one whose version has no characters.
    ngx_uint_t            installed[2];
    u_char                data[2][NGX_EXT_STATUS_VERSION_LEN];
} ngx_ext_status_settings_t;


// Constant at compile time, so that the assertions below can walk it. Adding a counter means
// adding its row at the same position as its enum value.
static constexpr ngx_ext_status_def_t  ngx_ext_status_defs[] = {

    { NGX_EXT_STATUS_AUTH_SUBREQUESTS, "auth_subrequests_total", "", NULL,
      NGX_EXT_STATUS_COUNTER,
      "Authorization subrequests sent to the authorizer." },

    { NGX_EXT_STATUS_AUTH_ALLOW, "auth_requests_total",
      "decision=\"allow\"", "allow", NGX_EXT_STATUS_COUNTER,
      "Authorization decisions of gatekin, by outcome." },
    { NGX_EXT_STATUS_AUTH_DENY_401, "auth_requests_total",
      "decision=\"deny\",status=\"401\"", "deny_401",
      NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_AUTH_DENY_403, "auth_requests_total",
      "decision=\"deny\",status=\"403\"", "deny_403",
      NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_AUTH_FAIL_ALLOW, "auth_requests_total",
      "decision=\"fail_allow\"", "fail_allow", NGX_EXT_STATUS_COUNTER,
      NULL },
    { NGX_EXT_STATUS_AUTH_FAIL, "auth_requests_total",
      "decision=\"fail\"", "fail", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_AUTH_BYPASS, "auth_requests_total",
      "decision=\"bypass\"", "bypass", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_AUTH_BACKOFF, "auth_requests_total",
      "decision=\"backoff\"", "backoff", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_AUTH_NOLOGGING, "auth_requests_total",
      "decision=\"nologging\"", "nologging", NGX_EXT_STATUS_COUNTER, NULL },

    { NGX_EXT_STATUS_MIRROR_SAMPLED_OUT, "mirror_skipped_total",
      "reason=\"sampled_out\"", "sampled_out", NGX_EXT_STATUS_COUNTER,
      "Responses the mirror left out, by reason." },
    { NGX_EXT_STATUS_MIRROR_BYPASS, "mirror_skipped_total",
      "reason=\"bypass\"", "bypass", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_MIRROR_BACKOFF, "mirror_skipped_total",
      "reason=\"backoff\"", "backoff", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_MIRROR_NOLOGGING, "mirror_skipped_total",
      "reason=\"nologging\"", "nologging", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_MIRROR_NO_ENDPOINT, "mirror_skipped_total",
      "reason=\"no_endpoint\"", "no_endpoint", NGX_EXT_STATUS_COUNTER,
      NULL },

    { NGX_EXT_STATUS_RECORDS_DECIDED, "records_decided_total", "", NULL,
      NGX_EXT_STATUS_COUNTER,
      "Records the mirror decided to send; each ends acknowledged, failed "
      "or dropped, or is in flight." },
    { NGX_EXT_STATUS_RECORDS_BUILT, "records_built_total", "", NULL,
      NGX_EXT_STATUS_COUNTER,
      "Records built and queued for delivery." },
    { NGX_EXT_STATUS_RECORDS_SENT, "records_sent_total", "", NULL,
      NGX_EXT_STATUS_COUNTER,
      "Records written to a collector; one sent again on a new connection "
      "counts again." },
    { NGX_EXT_STATUS_RECORDS_ACKNOWLEDGED, "records_acknowledged_total", "",
      NULL, NGX_EXT_STATUS_COUNTER,
      "Records a collector answered with a 2xx status." },
    { NGX_EXT_STATUS_RECORDS_FAILED, "records_failed_total", "", NULL,
      NGX_EXT_STATUS_COUNTER,
      "Records sent but not delivered: refused, not answered, or answered "
      "with something that is not HTTP." },
    { NGX_EXT_STATUS_RECORDS_IN_FLIGHT, "records_in_flight", "", NULL,
      NGX_EXT_STATUS_GAUGE,
      "Records queued or sent and not yet answered." },

    { NGX_EXT_STATUS_DROPPED_QUEUE_FULL, "records_dropped_total",
      "cause=\"queue_full\"", "queue_full", NGX_EXT_STATUS_COUNTER,
      "Records dropped before they were sent, by cause." },
    { NGX_EXT_STATUS_DROPPED_BACKOFF, "records_dropped_total",
      "cause=\"backoff\"", "backoff", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_DROPPED_SHUTDOWN, "records_dropped_total",
      "cause=\"shutdown\"", "shutdown", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_DROPPED_DOWN, "records_dropped_total",
      "cause=\"down\"", "down", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_DROPPED_BUILD_FAILED, "records_dropped_total",
      "cause=\"build_failed\"", "build_failed", NGX_EXT_STATUS_COUNTER,
      NULL },

    { NGX_EXT_STATUS_HEARTBEATS_SENT, "heartbeats_total",
      "result=\"sent\"", "sent", NGX_EXT_STATUS_COUNTER,
      "Heartbeats to the controller, by result." },
    { NGX_EXT_STATUS_HEARTBEATS_FAILED, "heartbeats_total",
      "result=\"failed\"", "failed", NGX_EXT_STATUS_COUNTER, NULL },
    { NGX_EXT_STATUS_REPORTS_SENT, "reports_total",
      "result=\"sent\"", "sent", NGX_EXT_STATUS_COUNTER,
      "Statistics reports to the controller, by result." },
    { NGX_EXT_STATUS_REPORTS_FAILED, "reports_total",
      "result=\"failed\"", "failed", NGX_EXT_STATUS_COUNTER, NULL },

    { NGX_EXT_STATUS_POLICY_REFUSED_PATTERNS, "policies_refused_total",
      "limit=\"patterns\"", "patterns", NGX_EXT_STATUS_COUNTER,
      "Bypass policies refused whole for their size, by the limit they "
      "passed; the installed policy stays." },
    { NGX_EXT_STATUS_POLICY_REFUSED_SIZE, "policies_refused_total",
      "limit=\"size\"", "size", NGX_EXT_STATUS_COUNTER, NULL },

    { NGX_EXT_STATUS_MATCH_LIMITED_PATTERN, "bypass_match_limited_total",
      "limit=\"pattern\"", "pattern", NGX_EXT_STATUS_COUNTER,
      "Bypass matches that gave up and counted as no match: one pattern "
      "at its own limit, or a request's patterns at the request's "
      "budget." },
    { NGX_EXT_STATUS_MATCH_LIMITED_REQUEST, "bypass_match_limited_total",
      "limit=\"request\"", "request", NGX_EXT_STATUS_COUNTER, NULL }
};


#define NGX_EXT_STATUS_NDEFS                                                  \
    (sizeof(ngx_ext_status_defs) / sizeof(ngx_ext_status_def_t))


// Compares two C strings by recursion, so that it works in a static_assert as well as at run time.
// "ab" against "a" matches on the first character, then compares 'b' with the terminator and gives
// false. Neither argument may be NULL.
static constexpr bool
ngx_ext_status_same(const char *a, const char *b)
{
    return *a == *b && (*a == '\0' || ngx_ext_status_same(a + 1, b + 1));
}


/* rows in enum order, a family's rows together, its first one with help */

static constexpr bool
ngx_ext_status_defs_ok()
{
    // Both are initialized here because a constexpr function may not declare an uninitialized
    // variable before C++20.
    size_t  i = 0, j = 0;

    for (i = 0; i < NGX_EXT_STATUS_NDEFS; i++) {
        // Together with the assertion on the number of rows, this makes a row's position a valid
        // index into the counters.
        if ((size_t) ngx_ext_status_defs[i].id != i) {
            return false;
        }

        // A later row of a family: it needs a key, or JSON would get a bare number inside an
        // object, and the type of the row before it, because TYPE is printed once for the family.
        if (i > 0 && ngx_ext_status_same(ngx_ext_status_defs[i].family,
                                         ngx_ext_status_defs[i - 1].family))
        {
            if (ngx_ext_status_defs[i].key == NULL
                || ngx_ext_status_defs[i].type
                   != ngx_ext_status_defs[i - 1].type)
            {
                return false;
            }

            continue;
        }

        if (ngx_ext_status_defs[i].help == NULL) {
            return false;
        }

        // The family is new next to its neighbour, so it must not have appeared earlier either.
        // With families A, A, B, A the last row differs from B, but the search finds A at 0 and
        // fails. A split family would give a repeated JSON key and a second HELP and TYPE.
        for (j = 0; j < i; j++) {
            if (ngx_ext_status_same(ngx_ext_status_defs[j].family,
                                    ngx_ext_status_defs[i].family))
            {
                return false;
            }
        }
    }

    return true;
}


// sum[] in the page handler has one element per counter and the writers index it by row, so the
// two counts have to agree.
static_assert(NGX_EXT_STATUS_NDEFS == NGX_EXT_STATUS_COUNTERS,
              "every counter has a row on the page");
static_assert(ngx_ext_status_defs_ok(),
              "rows in enum order, families together, each with its help");


// Used to reserve the zone and again to find it when a worker starts.
static const ngx_str_t  ngx_ext_status_zone_name = ngx_string("ext_status");

// Indexed by ngx_ext_status_var_e, as the defaults below are; the order of both has to follow that
// enum.
static const char  *ngx_ext_status_var_names[NGX_EXT_VARS] = {
    "ext_auth_decision", "ext_auth_status", "ext_mirror"
};

/* what a variable says when nothing set it */
static const char  *ngx_ext_status_var_default[NGX_EXT_VARS] = {
    "off", "", "off"
};

// Indexed by the value of LogMode; the Prometheus writer also loops over these four by number.
static const char  *ngx_ext_status_modes[] = {
    "default", "metadata", "minimum", "nologging"
};


static ngx_int_t ngx_ext_status_zone_init(ngx_shm_zone_t *shm_zone,
    void *data);
static ngx_uint_t ngx_ext_status_find(ngx_ext_status_zone_t *z,
    ngx_str_t *endpoint);
static void ngx_ext_status_claim(ngx_ext_status_endpoint_t *e);
static ngx_int_t ngx_ext_status_format(ngx_http_request_t *r,
    ngx_uint_t *prometheus);
static ngx_uint_t ngx_ext_status_rows(ngx_http_request_t *r,
    ngx_ext_status_zone_t *z, ngx_ext_status_row_t **rows);
static void ngx_ext_status_settings(ngx_ext_status_settings_t *s);
static void ngx_ext_status_caches_prometheus(ngx_ext_writer_t *w,
    ngx_ext_status_cache_t *caches, ngx_uint_t ncaches);
static void ngx_ext_status_json(ngx_ext_writer_t *w, ngx_atomic_uint_t *sum,
    ngx_ext_status_row_t *rows, ngx_uint_t nrows,
    ngx_ext_status_settings_t *s, ngx_ext_status_cache_t *caches,
    ngx_uint_t ncaches);
static void ngx_ext_status_prometheus(ngx_ext_writer_t *w,
    ngx_atomic_uint_t *sum, ngx_ext_status_row_t *rows, ngx_uint_t nrows,
    ngx_ext_status_settings_t *s);
static void ngx_ext_status_family(ngx_ext_writer_t *w, const char *family,
    const char *type, const char *help);
static void ngx_ext_status_escape(ngx_ext_writer_t *w, ngx_str_t *s);


/* zone */

ngx_int_t
ngx_ext_status_zone_add(ngx_conf_t *cf)
{
    size_t           size;
    ngx_shm_zone_t  *shm_zone;

    /*
     * The size follows the layout, so that a zone of another layout is
     * never taken over at a reload; the pages above it are the slab's.
     */

    size = 8 * ngx_pagesize + sizeof(ngx_ext_status_zone_t);

    // At a reload nginx hands over the old memory if name, size and tag all match. The tag is the
    // value of ngx_ext, so the counters carry over as long as that pointer stays the same.
    shm_zone = ngx_shared_memory_add(cf,
                                     (ngx_str_t *) &ngx_ext_status_zone_name,
                                     size, ngx_ext);
    if (shm_zone == NULL) {
        return NGX_ERROR;
    }

    // nginx calls this after the configuration is read and the memory is mapped; until then there
    // is no zone to write to.
    shm_zone->init = ngx_ext_status_zone_init;

    return NGX_OK;
}


// data is the structure of the previous cycle when nginx reuses the memory, and NULL when the
// memory is new. An error here makes the start or the reload fail.
static ngx_int_t
ngx_ext_status_zone_init(ngx_shm_zone_t *shm_zone, void *data)
{
    ngx_slab_pool_t        *shpool;
    ngx_ext_status_zone_t  *z;

    /* a reload with the same zone keeps counting where it was */

    z = (ngx_ext_status_zone_t *) data;

    // The generation starts at 1 and becomes 2 at the first reload. Workers still running the old
    // configuration go on with the 1 they read at their start, and that is how their rows are told
    // from current ones.
    if (z && z->layout == sizeof(ngx_ext_status_zone_t)) {
        (void) ngx_atomic_fetch_add(&z->generation, 1);
        shm_zone->data = z;
        return NGX_OK;
    }

    shpool = (ngx_slab_pool_t *) shm_zone->shm.addr;

    // The memory has to be zeroed: it makes all counters 0 and all endpoint states
    // NGX_EXT_STATUS_FREE.
    z = (ngx_ext_status_zone_t *)
            ngx_slab_calloc(shpool, sizeof(ngx_ext_status_zone_t));
    if (z == NULL) {
        return NGX_ERROR;
    }

    z->layout = sizeof(ngx_ext_status_zone_t);
    z->generation = 1;

    // The overflow row is made ready in advance. ngx_ext_status_find() stops before this index, so
    // no endpoint can take the row as its own.
    z->endpoints[NGX_EXT_STATUS_ENDPOINTS].len = sizeof("other") - 1;
    ngx_memcpy(z->endpoints[NGX_EXT_STATUS_ENDPOINTS].name, "other",
               sizeof("other") - 1);
    z->endpoints[NGX_EXT_STATUS_ENDPOINTS].up = 1;
    // A plain store is enough, as no worker can reach the new structure yet.
    z->endpoints[NGX_EXT_STATUS_ENDPOINTS].state = NGX_EXT_STATUS_READY;

    shm_zone->data = z;

    return NGX_OK;
}


void
ngx_ext_status_init_process(ngx_cycle_t *cycle)
{
    ngx_uint_t                  i, k;
    ngx_list_part_t            *part;
    ngx_shm_zone_t             *shm_zone;
    ngx_http_variable_t        *v;
    ngx_ext_status_zone_t      *z;
    ngx_http_core_main_conf_t  *cmcf;

    // Reset ahead of the early returns below, so that a process without a zone ends up with unset
    // indexes and null pointers, which are what the other functions test.
    for (k = 0; k < NGX_EXT_VARS; k++) {
        ngx_ext->status_var_index[k] = NGX_CONF_UNSET_UINT;
    }

    ngx_ext->status_zone = NULL;
    ngx_ext->status_slot = NULL;

    // Helper processes such as the cache manager serve no requests and have no worker number to
    // choose a slot by.
    if (ngx_process != NGX_PROCESS_WORKER
        && ngx_process != NGX_PROCESS_SINGLE)
    {
        return;
    }

    z = NULL;
    part = &cycle->shared_memory.part;
    shm_zone = (ngx_shm_zone_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            // The list is stored in parts. i goes back to 0 here, and the first element of the new
            // part is examined in this same pass of the loop.
            part = part->next;
            shm_zone = (ngx_shm_zone_t *) part->elts;
            i = 0;
        }

        if (shm_zone[i].tag == ngx_ext
            && ngx_ext_str_eq(&shm_zone[i].shm.name,
                              &ngx_ext_status_zone_name))
        {
            z = (ngx_ext_status_zone_t *) shm_zone[i].data;
            break;
        }
    }

    // The configuration reserved no zone: endpoint counting does nothing in this worker and the
    // page answers 503.
    if (z == NULL) {
        return;
    }

    ngx_ext->status_zone = z;
    // The remainder keeps the index in range whatever the number of workers: worker 70 uses slot
    // 70 % 64 = 6, together with worker 6.
    ngx_ext->status_slot = &z->slots[ngx_worker % NGX_EXT_STATUS_SLOTS];
    // Read once and kept for the worker's life. A later reload raises the number in the zone but
    // must not raise it here, or this worker would claim rows for a configuration it does not run.
    ngx_ext->status_generation = __atomic_load_n(&z->generation,
                                                 __ATOMIC_RELAXED);

    /* the indexes of the configuration this worker runs */

    cmcf = (ngx_http_core_main_conf_t *)
               ngx_http_cycle_get_module_main_conf(cycle,
                                                   ngx_http_core_module);
    // Without an http block there are no variables, and the indexes stay unset.
    if (cmcf == NULL) {
        return;
    }

    v = (ngx_http_variable_t *) cmcf->variables.elts;

    // This array holds the variables that something in the configuration refers to by index. A
    // name that is not in it keeps NGX_CONF_UNSET_UINT, and setting that variable then costs
    // nothing.
    for (i = 0; i < cmcf->variables.nelts; i++) {
        for (k = 0; k < NGX_EXT_VARS; k++) {
            // Lengths are compared first because the name is not zero-terminated, and so that a
            // name that merely begins the same does not match.
            if (v[i].name.len == ngx_strlen(ngx_ext_status_var_names[k])
                && ngx_strncmp(v[i].name.data, ngx_ext_status_var_names[k],
                               v[i].name.len)
                   == 0)
            {
                ngx_ext->status_var_index[k] = i;
            }
        }
    }
}


/* endpoints */

void
ngx_ext_status_endpoint(ngx_uint_t *index, ngx_str_t *endpoint,
    ngx_uint_t sent, ngx_uint_t failed, ngx_int_t up)
{
    ngx_ext_status_zone_t      *z;
    ngx_ext_status_endpoint_t  *e;

    z = ngx_ext->status_zone;

    if (z == NULL) {
        return;
    }

    // *index is the caller's cache and has to be 0 before the first call. It holds the row's index
    // plus one, so that 0 can mean "not looked up yet": row 0 is kept as 1, the overflow row as
    // 65. Later calls skip the search.
    if (*index == 0) {
        *index = ngx_ext_status_find(z, endpoint) + 1;
        // Once per cached index is enough, because this worker's generation does not change.
        ngx_ext_status_claim(&z->endpoints[*index - 1]);
    }

    e = &z->endpoints[*index - 1];

    // Both counts may be 0: the call then registers the endpoint, or changes no more than its up
    // state.
    if (sent) {
        __atomic_fetch_add(&e->sent, sent, __ATOMIC_RELAXED);
    }

    if (failed) {
        __atomic_fetch_add(&e->failed, failed, __ATOMIC_RELAXED);
    }

    // A negative value leaves the state as it is.
    if (up >= 0) {
        __atomic_store_n(&e->up, (ngx_atomic_uint_t) up, __ATOMIC_RELAXED);
    }
}


/* the row is this configuration's too; an older one never takes it back */

static void
ngx_ext_status_claim(ngx_ext_status_endpoint_t *e)
{
    ngx_atomic_uint_t  gen, mine;

    mine = ngx_ext->status_generation;

    // Leaves when the row already has this generation or a newer one, or when the swap succeeds. A
    // worker of generation 3 moves a row from 2 to 3; one of generation 2 that meets a 3 returns
    // at once. A failed swap means another worker changed the number, so it is read again. The
    // loop ends because the number only grows.
    for ( ;; ) {
        gen = __atomic_load_n(&e->generation, __ATOMIC_RELAXED);

        if (gen >= mine || ngx_atomic_cmp_set(&e->generation, gen, mine)) {
            return;
        }
    }
}


// Gives the index of the endpoint's row, taking the first free one if there is none yet. Rows fill
// from the front, so a free row means that no later row can hold the name. Without a row of its
// own the endpoint gets the index of "other"; there is no error result.
static ngx_uint_t
ngx_ext_status_find(ngx_ext_status_zone_t *z, ngx_str_t *endpoint)
{
    ngx_uint_t                  i;
    ngx_atomic_uint_t           state;
    ngx_ext_status_endpoint_t  *e;

    if (endpoint == NULL || endpoint->len == 0
        || endpoint->len > NGX_EXT_STATUS_ENDPOINT_LEN)
    {
        return NGX_EXT_STATUS_ENDPOINTS;
    }

    for (i = 0; i < NGX_EXT_STATUS_ENDPOINTS; i++) {
        e = &z->endpoints[i];

        state = __atomic_load_n(&e->state, __ATOMIC_ACQUIRE);

        // The load avoids a needless atomic write on a used row, and the swap decides between
        // workers that both saw the row free. The loser goes on below to see what the row has
        // become.
        if (state == NGX_EXT_STATUS_FREE
            && ngx_atomic_cmp_set(&e->state, NGX_EXT_STATUS_FREE,
                                  NGX_EXT_STATUS_WRITING))
        {
            // No other worker writes len and name after the swap, so plain stores will do.
            e->len = endpoint->len;
            ngx_memcpy(e->name, endpoint->data, endpoint->len);
            e->up = 1;

            // The release makes len and name visible to whoever reads READY with an acquire load.
            // A relaxed store could let another worker compare a half-written name.
            __atomic_store_n(&e->state, NGX_EXT_STATUS_READY,
                             __ATOMIC_RELEASE);
            return i;
        }

        // Read again, as the row may have been taken since the first load. A row still in WRITING
        // is passed over without waiting: if worker A is writing "x" into row 5, worker B may put
        // "x" into row 6, and ngx_ext_status_rows() adds the two up.
        state = __atomic_load_n(&e->state, __ATOMIC_ACQUIRE);

        if (state == NGX_EXT_STATUS_READY
            && e->len == endpoint->len
            && ngx_memcmp(e->name, endpoint->data, endpoint->len) == 0)
        {
            return i;
        }
    }

    // All 64 rows hold other names.
    return NGX_EXT_STATUS_ENDPOINTS;
}


/* variables */

ngx_int_t
ngx_ext_status_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
    uintptr_t data)
{
    ngx_uint_t                  index;
    ngx_http_variable_value_t  *mv;

    index = ngx_ext->status_var_index[data];

    // Outcomes are stored in the main request, so a subrequest that gets here takes the value from
    // there. With an unset index there is no slot to look in.
    if (r != r->main && index != NGX_CONF_UNSET_UINT) {
        mv = &r->main->variables[index];

        if (mv->valid) {
            *v = *mv;
            return NGX_OK;
        }
    }

    v->data = (u_char *) ngx_ext_status_var_default[data];
    v->len = ngx_strlen(v->data);
    v->valid = 1;
    // The default may be kept in the request's slot. An outcome that comes later is written over
    // it by ngx_ext_status_set_str().
    v->no_cacheable = 0;
    v->not_found = 0;

    return NGX_OK;
}


// Stores the pointer and the length, not the bytes: value->data must live as long as the main
// request, so it has to be static or come from that request's pool.
void
ngx_ext_status_set_str(ngx_http_request_t *r, ngx_ext_status_var_e var,
    ngx_str_t *value)
{
    ngx_uint_t                  index;
    ngx_http_variable_value_t  *vv;

    index = ngx_ext->status_var_index[var];

    if (index == NGX_CONF_UNSET_UINT) {
        return;
    }

    // Written to the main request even from a subrequest, so that the main request's log sees the
    // outcome.
    vv = &r->main->variables[index];

    vv->data = value->data;
    vv->len = value->len;
    vv->valid = 1;
    vv->no_cacheable = 0;
    vv->not_found = 0;
}


// For zero-terminated strings, which must outlive the request as well, since their address is what
// gets stored.
void
ngx_ext_status_set(ngx_http_request_t *r, ngx_ext_status_var_e var,
    const char *value)
{
    ngx_str_t  s;

    s.data = (u_char *) value;
    s.len = ngx_strlen(value);

    ngx_ext_status_set_str(r, var, &s);
}


// Gives back what was stored for the main request, or NGX_DECLINED when the configuration does not
// use the variable or nothing has filled its slot. *value then stays untouched; otherwise it
// points to the stored bytes, which are not copied.
ngx_int_t
ngx_ext_status_get(ngx_http_request_t *r, ngx_ext_status_var_e var,
    ngx_str_t *value)
{
    ngx_uint_t                  index;
    ngx_http_variable_value_t  *vv;

    index = ngx_ext->status_var_index[var];

    if (index == NGX_CONF_UNSET_UINT) {
        return NGX_DECLINED;
    }

    vv = &r->main->variables[index];

    if (!vv->valid || vv->not_found) {
        return NGX_DECLINED;
    }

    value->data = vv->data;
    value->len = vv->len;

    return NGX_OK;
}


/* the page */

ngx_int_t
ngx_ext_status_page(ngx_http_request_t *r, ngx_ext_status_cache_t *caches,
    ngx_uint_t ncaches)
{
    size_t                      size;
    ngx_int_t                   rc;
    ngx_buf_t                  *b;
    ngx_uint_t                  i, c, prometheus, nrows;
    ngx_chain_t                 out;
    ngx_ext_writer_t            w;
    ngx_ext_status_row_t       *rows;
    ngx_ext_status_zone_t      *z;
    ngx_ext_status_settings_t   s;
    ngx_atomic_uint_t           sum[NGX_EXT_STATUS_COUNTERS];

    if (!(r->method & (NGX_HTTP_GET|NGX_HTTP_HEAD))) {
        return NGX_HTTP_NOT_ALLOWED;
    }

    // An unread body would otherwise be taken for the next request on a kept-alive connection.
    rc = ngx_http_discard_request_body(r);

    if (rc != NGX_OK) {
        return rc;
    }

    if (ngx_ext_status_format(r, &prometheus) != NGX_OK) {
        return NGX_HTTP_BAD_REQUEST;
    }

    z = ngx_ext->status_zone;

    if (z == NULL) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "ext_status: this worker has no status zone");
        return NGX_HTTP_SERVICE_UNAVAILABLE;
    }

    /* everything is copied out first: nothing is held while writing */

    ngx_memzero(sum, sizeof(sum));

    // The slots of workers that have exited are summed too, so totals do not fall at a reload.
    // Workers go on counting meanwhile, so the counters are not all of one instant and related
    // ones may differ slightly.
    for (i = 0; i < NGX_EXT_STATUS_SLOTS; i++) {
        for (c = 0; c < NGX_EXT_STATUS_COUNTERS; c++) {
            // The sum is unsigned and may wrap, which does no harm to a gauge: a slot holding -2
            // in wrapped form and one holding 5 add up to 3.
            sum[c] += __atomic_load_n(&z->slots[i].counter[c],
                                      __ATOMIC_RELAXED);
        }
    }

    nrows = ngx_ext_status_rows(r, z, &rows);

    // The count is unsigned, so the error has to be compared through the same cast.
    if (nrows == (ngx_uint_t) NGX_ERROR) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ngx_ext_status_settings(&s);

    /* the most both forms can take; an escaped byte takes two */

    size = 2048 + 4 * 2 * NGX_EXT_STATUS_VERSION_LEN;

    // The 128 covers the fixed text, the number and the third time a family's name is printed: in
    // Prometheus form its first row has it in HELP, in TYPE and in the sample.
    for (i = 0; i < NGX_EXT_STATUS_NDEFS; i++) {
        size += 2 * ngx_strlen(ngx_ext_status_defs[i].family)
                + ngx_strlen(ngx_ext_status_defs[i].labels)
                + (ngx_ext_status_defs[i].key
                   ? ngx_strlen(ngx_ext_status_defs[i].key) : 0)
                + (ngx_ext_status_defs[i].help
                   ? ngx_strlen(ngx_ext_status_defs[i].help) : 0)
                + 128;
    }

    for (i = 0; i < nrows; i++) {
        // An endpoint appears in three Prometheus families, and escaping can double its name: a
        // name of 20 bytes reserves 3 * (40 + 128) = 504 bytes.
        size += 3 * (2 * rows[i].name.len + 128);
    }

    size += 1024;

    for (i = 0; i < ncaches; i++) {
        // Eight samples per zone, one for each entry of the fields table in
        // ngx_ext_status_caches_prometheus(); a new entry there needs this factor raised.
        size += 8 * (2 * caches[i].name.len + 128);
    }

    b = ngx_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ngx_ext_writer_init(&w, b->pos, size, NULL);

    if (prometheus) {
        ngx_ext_status_prometheus(&w, sum, rows, nrows, &s);
        ngx_ext_status_caches_prometheus(&w, caches, ncaches);
        ngx_str_set(&r->headers_out.content_type, "text/plain; version=0.0.4");

    } else {
        ngx_ext_status_json(&w, sum, rows, nrows, &s, caches, ncaches);
        ngx_str_set(&r->headers_out.content_type, "application/json");
    }

    // The writers ignore the result of single writes, so this one test after the last of them
    // stands for all. It comes before the header is sent, while an error status can still be
    // returned instead of a cut page.
    if (w.refused) {
        ngx_log_error(NGX_LOG_ALERT, r->connection->log, 0,
                      "ext_status: the page did not fit %uz bytes", size);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->last = b->pos + ngx_ext_writer_len(&w);
    // In a subrequest last_buf would end the whole response, so there last_in_chain alone marks
    // the end.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    // Filters compare the type by this length and cache its lowercase form, so both have to follow
    // the type just set.
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;
    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = b->last - b->pos;

    rc = ngx_http_send_header(r);

    // For a HEAD request the header with the length of the page has gone out, and no body may
    // follow it.
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    out.buf = b;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}


/*
 * ?format=json or ?format=prometheus decide; otherwise an Accept that
 * names text/plain, and not application/json, asks for Prometheus' form.
 */

static ngx_int_t
ngx_ext_status_format(ngx_http_request_t *r, ngx_uint_t *prometheus)
{
    ngx_str_t         value;
    ngx_uint_t        i, text, json;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    *prometheus = 0;

    // The argument overrides Accept. The comparison is case-sensitive, and any other value, such
    // as "JSON", makes the page answer 400 rather than fall back to a default.
    if (ngx_http_arg(r, (u_char *) "format", 6, &value) == NGX_OK) {

        if (value.len == 4 && ngx_strncmp(value.data, "json", 4) == 0) {
            return NGX_OK;
        }

        if (value.len == 10
            && ngx_strncmp(value.data, "prometheus", 10) == 0)
        {
            *prometheus = 1;
            return NGX_OK;
        }

        return NGX_DECLINED;
    }

    // Gathered over all Accept lines before deciding, so their order does not matter: "text/plain,
    // application/json" sets both and gives JSON, as does a request without Accept.
    text = 0;
    json = 0;

    part = &r->headers_in.headers.part;
    h = (ngx_table_elt_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (ngx_table_elt_t *) part->elts;
            i = 0;
        }

        if (h[i].key.len != sizeof("Accept") - 1
            || ngx_strncasecmp(h[i].key.data, (u_char *) "Accept",
                               sizeof("Accept") - 1)
               != 0)
        {
            continue;
        }

        // ngx_strlcasestrn() wants the length of the searched string less one: one is taken off
        // for the terminating zero and one more for that. The match is a plain substring search;
        // weights such as q=0.5 are not looked at.
        if (ngx_strlcasestrn(h[i].value.data,
                             h[i].value.data + h[i].value.len,
                             (u_char *) "text/plain",
                             sizeof("text/plain") - 1 - 1))
        {
            text = 1;
        }

        if (ngx_strlcasestrn(h[i].value.data,
                             h[i].value.data + h[i].value.len,
                             (u_char *) "application/json",
                             sizeof("application/json") - 1 - 1))
        {
            json = 1;
        }
    }

    *prometheus = text && !json;

    return NGX_OK;
}


/* the endpoints in use, each once, copied out of the zone */

static ngx_uint_t
ngx_ext_status_rows(ngx_http_request_t *r, ngx_ext_status_zone_t *z,
    ngx_ext_status_row_t **rows)
{
    u_char                     *p;
    ngx_uint_t                  i, j, n;
    ngx_ext_status_row_t       *row;
    ngx_ext_status_endpoint_t  *e;

    // Sized for the worst case, all 64 rows and "other", so the loop below needs no bounds checks.
    // The names get 65 * 128 = 8320 bytes.
    row = (ngx_ext_status_row_t *)
              ngx_palloc(r->pool, (NGX_EXT_STATUS_ENDPOINTS + 1)
                                  * sizeof(ngx_ext_status_row_t));
    p = (u_char *) ngx_pnalloc(r->pool, (NGX_EXT_STATUS_ENDPOINTS + 1)
                                        * NGX_EXT_STATUS_ENDPOINT_LEN);

    if (row == NULL || p == NULL) {
        return (ngx_uint_t) NGX_ERROR;
    }

    n = 0;

    for (i = 0; i <= NGX_EXT_STATUS_ENDPOINTS; i++) {
        e = &z->endpoints[i];

        // The acquire pairs with the release in ngx_ext_status_find(); a row that is free or still
        // being written is left out.
        if (__atomic_load_n(&e->state, __ATOMIC_ACQUIRE)
            != NGX_EXT_STATUS_READY)
        {
            continue;
        }

        /* an endpoint only configurations that are gone sent to */
        if (i < NGX_EXT_STATUS_ENDPOINTS
            && __atomic_load_n(&e->generation, __ATOMIC_RELAXED)
               < ngx_ext->status_generation)
        {
            continue;
        }

        // Filled in on trial: n moves on at the end of the loop body, so a row that is skipped or
        // merged is overwritten by the next one.
        row[n].name.data = p;
        row[n].name.len = ngx_min(e->len, (size_t) NGX_EXT_STATUS_ENDPOINT_LEN);
        p = ngx_cpymem(p, e->name, row[n].name.len);
        row[n].sent = __atomic_load_n(&e->sent, __ATOMIC_RELAXED);
        row[n].failed = __atomic_load_n(&e->failed, __ATOMIC_RELAXED);
        row[n].up = __atomic_load_n(&e->up, __ATOMIC_RELAXED) ? 1 : 0;

        /* "other" only once it counted something */
        if (i == NGX_EXT_STATUS_ENDPOINTS
            && row[n].sent == 0 && row[n].failed == 0)
        {
            continue;
        }

        // An endpoint that is itself named "other" is merged with the overflow row in the same
        // way.
        for (j = 0; j < n; j++) {
            if (ngx_ext_str_eq(&row[j].name, &row[n].name)) {
                break;
            }
        }

        if (j < n) {
            /* twins: down if either saw it down */
            row[j].sent += row[n].sent;
            row[j].failed += row[n].failed;
            // Twins with 3 sent and up, and 4 sent and down, become one row with 7 sent and down.
            row[j].up = row[j].up && row[n].up;
            continue;
        }

        n++;
    }

    *rows = row;

    return n;
}


// Takes one copy of the settings, so that the writers need neither the lock nor a second read that
// might differ from the first.
static void
ngx_ext_status_settings(ngx_ext_status_settings_t *s)
{
    ngx_uint_t     k;
    policy_set_t  *policy[2];

    s->mode = ngx_ext->sensor_log_mode.load(std::memory_order_relaxed);

    // The mode will index the table of names, so a value out of range becomes the default; the
    // cast makes a negative value large and catches it too.
    if ((ngx_uint_t) s->mode > NoLogMode) {
        s->mode = DefaultLogMode;
    }

    s->sampling_rate = ngx_ext->sampling_rate.load(std::memory_order_relaxed);

    /* 0 and 100 both take every response */
    if (s->sampling_rate == 0 || s->sampling_rate > 100) {
        s->sampling_rate = 100;
    }

    s->backoff = (ngx_check_backoff_on() == NGX_EXT_BACKOFF_ON);

    policy[0] = &ngx_ext->url_bypass_policy;
    policy[1] = &ngx_ext->header_bypass_policy;

    // Set before the early returns, so that without the lock the page still has valid, empty
    // versions and shows the policies as not installed.
    for (k = 0; k < 2; k++) {
        s->installed[k] = 0;
        s->version[k].data = s->data[k];
        s->version[k].len = 0;
    }

    if (!ngx_ext->policy_mutex_ready) {
        return;
    }

    /* held for two short copies, as a bypass match holds it */

    ngx_ext_mutex_guard_t  guard(&ngx_ext->policy_mutex, ngx_cycle->log);

    if (!guard.locked()) {
        return;
    }

    for (k = 0; k < 2; k++) {
        // Both the patterns and a version are needed for a policy to count as installed.
        if (policy[k]->patterns == NULL || policy[k]->version.data == NULL) {
            continue;
        }

        s->installed[k] = 1;
        // A version of 200 bytes is shown as its first 128. The copy is needed because the policy
        // may be replaced once the lock is released.
        s->version[k].len = ngx_min(policy[k]->version.len,
                                    (size_t) NGX_EXT_STATUS_VERSION_LEN);
        ngx_memcpy(s->data[k], policy[k]->version.data, s->version[k].len);
    }
}


// Writes one object with the counters, settings, collectors and auth_cache. Braces and commas
// follow from comparing a row's family with its neighbours, so the table must keep families
// together.
static void
ngx_ext_status_json(ngx_ext_writer_t *w, ngx_atomic_uint_t *sum,
    ngx_ext_status_row_t *rows, ngx_uint_t nrows,
    ngx_ext_status_settings_t *s, ngx_ext_status_cache_t *caches,
    ngx_uint_t ncaches)
{
    ngx_uint_t                   i, k, first, object;
    const ngx_ext_status_def_t  *d;

    (void) ngx_ext_writer_printf(w, "{\"pid\":%P,\"counters\":{",
                                 ngx_getpid());

    for (i = 0; i < NGX_EXT_STATUS_NDEFS; i++) {
        d = &ngx_ext_status_defs[i];

        // The first row of a family writes the family's name and, if rows have keys, opens its
        // object: ,"heartbeats_total":{"sent":5 and then ,"failed":1 and the closing brace from
        // the second row. A family without a key is written as "records_sent_total":5.
        first = (i == 0
                 || !ngx_ext_status_same(d->family,
                                         ngx_ext_status_defs[i - 1].family));

        object = (d->key != NULL);

        if (first) {
            (void) ngx_ext_writer_printf(w, "%s\"%s\":%s", i ? "," : "",
                                         d->family, object ? "{" : "");

        } else {
            (void) ngx_ext_writer_lit(w, ",");
        }

        if (object) {
            (void) ngx_ext_writer_printf(w, "\"%s\":", d->key);
        }

        // Printed signed, because slots are read one after another while workers count: a rise may
        // be missed and the matching fall seen, and a small negative sum would appear as a huge
        // number.
        if (d->type == NGX_EXT_STATUS_GAUGE) {
            (void) ngx_ext_writer_printf(w, "%L", (int64_t) sum[i]);

        } else {
            (void) ngx_ext_writer_printf(w, "%uA", sum[i]);
        }

        // The test for the end of the table comes first, so that the row after the last is not
        // read.
        if (object
            && (i + 1 == NGX_EXT_STATUS_NDEFS
                || !ngx_ext_status_same(d->family,
                                        ngx_ext_status_defs[i + 1].family)))
        {
            (void) ngx_ext_writer_lit(w, "}");
        }
    }

    (void) ngx_ext_writer_printf(w, "},\"settings\":{\"logging_mode\":\"%s\","
                                 "\"sampling_rate\":%ui,\"backoff\":%s,"
                                 "\"policies\":{",
                                 ngx_ext_status_modes[s->mode],
                                 s->sampling_rate,
                                 s->backoff ? "true" : "false");

    for (k = 0; k < 2; k++) {
        (void) ngx_ext_writer_printf(w, "%s\"%s\":", k ? "," : "",
                                     k ? "header" : "url");

        // null means that no policy is installed; an installed one is written as a string.
        if (!s->installed[k]) {
            (void) ngx_ext_writer_lit(w, "null");
            continue;
        }

        (void) ngx_ext_writer_lit(w, "\"");
        ngx_ext_status_escape(w, &s->version[k]);
        (void) ngx_ext_writer_lit(w, "\"");
    }

    (void) ngx_ext_writer_lit(w, "}},\"collectors\":[");

    for (i = 0; i < nrows; i++) {
        (void) ngx_ext_writer_printf(w, "%s{\"endpoint\":\"", i ? "," : "");
        ngx_ext_status_escape(w, &rows[i].name);
        (void) ngx_ext_writer_printf(w, "\",\"sent\":%uA,\"failed\":%uA,"
                                     "\"state\":\"%s\"}",
                                     rows[i].sent, rows[i].failed,
                                     rows[i].up ? "up" : "down");
    }

    (void) ngx_ext_writer_lit(w, "],\"auth_cache\":[");

    for (i = 0; i < ncaches; i++) {
        (void) ngx_ext_writer_printf(w, "%s{\"zone\":\"", i ? "," : "");
        ngx_ext_status_escape(w, &caches[i].name);
        (void) ngx_ext_writer_printf(w, "\",\"hits\":%ui,\"misses\":%ui,"
                                     "\"expired\":%ui,\"stores\":%ui,"
                                     "\"evictions\":%ui,\"entries\":%ui,"
                                     "\"pages_used\":%ui,"
                                     "\"pages_total\":%ui}",
                                     caches[i].hits, caches[i].misses,
                                     caches[i].expired, caches[i].stores,
                                     caches[i].evictions, caches[i].entries,
                                     caches[i].pages_used,
                                     caches[i].pages_total);
    }

    (void) ngx_ext_writer_lit(w, "]}\n");
}


/* the decision cache zones, one family per field, labelled by zone */

static void
ngx_ext_status_caches_prometheus(ngx_ext_writer_t *w,
    ngx_ext_status_cache_t *caches, ngx_uint_t ncaches)
{
    ngx_uint_t  i, f;

    static const struct {
        const char  *family;
        const char  *type;
        const char  *help;
        // The value is read through this offset as an ngx_uint_t, so a member listed here must
        // have that type.
        size_t       offset;
    } fields[] = {
        { "auth_cache_hits_total", "counter",
          "Decisions given from the cache.",
          offsetof(ngx_ext_status_cache_t, hits) },
        { "auth_cache_misses_total", "counter",
          "Lookups that found no decision for the key.",
          offsetof(ngx_ext_status_cache_t, misses) },
        { "auth_cache_expired_total", "counter",
          "Lookups that found a decision past its lifetime.",
          offsetof(ngx_ext_status_cache_t, expired) },
        { "auth_cache_stores_total", "counter",
          "Decisions kept.",
          offsetof(ngx_ext_status_cache_t, stores) },
        { "auth_cache_evictions_total", "counter",
          "Decisions dropped to make room in a full zone.",
          offsetof(ngx_ext_status_cache_t, evictions) },
        { "auth_cache_entries", "gauge",
          "Decisions in the zone.",
          offsetof(ngx_ext_status_cache_t, entries) },
        { "auth_cache_pages_used", "gauge",
          "Pages of the zone in use.",
          offsetof(ngx_ext_status_cache_t, pages_used) },
        { "auth_cache_pages_capacity", "gauge",
          "Pages of the zone.",
          offsetof(ngx_ext_status_cache_t, pages_total) },
    };

    // Without zones there would be HELP and TYPE lines and no samples.
    if (ncaches == 0) {
        return;
    }

    // Fields outside and zones inside, because the text format wants all samples of a family in
    // one group.
    for (f = 0; f < sizeof(fields) / sizeof(fields[0]); f++) {
        ngx_ext_status_family(w, fields[f].family, fields[f].type,
                              fields[f].help);

        for (i = 0; i < ncaches; i++) {
            (void) ngx_ext_writer_printf(w, "ext_%s{zone=\"",
                                         fields[f].family);
            ngx_ext_status_escape(w, &caches[i].name);
            (void) ngx_ext_writer_printf(w, "\"} %ui\n",
                                         *(ngx_uint_t *) ((u_char *) &caches[i]
                                                          + fields[f].offset));
        }
    }
}


// Writes the text format: HELP and TYPE once for a family, then its samples, such as
// ext_auth_requests_total{decision="allow"} 12, or ext_records_sent_total 12 for a row without
// labels.
static void
ngx_ext_status_prometheus(ngx_ext_writer_t *w, ngx_atomic_uint_t *sum,
    ngx_ext_status_row_t *rows, ngx_uint_t nrows,
    ngx_ext_status_settings_t *s)
{
    ngx_uint_t                   i, k;
    const ngx_ext_status_def_t  *d;

    for (i = 0; i < NGX_EXT_STATUS_NDEFS; i++) {
        d = &ngx_ext_status_defs[i];

        // Later rows of the family add no more than a sample; their help is NULL and must not
        // reach the writer.
        if (i == 0
            || !ngx_ext_status_same(d->family,
                                    ngx_ext_status_defs[i - 1].family))
        {
            ngx_ext_status_family(w, d->family,
                                  d->type == NGX_EXT_STATUS_GAUGE
                                  ? "gauge" : "counter",
                                  d->help);
        }

        (void) ngx_ext_writer_printf(w, "ext_%s%s%s%s ", d->family,
                                     d->labels[0] ? "{" : "", d->labels,
                                     d->labels[0] ? "}" : "");

        if (d->type == NGX_EXT_STATUS_GAUGE) {
            (void) ngx_ext_writer_printf(w, "%L\n", (int64_t) sum[i]);

        } else {
            (void) ngx_ext_writer_printf(w, "%uA\n", sum[i]);
        }
    }

    ngx_ext_status_family(w, "logging_mode", "gauge",
                          "The logging mode in force: 1 for the current "
                          "one.");

    // All four modes get a sample, 1 for the current one and 0 for the others, so that a change of
    // mode does not make a series vanish.
    for (k = 0; k < 4; k++) {
        (void) ngx_ext_writer_printf(w, "ext_logging_mode{mode=\"%s\"} %d\n",
                                     ngx_ext_status_modes[k],
                                     (int) ((ngx_uint_t) s->mode == k));
    }

    ngx_ext_status_family(w, "sampling_rate_percent", "gauge",
                          "Share of responses the mirror takes.");
    (void) ngx_ext_writer_printf(w, "ext_sampling_rate_percent %ui\n",
                                 s->sampling_rate);

    ngx_ext_status_family(w, "backoff_active", "gauge",
                          "1 while a backoff window holds.");
    (void) ngx_ext_writer_printf(w, "ext_backoff_active %d\n",
                                 (int) s->backoff);

    ngx_ext_status_family(w, "policy_info", "gauge",
                          "The installed bypass policies, by version.");

    // The version is carried in a label and the value is always 1; a policy that is not installed
    // has no sample.
    for (k = 0; k < 2; k++) {
        if (!s->installed[k]) {
            continue;
        }

        (void) ngx_ext_writer_printf(w, "ext_policy_info{policy=\"%s\","
                                     "version=\"", k ? "header" : "url");
        ngx_ext_status_escape(w, &s->version[k]);
        (void) ngx_ext_writer_lit(w, "\"} 1\n");
    }

    ngx_ext_status_family(w, "collector_records_sent_total", "counter",
                          "Records written to each collector endpoint.");

    // The rows are walked three times, once for each collector family, to keep the samples of a
    // family together.
    for (i = 0; i < nrows; i++) {
        (void) ngx_ext_writer_lit(w,
                                  "ext_collector_records_sent_total"
                                  "{endpoint=\"");
        ngx_ext_status_escape(w, &rows[i].name);
        (void) ngx_ext_writer_printf(w, "\"} %uA\n", rows[i].sent);
    }

    ngx_ext_status_family(w, "collector_records_failed_total", "counter",
                          "Records not delivered to each collector "
                          "endpoint, dropped while it was down included.");

    for (i = 0; i < nrows; i++) {
        (void) ngx_ext_writer_lit(w,
                                  "ext_collector_records_failed_total"
                                  "{endpoint=\"");
        ngx_ext_status_escape(w, &rows[i].name);
        (void) ngx_ext_writer_printf(w, "\"} %uA\n", rows[i].failed);
    }

    ngx_ext_status_family(w, "collector_up", "gauge",
                          "1 while a collector endpoint is up, 0 while it "
                          "is down, as a worker last found it.");

    for (i = 0; i < nrows; i++) {
        (void) ngx_ext_writer_lit(w, "ext_collector_up{endpoint=\"");
        ngx_ext_status_escape(w, &rows[i].name);
        (void) ngx_ext_writer_printf(w, "\"} %d\n", (int) rows[i].up);
    }
}


// Adds the ext_ prefix, so the names passed in leave it out. The help goes out unescaped and must
// hold no newline or backslash.
static void
ngx_ext_status_family(ngx_ext_writer_t *w, const char *family,
    const char *type, const char *help)
{
    (void) ngx_ext_writer_printf(w, "# HELP ext_%s %s\n# TYPE ext_%s %s\n",
                                 family, help, family, type);
}


/*
 * A string in quotes of both forms: quote and backslash escaped, and any
 * byte that is not printable ASCII shown as '?', so that what a controller
 * or a peer named can break neither form.
 */

static void
ngx_ext_status_escape(ngx_ext_writer_t *w, ngx_str_t *s)
{
    u_char  *p, *q, c;
    size_t   i, n;

    n = 0;

    // Counts the exact output length first. The rules have to match the loop that writes: two
    // bytes for a quote or a backslash, one for anything else. The five bytes a, quote, b,
    // backslash, 0x01 need 1 + 2 + 1 + 2 + 1 = 7.
    for (i = 0; i < s->len; i++) {
        n += (s->data[i] == '"' || s->data[i] == '\\') ? 2 : 1;
    }

    p = ngx_ext_writer_take(w, n);
    // Nothing is written when there is no room for the whole string, so an escape is never cut in
    // half.
    if (p == NULL) {
        return;
    }

    q = p;

    for (i = 0; i < s->len; i++) {
        // Unsigned, so bytes from 0x80 up count as above 0x7e: a character of two bytes in UTF-8
        // is shown as two question marks.
        c = s->data[i];

        if (c == '"' || c == '\\') {
            *q++ = '\\';
            *q++ = c;

        } else if (c < 0x20 || c > 0x7e) {
            *q++ = '?';

        } else {
            *q++ = c;
        }
    }
}
