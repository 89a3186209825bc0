
/*
 * tapwell's monitoring: the timer of each worker, the statistics report,
 * and the tasks that carry the report and the heartbeat to a monitoring
 * thread.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_writer.h"
#include "tapwell.h"


// Each worker accumulates time in a repeating timer and posts a statistics or heartbeat message to
// the monitoring thread pool when its period has passed. A message lives in a pool of its own,
// which travels with the task and is destroyed on the event loop after the thread is done, or at
// once if posting fails. On the thread, a mutex serialises the work, because both kinds of message
// use one connection and static buffers. Building a report empties the shared counters into JSON
// through key tables, then wraps the result in an HTTP POST. Compile-time checks tie tables,
// counters and buffer sizes together.
static void ngx_ext_access_log_thread_handler(void *data, ngx_log_t *log);
static void ngx_ext_access_log_thread_completion(ngx_event_t *ev);


// Initial size of a message's pool, not a cap: an nginx pool allocates more when a request does
// not fit.
#define NGX_EXT_MSG_POOL_SIZE        112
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
    NGX_EXT_LOG_KEY(policy_json_extract_failed)
};


/* counters that are cleared with every report but not written */

static const ngx_ext_stats_key_t  ngx_ext_access_unreported[] = {
    NGX_EXT_LOG_KEY(cfg_sync_send_fail),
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


static void ngx_ext_stats_write(ngx_ext_writer_t *w, void *record,
    const ngx_ext_stats_key_t *keys, size_t nkeys,
    const ngx_ext_stats_key_t *unreported, size_t nunreported);
// The caller supplies noted, a separate flag for each header, so that a warning about one does not
// silence the other.
static void ngx_ext_stats_optional_header(ngx_ext_writer_t *w,
    ngx_str_t name, ngx_str_t *value, std::atomic<ngx_uint_t> *noted,
    ngx_log_t *log);


/* per worker: milliseconds since the last report and heartbeat */
static uint32_t  stats_timer_exp_period;
// Plain integers are enough: the worker's init and its timer handler are the code that touches
// them, and both run on the event loop, not on a pool thread.
static uint32_t  hb_timer_exp_period;

/* what a STATS or HB message carries: the thread builds the request */
static u_char  ngx_ext_monitor_placeholder[1];

/* one report at a time: its builder holds t_peer_stats.mutex */
static u_char  stats_body[NGX_EXT_STATS_BODY_SIZE];
static u_char  stats_request[NGX_EXT_STATS_REQUEST_SIZE];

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

    // NULL here means the configuration has no http block, so there is nothing to monitor and the
    // worker starts normally.
    tcf = (ngx_ext_access_log_stats_conf_t *)
              ngx_http_cycle_get_module_main_conf(cycle, tapwell);
    if (tcf == NULL) {
        return NGX_OK;
    }

    // The event is embedded in the module's main configuration and points back to it, which lets
    // the handler find its periods without a global.
    tcf->event.handler = ngx_access_log_timer_handler;
    tcf->event.data = tcf;
    tcf->event.log = cycle->log;
    /* a quitting worker does not wait for the next tick */
    tcf->event.cancelable = 1;

    stats_timer_exp_period = 0;
    hb_timer_exp_period = 0;

    // An nginx timer fires once; the handler re-arms it at the end of a normal tick.
    ngx_add_timer(&tcf->event, NGX_EXT_TIMER_TICK);

    return NGX_OK;
}


void
ngx_http_timer_exit_worker(ngx_cycle_t *cycle)
{
    ngx_ext_access_log_stats_conf_t  *tcf;

    tcf = (ngx_ext_access_log_stats_conf_t *)
              ngx_http_cycle_get_module_main_conf(cycle, tapwell);

    // Deleting an event that is not in the timer tree would corrupt the tree. The flag is clear
    // when the timer was not started, or when its handler returned during shutdown without
    // re-arming.
    if (tcf && tcf->event.timer_set) {
        ngx_del_timer(&tcf->event);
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
    ngx_pool_t  *pool;

    // Checked before the pool is created; the same condition in the post function would also count
    // the message under task_srv_nil.
    if (ngx_ext->remote_logging_stat_server.len == 0) {
        return;
    }

    // A pool for this message alone: nginx pools have no locking, and this one is used on another
    // thread and outlives the present call.
    pool = ngx_create_pool(NGX_EXT_MSG_POOL_SIZE, ngx_cycle->log);
    if (pool == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_create_failed);
        return;
    }

    /* the task owns the pool from here on, also when posting fails */
    if (ngx_ext_access_log_post_task(0, &ngx_ext->remote_logging_stat_server,
                                     msg_type, ngx_ext_monitor_placeholder,
                                     0, pool, monitoring_thread_pool, 0, NULL)
        != NGX_EXT_TASK_POSTED)
    {
        // Covers only messages that were not queued. Once a message is posted, the monitor task
        // records its outcome, so it is not counted in both places.
        ngx_ext_status_add(msg_type == STATS
                           ? NGX_EXT_STATUS_REPORTS_FAILED
                           : NGX_EXT_STATUS_HEARTBEATS_FAILED, 1);
    }
}


void
ngx_ext_access_log_monitor_task(ngx_ext_access_log_msg_t *msg, ngx_log_t *log)
{
    ssize_t  n;

    /*
     * The report and the heartbeat share t_peer_stats and their request
     * buffers, whatever the monitoring pool's thread count.
     */
    ngx_ext_mutex_guard_t  guard(&ngx_ext->t_peer_stats.mutex, log);

    // A failed lock gives n = 0 and so counts as a failed report. In that case no counter has been
    // taken, and the values remain for the next report.
    if (msg->msg_type == STATS) {
        n = guard.locked() ? ngx_ext_form_and_send_stats(log, msg->mem_pool)
                           : 0;
        if (n <= 0) {
            // Counted after the report has emptied the counters, so this failure shows up in a
            // later report.
            ngx_ext_count(ngx_ext->log_stats.stats_send_fail);
        }

        ngx_ext_status_add(n > 0 ? NGX_EXT_STATUS_REPORTS_SENT
                                 : NGX_EXT_STATUS_REPORTS_FAILED, 1);

        return;
    }

    if (msg->msg_type == HB) {
        n = guard.locked() ? ngx_send_cfg_sync_request(log, msg->mem_pool)
                           : 0;
        if (n <= 0) {
            ngx_ext_count(ngx_ext->log_stats.cfg_sync_send_fail);
        }

        ngx_ext_status_add(n > 0 ? NGX_EXT_STATUS_HEARTBEATS_SENT
                                 : NGX_EXT_STATUS_HEARTBEATS_FAILED, 1);

        return;
    }

    // The thread handler passes on just STATS and HB, so this answers a direct call with some
    // other type.
    ngx_log_error(NGX_LOG_ERR, log, 0,
                  "ngx_ext_access_log_thread_handler: invalid msg type");
}


// Builds the body first, because the head needs its length, then sends both as one request. The
// caller must hold t_peer_stats.mutex. A result above 0 counts as success there. The counters are
// taken while the body is written, so their values are not put back if the send fails.
ssize_t
ngx_ext_form_and_send_stats(ngx_log_t *log, ngx_pool_t *mem_pool)
{
    size_t             path_len;
    ngx_str_t         *api, body;
    ngx_ext_writer_t   b, w;
    // A local copy is needed because %s expects a terminating NUL, which an ngx_str_t does not
    // promise.
    u_char             path[NGX_EXT_API_PATH_SIZE];

    /* the body */

    ngx_ext_writer_init(&b, stats_body, sizeof(stats_body), NULL);

    (void) ngx_ext_writer_printf(&b, "{\"worker\":{\"pid\":%P },\"access\":{",
                                 ngx_getpid());
    // With two non-zero counters and an idle auth record, the body reads {"worker":{"pid":4242
    // },"access":{"msg_sent":3,"logs_sent":1},"auth":{}}. Empty objects are kept, so the outer
    // shape is constant.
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

    // One byte is kept back for the NUL written below.
    path_len = ngx_min(api->len, sizeof(path) - 1);

    // The length is compared first, so a path that fits does not use up the one warning.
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

    // Optional headers come after the fixed ones and while the space for the body is still held,
    // so a long host or instance name can cost its own line but not the body.
    ngx_ext_stats_optional_header(&w, ngx_ext_lit("X-Qv-Sensor-Host: "),
                                  (ngx_str_t *) &ngx_cycle->hostname,
                                  &ngx_ext_stats_host_cut, log);
    ngx_ext_stats_optional_header(&w, ngx_ext_lit("X-Qv-Sensor-Instance: "),
                                  &ngx_ext->instance_name,
                                  &ngx_ext_stats_instance_cut, log);

    // The held space has to be given back before the next call, which writes the blank line and
    // the body into it.
    ngx_ext_writer_release(&w);

    (void) ngx_ext_writer_parts(&w, { ngx_ext_lit(CRLF), body });

    return ngx_transport_send_rcv_synch(&ngx_ext->t_peer_stats, stats_request,
                                        ngx_ext_writer_len(&w), log,
                                        &ngx_ext->remote_logging_stat_server,
                                        mem_pool, NULL);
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


/* the monitoring tasks: one STATS or HB message on a monitoring thread */

ngx_int_t
ngx_ext_access_log_post_task(ngx_atomic_uint_t connection,
    ngx_str_t *opc_endpoint, log_msg_type_t msg_type, u_char *request,
    size_t len, ngx_pool_t *mem_pool, ngx_thread_pool_t *thread_pool,
    ngx_uint_t authz_mode, ngx_ext_peer_group_t *peer_group)
{
    u_char                    *p;
    ngx_thread_task_t         *task;
    ngx_ext_access_log_msg_t  *msg;

    // Takes over mem_pool from the first line on: the failing branches destroy it, so the caller
    // must not touch it after any result.
    if (opc_endpoint == NULL || opc_endpoint->len == 0) {
        ngx_destroy_pool(mem_pool);
        ngx_ext_count(ngx_ext->log_stats.task_srv_nil);
        return NGX_EXT_TASK_NO_ENDPOINT;
    }

    // nginx allocates the task and its context as one zeroed block, with task->ctx pointing at the
    // message part. Both therefore live exactly as long as the pool.
    task = ngx_thread_task_alloc(mem_pool, sizeof(ngx_ext_access_log_msg_t));
    if (task == NULL) {
        ngx_ext_count(ngx_ext->log_stats.task_alloc_failed);
        ngx_destroy_pool(mem_pool);
        return NGX_EXT_TASK_NO_MEMORY;
    }

    msg = (ngx_ext_access_log_msg_t *) task->ctx;

    msg->mem_pool = mem_pool;
    // Stored as a pointer, not copied. The buffer must outlive the task, which the static
    // placeholder does.
    msg->request = request;
    msg->len = len;
    msg->msg_type = msg_type;
    msg->request_id = connection;
    msg->peer_group = peer_group;

    // The extra byte is for the NUL that ngx_cpystrn writes.
    msg->opc_endpoint.data = (u_char *) ngx_pnalloc(mem_pool,
                                                    opc_endpoint->len + 1);
    if (msg->opc_endpoint.data == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
        ngx_destroy_pool(mem_pool);
        return NGX_EXT_TASK_NO_MEMORY;
    }

    // Only the lowest bit of the mode is carried over.
    msg->transparent_mode = authz_mode & 1;

    // ngx_cpystrn returns the position of the NUL, so the difference is the length without it: 9
    // bytes of endpoint use 10 bytes of memory and give len 9. A NUL inside the source would end
    // the copy early.
    p = ngx_cpystrn(msg->opc_endpoint.data, opc_endpoint->data,
                    opc_endpoint->len + 1);
    msg->opc_endpoint.len = p - msg->opc_endpoint.data;

    // The two callbacks run in different places: the first on a pool thread with task->ctx, the
    // second afterwards on the event loop with event.data. Both are given the same message.
    task->handler = ngx_ext_access_log_thread_handler;
    task->event.handler = ngx_ext_access_log_thread_completion;
    task->event.data = msg;

    // A refused task is in no queue and its completion will not run, so the pool has to be
    // destroyed here. After a successful post, that is left to the completion handler.
    if (ngx_thread_task_post(thread_pool, task) != NGX_OK) {
        ngx_destroy_pool(mem_pool);
        ngx_handle_enqueue_failure();
        ngx_ext_count(ngx_ext->log_stats.task_post_failed);
        return NGX_EXT_TASK_REFUSED;
    }

    ngx_ext_count(ngx_ext->log_stats.tasks_enqueued);

    return NGX_EXT_TASK_POSTED;
}


static void
ngx_ext_access_log_thread_handler(void *data, ngx_log_t *log)
{
    ngx_ext_access_log_msg_t  *msg;

    msg = (ngx_ext_access_log_msg_t *) data;

    // Counted before the checks, so calls with bad data or an unknown type are included.
    ngx_ext_count(ngx_ext->log_stats.task_callback);

    if (msg == NULL) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "ngx_ext_access_log_thread_handler: receivied null data");
        ngx_ext_count(ngx_ext->log_stats.task_callback_bad_data);
        return;
    }

    switch (msg->msg_type) {

    case STATS:
    case HB:
        ngx_ext_access_log_monitor_task(msg, log);
        break;

    // An unknown type is just logged. The task still completes, and its pool is freed in the usual
    // way.
    default:
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "ngx_ext_access_log_thread_handler: invalid msg type");
        break;
    }
}


static void
ngx_ext_access_log_thread_completion(ngx_event_t *ev)
{
    ngx_ext_access_log_msg_t  *msg;

    // The pool can be reached only through the message, so without one there is nothing to free.
    if (ev == NULL || ev->data == NULL) {
        return;
    }

    msg = (ngx_ext_access_log_msg_t *) ev->data;

    ngx_ext_count(ngx_ext->log_stats.task_completed);

    /* frees the task, this event, the message and the record */
    ngx_destroy_pool(msg->mem_pool);
}
