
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


/* what a protected location caches, held in gatekin's location conf */
typedef struct {
    /* NULL: caching off */
    ngx_shm_zone_t            *shm_zone;
    ngx_http_complex_value_t  *key;
    /* of ngx_gatekin_cache_valid_t */
    ngx_array_t               *valid;
    ngx_flag_t                 body;
    ngx_int_t                  endpoint_index;
} ngx_gatekin_cache_conf_t;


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
char *ngx_gatekin_cache_merge_conf(ngx_conf_t *cf,
    ngx_gatekin_cache_conf_t *prev, ngx_gatekin_cache_conf_t *conf);
ngx_int_t ngx_gatekin_cache_add_variables(ngx_conf_t *cf);

/*
 * NGX_OK: a hit, ctx holds the decision (done, status, endpoint);
 * NGX_AGAIN: another request asks the authorizer for the key, this one
 * waits on a timer and runs the phases again; NGX_DECLINED: ask.
 */
ngx_int_t ngx_gatekin_cache_lookup(ngx_http_request_t *r,
    ngx_gatekin_cache_conf_t *conf, ngx_array_t *vars,
    ngx_http_auth_request_ctx_t *ctx);

/* NGX_AGAIN while waiting, NGX_OK once woken to look up again */
ngx_int_t ngx_gatekin_cache_resume(ngx_http_auth_request_ctx_t *ctx);

/* the subrequest's answer, each time nginx finalizes it */
void ngx_gatekin_cache_answer(ngx_http_request_t *sr,
    ngx_http_auth_request_ctx_t *ctx);

/* stores the decision just taken, or frees the key for others */
void ngx_gatekin_cache_update(ngx_http_request_t *r,
    ngx_gatekin_cache_conf_t *conf, ngx_array_t *vars,
    ngx_http_auth_request_ctx_t *ctx);

/* what a hit gives in place of the subrequest */
ngx_table_elt_t *ngx_gatekin_cache_challenge(
    ngx_http_auth_request_ctx_t *ctx);
ngx_str_t *ngx_gatekin_cache_value(ngx_http_auth_request_ctx_t *ctx,
    ngx_uint_t i);

void ngx_gatekin_cache_control_parse(u_char *p, size_t len,
    ngx_gatekin_cache_control_t *cc);

/* fills up to n zones' counters, returns how many zones there are */
ngx_uint_t ngx_gatekin_cache_stats(ngx_cycle_t *cycle,
    ngx_gatekin_cache_stats_t *st, ngx_uint_t n);

/* gatekin's request context, also after an internal redirect */
ngx_http_auth_request_ctx_t *ngx_gatekin_request_ctx(ngx_http_request_t *r);


#endif /* _GATEKIN_CACHE_H_INCLUDED_ */
