
/*
 * gatekin's decision cache: authorizer answers kept in a shared memory
 * zone of all workers, keyed by what the operator says a decision depends
 * on.
 */


#ifndef _GATEKIN_CACHE_H_INCLUDED_
#define _GATEKIN_CACHE_H_INCLUDED_


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_status.h"


/* one ext_auth_request_set assignment */
typedef struct {
    ngx_int_t                  index;
    ngx_http_complex_value_t   value;
    ngx_http_set_variable_pt   set_handler;
} ngx_http_auth_request_variable_t;


/*
 * The digest that ties a kept decision to its authorization target, in
 * hexadecimal: nginx's murmur hash, which the key goes through, shifts its
 * bytes as ints, and a byte above 0x7f there is undefined behaviour
 */
#define NGX_GATEKIN_CACHE_TARGET_LEN  (2 * 16)


/* what a protected location caches, held in gatekin's location conf */
typedef struct {
    /* NULL: caching off */
    ngx_shm_zone_t            *shm_zone;
    ngx_http_complex_value_t  *key;
    /* of ngx_gatekin_cache_valid_t */
    ngx_array_t               *valid;
    ngx_flag_t                 body;
    /*
     * the location's authorization URI and its server, digested: locations
     * share decisions only where they ask the same authorizer location
     */
    u_char                     target[NGX_GATEKIN_CACHE_TARGET_LEN];
} ngx_gatekin_cache_conf_t;


typedef struct ngx_gatekin_cache_ctx_s  ngx_gatekin_cache_ctx_t;


/* the authorizer's statuses that are decisions: 2xx, 401, 403 */
static constexpr bool
ngx_gatekin_is_decision(ngx_uint_t status)
{
    return (status >= NGX_HTTP_OK && status < NGX_HTTP_SPECIAL_RESPONSE)
           || status == NGX_HTTP_UNAUTHORIZED
           || status == NGX_HTTP_FORBIDDEN;
}


/* what the authorizer's Cache-Control allows */
typedef struct {
    ngx_uint_t                 no_store;
    /* seconds; -1 without max-age or s-maxage */
    ngx_int_t                  max_age;
} ngx_gatekin_cache_control_t;


/* the counters of one zone, for the status page */
typedef ngx_ext_status_cache_t  ngx_gatekin_cache_stats_t;


char *ngx_gatekin_cache_zone(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *ngx_gatekin_cache(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *ngx_gatekin_cache_key(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *ngx_gatekin_cache_valid(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);

void ngx_gatekin_cache_create_conf(ngx_gatekin_cache_conf_t *conf);
/* uri: the location's authorization URI, whose target the digest names */
char *ngx_gatekin_cache_merge_conf(ngx_conf_t *cf,
    ngx_gatekin_cache_conf_t *prev, ngx_gatekin_cache_conf_t *conf,
    ngx_str_t *uri);
ngx_int_t ngx_gatekin_cache_add_variables(ngx_conf_t *cf);

/*
 * NGX_OK: a hit, *d holds the kept decision; NGX_AGAIN: another request
 * asks the authorizer for the key, this one runs the phases again when it
 * may look again; NGX_DECLINED: ask the authorizer.  *cctx is the
 * request's lookup, made on the first call.
 */
ngx_int_t ngx_gatekin_cache_lookup(ngx_http_request_t *r,
    ngx_gatekin_cache_conf_t *conf, ngx_array_t *vars,
    ngx_gatekin_cache_ctx_t **cctx, ngx_gatekin_decision_t *d);

/*
 * Keeps the authorizer's decision d for the request's key as long as the
 * location and the answer's Cache-Control lines allow; with d NULL, or
 * nothing to keep, frees the key for the requests that wait on it.
 */
void ngx_gatekin_cache_store(ngx_http_request_t *r,
    ngx_gatekin_cache_conf_t *conf, ngx_array_t *vars,
    ngx_gatekin_cache_ctx_t *cctx, ngx_gatekin_decision_t *d,
    ngx_ext_lines_t cache_control);

void ngx_gatekin_cache_control_parse(u_char *p, size_t len,
    ngx_gatekin_cache_control_t *cc);

/* fills up to n zones' counters, returns how many zones there are */
ngx_uint_t ngx_gatekin_cache_stats(ngx_cycle_t *cycle,
    ngx_gatekin_cache_stats_t *st, ngx_uint_t n);

/* gatekin's request context, also after an internal redirect */
ngx_http_auth_request_ctx_t *ngx_gatekin_request_ctx(ngx_http_request_t *r);


#endif /* _GATEKIN_CACHE_H_INCLUDED_ */
