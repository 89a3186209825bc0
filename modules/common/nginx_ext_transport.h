
/*
 * Endpoints and their connections on the worker's event loop: an endpoint
 * is resolved when the configuration is read; a link is one non-blocking
 * TCP or TLS connection to it, made with nginx's peer connection and
 * ngx_ssl code, and tells its owner when it is ready, readable, writable,
 * failed or out of time.
 */


#ifndef _NGINX_EXT_TRANSPORT_H_INCLUDED_
#define _NGINX_EXT_TRANSPORT_H_INCLUDED_


#include "ngx_ext_nginx.h"
#include "nginx_ext_reply.h"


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


/* an endpoint as configured, with the addresses it stands for */
typedef struct {
    ngx_str_t             name;
    /* what the certificate must name: the host, an address without [] */
    ngx_str_t             host;
    ngx_addr_t           *addrs;
    ngx_uint_t            naddrs;
    /* the address the next connection tries */
    ngx_uint_t            next;
    unsigned              tls:1;
} ngx_ext_endpoint_t;


typedef struct ngx_ext_link_s  ngx_ext_link_t;

/* what a link tells its owner */
enum {
    NGX_EXT_LINK_READY = 0,
    NGX_EXT_LINK_FAILED,
    NGX_EXT_LINK_READ,
    NGX_EXT_LINK_WRITE,
    NGX_EXT_LINK_TIMEOUT
};

typedef void (*ngx_ext_link_handler_pt)(ngx_ext_link_t *link,
    ngx_uint_t what);


/* the first bytes the far end sent during the handshake */
typedef struct {
    u_char                data[5];
    size_t                len;
} ngx_ext_tls_seen_t;


struct ngx_ext_link_s {
    ngx_ext_endpoint_t       *ep;
    /* the CA context (NULL: the system's store) */
    SSL_CTX                  *ctx;
    ngx_connection_t         *c;
    ngx_ext_link_handler_pt   handler;
    void                     *data;
    /* for connect and handshake, and for the owner's reply timer */
    ngx_msec_t                setup_timeout;
    ngx_err_t                 err;
    /* nginx's own lines about the connection stay below [crit] here */
    ngx_log_t                 log;
    ngx_ssl_t                 ssl;
    ngx_ext_tls_seen_t        seen;
    /* the first failure of the certificate chain, X509_V_OK for none */
    long                      verify_error;
    unsigned                  ready:1;
    unsigned                  trusted:1;
    /* timers do not hold a worker that is shutting down */
    unsigned                  cancelable:1;
    /* inside ngx_ext_link_open(): its value tells, not the handler */
    unsigned                  opening:1;
    /* what the last set-up failure was, as the line about it says */
    char                      why[NGX_EXT_WHY_LEN];
};


/*
 * Takes an endpoint's "http://" or "https://" (any letter case) off url;
 * 1 when it was "https://".
 */
ngx_uint_t ngx_ext_endpoint_scheme(ngx_str_t *url);

/*
 * Configuration time: host:port, [v6]:port or unix:path after an optional
 * scheme, resolved now as nginx resolves a proxy_pass host.  NULL after an
 * [emerg] that names the directive and what is wrong.
 */
ngx_ext_endpoint_t *ngx_ext_endpoint_conf(ngx_conf_t *cf, ngx_str_t *name,
    ngx_str_t *directive);

/*
 * Run time (an authorizer's address): a literal address only, never a
 * lookup on the event loop.  NGX_DECLINED for anything else.
 */
ngx_int_t ngx_ext_endpoint_literal(ngx_pool_t *pool, ngx_str_t *name,
    ngx_ext_endpoint_t *ep);


/*
 * ext_ssl_trusted_certificate: the context of a CA file, loaded now when no
 * earlier directive of this configuration named the same file (loaded
 * holds the ngx_ext_trusted_t * made so far).  NULL after an [emerg] that
 * names the file and what is wrong with it.
 */
ngx_ext_trusted_t *ngx_ext_trusted_load(ngx_conf_t *cf, ngx_array_t *loaded,
    ngx_str_t *file);

/* a link verifies against trusted (NULL: the system's store) */
void ngx_ext_link_trust(ngx_ext_link_t *link, ngx_ext_trusted_t *trusted);


/*
 * Event loop.  open returns NGX_OK when the link is ready at once,
 * NGX_AGAIN when READY or FAILED follows, NGX_ERROR when it failed now
 * (why says how).  send takes from the chain, at most limit bytes, and
 * moves each buffer's pos past what it took (TLS may hold some of it until
 * the socket takes it: buffered says so, and a send of no chain pushes it
 * on); the chain's last buffer must have flush set.  recv returns a count,
 * 0 at the end of the stream, NGX_AGAIN or NGX_ERROR.  The timer sends TIMEOUT after ms
 * (0 removes it).  close may be called in any state.
 */
ngx_int_t ngx_ext_link_open(ngx_ext_link_t *link);
ngx_int_t ngx_ext_link_send(ngx_ext_link_t *link, ngx_chain_t *in,
    off_t limit);
ngx_uint_t ngx_ext_link_buffered(ngx_ext_link_t *link);
ssize_t ngx_ext_link_recv(ngx_ext_link_t *link, u_char *buf, size_t size);
void ngx_ext_link_timer(ngx_ext_link_t *link, ngx_msec_t ms);
void ngx_ext_link_close(ngx_ext_link_t *link);


#endif /* _NGINX_EXT_TRANSPORT_H_INCLUDED_ */
