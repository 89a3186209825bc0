
/*
 * tapwell's monitoring: the timer of each worker, the statistics report,
 * and the exchanges that carry the report and the heartbeat to the
 * controller, one at a time on one connection of the event loop.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_writer.h"
#include "tapwell.h"


#define NGX_EXT_REPLY_WAIT           5000       /* ms for a whole exchange */
#define NGX_EXT_SETUP_WAIT           5000       /* ms to connect */
#define NGX_EXT_WATCH_SLICE          100        /* ms between exit checks */
#define NGX_EXT_HB_REQUEST_SIZE      4096
#define NGX_EXT_STATS_BODY_SIZE      24576
#define NGX_EXT_STATS_REQUEST_SIZE   32768


// Pairs a JSON key with the byte offset of its counter, so that one loop can serve both the access
// and the auth record.
typedef struct {
    const char  *key;
    size_t       offset;
} ngx_ext_stats_key_t;


// The key text is the field's own name, so renaming a field also renames what the report's reader
// sees.
#define NGX_EXT_LOG_KEY(name)                                                 \
    { #name, offsetof(ngx_ext_access_log_stats_t, name) }
// For a key that differs from its field: forwarded_for_failed, for instance, is read from
// get_forwarded_for_failed.
#define NGX_EXT_LOG_KEY_AS(key, name)                                         \
    { #key, offsetof(ngx_ext_access_log_stats_t, name) }
#define NGX_EXT_AUTH_KEY(name)  { #name, offsetof(ngx_ext_auth_stats_t, name) }
#define NGX_EXT_AUTH_KEY_AS(key, name)                                        \
    { #key, offsetof(ngx_ext_auth_stats_t, name) }


/* the report's keys in writing order */

static constexpr ngx_ext_stats_key_t  ngx_ext_access_keys[] = {
    NGX_EXT_LOG_KEY(msg_sent),
    NGX_EXT_LOG_KEY(msg_send_failed),
    NGX_EXT_LOG_KEY(msg_retry),
    NGX_EXT_LOG_KEY(transport_init_failed),
    NGX_EXT_LOG_KEY(transport_zero_byte_send),
    NGX_EXT_LOG_KEY(socket_zero_byte_rst),
    NGX_EXT_LOG_KEY(packet_too_big),
    NGX_EXT_LOG_KEY(pool_create_failed),
    NGX_EXT_LOG_KEY(pool_alloc_failed),
    NGX_EXT_LOG_KEY(no_buffer_space_left),
    NGX_EXT_LOG_KEY(body_in_temp_file),
    NGX_EXT_LOG_KEY(task_alloc_failed),
    NGX_EXT_LOG_KEY(task_post_failed),
    NGX_EXT_LOG_KEY(task_callback),
    NGX_EXT_LOG_KEY(task_callback_bad_data),
    NGX_EXT_LOG_KEY(tasks_enqueued),
    NGX_EXT_LOG_KEY(logs_sent),
    NGX_EXT_LOG_KEY(logs_send_fail),
    NGX_EXT_LOG_KEY(authz_logs_send_fail),
    NGX_EXT_LOG_KEY(req_id_failed),
    NGX_EXT_LOG_KEY_AS(forwarded_for_failed, get_forwarded_for_failed),
    NGX_EXT_LOG_KEY_AS(forwarded_proto_failed, get_forwarded_proto_failed),
    NGX_EXT_LOG_KEY(stats_send_fail),
    NGX_EXT_LOG_KEY(hdr_filter_hit),
    NGX_EXT_LOG_KEY(hdr_filter_fail),
    NGX_EXT_LOG_KEY(ctx_lookup_fail),
    NGX_EXT_LOG_KEY(alloc_fail),
    NGX_EXT_LOG_KEY(body_filter_hit),
    NGX_EXT_LOG_KEY(hdr_only),
    NGX_EXT_LOG_KEY(next_pass_fail),
    NGX_EXT_LOG_KEY(task_srv_nil),
    NGX_EXT_LOG_KEY(socket_create_fail),
    NGX_EXT_LOG_KEY(host_res_fail),
    NGX_EXT_LOG_KEY(socket_timeout_cfg_fail),
    NGX_EXT_LOG_KEY(socket_keepalive_cfg_fail),
    NGX_EXT_LOG_KEY(socket_connect_fail),
    NGX_EXT_LOG_KEY(socket_connected),
    NGX_EXT_LOG_KEY(socket_send_failed),
    NGX_EXT_LOG_KEY(socket_close_failed),
    NGX_EXT_LOG_KEY(socket_reads),
    NGX_EXT_LOG_KEY(socket_read_fail),
    NGX_EXT_LOG_KEY(task_completed),
    NGX_EXT_LOG_KEY(logging_disabled),
    NGX_EXT_LOG_KEY(log_dropped_thread),
    NGX_EXT_LOG_KEY(payload_logging_disabled),
    NGX_EXT_LOG_KEY(log_skipped_in_backoff),
    NGX_EXT_LOG_KEY(file_payload_too_big),
    NGX_EXT_LOG_KEY(file_open_fail),
    NGX_EXT_LOG_KEY(file_size_read_fail),
    NGX_EXT_LOG_KEY(log_skipped_in_sampling),
    NGX_EXT_LOG_KEY(invalid_sampling_rate_config),
    NGX_EXT_LOG_KEY(backoff_duration_msg_invalid),
    NGX_EXT_LOG_KEY(backoff_duration_changed),
    NGX_EXT_LOG_KEY(log_level_msg_invalid),
    NGX_EXT_LOG_KEY(log_level_changed),
    NGX_EXT_LOG_KEY(sampling_rate_msg_invalid),
    NGX_EXT_LOG_KEY(sampling_rate_changed),
    NGX_EXT_LOG_KEY(uri_bypass_pattern_matched),
    NGX_EXT_LOG_KEY(header_bypass_pattern_matched),
    NGX_EXT_LOG_KEY(uri_bypass_policy_updated),
    NGX_EXT_LOG_KEY(header_bypass_policy_updated),
    NGX_EXT_LOG_KEY(policy_regex_compile_failed),
    NGX_EXT_LOG_KEY(url_policy_parse_errors),
    NGX_EXT_LOG_KEY(header_policy_parse_errors),
    NGX_EXT_LOG_KEY(policy_version_extract_errors),
    NGX_EXT_LOG_KEY(policy_pool_create_failed),
    NGX_EXT_LOG_KEY(policy_json_extract_failed),
    NGX_EXT_LOG_KEY(cfg_sync_send_fail)
};


/* counters that are cleared with every report but not written */

static const ngx_ext_stats_key_t  ngx_ext_access_unreported[] = {
    NGX_EXT_LOG_KEY(http_resp_incomplete),
    NGX_EXT_LOG_KEY(http_resp_status_error),
    NGX_EXT_LOG_KEY(http_resp_no_header),
    NGX_EXT_LOG_KEY(http_resp_no_status),
    NGX_EXT_LOG_KEY(http_resp_status_large),
    NGX_EXT_LOG_KEY(json_data_append_failed),
    NGX_EXT_LOG_KEY(bypass_match_limited)
};


// constexpr rather than const, because the size check below walks the key strings at compile time;
// the unreported tables need just their sizeof.
static constexpr ngx_ext_stats_key_t  ngx_ext_auth_keys[] = {
    NGX_EXT_AUTH_KEY_AS(reqs, req),
    NGX_EXT_AUTH_KEY(sr_sent),
    NGX_EXT_AUTH_KEY(sr_send_fail),
    NGX_EXT_AUTH_KEY(sr_success),
    NGX_EXT_AUTH_KEY(sr_fail),
    NGX_EXT_AUTH_KEY(failure_overridden),
    NGX_EXT_AUTH_KEY(alloc_fail),
    NGX_EXT_AUTH_KEY(read_body_error),
    NGX_EXT_AUTH_KEY(req_has_body),
    NGX_EXT_AUTH_KEY(sr_zero),
    NGX_EXT_AUTH_KEY(sr_ref_of),
    NGX_EXT_AUTH_KEY(sr_in_mem),
    NGX_EXT_AUTH_KEY(sr_alloc_fail),
    NGX_EXT_AUTH_KEY(list_init_fail),
    NGX_EXT_AUTH_KEY(list_copy_fail),
    NGX_EXT_AUTH_KEY(req_id_fail),
    NGX_EXT_AUTH_KEY(req_uri_fail),
    NGX_EXT_AUTH_KEY(req_method_fail),
    NGX_EXT_AUTH_KEY(req_host_fail),
    NGX_EXT_AUTH_KEY(req_client_addr_fail),
    NGX_EXT_AUTH_KEY(req_forwarded_for_fail),
    NGX_EXT_AUTH_KEY(req_forwarded_proto_fail),
    NGX_EXT_AUTH_KEY(sr_callback),
    NGX_EXT_AUTH_KEY(logging_disabled),
    NGX_EXT_AUTH_KEY(log_skipped_in_backoff)
};


static const ngx_ext_stats_key_t  ngx_ext_auth_unreported[] = {
    NGX_EXT_AUTH_KEY(req_unauthorized),
    NGX_EXT_AUTH_KEY(req_ok),
    NGX_EXT_AUTH_KEY(req_declined_ok),
    NGX_EXT_AUTH_KEY(req_again),
    NGX_EXT_AUTH_KEY(req_error),
    NGX_EXT_AUTH_KEY(req_forbidden),
    NGX_EXT_AUTH_KEY(req_special)
};


// Takes a real array. Inside a function that receives a table as a pointer it would yield a wrong
// count, which is why the counts are passed along as arguments.
#define NGX_EXT_NKEYS(a)  (sizeof(a) / sizeof(ngx_ext_stats_key_t))

/* every counter is taken exactly once per report */
static_assert(NGX_EXT_NKEYS(ngx_ext_access_keys)
              + NGX_EXT_NKEYS(ngx_ext_access_unreported)
              == sizeof(ngx_ext_access_log_stats_t) / sizeof(ngx_atomic_t),
              "every access counter is reported or cleared");
// Here 25 reported and 7 unreported keys must equal the 32 counters of the record. Adding a
// counter to the struct stops the build until it has an entry in one of the two tables. The
// division relies on the record holding nothing but ngx_atomic_t fields.
static_assert(NGX_EXT_NKEYS(ngx_ext_auth_keys)
              + NGX_EXT_NKEYS(ngx_ext_auth_unreported)
              == sizeof(ngx_ext_auth_stats_t) / sizeof(ngx_atomic_t),
              "every auth counter is reported or cleared");


/* the most a table can write: "key":<the longest value>, for each key */

static constexpr size_t
ngx_ext_stats_max_len(const ngx_ext_stats_key_t *keys, size_t nkeys)
{
    // Both variables get a value at once because a constexpr function could not leave them
    // uninitialised before C++20.
    size_t       i = 0, len = 0;
    const char  *p = NULL;

    for (i = 0; i < nkeys; i++) {
        for (p = keys[i].key; *p; p++) {
            len++;
        }

        // The four fixed characters are two quotes, a colon and a comma. With 64-bit counters a
        // value takes up to 20 characters, so msg_sent counts as 8 + 4 + 20 = 32. The comma is
        // counted for the first key too, which makes the sum an upper bound.
        len += sizeof("\"\":,") - 1 + NGX_ATOMIC_T_LEN;
    }

    return len;
}

/* so the report never meets the end of its buffers */
static_assert(sizeof("{\"worker\":{\"pid\": },\"access\":{},\"auth\":{}}")
              + NGX_INT64_LEN
              + ngx_ext_stats_max_len(ngx_ext_access_keys,
                                      NGX_EXT_NKEYS(ngx_ext_access_keys))
              + ngx_ext_stats_max_len(ngx_ext_auth_keys,
                                      NGX_EXT_NKEYS(ngx_ext_auth_keys))
              <= NGX_EXT_STATS_BODY_SIZE,
              "the longest report body fits its buffer");
// A body at its limit of 24576 bytes leaves 8192 of the 32768, two of them for the blank line.
// Raising the body size therefore means raising the request size as well.
static_assert(NGX_EXT_WRITER_LINE_SIZE + NGX_EXT_STATS_BODY_SIZE + 2
              <= NGX_EXT_STATS_REQUEST_SIZE,
              "the fixed head, the blank line and any body fit the request");


typedef struct ngx_ext_controller_s  ngx_ext_controller_t;

static void ngx_ext_controller_start(log_msg_type_t type);
static void ngx_ext_controller_link(ngx_ext_link_t *link, ngx_uint_t what);
static void ngx_ext_controller_setup_failed(ngx_ext_controller_t *ctl);
static ngx_uint_t ngx_ext_controller_arm(ngx_ext_controller_t *ctl);
static void ngx_ext_controller_write(ngx_ext_controller_t *ctl);
static ngx_uint_t ngx_ext_controller_retry(ngx_ext_controller_t *ctl);
static void ngx_ext_controller_read(ngx_ext_controller_t *ctl);
static void ngx_ext_controller_reply(ngx_ext_controller_t *ctl, ssize_t r);
static void ngx_ext_controller_reset(ngx_ext_controller_t *ctl);
static void ngx_ext_controller_done(ngx_uint_t answered);
static void ngx_ext_controller_watch(ngx_event_t *ev);
static void ngx_ext_stats_write(ngx_ext_writer_t *w, void *record,
    const ngx_ext_stats_key_t *keys, size_t nkeys,
    const ngx_ext_stats_key_t *unreported, size_t nunreported);
static void ngx_ext_stats_optional_header(ngx_ext_writer_t *w,
    ngx_str_t name, ngx_str_t *value, std::atomic<ngx_uint_t> *noted,
    ngx_log_t *log);


/* per worker: milliseconds since the last report and heartbeat */
static uint32_t  stats_timer_exp_period;
// Plain integers are enough: the worker's init and its timer handler are the code that touches
// them, and both run on the event loop, not on a pool thread.
static uint32_t  hb_timer_exp_period;

/* one exchange at a time: the report's buffers, the heartbeat's */
static u_char  stats_body[NGX_EXT_STATS_BODY_SIZE];
static u_char  stats_request[NGX_EXT_STATS_REQUEST_SIZE];
static u_char  hb_request[NGX_EXT_HB_REQUEST_SIZE];


/* the controller's connection and the exchange under way on it */
struct ngx_ext_controller_s {
    ngx_ext_link_t      link;
    log_msg_type_t      type;
    u_char             *request;
    size_t              len;
    size_t              sent;
    size_t              got;
    /* the reply's framing so far, and the parser's last verdict */
    ngx_ext_reply_t     reply;
    ngx_int_t           rc;
    /* when the exchange's time is up (see ngx_ext_controller_arm) */
    ngx_msec_t          deadline;
    /* the end of the last report's time at a graceful exit */
    ngx_msec_t          exit_at;
    ngx_ext_note_t      late;
    ngx_ext_note_t      chunked;
    /* the request went on a connection an earlier exchange used */
    unsigned            reused:1;
    unsigned            retried:1;
    unsigned            timed:1;
    /* bytes came after the reply */
    unsigned            extra:1;
    unsigned            pending_stats:1;
    unsigned            pending_hb:1;
    unsigned            last_report:1;
};

static ngx_ext_controller_t  ngx_ext_ctl;

/* not cancelable: see ngx_ext_controller_watch() */
static ngx_event_t  ngx_ext_ctl_watch;

// Used when no path is configured, that is, when remote_stats_api is empty.
static ngx_str_t  default_remote_stats_api = ngx_string("/nginxstats");

// These flags go from 0 to 1 at the first warning and stay there, so a lasting condition is logged
// once per worker process and not with every report.
static std::atomic<ngx_uint_t>  ngx_ext_stats_host_cut(0);
static std::atomic<ngx_uint_t>  ngx_ext_stats_instance_cut(0);
static std::atomic<ngx_uint_t>  ngx_ext_stats_path_cut(0);


ngx_int_t
ngx_http_timer_init_worker(ngx_cycle_t *cycle)
{
    ngx_ext_access_log_stats_conf_t  *tcf;

    /* without a master nobody runs the timer's periodic work */
    if (ngx_process != NGX_PROCESS_WORKER) {
        return NGX_OK;
    }

    tcf = (ngx_ext_access_log_stats_conf_t *)
              ngx_http_cycle_get_module_main_conf(cycle, tapwell);
    if (tcf == NULL) {
        return NGX_OK;
    }

    tcf->event.handler = ngx_access_log_timer_handler;
    tcf->event.data = tcf;
    tcf->event.log = cycle->log;
    /* a quitting worker does not wait for the next tick */
    tcf->event.cancelable = 1;

    stats_timer_exp_period = 0;
    hb_timer_exp_period = 0;

    ngx_add_timer(&tcf->event, NGX_EXT_TIMER_TICK);

    /* a worker that reports sends its last report when it exits */
    if (tcf->stats_period && ngx_ext->remote_logging_stat_server.len
        && ngx_ext_ctl.link.ep)
    {
        ngx_ext_ctl_watch.handler = ngx_ext_controller_watch;
        ngx_ext_ctl_watch.data = &ngx_ext_ctl;
        ngx_ext_ctl_watch.log = cycle->log;
        ngx_add_timer(&ngx_ext_ctl_watch, NGX_EXT_WATCH_SLICE);
    }

    return NGX_OK;
}


void
ngx_http_timer_exit_worker(ngx_cycle_t *cycle)
{
    ngx_ext_access_log_stats_conf_t  *tcf;

    tcf = (ngx_ext_access_log_stats_conf_t *)
              ngx_http_cycle_get_module_main_conf(cycle, tapwell);

    if (tcf && tcf->event.timer_set) {
        ngx_del_timer(&tcf->event);
    }

    if (ngx_ext_ctl_watch.timer_set) {
        ngx_del_timer(&ngx_ext_ctl_watch);
    }
}


// Advances both elapsed times by one tick and posts what is due. It runs on the event loop, so it
// hands the network work to a thread and does not wait for it.
void
ngx_access_log_timer_handler(ngx_event_t *ev)
{
    ngx_ext_access_log_stats_conf_t  *tcf;

    /*
     * shutdown cancels the timer by calling this at once; the tick ends
     * there, posting nothing
     */
    if (ngx_terminate || ngx_exiting || ngx_quit) {
        return;
    }

    tcf = (ngx_ext_access_log_stats_conf_t *) ev->data;

    // Without a server the elapsed times stand still, but the timer is still re-armed below.
    if (ngx_ext->remote_logging_stat_server.len) {
        stats_timer_exp_period += NGX_EXT_TIMER_TICK;
        hb_timer_exp_period += NGX_EXT_TIMER_TICK;

        // A period of 0 turns the report off. Otherwise it goes out at the first tick that reaches
        // the period, and the surplus is dropped: a period of 2.5 ticks fires on the third tick,
        // then again three ticks later.
        if (tcf->stats_period && stats_timer_exp_period >= tcf->stats_period)
        {
            ngx_access_log_trigger_msg(tcf, STATS);
            stats_timer_exp_period = 0;
        }

        // Tested independently of the report, so one tick can post both messages.
        if (tcf->hb_period && hb_timer_exp_period >= tcf->hb_period) {
            ngx_access_log_trigger_msg(tcf, HB);
            hb_timer_exp_period = 0;
        }
    }

    ngx_add_timer(ev, NGX_EXT_TIMER_TICK);
}


void
ngx_access_log_trigger_msg(ngx_ext_access_log_stats_conf_t *tcf,
    log_msg_type_t msg_type)
{
    if (ngx_ext->remote_logging_stat_server.len == 0
        || ngx_ext_ctl.link.ep == NULL)
    {
        return;
    }

    /* one of each kind waits behind the exchange under way */

    if (ngx_ext_ctl.type != NONE) {
        if (msg_type == STATS) {
            ngx_ext_ctl.pending_stats = 1;

        } else {
            ngx_ext_ctl.pending_hb = 1;
        }

        return;
    }

    ngx_ext_controller_start(msg_type);
}


/* at worker start: the controller of the configuration the worker runs */

void
ngx_ext_controller_init(ngx_ext_endpoint_t *ep, ngx_ext_trusted_t *trusted)
{
    ngx_ext_controller_t  *ctl;

    ctl = &ngx_ext_ctl;

    ngx_memzero(ctl, sizeof(ngx_ext_controller_t));

    ctl->type = NONE;
    ctl->link.ep = ep;
    ctl->link.cancelable = 1;
    ctl->link.setup_timeout = NGX_EXT_SETUP_WAIT;
    ctl->link.handler = ngx_ext_controller_link;
    ctl->link.data = ctl;

    ngx_ext_link_trust(&ctl->link, trusted);
}


void
ngx_ext_controller_exit(void)
{
    ngx_ext_link_close(&ngx_ext_ctl.link);
}


static void
ngx_ext_controller_start(log_msg_type_t type)
{
    ngx_int_t              rc;
    ngx_event_t           *rev;
    ngx_ext_controller_t  *ctl;

    ctl = &ngx_ext_ctl;

    ctl->type = type;
    ctl->sent = 0;
    ctl->got = 0;
    ctl->retried = 0;
    ctl->timed = 0;
    ngx_memzero(&ctl->reply, offsetof(ngx_ext_reply_t, line));

    if (type == STATS) {
        ctl->request = stats_request;
        ctl->len = ngx_ext_form_stats(ngx_cycle->log);

    } else {
        ctl->request = hb_request;
        ctl->len = ngx_ext_build_cfg_sync_request(hb_request,
                                                  sizeof(hb_request),
                                                  ngx_cycle->log);
    }

    /* not built: nothing was sent */
    if (ctl->len == 0) {
        ngx_ext_controller_done(0);
        return;
    }

    /* an end of stream already seen leaves nothing to write on */
    if (ctl->link.c) {
        rev = ctl->link.c->read;

        if (rev->eof || rev->error || rev->pending_eof) {
            ngx_ext_link_close(&ctl->link);
        }
    }

    if (ctl->link.c && ctl->link.ready) {
        ctl->reused = 1;
        ngx_ext_controller_write(ctl);
        return;
    }

    ctl->reused = 0;

    rc = ngx_ext_link_open(&ctl->link);

    if (rc == NGX_ERROR) {
        ngx_ext_controller_setup_failed(ctl);
        return;
    }

    if (rc == NGX_OK) {
        ngx_ext_controller_write(ctl);
    }
}


static void
ngx_ext_controller_link(ngx_ext_link_t *link, ngx_uint_t what)
{
    ngx_ext_controller_t  *ctl;

    ctl = (ngx_ext_controller_t *) link->data;

    if (ctl->type == NONE) {
        /* between exchanges: whatever comes to read ends the connection */
        if (what == NGX_EXT_LINK_READ || what == NGX_EXT_LINK_TIMEOUT) {
            ngx_ext_link_close(link);
        }

        return;
    }

    switch (what) {

    case NGX_EXT_LINK_READY:
    case NGX_EXT_LINK_WRITE:
        ngx_ext_controller_write(ctl);
        break;

    case NGX_EXT_LINK_READ:
        ngx_ext_controller_read(ctl);
        break;

    case NGX_EXT_LINK_FAILED:
        ngx_ext_controller_setup_failed(ctl);
        break;

    default: /* NGX_EXT_LINK_TIMEOUT */
        ngx_ext_controller_reply(ctl, NGX_AGAIN);
        break;
    }
}


static void
ngx_ext_controller_setup_failed(ngx_ext_controller_t *ctl)
{
    ngx_ext_count(ngx_ext->log_stats.transport_init_failed);

    if (!ngx_exiting && !ngx_terminate) {
        ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                      "controller \"%V\" is down (%s)",
                      &ngx_ext->remote_logging_stat_server, ctl->link.why);
    }

    ngx_ext_controller_done(0);
}


/*
 * The whole exchange, request and reply, has NGX_EXT_REPLY_WAIT from its
 * first write on; no byte that comes moves that end, so a reply that
 * keeps coming cannot hold the exchange.
 */

static ngx_uint_t
ngx_ext_controller_arm(ngx_ext_controller_t *ctl)
{
    if (!ctl->timed) {
        ctl->timed = 1;
        ctl->deadline = ngx_current_msec + NGX_EXT_REPLY_WAIT;
    }

    if ((ngx_msec_int_t) (ctl->deadline - ngx_current_msec) <= 0) {
        return 0;
    }

    ngx_ext_link_timer(&ctl->link, ctl->deadline - ngx_current_msec);

    return 1;
}


static void
ngx_ext_controller_write(ngx_ext_controller_t *ctl)
{
    ngx_buf_t    b;
    ngx_chain_t  cl;

    if (ctl->sent == ctl->len) {
        /* what TLS still holds goes on; a readable link is read here too */
        if (ngx_ext_link_buffered(&ctl->link)
            && ngx_ext_link_send(&ctl->link, NULL, 0) == NGX_ERROR)
        {
            ngx_ext_controller_reply(ctl, NGX_ERROR);
            return;
        }

        ngx_ext_controller_read(ctl);
        return;
    }

    /* a new connection after a retry has what is left of the time */
    if (ctl->sent == 0 && !ngx_ext_controller_arm(ctl)) {
        ngx_ext_controller_reply(ctl, NGX_AGAIN);
        return;
    }

    ngx_memzero(&b, sizeof(ngx_buf_t));

    b.pos = ctl->request + ctl->sent;
    b.last = ctl->request + ctl->len;
    b.start = b.pos;
    b.end = b.last;
    b.memory = 1;
    b.flush = 1;

    cl.buf = &b;
    cl.next = NULL;

    if (ngx_ext_link_send(&ctl->link, &cl, 0) == NGX_ERROR) {
        if (ngx_ext_controller_retry(ctl)) {
            return;
        }

        if (!ngx_exiting && !ngx_terminate) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, ctl->link.err,
                          "controller \"%V\": the request could not be sent",
                          &ngx_ext->remote_logging_stat_server);
        }

        ngx_ext_link_close(&ctl->link);
        ngx_ext_controller_done(0);
        return;
    }

    ctl->sent += b.pos - b.start;

    if (ctl->sent == ctl->len) {
        ngx_ext_count(ngx_ext->log_stats.msg_sent);
    }
}


/*
 * A connection kept from an earlier exchange may have been closed by the
 * controller meanwhile: the request goes once more, on a new one, when
 * nothing of a reply came.
 */

static ngx_uint_t
ngx_ext_controller_retry(ngx_ext_controller_t *ctl)
{
    ngx_int_t  rc;

    if (!ctl->reused || ctl->retried || ctl->got) {
        return 0;
    }

    ctl->retried = 1;
    ctl->reused = 0;
    ctl->sent = 0;

    ngx_ext_count(ngx_ext->log_stats.msg_retry);

    rc = ngx_ext_link_open(&ctl->link);

    if (rc == NGX_ERROR) {
        ngx_ext_controller_setup_failed(ctl);

    } else if (rc == NGX_OK) {
        ngx_ext_controller_write(ctl);
    }

    return 1;
}


/*
 * The reply is gathered in cfg_sync_buffer and framed as it comes by the
 * parser the collectors' replies go through: header names in any letter
 * case, a length, chunks, or the end of the connection.
 */

static void
ngx_ext_controller_read(ngx_ext_controller_t *ctl)
{
    u_char   *buf, *pos;
    size_t    size;
    ssize_t   n;

    buf = ngx_ext->cfg_sync_buffer;
    size = sizeof(ngx_ext->cfg_sync_buffer);

    for ( ;; ) {
        n = ngx_ext_link_recv(&ctl->link, buf + ctl->got, size - ctl->got);

        if (n == NGX_AGAIN) {
            return;
        }

        if (n <= 0) {
            /* a kept connection that was closed before any reply byte */
            if (ctl->got == 0 && ctl->sent == ctl->len
                && ngx_ext_controller_retry(ctl))
            {
                return;
            }

            ngx_ext_controller_reply(ctl, n);
            return;
        }

        pos = buf + ctl->got;
        ctl->got += n;

        if (ctl->sent < ctl->len) {
            /* an answer before the question is whole: not ours */
            ngx_ext_controller_reply(ctl, n);
            return;
        }

        ctl->rc = ngx_ext_reply_parse(&ctl->reply, &pos, buf + ctl->got);

        if (ctl->rc == NGX_OK) {
            /* bytes after the reply are no reply to anything of ours */
            ctl->extra = (pos != buf + ctl->got);
            ctl->got = pos - buf;
            ngx_ext_controller_reply(ctl, n);
            return;
        }

        if (ctl->rc == NGX_ERROR || ctl->got == size) {
            ngx_ext_controller_reply(ctl, n);
            return;
        }
    }
}


/*
 * The verdict on the reply read so far: how the last read ended is r (a
 * count, 0 at the end of the stream, NGX_ERROR, or NGX_AGAIN when the time
 * ran out).  Only a complete 2xx reply is an exchange that went well; the
 * settings are taken from a complete 200.
 */

static void
ngx_ext_controller_reply(ngx_ext_controller_t *ctl, ssize_t r)
{
    u_char     *buf, *head;
    size_t      got, size, len;
    ngx_str_t  *server, hp;

    buf = ngx_ext->cfg_sync_buffer;
    size = sizeof(ngx_ext->cfg_sync_buffer);
    got = ctl->got;
    server = &ngx_ext->remote_logging_stat_server;

    ngx_ext_link_timer(&ctl->link, 0);

    if (ctl->sent < ctl->len) {
        /* the time ran out, or the connection ended, before it was sent */
        if (!ngx_exiting && !ngx_terminate) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, ctl->link.err,
                          "controller \"%V\": the request could not be sent",
                          server);
        }

        ngx_ext_controller_reset(ctl);
        ngx_ext_controller_done(0);
        return;
    }

    if (got == 0) {
        if (ngx_exiting || ngx_terminate) {
            /* not said */

        } else if (r == NGX_ERROR) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, ctl->link.err,
                          "controller \"%V\": reading the reply failed",
                          server);

        } else if (r == 0) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                          "controller \"%V\" closed the connection "
                          "without a reply", server);

        } else if (ngx_ext_note(&ctl->late, 1)) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                          "controller \"%V\" sent no reply within %d ms",
                          server, NGX_EXT_REPLY_WAIT);
            ctl->late.count = 0;
        }

        /*
         * a reply that comes late could not be told from the next one's:
         * the connection goes with the exchange
         */
        ngx_ext_controller_reset(ctl);
        ngx_ext_controller_done(0);
        return;
    }

    if (!ctl->link.ep->tls && ngx_ext_looks_like_tls(buf, got)) {
        hp = *server;
        (void) ngx_ext_endpoint_scheme(&hp);

        ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                      "controller \"%V\" answered with TLS: use \"https://%V\"",
                      server, &hp);
        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
        ngx_ext_controller_reset(ctl);
        ngx_ext_controller_done(0);
        return;
    }

    /* a reply without a length ends with its connection */
    if (ctl->rc == NGX_AGAIN && r == 0
        && ctl->reply.state == NGX_EXT_REPLY_UNTIL_CLOSE)
    {
        ctl->rc = NGX_OK;
    }

    if (ctl->rc != NGX_OK) {
        if (ngx_exiting || ngx_terminate) {
            /* not said */

        } else if (ctl->rc == NGX_ERROR) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                          "controller \"%V\" sent a reply that is not HTTP",
                          server);

        } else if (got == size) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                          "controller \"%V\" sent a reply over %uz bytes, "
                          "the size of the reply buffer: discarded",
                          server, size);

        } else if (r == NGX_AGAIN) {
            if (ngx_ext_note(&ctl->late, 1)) {
                ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                              "controller \"%V\" sent no whole reply within "
                              "%d ms (%uz bytes came): discarded",
                              server, NGX_EXT_REPLY_WAIT, got);
                ctl->late.count = 0;
            }

        } else {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, ctl->link.err,
                          "controller \"%V\" sent an incomplete reply",
                          server);
        }

        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
        ngx_ext_controller_reset(ctl);
        ngx_ext_controller_done(0);
        return;
    }

    if (ctl->reply.status < 200 || ctl->reply.status > 299) {
        if (!ngx_exiting && !ngx_terminate) {
            ngx_log_error(NGX_LOG_INFO, ngx_cycle->log, 0,
                          "controller \"%V\" answered %ui",
                          server, ctl->reply.status);
        }

        ngx_ext_count(ngx_ext->log_stats.http_resp_status_error);
        ngx_ext_controller_reset(ctl);
        ngx_ext_controller_done(0);
        return;
    }

    /* nothing to keep after a reply that ends its connection */
    if (r == 0 || ctl->reply.close || ctl->extra) {
        ngx_ext_link_close(&ctl->link);
    }

    if (ctl->type == HB && ctl->reply.status == 200) {
        len = got;

        if (ctl->reply.chunked) {
            /* the settings are in the head; the body is not read */
            head = (u_char *) ngx_strnstr(buf, (char *) "\r\n\r\n", got);

            if (head) {
                len = head + 4 - buf;
            }

            /* more than the last chunk alone: a body was left unread */
            if (got - len > sizeof("0" CRLF CRLF) - 1
                && ngx_ext_note(&ctl->chunked, 1))
            {
                ngx_log_error(NGX_LOG_WARN, ngx_cycle->log, 0,
                              "controller \"%V\" sent a chunked body: its "
                              "policy is ignored, send it with a "
                              "Content-Length", server);
                ctl->chunked.count = 0;
            }
        }

        (void) parse_cfg_sync_response(buf, (ssize_t) len, ngx_cycle->log);

        if (should_log_thread() == NGX_EXT_LOG_SKIP) {
            ngx_ext_delivery_nologging();
        }
    }

    ngx_ext_controller_done(1);
}


/* a connection ended for what went wrong on it */

static void
ngx_ext_controller_reset(ngx_ext_controller_t *ctl)
{
    if (ctl->link.c) {
        ngx_ext_count(ngx_ext->log_stats.msg_send_failed);
        ngx_ext_link_close(&ctl->link);
    }
}


/*
 * The exchange is over: answered says whether a complete 2xx reply came.
 * A worker that exits sends its last report and nothing else.
 */

static void
ngx_ext_controller_done(ngx_uint_t answered)
{
    log_msg_type_t         type;
    ngx_ext_controller_t  *ctl;

    ctl = &ngx_ext_ctl;
    type = ctl->type;

    ctl->type = NONE;

    if (type == STATS) {
        if (!answered) {
            ngx_ext_count(ngx_ext->log_stats.stats_send_fail);
        }

        ngx_ext_status_add(answered ? NGX_EXT_STATUS_REPORTS_SENT
                                    : NGX_EXT_STATUS_REPORTS_FAILED, 1);

    } else if (type == HB) {
        if (!answered) {
            ngx_ext_count(ngx_ext->log_stats.cfg_sync_send_fail);
        }

        ngx_ext_status_add(answered ? NGX_EXT_STATUS_HEARTBEATS_SENT
                                    : NGX_EXT_STATUS_HEARTBEATS_FAILED, 1);
    }

    if (ngx_exiting || ngx_terminate) {
        ctl->pending_hb = 0;

        if (ctl->pending_stats && ctl->last_report && !ngx_terminate) {
            ctl->pending_stats = 0;
            ngx_ext_controller_start(STATS);
        }

        ctl->pending_stats = 0;
        return;
    }

    if (ctl->pending_hb) {
        ctl->pending_hb = 0;
        ngx_ext_controller_start(HB);

    } else if (ctl->pending_stats) {
        ctl->pending_stats = 0;
        ngx_ext_controller_start(STATS);
    }
}


/*
 * At a graceful exit the worker sends the report of what it counted since
 * the last one.  This timer is the one that nginx does not cancel: it
 * notices the exit soon after it begins and holds the worker while that
 * report is under way, for ngx_ext_exit_bound() at most (3 s, or the
 * shutdown_timeout, when shorter).
 */

static void
ngx_ext_controller_watch(ngx_event_t *ev)
{
    ngx_ext_controller_t  *ctl;

    ctl = &ngx_ext_ctl;

    if (ngx_terminate) {
        return;
    }

    if (!ngx_exiting) {
        ngx_add_timer(ev, NGX_EXT_WATCH_SLICE);
        return;
    }

    if (!ctl->last_report) {
        ctl->last_report = 1;

        ctl->exit_at = ngx_current_msec + ngx_ext_exit_bound();

        if (ctl->link.ep == NULL) {
            return;
        }

        if (ctl->type == NONE) {
            ngx_ext_controller_start(STATS);

        } else {
            /* after the exchange under way */
            ctl->pending_stats = 1;
        }
    }

    if (ctl->type == NONE) {
        ngx_ext_link_close(&ctl->link);
        return;
    }

    if ((ngx_msec_int_t) (ngx_current_msec - ctl->exit_at) >= 0) {
        ctl->pending_stats = 0;
        ngx_ext_controller_reset(ctl);
        ngx_ext_controller_done(0);
        return;
    }

    ngx_add_timer(ev, NGX_EXT_WATCH_SLICE);
}


size_t
ngx_ext_form_stats(ngx_log_t *log)
{
    size_t             path_len;
    ngx_str_t         *api, body;
    ngx_ext_writer_t   b, w;
    u_char             path[NGX_EXT_API_PATH_SIZE];

    /* the body */

    ngx_ext_writer_init(&b, stats_body, sizeof(stats_body), NULL);

    (void) ngx_ext_writer_printf(&b, "{\"worker\":{\"pid\":%P },\"access\":{",
                                 ngx_getpid());
    ngx_ext_stats_write(&b, &ngx_ext->log_stats, ngx_ext_access_keys,
                        NGX_EXT_NKEYS(ngx_ext_access_keys),
                        ngx_ext_access_unreported,
                        NGX_EXT_NKEYS(ngx_ext_access_unreported));
    (void) ngx_ext_writer_lit(&b, "},\"auth\":{");
    ngx_ext_stats_write(&b, &ngx_ext->auth_stats, ngx_ext_auth_keys,
                        NGX_EXT_NKEYS(ngx_ext_auth_keys),
                        ngx_ext_auth_unreported,
                        NGX_EXT_NKEYS(ngx_ext_auth_unreported));
    (void) ngx_ext_writer_lit(&b, "}}");

    body.data = stats_body;
    body.len = ngx_ext_writer_len(&b);

    /* the path: the configuration refuses a longer one; stay bounded */

    api = (remote_stats_api.len && remote_stats_api.data)
          ? &remote_stats_api : &default_remote_stats_api;

    path_len = ngx_min(api->len, sizeof(path) - 1);

    if (path_len < api->len && ngx_ext_stats_path_cut.exchange(1) == 0) {
        ngx_log_error(NGX_LOG_WARN, log, 0,
                      "stats: api path of %uz bytes cut to %uz",
                      api->len, path_len);
    }

    ngx_memcpy(path, api->data, path_len);
    path[path_len] = '\0';

    /* the request: the body and the blank line before it are held for */

    ngx_ext_writer_init(&w, stats_request, sizeof(stats_request), NULL);

    (void) ngx_ext_writer_hold(&w, 2 + body.len);
    (void) ngx_ext_writer_printf(&w, "POST %s HTTP/1.1\r\n"
                                 "Host: %s\r\n"
                                 "Content-Type: application/json\r\n"
                                 "Content-Length: %uz\r\n",
                                 path, NGX_EXT_SERVICE_HOST, body.len);

    /* not with these sizes (see the checks at the top) */
    if (b.refused || w.refused) {
        return 0;
    }

    ngx_ext_stats_optional_header(&w, ngx_ext_lit("X-Qv-Sensor-Host: "),
                                  (ngx_str_t *) &ngx_cycle->hostname,
                                  &ngx_ext_stats_host_cut, log);
    ngx_ext_stats_optional_header(&w, ngx_ext_lit("X-Qv-Sensor-Instance: "),
                                  &ngx_ext->instance_name,
                                  &ngx_ext_stats_instance_cut, log);

    ngx_ext_writer_release(&w);

    (void) ngx_ext_writer_parts(&w, { ngx_ext_lit(CRLF), body });

    return ngx_ext_writer_len(&w);
}


/*
 * Writes "key":value, for every non-zero counter, commas between them, and
 * clears every counter of the record with one exchange each, so that an
 * increment made meanwhile goes to the next report.
 */

static void
ngx_ext_stats_write(ngx_ext_writer_t *w, void *record,
    const ngx_ext_stats_key_t *keys, size_t nkeys,
    const ngx_ext_stats_key_t *unreported, size_t nunreported)
{
    size_t              i;
    ngx_uint_t          first;
    ngx_atomic_uint_t   v;
    ngx_atomic_t       *counter;

    // Local to the call, so the access and auth objects each start without a comma.
    first = 1;

    for (i = 0; i < nkeys; i++) {
        counter = (ngx_atomic_t *) ((u_char *) record + keys[i].offset);

        // The exchange happens for zero counters as well; reading first and clearing later could
        // lose an increment made in between.
        v = ngx_ext_take(*counter);

        // For values 0, 3, 1 the first key is skipped, the second is written without a comma and
        // the third with one. That is why first changes here and not at the end of the loop body.
        if (v) {
            (void) ngx_ext_writer_printf(w, first ? "\"%s\":%uA"
                                                  : ",\"%s\":%uA",
                                         keys[i].key, v);
            first = 0;
        }
    }

    // The values are discarded; clearing them keeps these counters on the same interval as the
    // reported ones.
    for (i = 0; i < nunreported; i++) {
        counter = (ngx_atomic_t *) ((u_char *) record + unreported[i].offset);
        (void) ngx_ext_take(*counter);
    }
}


/* a header line that does not fit before the body is left out */

static void
ngx_ext_stats_optional_header(ngx_ext_writer_t *w, ngx_str_t name,
    ngx_str_t *value, std::atomic<ngx_uint_t> *noted, ngx_log_t *log)
{
    // An empty value means there is no header to send, and it passes without a warning.
    if (value->len == 0
        || ngx_ext_writer_parts(w, { name, *value, ngx_ext_lit(CRLF) })
           == NGX_OK)
    {
        return;
    }

    // The length less 2 drops the colon and space from the name: the 18 bytes of the host header's
    // prefix are logged as the 16 of X-Qv-Sensor-Host. Names passed in must therefore end with
    // those two characters.
    if (noted->exchange(1) == 0) {
        ngx_log_error(NGX_LOG_WARN, log, 0,
                      "stats: %*s header of %uz bytes left out, "
                      "it does not fit the request buffer",
                      name.len - 2, name.data, value->len);
    }
}
