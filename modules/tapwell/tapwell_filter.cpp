
/*
 * tapwell's filters: the header filter decides once per response whether
 * it is mirrored; the body filter captures the body and, at the last
 * buffer, has the record built and queued.  Nothing here waits for a
 * collector.
 */


#include "ngx_ext_nginx.h"
#include "tapwell.h"


static ngx_int_t ngx_access_log_filter_header(ngx_http_request_t *r);
static ngx_int_t ngx_access_log_response_body_filter(ngx_http_request_t *r,
    ngx_chain_t *in);
static int ngx_is_module_enabled(ngx_http_request_t *r,
    ngx_str_t *opc_endpoint);
static ngx_http_response_body_ctx_t *ngx_http_response_body_set_ctx(
    ngx_http_request_t *r, ngx_ext_gates_t *gates, ngx_str_t *opc_endpoint);
static void ngx_access_log_send_record(ngx_http_request_t *r,
    ngx_http_response_body_ctx_t *ctx);
static void ngx_access_log_outcome(ngx_http_request_t *r, ngx_int_t counter,
    const char *outcome);
static void ngx_access_log_not_mirrored(ngx_http_request_t *r);
static ngx_int_t ngx_http_next_header_filter_stub(ngx_http_request_t *r);
static ngx_int_t ngx_http_next_body_filter_stub(ngx_http_request_t *r,
    ngx_chain_t *in);


static ngx_http_output_header_filter_pt  ngx_http_next_header_filter;
static ngx_http_output_body_filter_pt    ngx_http_next_body_filter;


void
ngx_ext_filters_install(void)
{
    ngx_http_next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_access_log_filter_header;

    ngx_http_next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_access_log_response_body_filter;

    if (ngx_http_next_header_filter == NULL) {
        ngx_http_next_header_filter = ngx_http_next_header_filter_stub;
    }

    if (ngx_http_next_body_filter == NULL) {
        ngx_http_next_body_filter = ngx_http_next_body_filter_stub;
    }
}


static ngx_int_t
ngx_http_next_header_filter_stub(ngx_http_request_t *r)
{
    return NGX_OK;
}


static ngx_int_t
ngx_http_next_body_filter_stub(ngx_http_request_t *r, ngx_chain_t *in)
{
    return NGX_OK;
}


/* header filter */

static ngx_int_t
ngx_access_log_filter_header(ngx_http_request_t *r)
{
    ngx_int_t                      rc;
    ngx_str_t                      opc_endpoint;
    ngx_log_t                     *log;
    ngx_ext_gates_t                gates;
    ngx_http_response_body_ctx_t  *ctx;

    log = r->connection->log;

    if (!ngx_is_module_enabled(r, &opc_endpoint)) {
        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "ngx_access_log_filter_header: moving to next header filter");
        ngx_access_log_not_mirrored(r);
        return ngx_http_next_header_filter(r);
    }

    switch (ngx_ext_gates_mirror(r, &gates)) {

    case NGX_EXT_GATE_PASS:
        break;

    case NGX_EXT_GATE_SAMPLING:
        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "ngx_access_log_filter_header: skipping logs due to sampling");
        ngx_ext_count(ngx_ext->log_stats.log_skipped_in_sampling);
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_SAMPLED_OUT,
                               "sampled_out");
        return ngx_http_next_header_filter(r);

    case NGX_EXT_GATE_NOLOG:
        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "ngx_access_log_filter_header: logging disabled "
                      "moving to next header filter");
        ngx_ext_count(ngx_ext->log_stats.logging_disabled);
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_NOLOGGING,
                               "nologging");
        return ngx_http_next_header_filter(r);

    case NGX_EXT_GATE_BACKOFF:
        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                   "ngx_access_log_filter_header: skipping logs due to backoff");
        ngx_ext_count(ngx_ext->log_stats.log_skipped_in_backoff);
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_BACKOFF, "backoff");
        return ngx_http_next_header_filter(r);

    default:
        /* a header-only subrequest (never the main request), or bypassed */
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_BYPASS, "bypass");
        return ngx_http_next_header_filter(r);
    }

    /* until its record is queued */
    ngx_access_log_outcome(r, -1, "dropped");

    ngx_ext_count(ngx_ext->log_stats.hdr_filter_hit);

    ctx = ngx_http_response_body_set_ctx(r, &gates, &opc_endpoint);

    if (ctx == NULL) {
        /* the response goes on as it is, without a record */
        ngx_ext_count(ngx_ext->log_stats.hdr_filter_fail);
        ngx_log_error(NGX_LOG_WARN, log, 0,
                      "ngx_access_log_filter_header: no memory");
        return ngx_http_next_header_filter(r);
    }

    if (should_log_payload(ctx->gates.log_mode) == NGX_EXT_LOG_GO) {

        /* file-backed bodies are read into memory for us by the copy filter */
        r->filter_need_in_memory = 1;

        /*
         * A request body in a temporary file would otherwise be removed as
         * soon as the upstream has answered, before the record reads it.
         */
        if (ngx_ext->force_read_payload_file && r == r->main && r->request_body
            && r->request_body->temp_file)
        {
            r->preserve_body = 1;
        }
    }

    rc = ngx_http_next_header_filter(r);

    /*
     * nginx's own header filters mark a response without body (HEAD, 204,
     * 304); no body filter sees it, so its record is built here.
     */

    if (r->header_only && !ctx->done) {
        ngx_ext_count(ngx_ext->log_stats.hdr_only);
        ngx_access_log_send_record(r, ctx);
    }

    return rc;
}


/*
 * $ext_mirror and the status page: what became of the client's response.
 * Subrequests show the main request's.
 */

static void
ngx_access_log_outcome(ngx_http_request_t *r, ngx_int_t counter,
    const char *outcome)
{
    if (r != r->main) {
        return;
    }

    if (counter >= 0) {
        ngx_ext_status_add((ngx_ext_status_counter_e) counter, 1);
    }

    ngx_ext_status_set(r, NGX_EXT_VAR_MIRROR, outcome);
}


/*
 * A response without an endpoint: off where the block turned records off;
 * where gatekin passed the request without asking, for the reason it
 * passed; where it decided otherwise, for want of the authorizer's
 * address; elsewhere the mirror is off.
 */

static void
ngx_access_log_not_mirrored(ngx_http_request_t *r)
{
    ngx_str_t                           d;
    ngx_http_response_body_loc_conf_t  *conf;

    conf = (ngx_http_response_body_loc_conf_t *)
           ngx_http_get_module_loc_conf(r, tapwell);

    if (conf->records_off) {
        ngx_access_log_outcome(r, -1, "off");
        return;
    }

    if (r != r->main
        || ngx_ext_status_get(r, NGX_EXT_VAR_AUTH_DECISION, &d) != NGX_OK)
    {
        return;
    }

    if (d.len == 6 && ngx_strncmp(d.data, "bypass", 6) == 0) {
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_BYPASS, "bypass");

    } else if (d.len == 7 && ngx_strncmp(d.data, "backoff", 7) == 0) {
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_BACKOFF, "backoff");

    } else if (d.len == 9 && ngx_strncmp(d.data, "nologging", 9) == 0) {
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_NOLOGGING,
                               "nologging");

    } else {
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_NO_ENDPOINT,
                               "no_endpoint");
    }
}


static int
ngx_is_module_enabled(ngx_http_request_t *r, ngx_str_t *opc_endpoint)
{
    ngx_http_response_body_loc_conf_t  *conf;

    conf = (ngx_http_response_body_loc_conf_t *)
           ngx_http_get_module_loc_conf(r, tapwell);

    /* ext_auth_log_server off: neither form, whoever authorized */
    if (conf->records_off) {
        return 0;
    }

    if (conf->remote_auth_log_server.len) {
        *opc_endpoint = conf->remote_auth_log_server;
        return 1;
    }

    if (ngx_get_opc_lb_endpoint(r, opc_endpoint) == NGX_OK) {
        return 1;
    }

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "Couldnt find opc endpoint");

    return 0;
}


static ngx_http_response_body_ctx_t *
ngx_http_response_body_set_ctx(ngx_http_request_t *r, ngx_ext_gates_t *gates,
    ngx_str_t *opc_endpoint)
{
    ngx_http_response_body_ctx_t  *ctx;

    ctx = (ngx_http_response_body_ctx_t *)
          ngx_pcalloc(r->pool, sizeof(ngx_http_response_body_ctx_t));
    if (ctx == NULL) {
        return NULL;
    }

    ctx->gates = *gates;
    ctx->opc_endpoint = *opc_endpoint;
    ctx->resp_body_truncated = 0;

    ngx_http_set_ctx(r, ctx, tapwell);

    return ctx;
}


static void
ngx_access_log_send_record(ngx_http_request_t *r,
    ngx_http_response_body_ctx_t *ctx)
{
    ngx_ext_record_rc_e                 rc;
    ngx_http_response_body_loc_conf_t  *conf;

    conf = (ngx_http_response_body_loc_conf_t *)
           ngx_http_get_module_loc_conf(r, tapwell);

    ctx->done = 1;

    ngx_ext_count(ngx_ext->log_stats.logs_sent);

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "[QUORVEX] body_filter: last buffer, calling %s, "
                  "total_buf_size=%uz",
                  conf->remote_auth_log_server.len ? "merged_log"
                                                   : "response_log",
                  conf->total_buffer_size);

    if (conf->remote_auth_log_server.len) {
        rc = ngx_ext_send_http_merged_log(r, &ctx->opc_endpoint,
                                          ctx->gates.log_mode, conf);

    } else {
        rc = ngx_ext_send_http_response_log(r, &ctx->opc_endpoint,
                                            ctx->gates.log_mode, conf);
    }

    /* a record not built is as lost to the collector as one dropped */
    if (rc == NGX_EXT_RECORD_FAILED) {
        ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_BUILD_FAILED, 1);
    }

    ngx_access_log_outcome(r, -1, rc == NGX_EXT_RECORD_QUEUED ? "sent"
                                                              : "dropped");
}


/* body filter */

static ngx_int_t
ngx_access_log_response_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    off_t                               size, room, want;
    size_t                              held;
    ngx_int_t                           rc;
    ngx_str_t                           opc_endpoint;
    ngx_log_t                          *log;
    ngx_buf_t                          *b, *cb;
    ngx_uint_t                          capture, last;
    ngx_chain_t                        *cl;
    ngx_http_response_body_ctx_t       *ctx;
    ngx_http_response_body_loc_conf_t  *conf;
    u_char                             *p;

    log = r->connection->log;

    if (in == NULL) {
        return ngx_http_next_body_filter(r, in);
    }

    /*
     * Only a mirrored response has a context, and it keeps the endpoint
     * the header filter found: no variable lookup per buffer.  Without
     * one, the endpoint is looked up only to count the miss.
     */

    ctx = (ngx_http_response_body_ctx_t *) ngx_http_get_module_ctx(r, tapwell);

    if (ctx == NULL) {
        if (ngx_is_module_enabled(r, &opc_endpoint)) {
            ngx_ext_count(ngx_ext->log_stats.body_filter_hit);
            ngx_ext_count(ngx_ext->log_stats.ctx_lookup_fail);
        }

        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                "ngx_access_log_response_body_filter: moving to next body filter");
        return ngx_http_next_body_filter(r, in);
    }

    ngx_ext_count(ngx_ext->log_stats.body_filter_hit);

    if (ctx->done) {
        return ngx_http_next_body_filter(r, in);
    }

    /*
     * A pattern installed while the response is under way stops its
     * record for good; the policy is asked again only once it changed.
     */
    if (ngx_ext_gates_bypassed(r, &ctx->gates)) {
        ctx->done = 1;
        ngx_access_log_outcome(r, NGX_EXT_STATUS_MIRROR_BYPASS, "bypass");
        return ngx_http_next_body_filter(r, in);
    }

    conf = (ngx_http_response_body_loc_conf_t *)
           ngx_http_get_module_loc_conf(r, tapwell);

    capture = (should_log_payload(ctx->gates.log_mode) == NGX_EXT_LOG_GO);
    cb = &ctx->buffer;

    /*
     * The capture buffer is as large as the body announced, if that is
     * less than the configured size; an empty body has none.
     */

    want = 0;

    if (capture && cb->start == NULL) {
        want = (off_t) conf->body_buffer_size;

        if (r->headers_out.content_length_n >= 0) {
            want = ngx_min(want, r->headers_out.content_length_n);
        }
    }

    if (want > 0) {
        cb->start = (u_char *) ngx_palloc(r->pool, (size_t) want);
        if (cb->start == NULL) {
            /* the response goes on as it is, without a record */
            ngx_ext_count(ngx_ext->log_stats.alloc_fail);
            ctx->done = 1;
            return ngx_http_next_body_filter(r, in);
        }

        cb->end = cb->start + want;
        cb->pos = cb->start;
        cb->last = cb->start;
    }

    last = 0;

    if (r->header_only) {
        ngx_ext_count(ngx_ext->log_stats.hdr_only);
        last = 1;
    }

    /*
     * Every link's end flags are looked at, also once the capture buffer
     * is full and for empty links: missing the end would lose the record.
     */

    for (cl = in; cl; cl = cl->next) {
        b = cl->buf;

        if (b->last_buf || b->last_in_chain) {
            last = 1;
        }

        if (!capture || !ngx_buf_in_memory(b)) {
            continue;
        }

        size = b->last - b->pos;

        if (size == 0) {
            continue;
        }

        room = cb->end - cb->last;

        /*
         * A body longer than announced gets the configured size after
         * all, so that it is cut where it always was.
         */
        if (size > room
            && (size_t) (cb->end - cb->start) < conf->body_buffer_size)
        {
            p = (u_char *) ngx_palloc(r->pool, conf->body_buffer_size);
            if (p == NULL) {
                ngx_ext_count(ngx_ext->log_stats.alloc_fail);
                ctx->done = 1;
                return ngx_http_next_body_filter(r, in);
            }

            held = cb->last - cb->start;

            if (held) {
                ngx_memcpy(p, cb->start, held);
            }

            cb->start = p;
            cb->pos = p;
            cb->last = p + held;
            cb->end = p + conf->body_buffer_size;

            room = cb->end - cb->last;
        }

        if (size > room) {
            /* what is left out makes the captured body a truncated one */
            ctx->resp_body_truncated = 1;
            size = room;
        }

        if (size) {
            cb->last = ngx_cpymem(cb->last, b->pos, (size_t) size);
        }
    }

    if (last) {
        ngx_access_log_send_record(r, ctx);
    }

    rc = ngx_http_next_body_filter(r, in);

    if (rc != NGX_OK) {
        ngx_ext_count(ngx_ext->log_stats.next_pass_fail);
        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "ngx_http_next_body_filter failure rc:%d", (int) rc);
    }

    return rc;
}
