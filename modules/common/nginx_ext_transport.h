
/*
 * One connection to one endpoint: connect, TLS, send, read replies, close
 * without losing sent bytes; and the synchronous request-and-reply
 * exchange of the monitoring threads.
 */


#ifndef _NGINX_EXT_TRANSPORT_H_INCLUDED_
#define _NGINX_EXT_TRANSPORT_H_INCLUDED_


#include "ngx_ext_nginx.h"



#define NGX_EXT_WHY_LEN  320


/*
 * A CA file of ext_ssl_trusted_certificate and the TLS client context that
 * trusts it alone; one per distinct file, made while the configuration is
 * read and freed with the configuration's pool.
 */
typedef struct {
    ngx_str_t             file;
    SSL_CTX              *ctx;
} ngx_ext_trusted_t;


/*
 * One blocking TCP or TLS connection to one endpoint.  A peer is used by one
 * thread at a time: whoever sends on it holds its mutex for the whole
 * exchange.
 */
typedef struct peer_t {
    ngx_addr_t            server;
    ngx_connection_t      conn;
    /* unread, and never set */
    unsigned              busy:1;
    unsigned              nohostname:1;
    /* the current connection was set up with TLS */
    unsigned              tls:1;
    /* the peer talks to the controller, not to a collector */
    unsigned              controller:1;
    /* why the last set-up failed: the name, the handshake, or err */
    unsigned              resolve_failed:1;
    unsigned              tls_failed:1;
    /* ctx trusts the CA of ext_ssl_trusted_certificate, not the system's */
    unsigned              trusted:1;
    ngx_err_t             err;
    /* the endpoint as configured, for the lines that name it */
    ngx_str_t            *endpoint;
    /* what the last set-up failure was, as the line about it says */
    char                  why[NGX_EXT_WHY_LEN];
    SSL_CTX              *ctx;
    SSL                  *ssl;
    ngx_thread_mutex_t    mutex;
} ngx_transport_peer_t;


typedef ssize_t (*ngx_receive_callback_func)(u_char *buffer, ssize_t length,
    ngx_log_t *log);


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

/* "collector" or "controller", as the lines name the peer's role */
const char *ngx_ext_peer_role(ngx_transport_peer_t *peer);


/*
 * ext_ssl_trusted_certificate: the context of a CA file, loaded now when no
 * earlier directive of this configuration named the same file (loaded
 * holds the ngx_ext_trusted_t * made so far).  NULL after an [emerg] that
 * names the file and what is wrong with it.
 */
ngx_ext_trusted_t *ngx_ext_trusted_load(ngx_conf_t *cf, ngx_array_t *loaded,
    ngx_str_t *file);

/*
 * Gives a peer that has not connected yet the context of trusted (NULL:
 * the system's default store, as made on first use).  hold takes a
 * reference, for a peer that may outlive the configuration.
 */
void ngx_ext_peer_trust(ngx_transport_peer_t *peer,
    ngx_ext_trusted_t *trusted, ngx_uint_t hold);

/* whether a reply begins as a TLS record does: an alert or a handshake */
ngx_uint_t ngx_ext_looks_like_tls(u_char *p, size_t len);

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


/*
 * Synchronous exchange (monitoring threads only).  The exchange returns
 * the bytes of the request written: len when it went out whole,
 * NGX_EXT_SEND_SETUP_FAILED when the connection could not be set up.
 */

enum {
    NGX_EXT_SEND_SETUP_FAILED = -1
};

/* _is_http_response_complete(): the verdict on the controller's reply */
enum {
    NGX_EXT_RESP_COMPLETE = 0,
    /* no status line, too short a one, or no blank line after the headers */
    NGX_EXT_RESP_MALFORMED = -1,
    /* the body is shorter than its Content-Length, or the length is bad */
    NGX_EXT_RESP_INCOMPLETE = -2,
    /* a status other than 200 */
    NGX_EXT_RESP_STATUS_ERROR = 400
};

ssize_t ngx_transport_send_rcv_synch(ngx_transport_peer_t *peer,
    u_char *send_buf, ssize_t len, ngx_log_t *log, ngx_str_t *remote_server,
    ngx_pool_t *mem_pool, ngx_receive_callback_func receive_callback);
ngx_int_t _is_http_response_complete(u_char *buffer, ssize_t length);


#endif /* _NGINX_EXT_TRANSPORT_H_INCLUDED_ */
