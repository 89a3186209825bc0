
/*
 * Shared runtime of gatekin and tapwell: the state both modules share, the
 * request accessors, the blocking collector transport, its peer pools, the
 * backoff window and the synchronous request-and-reply exchange.
 *
 * Every global declared here exists once per worker.  gatekin defines them;
 * tapwell is linked without definitions and binds to gatekin's at load time,
 * which is why gatekin must be loaded first.
 */


#ifndef _NGINX_EXT_COMMON_H_INCLUDED_
#define _NGINX_EXT_COMMON_H_INCLUDED_


#include "ngx_ext_nginx.h"
#include "nginx_ext_access_log_stats.h"

#include <openssl/ssl.h>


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
    /* the policy generation that the bypass answer holds for */
    ngx_uint_t            policy_generation;
    unsigned              mode_taken:1;
    unsigned              policy_checked:1;
    unsigned              bypassed:1;
} ngx_ext_gates_t;


/* gatekin's per-request context; tapwell starts from its gates */
typedef struct {
    ngx_uint_t            done;
    ngx_uint_t            waiting_more_body;
    ngx_uint_t            send_subrequest_with_body;
    ngx_uint_t            status;
    ngx_http_request_t   *subrequest;
    ngx_ext_gates_t       gates;
    /* $opc_endpoint, once the verdict is in */
    ngx_str_t             opc_endpoint;
} ngx_http_auth_request_ctx_t;


/*
 * One blocking TCP or TLS connection to one endpoint.  A peer is used by one
 * thread at a time: whoever sends on it holds its mutex for the whole
 * exchange.
 */
typedef struct peer_t {
    ngx_addr_t            server;
    ngx_connection_t      conn;
    unsigned              busy:1;
    unsigned              nohostname:1;
    /* the current connection was set up with TLS */
    unsigned              tls:1;
    /* the peer talks to the controller, not to a collector */
    unsigned              controller:1;
    /* why the last set-up failed: the name, the handshake, or err */
    unsigned              resolve_failed:1;
    unsigned              tls_failed:1;
    ngx_err_t             err;
    SSL_CTX              *ctx;
    SSL                  *ssl;
    ngx_thread_mutex_t    mutex;
} ngx_transport_peer_t;


typedef struct ngx_ext_record_s  ngx_ext_record_t;
typedef struct ngx_ext_batch_s   ngx_ext_batch_t;


#define NGX_EXT_NOTES  5


/* how often a cause was met since its line was last logged */
typedef struct {
    ngx_msec_t            logged;
    ngx_uint_t            count;
} ngx_ext_note_t;


/*
 * Whether a line that can repeat per request or per record is due: n more
 * occurrences are added to the cause's count, which the caller logs and
 * clears when this says so, at most once a second.  Event loop only.
 */

static inline ngx_uint_t
ngx_ext_note(ngx_ext_note_t *note, ngx_uint_t n)
{
    note->count += n;

    if (note->logged && ngx_current_msec - note->logged < 1000) {
        return 0;
    }

    /* 0 means never */
    note->logged = ngx_current_msec ? ngx_current_msec : 1;

    return 1;
}


/*
 * One collector connection and its delivery queue.  The queue and the
 * health fields belong to the event loop; the connection belongs to the
 * one task that is posted for the peer at a time.
 */
typedef struct ngx_peer_node_s  ngx_peer_node_t;

struct ngx_peer_node_s {
    ngx_transport_peer_t  t_peer;
    ngx_str_t            *endpoint;
    /* the peers this worker has sent to */
    ngx_peer_node_t      *used;
    ngx_ext_record_t     *head;
    ngx_ext_record_t    **tail;
    ngx_uint_t            queued;
    ngx_ext_batch_t      *batch;
    /* down until then (ngx_current_msec), and the delay of the next turn */
    ngx_msec_t            down_until;
    ngx_msec_t            down_delay;
    /* the peers whose queue is handed over at the end of this turn */
    ngx_peer_node_t      *flush_next;
    unsigned              posted:1;
    unsigned              flushing:1;
    unsigned              down:1;
    /* the endpoint's lines: all connections of a group share them */
    ngx_ext_note_t       *notes;
    ngx_ext_note_t        own_notes[NGX_EXT_NOTES];
};


/*
 * The request-number slots of one merged-record collector.  Each endpoint
 * named by ext_auth_log_server gets its own slots, so that a connection
 * only ever carries records to the endpoint it was opened to.
 */
typedef struct {
    ngx_str_t             endpoint;
    ngx_uint_t            n;
    ngx_peer_node_t      *nodes;
    ngx_ext_note_t        notes[NGX_EXT_NOTES];
} ngx_ext_peer_group_t;


typedef ssize_t (*ngx_receive_callback_func)(u_char *buffer, ssize_t length,
    ngx_log_t *log);


extern "C" {

extern ngx_module_t                  gatekin;

extern ngx_ext_access_log_stats_t    log_stats;
extern ngx_ext_auth_stats_t          auth_stats;

extern std::atomic<LogMode>          ngx_ext_sensor_log_mode;
extern std::atomic<ngx_msec_int_t>   ngx_backoff_duration;
extern std::atomic<ngx_msec_int_t>   ngx_backoff_end_ts;
extern std::atomic<ngx_uint_t>       ngx_ext_sampling_rate;

extern ngx_str_t                     ext_instance_name;
extern ngx_uint_t                    num_socket_conns;
extern ngx_peer_node_t              *request_peer_node;
extern ngx_peer_node_t              *response_peer_node;
extern ngx_list_t                   *peer_node_head;
extern std::atomic<unsigned long>    enable_ssl;
extern unsigned long                 force_read_payload_file;
extern ngx_str_t                     remote_logging_stat_server;
extern ngx_transport_peer_t          t_peer_stats;

extern ngx_str_t                     ngx_http_request_id;
extern ngx_uint_t                    ngx_http_request_id_var_index;
extern ngx_str_t                     ngx_http_x_request_uri;
extern ngx_uint_t                    ngx_http_x_request_uri_var_index;
extern ngx_str_t                     ngx_http_x_request_method;
extern ngx_uint_t                    ngx_http_x_request_method_var_index;
extern ngx_str_t                     ngx_http_x_host;
extern ngx_uint_t                    ngx_http_x_host_var_index;
extern ngx_str_t                     ngx_http_x_remote_addr;
extern ngx_uint_t                    ngx_http_x_remote_addr_var_index;
extern ngx_str_t                     ngx_http_x_remote_port;
extern ngx_uint_t                    ngx_http_x_remote_port_var_index;
extern ngx_str_t                     ngx_http_x_forwarded_for;
extern ngx_uint_t                    ngx_http_x_forwarded_for_var_index;
extern ngx_str_t                     ngx_http_x_forwarded_proto;
extern ngx_uint_t                    ngx_http_x_forwarded_proto_var_index;

#define NGX_EXT_DEBUG_ROWS      128
#define NGX_EXT_DEBUG_ROW_SIZE  64

extern char                          access_log_debugbuf[NGX_EXT_DEBUG_ROWS]
                                                        [NGX_EXT_DEBUG_ROW_SIZE];
extern std::atomic<unsigned long>    current_buf_index;

}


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

void update_log_buf(const char *data);


/*
 * Takes an endpoint's "http://" or "https://" (any letter case) off url;
 * 1 when it was "https://".  nginx -t and the transport read endpoints
 * alike through it.
 */
ngx_uint_t ngx_ext_endpoint_scheme(ngx_str_t *url);


/*
 * Transport (pool threads only).  The transport takes no lock: a peer is
 * used by one thread at a time, the record sender's by the one task posted
 * for it, the controller's under peer->mutex.
 */

ngx_int_t ngx_ext_peer_init(ngx_transport_peer_t *peer, ngx_log_t *log);

/*
 * The non-blocking side of the transport, used by the record sender: open
 * leaves the connection non-blocking; send and recv return a byte count,
 * NGX_AGAIN or NGX_ERROR (recv: 0 at the end of the stream); close shuts
 * the write side down and reads what is still coming, within ms, so that
 * closing never destroys bytes that were sent.
 */
ngx_int_t ngx_ext_transport_open(ngx_transport_peer_t *peer,
    ngx_str_t *endpoint, ngx_log_t *log);
ngx_int_t ngx_ext_transport_alive(ngx_transport_peer_t *peer);
ssize_t ngx_ext_transport_sendv(ngx_transport_peer_t *peer,
    struct iovec *iov, int n);
ssize_t ngx_ext_transport_recv(ngx_transport_peer_t *peer, u_char *buf,
    size_t size);
void ngx_ext_transport_close(ngx_transport_peer_t *peer, ngx_msec_t ms,
    ngx_log_t *log);
void _reset_transport_peer(ngx_transport_peer_t *peer, ngx_log_t *log);


/*
 * The collector's replies, read as they come: ngx_ext_reply_parse() takes
 * bytes from *pos on and returns NGX_OK when a final reply is complete
 * (status and whether the connection closes after it are then set; zero
 * the structure up to line before the next one), NGX_AGAIN when it needs
 * more, NGX_ERROR for what is not HTTP/1.x.  A reply without a length ends
 * with the connection: its state is then NGX_EXT_REPLY_UNTIL_CLOSE.
 */

#define NGX_EXT_REPLY_LINE  128

typedef struct {
    ngx_uint_t           state;
    ngx_uint_t           status;
    off_t                rest;
    size_t               line_len;
    unsigned             chunked:1;
    unsigned             has_len:1;
    unsigned             close:1;
    u_char               line[NGX_EXT_REPLY_LINE];
} ngx_ext_reply_t;

enum {
    NGX_EXT_REPLY_STATUS = 0,
    NGX_EXT_REPLY_HEADER,
    NGX_EXT_REPLY_BODY,
    NGX_EXT_REPLY_CHUNK_SIZE,
    NGX_EXT_REPLY_CHUNK_DATA,
    NGX_EXT_REPLY_CHUNK_END,
    NGX_EXT_REPLY_TRAILER,
    NGX_EXT_REPLY_UNTIL_CLOSE
};


ngx_int_t ngx_ext_reply_parse(ngx_ext_reply_t *p, u_char **pos, u_char *last);


/* peer pools and backoff */

ngx_int_t ngx_ext_init_request_peers(ngx_pool_t *mem_pool, ngx_conf_t *cf,
    ngx_array_t *groups, ngx_peer_node_t **first);
ngx_int_t ngx_ext_init_response_peers(ngx_pool_t *mem_pool, ngx_conf_t *cf,
    ngx_uint_t n, ngx_peer_node_t **nodes);
ngx_peer_node_t *ngx_ext_access_log_get_peer(ngx_str_t *remote_server,
    ngx_log_t *log);
void ngx_handle_enqueue_failure(void);
ngx_int_t ngx_check_backoff_on(void);


/* synchronous exchange (monitoring threads only) */

ssize_t ngx_transport_send_rcv_synch(ngx_transport_peer_t *peer,
    u_char *send_buf, ssize_t len, ngx_log_t *log, ngx_str_t *remote_server,
    ngx_pool_t *mem_pool, ngx_receive_callback_func receive_callback);
ngx_int_t _is_http_response_complete(u_char *buffer, ssize_t length);


#endif /* _NGINX_EXT_COMMON_H_INCLUDED_ */
