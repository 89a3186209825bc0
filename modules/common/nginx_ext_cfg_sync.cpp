
/*
 * Logging-mode text forms and gates, and the heartbeat exchange with the
 * controller: its request, and what its reply changes.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"
#include "nginx_ext_writer.h"


// Turns logging modes into text and into yes/no gates, and keeps the run-time settings in step
// with the controller. ngx_send_cfg_sync_request() builds a request that reports the current mode,
// then hands it to the transport with parse_cfg_sync_response() as the reply handler. That handler
// passes the same bytes to three independent updaters and then to the policy code. The updaters
// store into atomics in ngx_ext, which the gates and the sampler read without a lock.
#define NGX_EXT_LOG_LEVEL_HDR      "X-Qv-Logging-Level: "
#define NGX_EXT_BACKOFF_HDR        "X-Qv-Backoff-Duration: "
#define NGX_EXT_SAMPLING_HDR       "X-Qv-Sampling-Rate: "

// Longest value kept, without the NUL, so receiving buffers are one byte larger. The two numeric
// widths fit the largest accepted values: 15000 has five digits, 100 has three.
#define NGX_EXT_LOG_LEVEL_MAX_LEN  255
#define NGX_EXT_BACKOFF_MAX_LEN    5
#define NGX_EXT_SAMPLING_MAX_LEN   3

#define NGX_EXT_BACKOFF_MAX        15000
#define NGX_EXT_SAMPLING_MAX       100


static u_char *ngx_ext_find_header_value(const u_char *buf, ssize_t len,
    const char *name, size_t name_len, size_t max, u_char *out);


// Indexed by LogMode, so the order must follow the enum: entry 3, "nologging", is NoLogMode. The
// same words are sent in the heartbeat and recognised in its reply.
static const char  *const ngx_ext_log_mode_text[] = {
    "default",
    "metadata",
    "minimum",
    "nologging"
};


const char *
get_log_mode_str(LogMode mode)
{
    // The table has four entries, so a mode of 4 or more gets "unknown" instead of an index past
    // the end.
    if ((ngx_uint_t) mode < sizeof(ngx_ext_log_mode_text) / sizeof(char *)) {
        return ngx_ext_log_mode_text[mode];
    }

    return "unknown";
}


// The match is exact and case-sensitive. NULL, an empty string and an unknown word all give
// DefaultLogMode, the mode that logs the most.
LogMode
get_log_mode(const char *str)
{
    ngx_uint_t  i;

    if (str == NULL) {
        return DefaultLogMode;
    }

    for (i = 0; i < sizeof(ngx_ext_log_mode_text) / sizeof(char *); i++) {
        if (ngx_strcmp(str, ngx_ext_log_mode_text[i]) == 0) {
            return (LogMode) i;
        }
    }

    return DefaultLogMode;
}


// The answer is not a boolean: skip is -1, which C++ treats as true, so callers must compare with
// 0, as the gates do with "< 0".
int
should_log(LogMode mode)
{
    return (mode == NoLogMode) ? NGX_EXT_LOG_SKIP : NGX_EXT_LOG_GO;
}


// Minimum mode passes should_log() but stops here, so a record can be wanted without its headers.
int
should_log_header(LogMode mode)
{
    if (mode == DefaultLogMode || mode == MetaDataLogMode) {
        return NGX_EXT_LOG_GO;
    }

    return NGX_EXT_LOG_SKIP;
}


int
should_log_payload(LogMode mode)
{
    return (mode == DefaultLogMode) ? NGX_EXT_LOG_GO : NGX_EXT_LOG_SKIP;
}


// Uses the mode in force now, not the one a request stored in its gates, so a change made since
// then applies.
int
should_log_thread(void)
{
    return should_log(get_log_mode_direct());
}


LogMode
get_log_mode_direct(void)
{
    // Relaxed order is enough because the mode stands alone: no other data is published through
    // it.
    return ngx_ext->sensor_log_mode.load(std::memory_order_relaxed);
}


// Sets *out_log_mode in both cases. FOUND says only that gatekin's context exists; mode_taken is
// not consulted here.
int
get_log_mode_from_auth(ngx_http_request_t *r, LogMode *out_log_mode)
{
    ngx_http_auth_request_ctx_t  *ctx;

    // The macro reads ctx_index from a module object, hence the dereference of the shared pointer
    // to gatekin's module.
    ctx = (ngx_http_auth_request_ctx_t *)
              ngx_http_get_module_ctx(r, (*ngx_ext->gatekin));

    if (ctx == NULL) {
        *out_log_mode = DefaultLogMode;
        return NGX_EXT_AUTH_MODE_NONE;
    }

    *out_log_mode = ctx->gates.log_mode;

    return NGX_EXT_AUTH_MODE_FOUND;
}


/*
 * The optional host and instance lines are left out when they would not
 * leave room for the line that ends every request; 0 when not even the
 * fixed lines fit.
 */

size_t
ngx_ext_build_cfg_sync_request(u_char *buf, size_t size, ngx_log_t *log)
{
    u_char            *last;
    ngx_str_t         *host;
    ngx_ext_writer_t   w;
    u_char             tail[64];

    static ngx_str_t  hostname_hdr = ngx_string("X-Qv-Sensor-Hostname: ");
    static ngx_str_t  instance_hdr = ngx_string("X-Qv-Sensor-Instance: ");

    ngx_ext_writer_init(&w, buf, size, NULL);

    // Formatted first so that its exact length can be held back before the optional lines compete
    // for room. The longest mode, "nologging", makes 27 + 9 + 4 = 40 bytes, within the 64 of tail.
    // ngx_slprintf() adds no NUL, so the length comes from last.
    last = ngx_slprintf(tail, tail + sizeof(tail),
                        "X-Qv-Sensor-Logging-Level: %s\r\n\r\n",
                        get_log_mode_str(get_log_mode_direct()));

    (void) ngx_ext_writer_printf(&w, "POST %s HTTP/1.1\r\nHost: %s\r\n",
                                 NGX_EXT_HEARTBEAT_PATH,
                                 NGX_EXT_SERVICE_HOST);
    (void) ngx_ext_writer_hold(&w, last - tail);

    if (w.refused) {
        return 0;
    }

    host = (ngx_str_t *) &ngx_cycle->hostname;

    // The order of the conditions matters: exchange() runs only after the line was refused, and it
    // returns 0 just the first time, so later heartbeats do not repeat the warning.
    if (host->len
        && ngx_ext_writer_parts(&w, { hostname_hdr, *host, ngx_ext_lit(CRLF) })
           != NGX_OK
        && ngx_ext->hb_hostname_cut.exchange(1) == 0)
    {
        ngx_log_error(NGX_LOG_WARN, log, 0,
                      "heartbeat: host name of %uz bytes left out, "
                      "it does not fit the request buffer", host->len);
    }

    if (ngx_ext->instance_name.len
        && ngx_ext_writer_parts(&w, { instance_hdr, ngx_ext->instance_name,
                                      ngx_ext_lit(CRLF) })
           != NGX_OK
        && ngx_ext->hb_instance_cut.exchange(1) == 0)
    {
        ngx_log_error(NGX_LOG_WARN, log, 0,
                      "heartbeat: instance name of %uz bytes left out, "
                      "it does not fit the request buffer",
                      ngx_ext->instance_name.len);
    }

    // Must come before the append below, which uses the room that was held.
    ngx_ext_writer_release(&w);

    /* held for it above */
    (void) ngx_ext_writer_append(&w, tail, last - tail);

    return ngx_ext_writer_len(&w);
}


ssize_t
parse_cfg_sync_response(u_char *buf, ssize_t len, ngx_log_t *log)
{
    ngx_str_t  response;

    // These run ahead of the check for an empty reply so that each can count it. A value refused
    // by one does not stop the others.
    update_logging_level(buf, len, log);
    update_backoff_duration(buf, len, log);
    update_sampling_rate(buf, len, log);

    if (buf == NULL || len <= 0) {
        return 0;
    }

    response.data = buf;
    response.len = (size_t) len;

    (void) process_policy_update(&response, log);

    return 0;
}


void
update_logging_level(const u_char *buf, ssize_t len, ngx_log_t *log)
{
    LogMode  mode;
    u_char   value[NGX_EXT_LOG_LEVEL_MAX_LEN + 1];

    if (buf == NULL || len <= 0) {
        ngx_ext_count(ngx_ext->log_stats.log_level_msg_invalid);
        return;
    }

    // A reply without this header keeps the current mode and counts nothing.
    if (ngx_ext_find_header_value(buf, len, NGX_EXT_LOG_LEVEL_HDR,
                                  sizeof(NGX_EXT_LOG_LEVEL_HDR) - 1,
                                  NGX_EXT_LOG_LEVEL_MAX_LEN, value)
        == NULL)
    {
        return;
    }

    mode = get_log_mode((const char *) value);

    // This load and the store below are not one atomic step; they rely on heartbeats running one
    // at a time.
    if (mode == get_log_mode_direct()) {
        return;
    }

    ngx_ext->sensor_log_mode.store(mode, std::memory_order_relaxed);

    // Prints the received word beside the mode it mapped to, so an unknown word shows up with 0.
    ngx_log_error(NGX_LOG_INFO, log, 0, "Logging mode changed to %s (%d)",
                  value, (int) mode);
    ngx_ext_count(ngx_ext->log_stats.log_level_changed);
}


void
update_backoff_duration(const u_char *buf, ssize_t len, ngx_log_t *log)
{
    int     n;
    u_char  value[NGX_EXT_BACKOFF_MAX_LEN + 1];

    if (buf == NULL || len <= 0) {
        ngx_ext_count(ngx_ext->log_stats.backoff_duration_msg_invalid);
        return;
    }

    if (ngx_ext_find_header_value(buf, len, NGX_EXT_BACKOFF_HDR,
                                  sizeof(NGX_EXT_BACKOFF_HDR) - 1,
                                  NGX_EXT_BACKOFF_MAX_LEN, value)
        == NULL)
    {
        return;
    }

    n = atoi((const char *) value);

    // Both ends are allowed. A refused value, such as 20000, leaves the old duration in force.
    if (n < 0 || n > NGX_EXT_BACKOFF_MAX) {
        return;
    }

    if ((ngx_msec_int_t) n
        == ngx_ext->backoff_duration.load(std::memory_order_relaxed))
    {
        return;
    }

    ngx_ext->backoff_duration.store(n, std::memory_order_relaxed);

    ngx_log_error(NGX_LOG_INFO, log, 0, "Backoff duration changed to %d", n);
    ngx_ext_count(ngx_ext->log_stats.backoff_duration_changed);
}


void
update_sampling_rate(const u_char *buf, ssize_t len, ngx_log_t *log)
{
    int     n;
    u_char  value[NGX_EXT_SAMPLING_MAX_LEN + 1];

    if (buf == NULL || len <= 0) {
        ngx_ext_count(ngx_ext->log_stats.sampling_rate_msg_invalid);
        return;
    }

    if (ngx_ext_find_header_value(buf, len, NGX_EXT_SAMPLING_HDR,
                                  sizeof(NGX_EXT_SAMPLING_HDR) - 1,
                                  NGX_EXT_SAMPLING_MAX_LEN, value)
        == NULL)
    {
        return;
    }

    n = atoi((const char *) value);

    // Rates 0 and 100 are both accepted, and should_sample_request() takes every request for
    // either.
    if (n < 0 || n > NGX_EXT_SAMPLING_MAX) {
        return;
    }

    if ((ngx_uint_t) n
        == ngx_ext->sampling_rate.load(std::memory_order_relaxed))
    {
        return;
    }

    // The sampler's window is not reset. If 5 of 10 requests were taken at rate 50 and the rate
    // drops to 10, request 11 has a limit of (110 + 99) / 100 = 2, so requests are skipped until
    // the limit passes 5 or the second ends.
    ngx_ext->sampling_rate.store((ngx_uint_t) n, std::memory_order_relaxed);

    ngx_log_error(NGX_LOG_INFO, log, 0, "Sampling rate changed to %d", n);
    ngx_ext_count(ngx_ext->log_stats.sampling_rate_changed);
}


/*
 * Finds the first "name" anywhere in the data (headers and body alike) and
 * copies its value, up to the next CR LF and cut to max bytes, into out
 * with a NUL.  NULL when the name or the CR LF after it is missing.
 */

static u_char *
ngx_ext_find_header_value(const u_char *buf, ssize_t len, const char *name,
    size_t name_len, size_t max, u_char *out)
{
    u_char  *p, *v, *eol, *last;
    size_t   n;

    // The name must match in case and includes the space after the colon. ngx_strnstr() also stops
    // at a NUL byte, so nothing beyond one is found.
    p = (u_char *) ngx_strnstr((u_char *) buf, (char *) name, (size_t) len);

    if (p == NULL) {
        return NULL;
    }

    v = p + name_len;
    last = (u_char *) buf + len;

    // Searches only the bytes left after the name, so a line cut off at the end of the data gives
    // NULL, not a partial value.
    eol = (u_char *) ngx_strnstr(v, (char *) "\r\n", last - v);

    if (eol == NULL) {
        return NULL;
    }

    n = ngx_min((size_t) (eol - v), max);

    // Clearing max + 1 bytes supplies the NUL even when n equals max, so out must be that large.
    // For "X-Qv-Sampling-Rate: 25" and CR LF, n is 2 and out holds "25" followed by two NULs.
    ngx_memzero(out, max + 1);
    ngx_memcpy(out, v, n);

    return out;
}
