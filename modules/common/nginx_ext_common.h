
/*
 * The state gatekin and tapwell share, its one owner, and the request
 * accessors.
 *
 * Both modules compile the shared sources, and each keeps its own copy of
 * them (ngx_ext_nginx.h hides every name), so nothing in them may hold
 * state of its own: it would exist twice.  All of it lives in one
 * ngx_ext_shared_t, defined once by gatekin and reached through ngx_ext,
 * which each module sets when its configuration is read (tapwell looks
 * gatekin's up in the gatekin that configuration loads).
 */


#ifndef _NGINX_EXT_COMMON_H_INCLUDED_
#define _NGINX_EXT_COMMON_H_INCLUDED_


#include "ngx_ext_nginx.h"
#include "nginx_ext_access_log_stats.h"
#include "nginx_ext_transport.h"
#include "nginx_ext_peers.h"


/* the collector service's host name in the Host line of every request */
#define NGX_EXT_SERVICE_HOST  "quorvex-service"


enum LogMode : ngx_uint_t {
    DefaultLogMode = 0,
    MetaDataLogMode = 1,
    MinimumLogMode = 2,
    NoLogMode = 3
};


typedef struct {
    ngx_atomic_t  req;
    ngx_atomic_t  req_unauthorized;
    ngx_atomic_t  req_ok;
    ngx_atomic_t  req_declined_ok;
    ngx_atomic_t  req_again;
    ngx_atomic_t  req_error;
    ngx_atomic_t  req_forbidden;
    ngx_atomic_t  req_special;
    ngx_atomic_t  sr_sent;
    ngx_atomic_t  sr_send_fail;
    ngx_atomic_t  sr_success;
    ngx_atomic_t  sr_fail;
    ngx_atomic_t  sr_callback;
    ngx_atomic_t  failure_overridden;
    ngx_atomic_t  alloc_fail;
    ngx_atomic_t  read_body_error;
    ngx_atomic_t  req_has_body;
    ngx_atomic_t  sr_zero;
    ngx_atomic_t  sr_ref_of;
    ngx_atomic_t  sr_in_mem;
    ngx_atomic_t  sr_alloc_fail;
    ngx_atomic_t  list_init_fail;
    ngx_atomic_t  list_copy_fail;
    ngx_atomic_t  req_id_fail;
    ngx_atomic_t  req_uri_fail;
    ngx_atomic_t  req_method_fail;
    ngx_atomic_t  req_host_fail;
    ngx_atomic_t  req_client_addr_fail;
    ngx_atomic_t  req_forwarded_for_fail;
    ngx_atomic_t  req_forwarded_proto_fail;
    ngx_atomic_t  logging_disabled;
    ngx_atomic_t  log_skipped_in_backoff;
} ngx_ext_auth_stats_t;


/* what the per-request gates answered (nginx_ext_gates.h) */
typedef struct {
    LogMode               log_mode;
    /* the policy generation that the bypass answers hold for */
    ngx_uint_t            policy_generation;
    /* bypass matching work the request has used, of its budget */
    ngx_uint_t            match_spent;
    unsigned              mode_taken:1;
    unsigned              url_checked:1;
    unsigned              header_checked:1;
    /* for good once set, whatever policy comes later */
    unsigned              url_bypassed:1;
    unsigned              header_bypassed:1;
} ngx_ext_gates_t;


/*
 * Where gatekin's handling of a request stands: one state, each step
 * entered once, the last one final.
 */
typedef enum {
    NGX_GATEKIN_LOOKUP = 0,
    /* another request asks the authorizer for the key */
    NGX_GATEKIN_WAITING,
    NGX_GATEKIN_READING_BODY,
    /* the body is in: the subrequest is to be sent */
    NGX_GATEKIN_BODY_READ,
    NGX_GATEKIN_ASKED,
    /* the authorizer's answer, or a kept decision, is in */
    NGX_GATEKIN_ANSWERED,
    NGX_GATEKIN_DECIDED
} ngx_gatekin_state_e;


/*
 * A decision: what the authorizer answered, or what the cache kept of
 * such an answer.  challenge: the first WWW-Authenticate of a 401;
 * endpoint: $opc_endpoint; values: the ext_auth_request_set values in the
 * order of the location's assignments.
 */
typedef struct {
    ngx_uint_t            status;
    ngx_str_t             challenge;
    ngx_str_t             endpoint;
    ngx_str_t            *values;
} ngx_gatekin_decision_t;


/* gatekin's per-request context; tapwell starts from its gates */
typedef struct {
    ngx_gatekin_state_e              state;
    /* the handler's answer once the verdict is given */
    ngx_int_t                        rc;
    ngx_http_request_t              *subrequest;
    ngx_gatekin_decision_t           decision;
    ngx_ext_gates_t                  gates;
    /* $opc_endpoint, once the verdict is in */
    ngx_str_t                        opc_endpoint;
    /* gatekin's decision cache, NULL where the request was not looked up */
    struct ngx_gatekin_cache_ctx_s  *cache;
    /* the decision came from the cache */
    unsigned                         hit:1;
    /* a finalization of the subrequest without a decision: not kept */
    unsigned                         failed:1;
    /* nginx answered the subrequest itself, no authorizer did */
    unsigned                         unanswered:1;
} ngx_http_auth_request_ctx_t;


/* the controller's two exchanges, and none */
enum log_msg_type_t : ngx_uint_t {
    NONE = 0,
    STATS = 2,
    HB = 4
};


/* the URL and header bypass policies (nginx_ext_policy.h) */
typedef struct {
    ngx_array_t          *patterns;
    ngx_str_t             version;
} policy_set_t;


#define NGX_EXT_CFG_SYNC_BUFFER_SIZE  65536
#define NGX_EXT_ID_BYTES              16
#define NGX_EXT_ID_BATCH              64


/* the status page's zone and a worker's counters (nginx_ext_status.h) */
typedef struct ngx_ext_status_zone_s  ngx_ext_status_zone_t;
typedef struct ngx_ext_status_slot_s  ngx_ext_status_slot_t;


/* Everything both modules share, one per worker. */
typedef struct {
    /* gatekin's module, whose request context tapwell reads */
    ngx_module_t                *gatekin;

    ngx_ext_access_log_stats_t   log_stats;
    ngx_ext_auth_stats_t         auth_stats;

    /* the status page's cumulative counters: installed at worker start */
    ngx_ext_status_zone_t       *status_zone;
    ngx_ext_status_slot_t       *status_slot;
    /* the configuration this worker runs, as the zone numbers them */
    ngx_atomic_uint_t            status_generation;
    /* $ext_auth_decision, $ext_auth_status, $ext_mirror; unset if unused */
    ngx_uint_t                   status_var_index[3];

    /* run-time settings: the controller's reply changes them */
    std::atomic<LogMode>         sensor_log_mode{DefaultLogMode};
    std::atomic<ngx_msec_int_t>  backoff_duration{0};
    std::atomic<ngx_msec_int_t>  backoff_end_ts{0};
    std::atomic<ngx_uint_t>      sampling_rate{0};

    ngx_str_t                    instance_name;
    /* response records' peers, by endpoint: the worker's, made on use */
    ngx_list_t                  *peer_node_head;
    ngx_pool_t                  *peer_list_pool;
    unsigned long                force_read_payload_file;
    ngx_str_t                    remote_logging_stat_server;
    /* the TLS context of the system's trust store, made on first use */
    SSL_CTX                     *system_tls;
    /* base64 in vector registers: 0 not asked yet, 1 no, 2 yes */
    ngx_uint_t                   base64_simd;

    /* the request variables both modules read */
    ngx_uint_t                   request_id_var_index;
    ngx_uint_t                   x_request_uri_var_index;
    ngx_uint_t                   x_request_method_var_index;
    ngx_uint_t                   x_host_var_index;
    ngx_uint_t                   x_remote_addr_var_index;
    ngx_uint_t                   x_remote_port_var_index;
    ngx_uint_t                   x_forwarded_for_var_index;
    ngx_uint_t                   x_forwarded_proto_var_index;

    /* the controller's reply, gathered whole */
    u_char                       cfg_sync_buffer[NGX_EXT_CFG_SYNC_BUFFER_SIZE];

    policy_set_t                 url_bypass_policy;
    policy_set_t                 header_bypass_policy;
    ngx_pool_t                  *policy_pool;
    ngx_thread_mutex_t           policy_mutex;
    /* policy_mutex is created once per process */
    ngx_uint_t                   policy_mutex_ready;
    /* raised at each install, so that a request can tell its answer is old */
    std::atomic<ngx_uint_t>      policy_generation{0};
    /* the policies' regex compile context, as long as policy_pool */
    void                        *compile_context;
    /* the event loop's bounded matching of bypass patterns */
    void                        *jit_match_context;
    void                        *match_context;
    void                        *match_data;
    ngx_ext_note_t               match_limit_note;
    ngx_ext_note_t               match_budget_note;
    ngx_ext_note_t               policy_refused_note;

    /* the sampler's one-second window (event loop) */
    time_t                       sampling_second;
    ngx_uint_t                   sampling_requests;
    ngx_uint_t                   sampling_sampled;

    /* random bytes for request ids, and the worker's "pid-" prefix */
    u_char                       id_random[NGX_EXT_ID_BYTES
                                           * NGX_EXT_ID_BATCH];
    ngx_uint_t                   id_next = NGX_EXT_ID_BATCH;
    u_char                       id_prefix[NGX_INT_T_LEN + 2];
    size_t                       id_prefix_len;
    ngx_pid_t                    id_prefix_pid;

    /* one note per worker for each heartbeat header that did not fit */
    std::atomic<ngx_uint_t>      hb_hostname_cut{0};
    std::atomic<ngx_uint_t>      hb_instance_cut{0};
} ngx_ext_shared_t;


/* the name under which gatekin exports the one ngx_ext_shared_t */
#define NGX_EXT_SHARED_SYMBOL  "ngx_gatekin_shared_state"

/* this module's way to the shared state; set before any other use */
extern ngx_ext_shared_t             *ngx_ext;

/*
 * Finds gatekin's state for the module being configured; an [emerg] that
 * says what to load when gatekin is not there.
 */
ngx_int_t ngx_ext_bind_shared(ngx_conf_t *cf, const char *module);


/* request accessors (event loop) */

/* a request id buffer; ids longer than it can hold are cut */
#define NGX_EXT_REQUEST_ID_LEN  128

ngx_int_t ngx_get_request_id(ngx_http_request_t *r, u_char *buff);
/* at worker start: no id is served that another process may hold too */
void ngx_ext_request_ids_reset(void);
ngx_http_variable_value_t *ngx_get_request_variable(ngx_http_request_t *r,
    ngx_uint_t variable_index);
ngx_int_t ngx_get_client_addr(ngx_http_request_t *r, u_char *buff);
ngx_int_t ngx_get_opc_lb_endpoint(ngx_http_request_t *r,
    ngx_str_t *opc_endpoint);

#endif /* _NGINX_EXT_COMMON_H_INCLUDED_ */
