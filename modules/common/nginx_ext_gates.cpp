
/*
 * The per-request gates of both modules.  Both link this unit; the one
 * bound at load time (gatekin's, loaded first) serves both, so the
 * sampler's window below exists once per worker.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"
#include "nginx_ext_gates.h"


typedef struct {
    time_t       current_second;
    ngx_uint_t   request_count;
    ngx_uint_t   sampled_count;
} ngx_http_sampling_state_t;


static ngx_http_sampling_state_t  sampling_state;


ngx_ext_gate_e
ngx_ext_gates_authorize(ngx_http_request_t *r, ngx_ext_gates_t *g,
    ngx_uint_t protect, ngx_uint_t fail_allow)
{
    ngx_uint_t  fail_closed;

    ngx_memzero(g, sizeof(ngx_ext_gates_t));

    fail_closed = protect && !fail_allow;

    if (!fail_closed && ngx_check_backoff_on() < 0) {
        return NGX_EXT_GATE_BACKOFF;
    }

    if (!protect) {
        return NGX_EXT_GATE_UNPROTECTED;
    }

    if (ngx_ext_gates_bypassed(r, g)) {
        return NGX_EXT_GATE_BYPASS;
    }

    /* the mirror keeps this mode for the request, asked or not */
    g->log_mode = get_log_mode_direct();
    g->mode_taken = 1;

    if (!fail_closed && should_log(g->log_mode) < 0) {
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
               ngx_http_get_module_ctx(r, gatekin);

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

    if (should_log(g->log_mode) < 0) {
        return NGX_EXT_GATE_NOLOG;
    }

    if (ngx_check_backoff_on() < 0) {
        return NGX_EXT_GATE_BACKOFF;
    }

    return NGX_EXT_GATE_PASS;
}


ngx_uint_t
ngx_ext_gates_bypassed(ngx_http_request_t *r, ngx_ext_gates_t *g)
{
    ngx_uint_t  generation;

    if (g->bypassed) {
        return 1;
    }

    /*
     * Read ahead of the match: an install in between only makes the next
     * call match again.
     */

    generation = ngx_ext->policy_generation.load(std::memory_order_relaxed);

    if (g->policy_checked && g->policy_generation == generation) {
        return 0;
    }

    g->policy_checked = 1;
    g->policy_generation = generation;

    /* each install counts, so none has been made yet: nothing to match */

    if (generation == 0) {
        return 0;
    }

    if (should_bypass_request(&r->uri, &r->headers_in.headers,
                              r->connection->log)
        == NGX_DONE)
    {
        return 0;
    }

    g->bypassed = 1;

    return 1;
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

    if (now != sampling_state.current_second) {
        sampling_state.current_second = now;
        sampling_state.request_count = 0;
        sampling_state.sampled_count = 0;
    }

    sampling_state.request_count++;

    limit = (rate * sampling_state.request_count + 99) / 100;

    if (sampling_state.sampled_count >= limit) {
        return 0;
    }

    sampling_state.sampled_count++;

    return 1;
}
