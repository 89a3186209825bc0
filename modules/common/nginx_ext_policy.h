
/*
 * URL and header bypass policies: read from the heartbeat reply and
 * matched against requests, both on the worker's event loop.
 */


#ifndef _NGINX_EXT_POLICY_H_INCLUDED_
#define _NGINX_EXT_POLICY_H_INCLUDED_


#include "nginx_ext_common.h"


typedef struct {
    ngx_regex_t          *regex;
    ngx_regex_compile_t   rc;
} url_pattern_t;


typedef struct {
    ngx_str_t             header_name;
    ngx_regex_t          *regex;
    ngx_regex_compile_t   rc;
} header_pattern_t;




ngx_int_t init_policy_mutex(ngx_conf_t *cf);
void cleanup_policy_mutex(ngx_cycle_t *cycle);
void policy_pool_destroy(ngx_cycle_t *cycle);
ngx_int_t process_policy_update(ngx_str_t *response, ngx_log_t *log);

/* should_bypass_request(): whether a bypass pattern exempts the request */
enum {
    NGX_EXT_BYPASSED = NGX_OK,
    NGX_EXT_NOT_BYPASSED = NGX_DONE
};

/*
 * spent: the matching work the request has used so far, raised by the
 * call and kept by the caller from 0 for each request; NULL gives the
 * call a budget of its own
 */
ngx_int_t should_bypass_request(ngx_str_t *uri, ngx_list_t *headers,
    ngx_uint_t *spent, ngx_log_t *log);


#endif /* _NGINX_EXT_POLICY_H_INCLUDED_ */
