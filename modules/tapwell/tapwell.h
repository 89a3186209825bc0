
/*
 * tapwell: the traffic mirror.  Types shared by its sources: configuration,
 * per-request context, delivery messages and the record writers.
 */


#ifndef _TAPWELL_H_INCLUDED_
#define _TAPWELL_H_INCLUDED_


#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"
#include "nginx_ext_gates.h"
#include "nginx_ext_status.h"


#define NGX_EXT_MAX_SOCKET_CONNS      50
#define NGX_EXT_MAX_BACKOFF_MS        15000
#define NGX_EXT_DEFAULT_BACKOFF_MS    5000
#define NGX_EXT_MAX_THREAD_PRIORITY   19
#define NGX_EXT_TIMER_TICK            5000
#define NGX_EXT_API_PATH_SIZE         100
#define NGX_EXT_DEFAULT_QUEUE_SIZE    (16 * 1024 * 1024)
#define NGX_EXT_DEFAULT_COLLECTOR_TIMEOUT  5000
#define NGX_EXT_MAX_COLLECTOR_TIMEOUT      3600000


/*
 * Header names whose values records carry masked (ext_redact_headers),
 * matched at configuration time so that a record only hashes each name.
 */
typedef struct {
    ngx_uint_t               hash;
    ngx_str_t                name;         /* lowercase */
} ngx_ext_redact_name_t;


typedef struct {
    ngx_ext_redact_name_t   *names;        /* sorted by hash */
    ngx_uint_t               nelts;
    /* the well-known response headers among them, by their mask bits */
    ngx_uint_t               builtin;
    /* Host: the response record repeats its value as X-Req-Host */
    unsigned                 host:1;
} ngx_ext_redact_t;


typedef struct {
    size_t                   body_buffer_size;
    size_t                   total_buffer_size;
    ngx_str_t                remote_api;
    ngx_str_t                remote_auth_log_server;
    /* remote_auth_log_server, resolved */
    ngx_ext_endpoint_t      *log_server_ep;
    /* ext_auth_log_server off: no record of either form */
    ngx_flag_t               records_off;
    /* request-number slots of remote_auth_log_server */
    ngx_ext_peer_group_t    *peer_group;
    /* NULL: values are copied as they are */
    ngx_ext_redact_t        *redact;
    /* ext_ssl_trusted_certificate; NULL: the system's default store */
    ngx_ext_trusted_t       *trusted;
} ngx_http_response_body_loc_conf_t;


/*
 * Settings that are one value for the whole process.  Directives write them
 * into the configuration being read; each worker installs them at start, so
 * that a configuration that fails to load changes nothing.
 */
typedef struct {
    ngx_str_t                stats_server;
    ngx_str_t                instance;
    ngx_str_t                stats_api;
    ngx_str_t                auth_log_api;
    LogMode                  log_mode;
    ngx_msec_int_t           backoff_duration;
    ngx_uint_t               sampling_rate;
    ngx_uint_t               force_read_payload_file;
    ngx_uint_t               num_socket_conns;
    size_t                   queue_size;
    ngx_msec_t               collector_timeout;
    ngx_uint_t               invalid_sampling_rate_configs;
} ngx_ext_access_log_settings_t;


typedef struct {
    ngx_event_t                     event;
    ngx_msec_t                      stats_period;
    ngx_msec_t                      hb_period;
    ngx_ext_access_log_settings_t   settings;
    ngx_array_t                     peer_groups;  /* ngx_ext_peer_group_t * */
    ngx_array_t                     trusted;      /* ngx_ext_trusted_t * */
    /* where ext_stats_server stands: its CA is the controller's */
    ngx_http_response_body_loc_conf_t  *stats_lcf;
    ngx_ext_trusted_t              *stats_trusted;
    ngx_ext_endpoint_t             *stats_ep;
} ngx_ext_access_log_stats_conf_t;


typedef struct {
    ngx_buf_t                buffer;
    /* where the record goes, as the header filter found it */
    ngx_str_t                opc_endpoint;
    int                      resp_body_truncated;
    /* the record of this response has been built, or never will be */
    unsigned                 done:1;
    ngx_ext_gates_t          gates;
} ngx_http_response_body_ctx_t;


extern "C" {
extern ngx_module_t                      tapwell;

/* unread: the endpoint list has a pool of its own */
extern ngx_pool_t                       *cf_mem_pool;
extern ngx_str_t                         remote_stats_api;
/* unread: ext_auth_log_api is kept, no record uses it */
extern ngx_str_t                         remote_auth_log_api;
}


/*
 * Header-name hash, equal to ngx_hash_key_lc(); constexpr, so that the
 * records' tables of names they know are hashed when compiling.
 */

static constexpr ngx_uint_t
ngx_ext_hash_lc(const char *data, size_t len)
{
    /* a constexpr function's variables are initialized where declared */
    size_t      i = 0;
    u_char      c = 0;
    ngx_uint_t  key = 0;

    for ( /* void */ ; i < len; i++) {
        c = (u_char) data[i];
        if (c >= 'A' && c <= 'Z') {
            c |= 0x20;
        }
        key = key * 31 + c;
    }

    return key;
}


static inline ngx_uint_t
ngx_http_hash_key(const u_char *data, size_t len)
{
    return ngx_ext_hash_lc((const char *) data, len);
}


/* filters (tapwell_filter.cpp): put in place at start-up */
void ngx_ext_filters_install(void);


/*
 * What the record builders use (event loop only).
 * ngx_ext_delivery_accepts() tells, before anything is built, whether a
 * record to that endpoint is taken now: it gives the peer the record goes
 * to, or NULL when the record is dropped (the drop is counted then).  A
 * response record names the CA its endpoint is verified with (trusted); a
 * merged record's group has its own.  A record is built once, into room
 * from ngx_ext_delivery_alloc() for at most size bytes (not zeroed; NULL
 * for want of memory), which the queue keeps as it is.
 * ngx_ext_delivery_post() takes that room over whatever it returns: it
 * queues the len bytes used on the peer, or frees them when the budget
 * refuses them (NGX_DECLINED, counted as a drop).  A record given up
 * before it is posted goes back by ngx_ext_delivery_discard().
 */
u_char *ngx_ext_delivery_alloc(size_t size);
ngx_peer_node_t *ngx_ext_delivery_accepts(ngx_str_t *endpoint,
    ngx_ext_peer_group_t *group, ngx_uint_t request_id,
    ngx_ext_trusted_t *trusted = NULL);
ngx_int_t ngx_ext_delivery_post(ngx_peer_node_t *peer, u_char *data,
    size_t len);
void ngx_ext_delivery_discard(u_char *data);

/* the worker's byte budget for queued records (ext_queue_size) */
extern size_t  ngx_ext_queue_size;
/* the bound of a collector's connect, handshake and each reply (ms) */
extern ngx_msec_t  ngx_ext_collector_timeout;

/* how long an exiting worker may still send: 3 s, or shutdown_timeout */
ngx_msec_t ngx_ext_exit_bound(void);

/* "nologging" came: the records not begun are dropped */
void ngx_ext_delivery_nologging(void);

/* at worker exit: reports the records that were never sent */
void ngx_ext_delivery_exit(ngx_cycle_t *cycle);


/* records (tapwell_record.cpp) */
in_port_t ngx_access_log_inet_get_port(struct sockaddr *sa);

/* what became of a response's record */
typedef enum {
    NGX_EXT_RECORD_QUEUED = 0,
    /*
     * None was due (the mode logs nothing), or delivery did not take it
     * (peer down, budget full, exiting), which delivery has counted
     */
    NGX_EXT_RECORD_DROPPED,
    /*
     * not built: no request id, no memory, or no room for a whole record;
     * only after ngx_ext_delivery_accepts() took it, so that the caller
     * counts it dropped
     */
    NGX_EXT_RECORD_FAILED
} ngx_ext_record_rc_e;

ngx_ext_record_rc_e ngx_ext_send_http_merged_log(ngx_http_request_t *r,
    ngx_str_t *opc_endpoint, LogMode _log_mode,
    ngx_http_response_body_loc_conf_t *conf);
ngx_ext_record_rc_e ngx_ext_send_http_response_log(ngx_http_request_t *r,
    ngx_str_t *opc_endpoint, LogMode _log_mode,
    ngx_http_response_body_loc_conf_t *conf);


/* redaction (tapwell_redact.cpp) */

/* ext_redact_headers; the table from names already checked */
char *ngx_ext_set_redact_headers(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
ngx_ext_redact_t *ngx_ext_redact_create(ngx_pool_t *pool, ngx_str_t *names,
    ngx_uint_t n);


/* configuration (tapwell.cpp) */

/* installs the process-wide settings of the running configuration */
ngx_int_t ngx_ext_access_log_install_settings(ngx_cycle_t *cycle);
/* the module's process hooks: settings, then the timer; delivery at exit */
ngx_int_t ngx_tapwell_init_process(ngx_cycle_t *cycle);
void ngx_tapwell_exit_process(ngx_cycle_t *cycle);


/* monitoring timer, statistics report and heartbeat (tapwell_stats.cpp) */

/* arms the timer in a worker (its configuration installed); exit deletes it */
ngx_int_t ngx_http_timer_init_worker(ngx_cycle_t *cycle);
void ngx_http_timer_exit_worker(ngx_cycle_t *cycle);
void ngx_access_log_timer_handler(ngx_event_t *ev);
void ngx_access_log_trigger_msg(ngx_ext_access_log_stats_conf_t *tcf,
    log_msg_type_t msg_type);

/* the controller's connection: the running configuration's, at start */
void ngx_ext_controller_init(ngx_ext_endpoint_t *ep,
    ngx_ext_trusted_t *trusted);
void ngx_ext_controller_exit(void);
/* the report's request, built in its buffer; its length, 0 if not built */
size_t ngx_ext_form_stats(ngx_log_t *log);


#endif /* _TAPWELL_H_INCLUDED_ */
