
/*
 * gatekin's decision cache.  The zone is a red-black tree of decisions by
 * key hash and a queue of them in order of use, in a slab pool shared by
 * all workers; a full zone drops its least recently used decisions.
 */


#include "ngx_ext_nginx.h"
#include "gatekin_cache.h"


/* how long others wait for the request that asks for their key */
#define NGX_GATEKIN_CACHE_LOCK_TIMEOUT  5000
/* how often a waiting request looks again */
#define NGX_GATEKIN_CACHE_POLL          10
/* decisions dropped at most to make room for one */
#define NGX_GATEKIN_CACHE_EVICT_MAX     16
/* the longest key, challenge, endpoint or value that is kept */
#define NGX_GATEKIN_CACHE_FIELD_MAX     16384
/* the smallest zone: the pool's own pages and some decisions */
#define NGX_GATEKIN_CACHE_MIN_PAGES     8


// The value is an index into the names table for the status variable, so the two lists must keep
// the same order. BYPASS has to stay zero: a context starts out zeroed by ngx_pcalloc() and thus
// reads as BYPASS until a lookup sets something else.
typedef enum {
    NGX_GATEKIN_CACHE_BYPASS = 0,
    NGX_GATEKIN_CACHE_MISS,
    NGX_GATEKIN_CACHE_EXPIRED,
    NGX_GATEKIN_CACHE_HIT
} ngx_gatekin_cache_status_e;


// One status of an ext_auth_cache_valid line. A status of 0 matches decisions that no entry names,
// and a lifetime of 0 milliseconds means that the answer is not kept.
typedef struct {
    ngx_uint_t                  status;
    ngx_msec_t                  valid;
} ngx_gatekin_cache_valid_t;


/*
 * A decision, or while its first answer is awaited a lock: the key only.
 * The data holds the key, the challenge, the endpoint and the values as
 * (u16 name length, name, u16 value length, value).
 */
typedef struct {
    // Must stay the first member: the search casts the tree's node pointer straight to the
    // decision.
    ngx_rbtree_node_t           node;
    ngx_queue_t                 queue;
    // Set by a store only, so it has a meaning only while "decided" is set; the lock has a
    // deadline of its own in lock_expire.
    ngx_msec_t                  expire;
    ngx_msec_t                  lock_expire;
    // Tells the present owner of the lock from an earlier one whose lock ran out, so that a late
    // release does not drop a lock that another request has taken over.
    uint64_t                    lock_id;
    // Bytes used in data, the key included. For a lock this is just the key's length, so a
    // decision cannot be written into a lock's node and gets a new one.
    uint32_t                    size;
    uint16_t                    status;
    uint16_t                    key_len;
    uint16_t                    challenge_len;
    uint16_t                    endpoint_len;
    uint16_t                    nvars;
    // With "decided" these make three states: updating alone is a lock on a key without an answer,
    // decided alone is an answer usable until expire, and both together are an expired answer that
    // some request is asking for again.
    unsigned                    updating:1;
    unsigned                    decided:1;
    // Allocated to the length needed: sizes are taken with offsetof() up to this member, not with
    // sizeof, which would add this byte and the padding.
    u_char                      data[1];
} ngx_gatekin_cache_node_t;


typedef struct {
    // Tree and queue hold the same nodes: insert and delete change both along with the entry
    // count, and a node in only one of them would be left dangling after its memory is freed.
    ngx_rbtree_t                rbtree;
    ngx_rbtree_node_t           sentinel;
    ngx_queue_t                 queue;
    // A lookup that gets past the key's setup and ends adds to exactly one of hits, misses and
    // expired. A poll that goes on waiting adds to none, nor does a request that bypasses the
    // cache. They are changed under the pool's mutex.
    ngx_atomic_t                hits;
    ngx_atomic_t                misses;
    ngx_atomic_t                expired;
    ngx_atomic_t                stores;
    // Counts nodes dropped for lack of memory, locks included. Decisions removed because they had
    // expired are not counted here.
    ngx_atomic_t                evictions;
    ngx_atomic_t                entries;
    // Pages free once the zone's own structures are allocated, the base from which the pages in
    // use are worked out.
    ngx_uint_t                  pages;
} ngx_gatekin_cache_sh_t;


/* shm_zone->data; a reload with the same name and size keeps sh */
typedef struct {
    // Both pointers lead into shared memory, while this structure belongs to one configuration;
    // they stay NULL until the zone is initialized.
    ngx_gatekin_cache_sh_t     *sh;
    ngx_slab_pool_t            *shpool;
} ngx_gatekin_cache_zone_t;


/* per request, in the request pool */
struct ngx_gatekin_cache_ctx_s {
    ngx_http_request_t         *request;
    ngx_gatekin_cache_zone_t   *zone;
    /* the target's digest, then the key as the location evaluates it */
    ngx_str_t                   key;
    // Picks the node, but two keys may share it, so the whole key is compared before a decision is
    // used.
    ngx_rbtree_key_t            hash;
    uint64_t                    lock_id;
    // Set at the first wait and left alone by later polls, so the limit holds for the whole wait
    // and not for each poll. Zero means that the request has not waited yet.
    ngx_msec_t                  wait_until;
    ngx_event_t                 wait;
    ngx_gatekin_cache_status_e  status;

    // Set while this request owes the zone a release or a store: others wait for its key
    // meanwhile. Clearing it turns a later release, such as the one at pool cleanup, into a no-op.
    unsigned                    locked:1;
    unsigned                    waiting:1;
    // Stays set once a wait has ended. Such a request takes no new lock when it finds the key
    // gone, or those waiting would go on to ask one after another.
    unsigned                    waited:1;
    // Set by a hit or by the first store. Further lookups then decline and further stores return
    // at once, so a hit is not written back with a fresh lifetime.
    unsigned                    finished:1;
};


static ngx_int_t ngx_gatekin_cache_init_zone(ngx_shm_zone_t *shm_zone,
    void *data);
static ngx_gatekin_cache_node_t *ngx_gatekin_cache_find(
    ngx_gatekin_cache_sh_t *sh, ngx_rbtree_key_t hash);
static void ngx_gatekin_cache_delete(ngx_gatekin_cache_zone_t *zone,
    ngx_gatekin_cache_node_t *node);
static ngx_gatekin_cache_node_t *ngx_gatekin_cache_alloc(
    ngx_gatekin_cache_zone_t *zone, size_t size);
static void ngx_gatekin_cache_expire(ngx_gatekin_cache_zone_t *zone,
    ngx_msec_t now);
static ngx_int_t ngx_gatekin_cache_start(ngx_http_request_t *r,
    ngx_gatekin_cache_conf_t *conf, ngx_gatekin_cache_ctx_t **cctxp);
static ngx_int_t ngx_gatekin_cache_copy(ngx_http_request_t *r,
    ngx_gatekin_cache_node_t *node, ngx_array_t *vars,
    ngx_gatekin_decision_t *d);
static void ngx_gatekin_cache_release(ngx_gatekin_cache_ctx_t *cctx);
static void ngx_gatekin_cache_cleanup(void *data);
static void ngx_gatekin_cache_wait_handler(ngx_event_t *ev);
static ngx_msec_t ngx_gatekin_cache_lifetime(ngx_gatekin_cache_conf_t *conf,
    ngx_uint_t status, ngx_ext_lines_t cache_control);
static void ngx_gatekin_cache_digest_server(ngx_conf_t *cf, ngx_md5_t *md5);
static ngx_int_t ngx_gatekin_cache_status_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);


extern "C" {
// The module's address is the tag of the zones: nginx refuses a zone name already used under
// another tag, and the statistics pick out the cache's zones by it.
extern ngx_module_t  gatekin;
}


static ngx_str_t  ngx_gatekin_cache_status_names[] = {
    ngx_string("BYPASS"),
    ngx_string("MISS"),
    ngx_string("EXPIRED"),
    ngx_string("HIT")
};


// Not cacheable because the status changes while the request runs, from BYPASS before the lookup
// to MISS, EXPIRED or HIT after it. The null entry ends the loop that registers the table.
static ngx_http_variable_t  ngx_gatekin_cache_vars[] = {

    { ngx_string("ext_auth_cache_status"), NULL,
      ngx_gatekin_cache_status_variable, 0,
      NGX_HTTP_VAR_NOCACHEABLE, 0 },

      ngx_http_null_variable
};


// The build stops if the predicate drifts. A store relies on it to refuse failures: 204 may be
// kept, while 404 and 500 must not be.
static_assert(ngx_gatekin_is_decision(204)
              && !ngx_gatekin_is_decision(500)
              && !ngx_gatekin_is_decision(404),
              "decisions are 2xx, 401 and 403");


// Compares through the signed difference so that a wrap of the millisecond counter does no harm:
// with now 5 before the wrap and t 5 after it, the difference is 10 and t is still ahead. A time
// equal to now counts as past.
static bool
ngx_gatekin_cache_past(ngx_msec_t t, ngx_msec_t now)
{
    return (ngx_msec_int_t) (t - now) <= 0;
}


// Lengths lie between strings of arbitrary size and so may start at an odd address; memcpy() reads
// them where a cast to uint16_t could fault.
static uint16_t
ngx_gatekin_cache_get16(u_char *p)
{
    uint16_t  n;

    ngx_memcpy(&n, p, sizeof(uint16_t));

    return n;
}


/* an empty value may have no data at all, which memcpy() must not see */

static u_char *
ngx_gatekin_cache_cpy(u_char *p, ngx_str_t *s)
{
    return s->len ? ngx_cpymem(p, s->data, s->len) : p;
}


// Writes a length and then the bytes, and returns the position after them. Name "user" with value
// "bob" takes two calls and 2 + 4 + 2 + 3 = 11 bytes. The length is cut to 16 bits, so the size
// limits must have been checked before.
static u_char *
ngx_gatekin_cache_put(u_char *p, ngx_str_t *s)
{
    uint16_t  n;

    n = (uint16_t) s->len;
    p = ngx_cpymem(p, &n, sizeof(uint16_t));

    return ngx_gatekin_cache_cpy(p, s);
}


/* directives */

char *
ngx_gatekin_cache_zone(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ssize_t                    size;
    ngx_str_t                 *value;
    ngx_shm_zone_t            *shm_zone;
    ngx_gatekin_cache_zone_t  *zone;

    value = (ngx_str_t *) cf->args->elts;

    if (value[1].len == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"%V\" needs a zone name", &cmd->name);
        return (char *) NGX_CONF_ERROR;
    }

    size = ngx_parse_size(&value[2]);

    if (size == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid zone size \"%V\"", &value[2]);
        return (char *) NGX_CONF_ERROR;
    }

    // With 4 KB pages the limit is 8 * 4096 = 32768 bytes, reported as 32k. The cast keeps the
    // comparison signed, like the parsed size.
    if (size < (ssize_t) (NGX_GATEKIN_CACHE_MIN_PAGES * ngx_pagesize)) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "zone \"%V\" is too small: \"%V\", "
                           "at least %uzk", &value[1], &value[2],
                           NGX_GATEKIN_CACHE_MIN_PAGES * ngx_pagesize
                           / 1024);
        return (char *) NGX_CONF_ERROR;
    }

    zone = (ngx_gatekin_cache_zone_t *)
               ngx_pcalloc(cf->pool, sizeof(ngx_gatekin_cache_zone_t));
    if (zone == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    shm_zone = ngx_shared_memory_add(cf, &value[1], size, &gatekin);
    if (shm_zone == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    // ngx_shared_memory_add() returns the existing entry for a known name, which may come from an
    // earlier ext_auth_cache line and is then completed here. Data is set only by this directive,
    // so finding it means a second declaration.
    if (shm_zone->data) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "duplicate zone \"%V\"", &value[1]);
        return (char *) NGX_CONF_ERROR;
    }

    shm_zone->init = ngx_gatekin_cache_init_zone;
    shm_zone->data = zone;

    return NGX_CONF_OK;
}


char *
ngx_gatekin_cache(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_gatekin_cache_conf_t *gccf = (ngx_gatekin_cache_conf_t *)
                                         ((char *) conf + cmd->offset);

    ngx_str_t  *value;

    // "off" is stored as NULL and not as unset: the merge then leaves it alone, and a location can
    // switch off a cache that its parent level has on.
    if (gccf->shm_zone != NGX_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;

    if (ngx_strcmp(value[1].data, "off") == 0) {
        gccf->shm_zone = NULL;
        return NGX_CONF_OK;
    }

    /* the size comes with ext_auth_cache_zone, which may follow */

    gccf->shm_zone = ngx_shared_memory_add(cf, &value[1], 0, &gatekin);
    // The zone may have neither size nor data at this point. Whether it was ever declared can be
    // told only at the merge, after the whole block has been read.
    if (gccf->shm_zone == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


char *
ngx_gatekin_cache_key(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_gatekin_cache_conf_t *gccf = (ngx_gatekin_cache_conf_t *)
                                         ((char *) conf + cmd->offset);

    ngx_str_t                         *value;
    ngx_http_compile_complex_value_t   ccv;

    if (gccf->key != NGX_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;

    if (value[1].len == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"%V\" must not be empty", &cmd->name);
        return (char *) NGX_CONF_ERROR;
    }

    // Compiled once at configuration time and evaluated for each request, so the key may contain
    // variables.
    gccf->key = (ngx_http_complex_value_t *)
                    ngx_pcalloc(cf->pool, sizeof(ngx_http_complex_value_t));
    if (gccf->key == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    ngx_memzero(&ccv, sizeof(ngx_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = gccf->key;

    if (ngx_http_compile_complex_value(&ccv) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


// The last argument is the time and those before it are statuses: "200 403 10m" gives n = 3 and
// adds two entries of 600000 ms. Several lines at one level add to the same array.
char *
ngx_gatekin_cache_valid(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_gatekin_cache_conf_t *gccf = (ngx_gatekin_cache_conf_t *)
                                         ((char *) conf + cmd->offset);

    ngx_int_t                   status, valid;
    ngx_str_t                  *value, *time;
    ngx_uint_t                  i, n;
    ngx_gatekin_cache_valid_t  *v;

    value = (ngx_str_t *) cf->args->elts;
    n = cf->args->nelts - 1;
    time = &value[n];

    /*
     * A bare number would be read as seconds: "ext_auth_cache_valid 200;"
     * is a status without its time, not 200 seconds for every status.
     */

    for (i = 0; i < time->len; i++) {
        if (time->data[i] < '0' || time->data[i] > '9') {
            break;
        }
    }

    if (i == time->len) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"%V\" needs a time with its unit last, "
                           "e.g. \"5m\", not \"%V\"", &cmd->name, time);
        return (char *) NGX_CONF_ERROR;
    }

    valid = ngx_parse_time(time, 0);
    if (valid == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid time \"%V\" in \"%V\"", time,
                           &cmd->name);
        return (char *) NGX_CONF_ERROR;
    }

    if (gccf->valid == NGX_CONF_UNSET_PTR) {
        gccf->valid = ngx_array_create(cf->pool, 4,
                                       sizeof(ngx_gatekin_cache_valid_t));
        if (gccf->valid == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
    }

    // A time alone covers status 200 only: after "5m" a 204 or a 403 is still not kept, for which
    // "any" or the status itself is needed.
    if (n == 1) {
        v = (ngx_gatekin_cache_valid_t *) ngx_array_push(gccf->valid);
        if (v == NULL) {
            return (char *) NGX_CONF_ERROR;
        }

        v->status = NGX_HTTP_OK;
        v->valid = (ngx_msec_t) valid;

        return NGX_CONF_OK;
    }

    for (i = 1; i < n; i++) {

        /* 0 stands for every decision without a line of its own */

        if (ngx_strcmp(value[i].data, "any") == 0) {
            status = 0;

        } else {
            status = ngx_atoi(value[i].data, value[i].len);

            // ngx_atoi() fails on anything but digits, so "40x" ends here, as do 99 and 600.
            if (status == NGX_ERROR || status < 100 || status > 599) {
                ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                                   "invalid status \"%V\" in \"%V\"",
                                   &value[i], &cmd->name);
                return (char *) NGX_CONF_ERROR;
            }

            // Only a warning: the entry is added all the same but has no effect, since a store
            // turns such an answer away before it looks for a lifetime.
            if (!ngx_gatekin_is_decision((ngx_uint_t) status)) {
                ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                                   "status %i in \"%V\" is a failure, "
                                   "which is never cached",
                                   status, &cmd->name);
            }
        }

        v = (ngx_gatekin_cache_valid_t *) ngx_array_push(gccf->valid);
        if (v == NULL) {
            return (char *) NGX_CONF_ERROR;
        }

        v->status = (ngx_uint_t) status;
        v->valid = (ngx_msec_t) valid;
    }

    return NGX_CONF_OK;
}


// Marks each setting as unset, which both the duplicate checks in the directives and the merge
// rely on. Zeroed memory would look like "off" and like a duplicate key.
void
ngx_gatekin_cache_create_conf(ngx_gatekin_cache_conf_t *conf)
{
    conf->shm_zone = (ngx_shm_zone_t *) NGX_CONF_UNSET_PTR;
    conf->key = (ngx_http_complex_value_t *) NGX_CONF_UNSET_PTR;
    conf->valid = (ngx_array_t *) NGX_CONF_UNSET_PTR;
    conf->body = NGX_CONF_UNSET;
}


// Takes over what this level left unset, checks the zone and computes the digest that starts every
// key. The digest depends on the merged values, so it has to come last.
char *
ngx_gatekin_cache_merge_conf(ngx_conf_t *cf, ngx_gatekin_cache_conf_t *prev,
    ngx_gatekin_cache_conf_t *conf, ngx_str_t *uri)
{
    // MD5 yields 16 bytes and their hex form 32, so NGX_GATEKIN_CACHE_TARGET_LEN has to be 32. The
    // target is not null-terminated and is copied by that length.
    u_char     digest[NGX_GATEKIN_CACHE_TARGET_LEN / 2];
    ngx_md5_t  md5;

    ngx_conf_merge_ptr_value(conf->shm_zone, prev->shm_zone, NULL);
    ngx_conf_merge_ptr_value(conf->key, prev->key, NULL);
    // The list is inherited whole or not at all: a location with a single lifetime line of its own
    // loses the lines of the level above.
    ngx_conf_merge_ptr_value(conf->valid, prev->valid, NULL);
    ngx_conf_merge_value(conf->body, prev->body, 0);

    if (conf->shm_zone && conf->shm_zone->data == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"ext_auth_cache\" zone \"%V\" is unknown, "
                           "declare it with \"ext_auth_cache_zone\"",
                           &conf->shm_zone->shm.name);
        return (char *) NGX_CONF_ERROR;
    }

    // Without a zone, a key or an URI there is nothing to tell apart, and the target stays unset.
    // A lookup checks for the zone and the key before it uses the target.
    if (conf->shm_zone == NULL || conf->key == NULL || uri->len == 0) {
        return NGX_CONF_OK;
    }

    /*
     * The same key may come from locations that ask different authorizer
     * locations, or from one whose URI a reload changed: a decision is
     * kept for the URI and the server that resolves it.
     */

    ngx_md5_init(&md5);
    ngx_md5_update(&md5, uri->data, uri->len);
    ngx_gatekin_cache_digest_server(cf, &md5);
    ngx_md5_final(digest, &md5);

    (void) ngx_hex_dump(conf->target, digest, sizeof(digest));

    return NGX_CONF_OK;
}


/*
 * The server being merged, by what tells it from every other server of
 * this and any later configuration: its names and its listen addresses.
 */

static void
ngx_gatekin_cache_digest_server(ngx_conf_t *cf, ngx_md5_t *md5)
{
    ngx_uint_t                  i, j, k;
    ngx_http_conf_port_t       *port;
    ngx_http_conf_addr_t       *addr;
    ngx_http_server_name_t     *name;
    ngx_http_core_srv_conf_t   *cscf, **server;
    ngx_http_core_main_conf_t  *cmcf;

    cscf = (ngx_http_core_srv_conf_t *)
               ngx_http_conf_get_module_srv_conf(cf, ngx_http_core_module);
    cmcf = (ngx_http_core_main_conf_t *)
               ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    if (cscf == NULL) {
        return;
    }

    name = (ngx_http_server_name_t *) cscf->server_names.elts;

    // The zero byte before each name keeps their borders: without it the names "a" and "bc" would
    // give the same digest as "ab" and "c". The order of the names counts too, so changing it
    // makes the server's kept decisions unreachable.
    for (i = 0; i < cscf->server_names.nelts; i++) {
        ngx_md5_update(md5, "\0", 1);
        ngx_md5_update(md5, name[i].name.data, name[i].name.len);
    }

    if (cmcf == NULL || cmcf->ports == NULL) {
        return;
    }

    port = (ngx_http_conf_port_t *) cmcf->ports->elts;

    for (i = 0; i < cmcf->ports->nelts; i++) {
        addr = (ngx_http_conf_addr_t *) port[i].addrs.elts;

        for (j = 0; j < port[i].addrs.nelts; j++) {
            server = (ngx_http_core_srv_conf_t **) addr[j].servers.elts;

            for (k = 0; k < addr[j].servers.nelts; k++) {
                // The server may share an address with others. The address is added once, with a
                // mark that differs from the one for names, and the search goes on with the next
                // address.
                if (server[k] == cscf) {
                    ngx_md5_update(md5, "\1", 1);
                    ngx_md5_update(md5, addr[j].opt.sockaddr,
                                   addr[j].opt.socklen);
                    break;
                }
            }
        }
    }
}


ngx_int_t
ngx_gatekin_cache_add_variables(ngx_conf_t *cf)
{
    ngx_http_variable_t  *var, *v;

    for (v = ngx_gatekin_cache_vars; v->name.len; v++) {
        var = ngx_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return NGX_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return NGX_OK;
}


// Called by nginx when the zone's memory is ready. There are three cases: a reload passes the old
// configuration's data, whose pointers are taken over; memory set up by another process already
// has its header; otherwise the header is built here.
static ngx_int_t
ngx_gatekin_cache_init_zone(ngx_shm_zone_t *shm_zone, void *data)
{
    ngx_gatekin_cache_zone_t *ozone = (ngx_gatekin_cache_zone_t *) data;

    size_t                     len;
    ngx_gatekin_cache_zone_t  *zone;

    zone = (ngx_gatekin_cache_zone_t *) shm_zone->data;

    if (ozone) {
        zone->sh = ozone->sh;
        zone->shpool = ozone->shpool;
        return NGX_OK;
    }

    zone->shpool = (ngx_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        // The pool's data pointer is the one place from which a process that merely attaches to
        // the memory can reach the header; it is set below by whoever creates the zone.
        zone->sh = (ngx_gatekin_cache_sh_t *) zone->shpool->data;
        return NGX_OK;
    }

    zone->sh = (ngx_gatekin_cache_sh_t *)
                   ngx_slab_alloc(zone->shpool,
                                  sizeof(ngx_gatekin_cache_sh_t));
    if (zone->sh == NULL) {
        return NGX_ERROR;
    }

    ngx_memzero(zone->sh, sizeof(ngx_gatekin_cache_sh_t));

    zone->shpool->data = zone->sh;

    /*
     * nginx's own insert: the tree is shared with workers of other
     * configurations, which may have loaded another copy of this module
     */

    ngx_rbtree_init(&zone->sh->rbtree, &zone->sh->sentinel,
                    ngx_rbtree_insert_value);

    ngx_queue_init(&zone->sh->queue);

    // The sizeof counts the terminating zero that %Z writes: for a zone named "auth" this is 27 +
    // 4 = 31 bytes.
    len = sizeof(" in ext_auth_cache zone \"\"") + shm_zone->shm.name.len;

    zone->shpool->log_ctx = (u_char *) ngx_slab_alloc(zone->shpool, len);
    if (zone->shpool->log_ctx == NULL) {
        return NGX_ERROR;
    }

    ngx_sprintf(zone->shpool->log_ctx, " in ext_auth_cache zone \"%V\"%Z",
                &shm_zone->shm.name);

    /* a full zone evicts: running out is expected, not worth a line */
    zone->shpool->log_nomem = 0;

    // Read after both allocations above, so pages taken by the header and the log text do not show
    // up as used by decisions. Moving it up would change the statistics.
    zone->sh->pages = zone->shpool->pfree;

    return NGX_OK;
}


/* zone operations, under the pool's mutex */

static ngx_gatekin_cache_node_t *
ngx_gatekin_cache_find(ngx_gatekin_cache_sh_t *sh, ngx_rbtree_key_t hash)
{
    ngx_rbtree_node_t  *node, *sentinel;

    node = sh->rbtree.root;
    sentinel = sh->rbtree.sentinel;

    /* one node per hash: a colliding key replaces the other's decision */

    while (node != sentinel) {

        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        return (ngx_gatekin_cache_node_t *) node;
    }

    return NULL;
}


// The lengths are compared first, which also keeps memcmp() within the key stored in the node.
static bool
ngx_gatekin_cache_same_key(ngx_gatekin_cache_node_t *node, ngx_str_t *key)
{
    return node->key_len == key->len
           && ngx_memcmp(node->data, key->data, key->len) == 0;
}


// Needs the pool's mutex, since it uses the locked form of the slab call. The node must be out of
// the queue and the tree before its memory goes back, and callers must not touch it afterwards.
static void
ngx_gatekin_cache_delete(ngx_gatekin_cache_zone_t *zone,
    ngx_gatekin_cache_node_t *node)
{
    ngx_queue_remove(&node->queue);
    ngx_rbtree_delete(&zone->sh->rbtree, &node->node);
    ngx_slab_free_locked(zone->shpool, node);

    zone->sh->entries--;
}


/* drops up to two expired decisions from the cold end, as limit_req does */

static void
ngx_gatekin_cache_expire(ngx_gatekin_cache_zone_t *zone, ngx_msec_t now)
{
    ngx_uint_t                 n;
    ngx_queue_t               *q;
    ngx_gatekin_cache_node_t  *node;

    for (n = 0; n < 2; n++) {

        if (ngx_queue_empty(&zone->sh->queue)) {
            return;
        }

        q = ngx_queue_last(&zone->sh->queue);
        node = ngx_queue_data(q, ngx_gatekin_cache_node_t, queue);

        // A key that is being asked for is left alone, so that its waiters keep something to wait
        // for. The queue is ordered by use and not by expiry: the first node that must stay ends
        // the sweep, and expired ones nearer the head remain for now.
        if (node->updating
            || !node->decided
            || !ngx_gatekin_cache_past(node->expire, now))
        {
            return;
        }

        ngx_gatekin_cache_delete(zone, node);
    }
}


// Tries the allocation again after each node dropped from the cold end, as one node may not free a
// slot of the right size. The bound limits how long the mutex is held. Locks can be dropped too:
// their owners then find no node to release, and those waiting ask themselves.
static ngx_gatekin_cache_node_t *
ngx_gatekin_cache_alloc(ngx_gatekin_cache_zone_t *zone, size_t size)
{
    ngx_uint_t                 n;
    ngx_queue_t               *q;
    ngx_gatekin_cache_node_t  *node;

    for (n = 0; n <= NGX_GATEKIN_CACHE_EVICT_MAX; n++) {

        node = (ngx_gatekin_cache_node_t *)
                   ngx_slab_alloc_locked(zone->shpool, size);
        if (node != NULL) {
            return node;
        }

        if (ngx_queue_empty(&zone->sh->queue)) {
            return NULL;
        }

        q = ngx_queue_last(&zone->sh->queue);
        node = ngx_queue_data(q, ngx_gatekin_cache_node_t, queue);

        ngx_gatekin_cache_delete(zone, node);
        zone->sh->evictions++;
    }

    return NULL;
}


// Adds a node that has only its key filled in; the caller sets the state and whatever follows the
// key. The key must not be in the tree already. On NULL the zone may have lost old nodes, but the
// tree and the queue are intact.
static ngx_gatekin_cache_node_t *
ngx_gatekin_cache_insert(ngx_gatekin_cache_zone_t *zone, size_t size,
    ngx_rbtree_key_t hash, ngx_str_t *key)
{
    ngx_gatekin_cache_node_t  *node;

    node = ngx_gatekin_cache_alloc(zone,
               offsetof(ngx_gatekin_cache_node_t, data) + size);
    if (node == NULL) {
        return NULL;
    }

    // Slab memory comes with old contents, so the header is cleared to make both flags and all
    // lengths start at zero. The data is left as it is and must be written in full by the caller.
    ngx_memzero(node, offsetof(ngx_gatekin_cache_node_t, data));

    node->node.key = hash;
    node->size = (uint32_t) size;
    node->key_len = (uint16_t) key->len;
    ngx_memcpy(node->data, key->data, key->len);

    ngx_rbtree_insert(&zone->sh->rbtree, &node->node);
    ngx_queue_insert_head(&zone->sh->queue, &node->queue);

    zone->sh->entries++;

    return node;
}


/* the request side */

ngx_int_t
ngx_gatekin_cache_lookup(ngx_http_request_t *r,
    ngx_gatekin_cache_conf_t *conf, ngx_array_t *vars,
    ngx_gatekin_cache_ctx_t **cctxp, ngx_gatekin_decision_t *d)
{
    ngx_int_t                  rc;
    ngx_msec_t                 now;
    ngx_gatekin_cache_sh_t    *sh;
    ngx_gatekin_cache_ctx_t   *cctx;
    ngx_gatekin_cache_node_t  *node;

    // The outcome is NGX_OK with d filled in from the zone, NGX_AGAIN while another request is
    // asking for the same key, or NGX_DECLINED when this request has to ask itself. Running out of
    // memory also ends in NGX_DECLINED, so the request goes on without the cache.
    cctx = *cctxp;

    if (cctx == NULL) {
        if (ngx_gatekin_cache_start(r, conf, cctxp) != NGX_OK) {
            return NGX_DECLINED;
        }

        cctx = *cctxp;

    } else if (cctx->waiting) {
        /* the phases ran for another reason: the timer wakes it */
        return NGX_AGAIN;

    } else if (cctx->finished || cctx->locked) {
        /* looked up already: holding the key, it would wait on itself */
        return NGX_DECLINED;
    }

    sh = cctx->zone->sh;
    now = ngx_current_msec;

    ngx_shmtx_lock(&cctx->zone->shpool->mutex);

    node = ngx_gatekin_cache_find(sh, cctx->hash);

    if (node && !ngx_gatekin_cache_same_key(node, &cctx->key)) {
        /* a colliding key: asked, and stored in place of the other */
        cctx->status = NGX_GATEKIN_CACHE_MISS;
        sh->misses++;
        rc = NGX_DECLINED;
        goto done;
    }

    // An expired decision is not served while it is being renewed: the request falls through to
    // the waiting below, just as for a key that has no answer yet.
    if (node && node->decided && !ngx_gatekin_cache_past(node->expire, now)) {

        // Copied while the mutex is held, because after the unlock another worker may evict the
        // node and reuse its memory.
        rc = ngx_gatekin_cache_copy(r, node, vars, d);

        if (rc == NGX_OK) {
            // Moving the node to the head is what makes the queue an order of use. The lifetime is
            // not extended, so a busy key still expires on time.
            ngx_queue_remove(&node->queue);
            ngx_queue_insert_head(&sh->queue, &node->queue);

            cctx->status = NGX_GATEKIN_CACHE_HIT;
            cctx->finished = 1;
            sh->hits++;
            goto done;
        }

        /* kept for other assignments: asked, and stored anew */
        cctx->status = NGX_GATEKIN_CACHE_MISS;
        sh->misses++;
        rc = NGX_DECLINED;
        goto done;
    }

    if (node && node->updating && !ngx_gatekin_cache_past(node->lock_expire,
                                                          now))
    {
        if (cctx->wait_until == 0) {
            cctx->wait_until = now + NGX_GATEKIN_CACHE_LOCK_TIMEOUT;
        }

        // A lock taken at 0 ms runs out at 5000 and may then be taken by another request until
        // 10000. One that has waited since 100 gives up at 5100 and asks without the lock, so its
        // wait does not grow with each new owner.
        if (!ngx_gatekin_cache_past(cctx->wait_until, now)) {
            // The timer and the flags belong to this request alone, so the mutex is given back
            // before they are set.
            ngx_shmtx_unlock(&cctx->zone->shpool->mutex);

            if (cctx->wait.handler == NULL) {
                cctx->wait.handler = ngx_gatekin_cache_wait_handler;
                cctx->wait.data = cctx;
                cctx->wait.log = r->connection->log;
            }

            ngx_add_timer(&cctx->wait, NGX_GATEKIN_CACHE_POLL);

            cctx->waiting = 1;
            // Keeps nginx from freeing the request while the timer holds a pointer to it; the wait
            // handler takes the count back.
            r->main->blocked++;

            return NGX_AGAIN;
        }

        cctx->status = NGX_GATEKIN_CACHE_MISS;
        sh->misses++;
        rc = NGX_DECLINED;
        goto done;
    }

    if (node) {
        /* an expired decision, or a lock whose owner is late: take it */
        cctx->status = node->decided ? NGX_GATEKIN_CACHE_EXPIRED
                                     : NGX_GATEKIN_CACHE_MISS;

    } else {
        cctx->status = NGX_GATEKIN_CACHE_MISS;

        /*
         * the request that held the key found its answer not worth
         * keeping: those that waited for it ask at once
         */

        if (!cctx->waited) {
            // May return NULL in a full zone. The request then asks without holding the key, and
            // its answer can still be stored later.
            node = ngx_gatekin_cache_insert(cctx->zone, cctx->key.len,
                                            cctx->hash, &cctx->key);
        }
    }

    if (cctx->status == NGX_GATEKIN_CACHE_EXPIRED) {
        sh->expired++;

    } else {
        sh->misses++;
    }

    // The new lock_id also overrules a late owner: when that one releases, the ids differ and the
    // node stays. Its store, however, is accepted whoever holds the lock.
    if (node) {
        node->updating = 1;
        node->lock_expire = now + NGX_GATEKIN_CACHE_LOCK_TIMEOUT;
        node->lock_id = cctx->lock_id;
        cctx->locked = 1;
    }

    rc = NGX_DECLINED;

done:

    ngx_shmtx_unlock(&cctx->zone->shpool->mutex);

    return rc;
}


/*
 * The request's key, or NGX_DECLINED when it is not looked up: caching off
 * or without a lifetime (nothing would be kept, so no lock either), a body
 * that may change the decision, an empty or oversized key.
 */

static ngx_int_t
ngx_gatekin_cache_start(ngx_http_request_t *r, ngx_gatekin_cache_conf_t *conf,
    ngx_gatekin_cache_ctx_t **cctxp)
{
    ngx_str_t                 key;
    ngx_pool_cleanup_t       *cln;
    ngx_gatekin_cache_ctx_t  *cctx;

    // The context is handed to the caller only at the very end, so an early return leaves it NULL:
    // a later store does nothing and the status variable reads BYPASS.
    if (conf->shm_zone == NULL || conf->key == NULL || conf->valid == NULL) {
        return NGX_DECLINED;
    }

    // With a body the key may not cover all that the decision depends on, so such requests bypass
    // the cache unless the location allows them.
    if ((r->headers_in.content_length_n > 0 || r->headers_in.chunked)
        && !conf->body)
    {
        return NGX_DECLINED;
    }

    cctx = (ngx_gatekin_cache_ctx_t *)
               ngx_pcalloc(r->pool, sizeof(ngx_gatekin_cache_ctx_t));
    if (cctx == NULL) {
        return NGX_DECLINED;
    }

    if (ngx_http_complex_value(r, conf->key, &key) != NGX_OK) {
        return NGX_DECLINED;
    }

    if (key.len == 0 || key.len > NGX_GATEKIN_CACHE_FIELD_MAX) {
        return NGX_DECLINED;
    }

    cctx->key.len = NGX_GATEKIN_CACHE_TARGET_LEN + key.len;
    cctx->key.data = (u_char *) ngx_pnalloc(r->pool, cctx->key.len);
    if (cctx->key.data == NULL) {
        return NGX_DECLINED;
    }

    ngx_memcpy(ngx_cpymem(cctx->key.data, conf->target,
                          NGX_GATEKIN_CACHE_TARGET_LEN),
               key.data, key.len);

    // Registered before the context is handed out: a request that takes a lock is then certain to
    // give it up when its pool is destroyed.
    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        return NGX_DECLINED;
    }

    cln->handler = ngx_gatekin_cache_cleanup;
    cln->data = cctx;

    cctx->request = r;
    cctx->zone = (ngx_gatekin_cache_zone_t *) conf->shm_zone->data;
    // Two hashes fill a 64-bit tree key. The shift is done as 16 and 16 because a single shift by
    // 32 would be undefined where the key type has 32 bits; there the CRC part simply becomes
    // zero.
    cctx->hash = ((ngx_rbtree_key_t) ngx_crc32_long(cctx->key.data,
                                                    cctx->key.len)
                  << 16 << 16)
                 ^ ngx_murmur_hash2(cctx->key.data, cctx->key.len);
    // The connection number sets apart requests of different workers, whose contexts may well lie
    // at the same address; the pointer sets apart requests on one connection.
    cctx->lock_id = ((uint64_t) r->connection->number << 32)
                    ^ (uint64_t) (uintptr_t) cctx;

    *cctxp = cctx;

    return NGX_OK;
}


/*
 * A hit into the request pool: the challenge, the endpoint and the values
 * in the order of the location's assignments.  NGX_DECLINED when the
 * decision lacks one of them.
 */

static ngx_int_t
ngx_gatekin_cache_copy(ngx_http_request_t *r, ngx_gatekin_cache_node_t *node,
    ngx_array_t *vars, ngx_gatekin_decision_t *d)
{
    u_char                            *p, *data, *name;
    uint16_t                           name_len, len;
    ngx_str_t                         *want, *values;
    ngx_uint_t                         i, j, nvars;
    ngx_http_variable_t               *v;
    ngx_http_core_main_conf_t         *cmcf;
    ngx_http_auth_request_variable_t  *av;

    nvars = vars ? vars->nelts : 0;

    /* all but the key, which the request has */

    data = (u_char *) ngx_pnalloc(r->pool, node->size - node->key_len);
    if (data == NULL) {
        return NGX_DECLINED;
    }

    // One copy holds the challenge, the endpoint and all values, and the strings handed out point
    // into it. They last as long as the request, whatever happens to the node.
    ngx_memcpy(data, node->data + node->key_len,
               node->size - node->key_len);

    values = NULL;

    if (nvars) {
        values = (ngx_str_t *) ngx_pcalloc(r->pool, nvars * sizeof(ngx_str_t));
        if (values == NULL) {
            return NGX_DECLINED;
        }

        cmcf = (ngx_http_core_main_conf_t *)
                   ngx_http_get_module_main_conf(r, ngx_http_core_module);
        v = (ngx_http_variable_t *) cmcf->variables.elts;
        av = (ngx_http_auth_request_variable_t *) vars->elts;

        // Matched by name and not by position or index: the decision may have been stored by a
        // location with other assignments, or under an earlier configuration that numbered its
        // variables differently.
        for (i = 0; i < nvars; i++) {
            want = &v[av[i].index].name;

            p = data + node->challenge_len + node->endpoint_len;

            for (j = 0; j < node->nvars; j++) {
                name_len = ngx_gatekin_cache_get16(p);
                name = p + sizeof(uint16_t);
                p = name + name_len;
                len = ngx_gatekin_cache_get16(p);
                p += sizeof(uint16_t);

                if (name_len == want->len
                    && ngx_strncmp(name, want->data, name_len) == 0)
                {
                    values[i].data = p;
                    values[i].len = len;
                    break;
                }

                p += len;
            }

            // Returning values with a gap would leave a variable empty that the authorizer may
            // well have set. The caller counts a miss instead, and the new answer replaces this
            // one. What was written to the pool goes with the request.
            if (j == node->nvars) {
                return NGX_DECLINED;
            }
        }
    }

    d->status = node->status;
    d->values = values;

    d->challenge.data = data;
    d->challenge.len = node->challenge_len;

    d->endpoint.data = data + node->challenge_len;
    d->endpoint.len = node->endpoint_len;

    return NGX_OK;
}


// Ends one poll. The flags are changed before the request runs again, because its phases come back
// to the lookup, which would return NGX_AGAIN for good if "waiting" were still set.
static void
ngx_gatekin_cache_wait_handler(ngx_event_t *ev)
{
    ngx_connection_t         *c;
    ngx_http_request_t       *r;
    ngx_gatekin_cache_ctx_t  *cctx;

    cctx = (ngx_gatekin_cache_ctx_t *) ev->data;
    r = cctx->request;
    c = r->connection;

    ngx_http_set_log_request(c->log, r);

    cctx->waiting = 0;
    cctx->waited = 1;

    // Has to come before both branches: nginx does not free a blocked request, so one that has
    // been given up could not be finished. The handlers below may free the request, hence nothing
    // here uses it or the context afterwards.
    r->main->blocked--;

    if (ngx_ext_request_terminated(r)) {
        /* let nginx finish the request it has given up */
        c->write->handler(c->write);

    } else {
        r->write_event_handler(r);
        // The handler may have queued work for a parent request or another subrequest. This runs
        // from a timer and not from nginx's own request handler, so the queue must be run here.
        ngx_http_run_posted_requests(c);
    }
}


/* how long the answer may be kept, 0 for not at all */

static ngx_msec_t
ngx_gatekin_cache_lifetime(ngx_gatekin_cache_conf_t *conf, ngx_uint_t status,
    ngx_ext_lines_t lines)
{
    ngx_msec_t                   valid;
    ngx_uint_t                   i, n;
    ngx_table_elt_t             *h;
    ngx_gatekin_cache_valid_t   *v;
    ngx_gatekin_cache_control_t  cc;

    if (conf->valid == NULL) {
        return 0;
    }

    valid = 0;

    v = (ngx_gatekin_cache_valid_t *) conf->valid->elts;

    /* the line naming the status wins over "any" */

    for (i = 0; i < conf->valid->nelts; i++) {
        if (v[i].status == status) {
            valid = v[i].valid;
            break;
        }

        if (v[i].status == 0 && valid == 0) {
            valid = v[i].valid;
        }
    }

    // The configuration decides first: a status without a lifetime here is not kept, whatever
    // Cache-Control allows.
    if (valid == 0) {
        return 0;
    }

    // The parser only adds to these, so they have to start as "not forbidden" and "no limit"; -1
    // is told apart from a max-age of 0, which forbids keeping the answer.
    cc.no_store = 0;
    cc.max_age = -1;

    for (h = ngx_ext_lines_first(lines, &n); h;
         h = ngx_ext_lines_next(lines, h, &n))
    {
        ngx_gatekin_cache_control_parse(h->value.data, h->value.len, &cc);
    }

    if (cc.no_store) {
        return 0;
    }

    /* compared in seconds first: a huge max-age must not overflow */

    if (cc.max_age >= 0 && (ngx_msec_t) cc.max_age <= valid / 1000) {
        valid = (ngx_msec_t) cc.max_age * 1000;
    }

    return valid;
}


// Must be called for failures too, with d NULL or a status that is no decision: whichever way it
// ends, the key is freed and the waiters can go on. Calls after the first, or after a hit, do
// nothing.
void
ngx_gatekin_cache_store(ngx_http_request_t *r,
    ngx_gatekin_cache_conf_t *conf, ngx_array_t *vars,
    ngx_gatekin_cache_ctx_t *cctx, ngx_gatekin_decision_t *d,
    ngx_ext_lines_t cache_control)
{
    u_char                            *p;
    size_t                             size;
    ngx_str_t                          challenge, *name;
    ngx_uint_t                         i, nvars;
    ngx_msec_t                         valid, now;
    ngx_gatekin_cache_node_t          *node;
    ngx_http_variable_t               *v;
    ngx_http_core_main_conf_t         *cmcf;
    ngx_http_auth_request_variable_t  *av;

    if (cctx == NULL || cctx->finished) {
        return;
    }

    cctx->finished = 1;

    if (d == NULL || !ngx_gatekin_is_decision(d->status)) {
        ngx_gatekin_cache_release(cctx);
        return;
    }

    valid = ngx_gatekin_cache_lifetime(conf, d->status, cache_control);
    if (valid == 0) {
        ngx_gatekin_cache_release(cctx);
        return;
    }

    challenge = d->challenge;

    // The challenge belongs to a 401 only. It is cleared in a local copy, so the decision that the
    // request itself uses is left unchanged.
    if (d->status != NGX_HTTP_UNAUTHORIZED) {
        ngx_str_null(&challenge);
    }

    size = cctx->key.len + challenge.len + d->endpoint.len;

    nvars = vars ? vars->nelts : 0;

    cmcf = (ngx_http_core_main_conf_t *)
               ngx_http_get_module_main_conf(r, ngx_http_core_module);
    v = (ngx_http_variable_t *) cmcf->variables.elts;
    av = nvars ? (ngx_http_auth_request_variable_t *) vars->elts : NULL;

    // Adds up the same layout that is written below: two 16-bit lengths, the name and the value.
    // The two loops must agree, or the writing would run past the node.
    for (i = 0; i < nvars; i++) {
        size += 2 * sizeof(uint16_t) + v[av[i].index].name.len
                + d->values[i].len;

        if (d->values[i].len > NGX_GATEKIN_CACHE_FIELD_MAX) {
            // Larger than any limit, so the check below refuses the decision; a value that does
            // not fit must not be stored cut short.
            size = (size_t) -1;
            break;
        }
    }

    // The field limit of 16384 makes each length fit its 16-bit member. The total of 65536 bounds
    // what one decision may take from the zone, and also the number of variables, since each needs
    // at least 4 bytes.
    if (challenge.len > NGX_GATEKIN_CACHE_FIELD_MAX
        || d->endpoint.len > NGX_GATEKIN_CACHE_FIELD_MAX
        || size > 4 * NGX_GATEKIN_CACHE_FIELD_MAX)
    {
        ngx_gatekin_cache_release(cctx);
        return;
    }

    now = ngx_current_msec;

    ngx_shmtx_lock(&cctx->zone->shpool->mutex);

    // The old node has to go in any case, be it a lock, an expired decision or a colliding key:
    // its size is fixed, and the tree must not hold two nodes with one hash. Freeing it first also
    // makes room for the new one.
    node = ngx_gatekin_cache_find(cctx->zone->sh, cctx->hash);
    if (node) {
        ngx_gatekin_cache_delete(cctx->zone, node);
    }

    // The lock went with the node. If the insert below fails, the key is simply absent, and the
    // waiters ask at their next poll.
    cctx->locked = 0;

    ngx_gatekin_cache_expire(cctx->zone, now);

    node = ngx_gatekin_cache_insert(cctx->zone, size, cctx->hash,
                                    &cctx->key);

    // Filled in under the same hold of the mutex as the insert, so other workers do not see a node
    // that is only partly written. "updating" stays zero, which marks the key as free.
    if (node) {
        node->status = (uint16_t) d->status;
        node->expire = now + valid;
        node->challenge_len = (uint16_t) challenge.len;
        node->endpoint_len = (uint16_t) d->endpoint.len;
        node->nvars = (uint16_t) nvars;
        node->decided = 1;

        p = node->data + cctx->key.len;
        p = ngx_gatekin_cache_cpy(p, &challenge);
        p = ngx_gatekin_cache_cpy(p, &d->endpoint);

        for (i = 0; i < nvars; i++) {
            name = &v[av[i].index].name;
            p = ngx_gatekin_cache_put(p, name);
            p = ngx_gatekin_cache_put(p, &d->values[i]);
        }

        cctx->zone->sh->stores++;
    }

    ngx_shmtx_unlock(&cctx->zone->shpool->mutex);
}


/* frees the key this request held, so that the waiting ask themselves */

static void
ngx_gatekin_cache_release(ngx_gatekin_cache_ctx_t *cctx)
{
    ngx_gatekin_cache_node_t  *node;

    // Most ways out of a request come here without a lock, and this check spares them the mutex.
    if (!cctx->locked) {
        return;
    }

    cctx->locked = 0;

    ngx_shmtx_lock(&cctx->zone->shpool->mutex);

    node = ngx_gatekin_cache_find(cctx->zone->sh, cctx->hash);

    // The node may have been evicted, replaced by a store or locked anew since. Only a lock that
    // is still this request's own is removed, and with it any expired decision kept in the node.
    if (node && node->updating && node->lock_id == cctx->lock_id) {
        ngx_gatekin_cache_delete(cctx->zone, node);
    }

    ngx_shmtx_unlock(&cctx->zone->shpool->mutex);
}


// Runs when the request's pool is destroyed. The event lies in that pool, so a timer left in
// nginx's tree would later fire on freed memory.
static void
ngx_gatekin_cache_cleanup(void *data)
{
    ngx_gatekin_cache_ctx_t *cctx = (ngx_gatekin_cache_ctx_t *) data;

    if (cctx->wait.timer_set) {
        ngx_del_timer(&cctx->wait);
    }

    /* a request that ends before its answer */
    ngx_gatekin_cache_release(cctx);
}


/*
 * Cache-Control as far as a decision goes: no-store, private and no-cache
 * forbid keeping it; s-maxage, for shared caches, wins over max-age.
 * Unknown directives and malformed values are passed over.
 */

void
ngx_gatekin_cache_control_parse(u_char *p, size_t len,
    ngx_gatekin_cache_control_t *cc)
{
    u_char     *last, *name, *end, *val, *vend;
    ngx_int_t   n, s_maxage, max_age;
    size_t      nlen;

    last = p + len;
    // Kept apart from cc until the end, because s-maxage wins wherever it stands: both
    // "max-age=60, s-maxage=30" and the reverse order give 30. If a directive is repeated within
    // one call, its last value counts.
    s_maxage = -1;
    max_age = -1;

    while (p < last) {

        while (p < last && (*p == ' ' || *p == '\t' || *p == ',')) {
            p++;
        }

        name = p;

        while (p < last && *p != '=' && *p != ',' && *p != ' '
               && *p != '\t')
        {
            p++;
        }

        end = p;

        while (p < last && (*p == ' ' || *p == '\t')) {
            p++;
        }

        val = NULL;
        vend = NULL;

        if (p < last && *p == '=') {
            p++;

            while (p < last && (*p == ' ' || *p == '\t')) {
                p++;
            }

            // Inside quotes a comma belongs to the value, as in private="a, b", and must not start
            // a new directive. If the closing quote is missing, the value runs to the end of the
            // line.
            if (p < last && *p == '"') {
                val = ++p;

                while (p < last && *p != '"') {
                    p++;
                }

                vend = p;

                if (p < last) {
                    p++;
                }

            } else {
                val = p;

                while (p < last && *p != ',' && *p != ' ' && *p != '\t') {
                    p++;
                }

                vend = p;
            }
        }

        /* the rest up to the next comma */

        while (p < last && *p != ',') {
            p++;
        }

        nlen = end - name;

        // The length is checked along with the text, so that "no-storex" or "no" does not match. A
        // value makes no difference here: no-cache="x" forbids keeping the answer just like the
        // bare word.
        if ((nlen == 8 && ngx_strncasecmp(name, (u_char *) "no-store", 8)
                          == 0)
            || (nlen == 7 && ngx_strncasecmp(name, (u_char *) "private", 7)
                             == 0)
            || (nlen == 8 && ngx_strncasecmp(name, (u_char *) "no-cache", 8)
                             == 0))
        {
            cc->no_store = 1;
            continue;
        }

        if (val == NULL) {
            continue;
        }

        // An empty value, a sign, other characters or an overflow all become NGX_ERROR, which is
        // -1. It is turned into 0 below, since -1 would mean that no lifetime was given.
        n = (vend > val) ? ngx_atoi(val, vend - val) : NGX_ERROR;

        if (nlen == 7 && ngx_strncasecmp(name, (u_char *) "max-age", 7) == 0)
        {
            /* a malformed lifetime counts as already stale */
            max_age = (n == NGX_ERROR) ? 0 : n;

        } else if (nlen == 8
                   && ngx_strncasecmp(name, (u_char *) "s-maxage", 8) == 0)
        {
            s_maxage = (n == NGX_ERROR) ? 0 : n;
        }
    }

    n = (s_maxage >= 0) ? s_maxage : max_age;

    // Called once for each header line, so the shortest limit stands: 60 from one line and 30 from
    // the next leave 30. A line without a lifetime gives -1 and changes nothing.
    if (n >= 0 && (cc->max_age < 0 || n < cc->max_age)) {
        cc->max_age = n;
    }
}


// Without the module's context the variable does not exist. With one but without a cache context,
// as when the cache is off or the key is empty, it is BYPASS. The names are static, so no copy is
// needed.
static ngx_int_t
ngx_gatekin_cache_status_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_str_t                    *s;
    ngx_http_auth_request_ctx_t  *ctx;

    ctx = ngx_gatekin_request_ctx(r);

    if (ctx == NULL) {
        v->not_found = 1;
        return NGX_OK;
    }

    s = &ngx_gatekin_cache_status_names[ctx->cache ? ctx->cache->status
                                                   : NGX_GATEKIN_CACHE_BYPASS];

    v->data = s->data;
    v->len = s->len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return NGX_OK;
}


// Fills at most n entries but returns how many zones there are, so a caller can see from a result
// above n that its array was too short. With n = 0 nothing is written.
ngx_uint_t
ngx_gatekin_cache_stats(ngx_cycle_t *cycle, ngx_gatekin_cache_stats_t *st,
    ngx_uint_t n)
{
    ngx_uint_t                 i, count;
    ngx_list_part_t           *part;
    ngx_shm_zone_t            *shm_zone;
    ngx_gatekin_cache_sh_t    *sh;
    ngx_gatekin_cache_zone_t  *zone;

    count = 0;
    part = &cycle->shared_memory.part;
    shm_zone = (ngx_shm_zone_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            shm_zone = (ngx_shm_zone_t *) part->elts;
            i = 0;
        }

        // The cycle's list holds the zones of all modules. The tag is checked before data is cast,
        // since another module's data has a different layout.
        if (shm_zone[i].tag != &gatekin || shm_zone[i].data == NULL) {
            continue;
        }

        zone = (ngx_gatekin_cache_zone_t *) shm_zone[i].data;

        if (zone->sh == NULL) {
            continue;
        }

        if (count < n) {
            sh = zone->sh;

            st[count].name = shm_zone[i].shm.name;
            // The counters are read without the mutex, so under load they may not add up exactly
            // with one another.
            st[count].hits = sh->hits;
            st[count].misses = sh->misses;
            st[count].expired = sh->expired;
            st[count].stores = sh->stores;
            st[count].evictions = sh->evictions;
            st[count].entries = sh->entries;
            st[count].pages_total = sh->pages;

            // pfree is changed by other workers under this mutex as they allocate and free pages.
            // Subtracted from the base taken at the start, it gives the pages now in use.
            ngx_shmtx_lock(&zone->shpool->mutex);
            st[count].pages_used = sh->pages - zone->shpool->pfree;
            ngx_shmtx_unlock(&zone->shpool->mutex);
        }

        count++;
    }

    return count;
}
