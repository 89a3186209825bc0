
/*
 * The per-request gates of both modules: logging mode, backoff, sampling
 * and bypass, asked once per request.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"
#include "nginx_ext_gates.h"


static ngx_uint_t ngx_ext_gates_match(ngx_http_request_t *r,
    ngx_ext_gates_t *g, ngx_uint_t headers);


ngx_ext_gate_e
ngx_ext_gates_authorize(ngx_http_request_t *r, ngx_ext_gates_t *g,
    ngx_uint_t protect, ngx_uint_t fail_allow)
{
    ngx_uint_t  fail_closed;

    ngx_memzero(g, sizeof(ngx_ext_gates_t));

    /* where failures are refused, nothing the controller sends skips */
    fail_closed = protect && !fail_allow;

    if (!fail_closed && ngx_check_backoff_on() == NGX_EXT_BACKOFF_ON) {
        return NGX_EXT_GATE_BACKOFF;
    }

    if (!protect) {
        return NGX_EXT_GATE_UNPROTECTED;
    }

    /*
     * Only the path, as nginx normalised it, can skip authorization: a
     * header pattern matches what the client chose to send.
     */

    if (!fail_closed && ngx_ext_gates_match(r, g, 0)) {
        return NGX_EXT_GATE_BYPASS;
    }

    /* the mirror keeps this mode for the request, asked or not */
    g->log_mode = get_log_mode_direct();
    g->mode_taken = 1;

    if (!fail_closed && should_log(g->log_mode) == NGX_EXT_LOG_SKIP) {
        return NGX_EXT_GATE_NOLOG;
    }

    return NGX_EXT_GATE_PASS;
}


ngx_ext_gate_e
ngx_ext_gates_mirror(ngx_http_request_t *r, ngx_ext_gates_t *g)
{
    ngx_http_auth_request_ctx_t  *actx;

    /*
     * A header-only subrequest (an authorization or a mirror subrequest)
     * never reaches the body filter: it takes no sampling turn.
     */

    if (r != r->main && r->header_only) {
        return NGX_EXT_GATE_SUBREQUEST;
    }

    actx = (ngx_http_auth_request_ctx_t *)
               ngx_http_get_module_ctx(r, (*ngx_ext->gatekin));

    if (actx) {
        *g = actx->gates;

    } else {
        ngx_memzero(g, sizeof(ngx_ext_gates_t));
    }

    if (should_sample_request(r) <= 0) {
        return NGX_EXT_GATE_SAMPLING;
    }

    if (ngx_ext_gates_bypassed(r, g)) {
        return NGX_EXT_GATE_BYPASS;
    }

    if (!g->mode_taken) {
        g->log_mode = get_log_mode_direct();
        g->mode_taken = 1;
    }

    if (should_log(g->log_mode) == NGX_EXT_LOG_SKIP) {
        return NGX_EXT_GATE_NOLOG;
    }

    if (ngx_check_backoff_on() == NGX_EXT_BACKOFF_ON) {
        return NGX_EXT_GATE_BACKOFF;
    }

    return NGX_EXT_GATE_PASS;
}


ngx_uint_t
ngx_ext_gates_bypassed(ngx_http_request_t *r, ngx_ext_gates_t *g)
{
    return ngx_ext_gates_match(r, g, 1);
}


/*
 * Whether a URL pattern, or with headers a header pattern too, exempts
 * the request; each kind is matched again only once a newer policy has
 * been installed.
 */

static ngx_uint_t
ngx_ext_gates_match(ngx_http_request_t *r, ngx_ext_gates_t *g,
    ngx_uint_t headers)
{
    ngx_uint_t  generation;

    if (g->url_bypassed || (headers && g->header_bypassed)) {
        return 1;
    }

    /*
     * Read ahead of the match: an install in between only makes the next
     * call match again.
     */

    generation = ngx_ext->policy_generation.load(std::memory_order_relaxed);

    if (g->policy_generation != generation) {
        g->policy_generation = generation;
        g->url_checked = 0;
        g->header_checked = 0;
    }

    /* each install counts, so none has been made yet: nothing to match */

    if (generation == 0) {
        return 0;
    }

    if (!g->url_checked) {
        g->url_checked = 1;

        if (should_bypass_request(&r->uri, NULL, &g->match_spent,
                                  r->connection->log)
            == NGX_EXT_BYPASSED)
        {
            g->url_bypassed = 1;
            return 1;
        }
    }

    if (!headers || g->header_checked) {
        return 0;
    }

    g->header_checked = 1;

    if (should_bypass_request(NULL, &r->headers_in.headers, &g->match_spent,
                              r->connection->log)
        == NGX_EXT_BYPASSED)
    {
        g->header_bypassed = 1;
        return 1;
    }

    return 0;
}


/*
 * Takes the first request of each second, then whenever the taken count
 * falls behind the rounded-up share of the rate.
 */

ngx_int_t
should_sample_request(ngx_http_request_t *r)
{
    time_t      now;
    ngx_uint_t  rate, limit;

    rate = ngx_ext->sampling_rate.load(std::memory_order_relaxed);

    if (rate == 0 || rate == 100) {
        return 1;
    }

    now = ngx_time();

    if (now != ngx_ext->sampling_second) {
        ngx_ext->sampling_second = now;
        ngx_ext->sampling_requests = 0;
        ngx_ext->sampling_sampled = 0;
    }

    ngx_ext->sampling_requests++;

    limit = (rate * ngx_ext->sampling_requests + 99) / 100;

    if (ngx_ext->sampling_sampled >= limit) {
        return 0;
    }

    ngx_ext->sampling_sampled++;

    return 1;
}
