/*
 * The controller's reply as the heartbeat exchange reads it: the check of
 * the whole reply, then the settings it carries.  Whatever arrives, no
 * setting leaves its range, and a reply found complete stays complete as
 * more of it is read.
 */

#include "fuzz.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_transport.h"

#include <vector>


NGX_EXT_FUZZ_TARGET(reply_check)
{
    ngx_int_t            rc;
    ngx_log_t           *log = ngx_ext_fuzz_log();
    std::vector<u_char>  buf(data, data + size);
    u_char              *p = buf.empty() ? NULL : buf.data();

    /* the exchange judges at most one reply buffer */
    ssize_t  n = (ssize_t) ngx_min(size, (size_t) NGX_EXT_CFG_SYNC_BUFFER_SIZE);

    rc = _is_http_response_complete(p, n);

    /* more bytes never undo a complete reply: it is judged as it grows */
    if (n > 1 && _is_http_response_complete(p, n / 2)
                 == NGX_EXT_RESP_COMPLETE)
    {
        NGX_EXT_FUZZ_CHECK(rc == NGX_EXT_RESP_COMPLETE);
    }

    NGX_EXT_FUZZ_CHECK(rc == NGX_EXT_RESP_COMPLETE
                       || rc == NGX_EXT_RESP_MALFORMED
                       || rc == NGX_EXT_RESP_INCOMPLETE
                       || rc == NGX_EXT_RESP_STATUS_ERROR);

    if (rc == NGX_EXT_RESP_COMPLETE) {
        NGX_EXT_FUZZ_CHECK(parse_cfg_sync_response(p, n, log) == 0);

    } else {
        /* the parsers also hold on what the check refuses */
        update_logging_level(p, n, log);
        update_backoff_duration(p, n, log);
        update_sampling_rate(p, n, log);
    }

    NGX_EXT_FUZZ_CHECK(ngx_ext->backoff_duration.load() >= 0);
    NGX_EXT_FUZZ_CHECK(ngx_ext->backoff_duration.load() <= 15000);
    NGX_EXT_FUZZ_CHECK(ngx_ext->sampling_rate.load() <= 100);
    NGX_EXT_FUZZ_CHECK((ngx_uint_t) ngx_ext->sensor_log_mode.load()
                       <= (ngx_uint_t) NoLogMode);

    return 0;
}
