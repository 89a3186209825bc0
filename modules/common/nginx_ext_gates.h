
/*
 * The per-request gates of both modules: logging mode, backoff, sampling
 * and bypass.  Each request asks them once, in one order per module, and
 * keeps the answers in its context (ngx_ext_gates_t); the bypass policy is
 * asked again only once a newer policy has been installed.  Header
 * patterns stop the mirror only: a client chooses its headers.  Event loop
 * only.
 */


#ifndef _NGINX_EXT_GATES_H_INCLUDED_
#define _NGINX_EXT_GATES_H_INCLUDED_


#include "nginx_ext_common.h"


/* the gate that stopped a request, or NGX_EXT_GATE_PASS */
typedef enum {
    NGX_EXT_GATE_PASS = 0,
    NGX_EXT_GATE_UNPROTECTED,
    NGX_EXT_GATE_SUBREQUEST,
    NGX_EXT_GATE_SAMPLING,
    NGX_EXT_GATE_BYPASS,
    NGX_EXT_GATE_NOLOG,
    NGX_EXT_GATE_BACKOFF
} ngx_ext_gate_e;


/*
 * The access phase's first entry.  protect: the location names an
 * authorizer; fail_allow: its ext_auth_fail_allow.  Only a URL pattern
 * exempts a request from authorization; a location that refuses service
 * without a decision is asked whatever the controller sends (bypass,
 * backoff, the "nologging" mode).
 */
ngx_ext_gate_e ngx_ext_gates_authorize(ngx_http_request_t *r,
    ngx_ext_gates_t *g, ngx_uint_t protect, ngx_uint_t fail_allow);

/*
 * The mirror's header filter.  Starts from the access phase's answers
 * when gatekin kept some for the request.
 */
ngx_ext_gate_e ngx_ext_gates_mirror(ngx_http_request_t *r,
    ngx_ext_gates_t *g);

/*
 * 1 when a bypass policy of either kind exempts the request from the
 * mirror: for good once one does
 */
ngx_uint_t ngx_ext_gates_bypassed(ngx_http_request_t *r, ngx_ext_gates_t *g);

/* the per-second sampler: 1 take the request, 0 leave it out */
ngx_int_t should_sample_request(ngx_http_request_t *r);


#endif /* _NGINX_EXT_GATES_H_INCLUDED_ */
