
/*
 * One connection to one endpoint: resolve, connect, TLS, send, read the
 * replies and close without losing sent bytes; and the synchronous
 * request-and-reply exchange of the monitoring threads.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"


#define NGX_EXT_SEND_TIMEOUT     5          /* seconds */
#define NGX_EXT_SEND_ATTEMPTS    3
#define NGX_EXT_MAX_ZERO_WRITES  4
#define NGX_EXT_RECV_BUF_SIZE    8192
#define NGX_EXT_REPLY_WAIT       5000       /* ms for a whole reply */
#define NGX_EXT_REPLY_MAX_READS  256
#define NGX_EXT_MAX_DRAIN_READS  16
#define NGX_EXT_IP_STR_LEN       46
#define NGX_EXT_RESOLVE_PERIOD   1000       /* ms between two notes */


typedef struct {
    ngx_str_t         host;
    ngx_sockaddr_t    sockaddr;
    socklen_t         socklen;
    in_port_t         port;
    unsigned          tls:1;
} ngx_ext_endpoint_t;


static ngx_int_t ngx_transport_init_peer(ngx_transport_peer_t *peer,
    ngx_log_t *log, ngx_str_t *remote_server, ngx_pool_t *mem_pool);
static ngx_int_t ngx_get_resolved_remote_server_addr(ngx_log_t *log,
    ngx_str_t *remote_server, ngx_ext_endpoint_t *ep, ngx_pool_t *mem_pool,
    ngx_transport_peer_t *peer);
static ngx_uint_t ngx_ext_resolve_note_due(ngx_transport_peer_t *peer,
    ngx_str_t *remote_server, ngx_log_t *log);
static char *ngx_get_ip_str(const struct sockaddr *sa, char *s,
    size_t maxlen);
static ngx_int_t ngx_transport_connect(ngx_socket_t s,
    ngx_ext_endpoint_t *ep, ngx_log_t *log, ngx_err_t *error);
static ngx_int_t ngx_load_tls_components(ngx_log_t *log);
static ngx_int_t ngx_perform_tls_connect(ngx_transport_peer_t *peer,
    ngx_ext_endpoint_t *ep, ngx_log_t *log);
static ssize_t ngx_send_blocking(ngx_transport_peer_t *peer, u_char *buf,
    ssize_t len, ngx_log_t *log);
static ssize_t ngx_transport_recv_nb(ngx_transport_peer_t *peer, u_char *buf,
    size_t size);
static ngx_int_t ngx_transport_peer_alive(ngx_transport_peer_t *peer);
static ssize_t ngx_transport_send_attempts(ngx_transport_peer_t *peer,
    u_char *buf, ssize_t len, ngx_log_t *log, ngx_str_t *remote_server,
    ngx_pool_t *mem_pool, const char *op);
static char *ngx_ext_strerror(ngx_err_t err, char *buf, size_t size);
static ngx_int_t ngx_ext_set_send_timeout(ngx_socket_t s, ngx_msec_t ms);
static ngx_msec_t ngx_ext_monotonic_ms(void);
static ngx_int_t ngx_ext_reply_check(u_char *buffer, ssize_t length,
    ngx_uint_t final, size_t *need);
static void ngx_ext_reply_wait(ngx_transport_peer_t *peer, ngx_msec_t ms);


/* collector transport */

ngx_int_t
ngx_ext_peer_init(ngx_transport_peer_t *peer, ngx_log_t *log)
{
    peer->conn.fd = (ngx_socket_t) -1;

    /* set here, before any thread runs: every sender thread's peers use it */
    ngx_ext->dummy_event.log = &ngx_ext->dummy_log;

    return ngx_thread_mutex_create(&peer->mutex, log);
}


void
_reset_transport_peer(ngx_transport_peer_t *peer, ngx_log_t *log)
{
    if (peer->conn.fd == (ngx_socket_t) -1) {
        return;
    }

    if (close(peer->conn.fd) == -1) {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno,
                      "close() socket failed");
        ngx_ext_count(ngx_ext->log_stats.socket_close_failed);
    }

    ngx_ext_count(ngx_ext->log_stats.msg_send_failed);

    peer->conn.fd = (ngx_socket_t) -1;
}


/*
 * Up to three attempts to write the whole buffer, each on an open
 * connection: a closed peer is set up first, and one the far end has closed
 * since its last use is set up afresh, so that the buffer is not written
 * into a dead connection.  Returns len, NGX_EXT_SEND_SETUP_FAILED when a
 * set-up failed, or 0: a buffer written in part was not delivered, and
 * callers count any positive result as delivered.
 */

static ssize_t
ngx_transport_send_attempts(ngx_transport_peer_t *peer, u_char *buf,
    ssize_t len, ngx_log_t *log, ngx_str_t *remote_server,
    ngx_pool_t *mem_pool, const char *op)
{
    ssize_t     n;
    ngx_uint_t  attempt;
    char        err[128];

    for (attempt = 1; attempt <= NGX_EXT_SEND_ATTEMPTS; attempt++) {

        if (peer->conn.fd != (ngx_socket_t) -1
            && ngx_transport_peer_alive(peer) != NGX_OK)
        {
            _reset_transport_peer(peer, log);
        }

        if (peer->conn.fd == (ngx_socket_t) -1) {

            if (ngx_transport_init_peer(peer, log, remote_server, mem_pool)
                != NGX_OK)
            {
                ngx_log_error(NGX_LOG_ERR, log, 0,
                              "%s:%d failed to init peer", op, __LINE__);

                ngx_ext_count(ngx_ext->log_stats.transport_init_failed);
                return NGX_EXT_SEND_SETUP_FAILED;
            }
        }

        peer->conn.log = ngx_cycle->log;

        n = ngx_send_blocking(peer, buf, len, log);

        if (n == len) {
            ngx_ext_count(ngx_ext->log_stats.msg_sent);
            return len;
        }

        _reset_transport_peer(peer, log);

        if (attempt == NGX_EXT_SEND_ATTEMPTS || ngx_ext_flag(ngx_exiting)
            || ngx_ext_flag(ngx_terminate))
        {
            break;
        }

        ngx_log_error(NGX_LOG_DEBUG, log, 0, "Retrying failure, errno %s",
                      ngx_ext_strerror(ngx_socket_errno, err, sizeof(err)));
        ngx_ext_count(ngx_ext->log_stats.msg_retry);
    }

    return 0;
}


static ngx_int_t
ngx_transport_init_peer(ngx_transport_peer_t *peer, ngx_log_t *log,
    ngx_str_t *remote_server, ngx_pool_t *mem_pool)
{
    int                 one, idle, intvl, cnt;
    ngx_int_t           rc;
    ngx_socket_t        s;
    struct timeval      tv;
    ngx_ext_endpoint_t  ep;
    char                err[128];

    peer->conn.fd = (ngx_socket_t) -1;
    peer->conn.read = &ngx_ext->dummy_event;
    peer->conn.write = &ngx_ext->dummy_event;

    if (remote_server == NULL || remote_server->len == 0) {
        ngx_ext_count(ngx_ext->log_stats.task_srv_nil);
        return NGX_ERROR;
    }

    ngx_memzero(&ep, sizeof(ngx_ext_endpoint_t));

    peer->resolve_failed = 0;
    peer->tls_failed = 0;
    peer->err = 0;

    rc = ngx_get_resolved_remote_server_addr(log, remote_server, &ep,
                                             mem_pool, peer);
    if (rc != NGX_OK) {
        peer->resolve_failed = 1;
        ngx_ext_count(ngx_ext->log_stats.host_res_fail);
        return NGX_ERROR;
    }

    s = socket(ep.sockaddr.sockaddr.sa_family, SOCK_STREAM, 0);

    if (s == (ngx_socket_t) -1) {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno, "socket() failed");
        ngx_ext_count(ngx_ext->log_stats.socket_create_fail);
        return NGX_ERROR;
    }

    tv.tv_sec = NGX_EXT_SEND_TIMEOUT;
    tv.tv_usec = 0;

    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "access logging setting SO_SNDTIMEO failed errno %s",
                      ngx_ext_strerror(ngx_socket_errno, err, sizeof(err)));
        ngx_ext_count(ngx_ext->log_stats.socket_timeout_cfg_fail);
        goto failed;
    }

    one = 1;

    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == -1) {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno,
                      "access logging setsockopt SO_KEEPALIVE failed errno %s",
                      ngx_ext_strerror(ngx_socket_errno, err, sizeof(err)));
        ngx_ext_count(ngx_ext->log_stats.socket_keepalive_cfg_fail);
        goto failed;
    }

    intvl = 5;

    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl))
        == -1)
    {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno,
                      "access logging setsockopt TCP_KEEPINTVL failed");
        ngx_ext_count(ngx_ext->log_stats.socket_keepalive_cfg_fail);
        goto failed;
    }

    idle = 10;

    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == -1) {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno,
                      "access logging setsockopt TCP_KEEPIDLE failed");
        ngx_ext_count(ngx_ext->log_stats.socket_keepalive_cfg_fail);
        goto failed;
    }

    cnt = 3;

    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt)) == -1) {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno,
                      "access logging setsockopt TCP_KEEPCNT failed");
        ngx_ext_count(ngx_ext->log_stats.socket_keepalive_cfg_fail);
        goto failed;
    }

    if (ngx_transport_connect(s, &ep, peer->controller ? log : NULL,
                              &peer->err)
        != NGX_OK)
    {
        ngx_ext_count(ngx_ext->log_stats.socket_connect_fail);
        goto failed;
    }

    peer->conn.fd = s;
    peer->tls = ep.tls;

    if (ep.tls) {
        ngx_log_error(NGX_LOG_DEBUG, log, 0, "connection succeeded with ssl");

        if (ngx_perform_tls_connect(peer, &ep, log) != NGX_OK) {
            peer->conn.fd = (ngx_socket_t) -1;
            peer->tls_failed = 1;
            goto failed;
        }

    } else {
        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "connection succeeded without ssl");
    }

    ngx_ext_count(ngx_ext->log_stats.socket_connected);

    return NGX_OK;

failed:

    if (close(s) == -1) {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno,
                      "socket close failed errno %s",
                      ngx_ext_strerror(ngx_socket_errno, err, sizeof(err)));
        ngx_ext_count(ngx_ext->log_stats.socket_close_failed);
    }

    return NGX_ERROR;
}


static ngx_int_t
ngx_get_resolved_remote_server_addr(ngx_log_t *log, ngx_str_t *remote_server,
    ngx_ext_endpoint_t *ep, ngx_pool_t *mem_pool, ngx_transport_peer_t *peer)
{
    ngx_url_t  u;
    char       ip[NGX_EXT_IP_STR_LEN];

    ngx_memzero(&u, sizeof(ngx_url_t));

    u.url = *remote_server;
    ep->tls = ngx_ext_endpoint_scheme(&u.url);

    ngx_ext->enable_ssl.store(ep->tls, std::memory_order_relaxed);

    /* nginx -t has checked the form: what fails here is the name */

    if (ngx_parse_url(mem_pool, &u) != NGX_OK) {
        if (ngx_ext_resolve_note_due(peer, remote_server, log)) {
            ngx_log_error(NGX_LOG_ERR, log, 0,
                          "%s \"%V\" cannot be resolved: %s",
                          peer->controller ? "controller" : "collector",
                          remote_server, u.err ? u.err : "unknown error");
        }

        return NGX_ERROR;
    }

    if (u.naddrs == 0 || u.addrs == NULL
        || ngx_get_ip_str(u.addrs[0].sockaddr, ip, sizeof(ip)) == NULL)
    {
        ngx_log_error(NGX_LOG_ERR, log, 0, "ip to string conversion failed");
        return NGX_ERROR;
    }

    ngx_memcpy(&ep->sockaddr, u.addrs[0].sockaddr, u.addrs[0].socklen);
    ep->socklen = u.addrs[0].socklen;
    ep->port = u.port;
    ep->host = u.host;

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "host resolution success port: %d ip:%s", (int) u.port, ip);

    return NGX_OK;
}


/*
 * Whether a failed resolution of this endpoint is to be logged now.  The
 * few slots are shared when more endpoints fail than they hold, which only
 * makes lines rarer.
 */

static ngx_uint_t
ngx_ext_resolve_note_due(ngx_transport_peer_t *peer, ngx_str_t *remote_server,
    ngx_log_t *log)
{
    uint32_t                 key;
    ngx_msec_t               now;
    ngx_uint_t               i;
    ngx_ext_resolve_note_t  *note;
    ngx_ext_mutex_guard_t    guard(&ngx_ext->resolve_note_mutex, log);

    if (!guard.locked()) {
        return 1;
    }

    ngx_crc32_init(key);
    ngx_crc32_update(&key, remote_server->data, remote_server->len);
    ngx_crc32_update(&key, (u_char *) (peer->controller ? "c" : "r"), 1);
    ngx_crc32_final(key);

    /* 0 marks a free slot */
    key = key ? key : 1;

    note = &ngx_ext->resolve_notes[key % NGX_EXT_RESOLVE_NOTES];

    for (i = 0; i < NGX_EXT_RESOLVE_NOTES; i++) {
        if (ngx_ext->resolve_notes[i].key == key
            || ngx_ext->resolve_notes[i].key == 0)
        {
            note = &ngx_ext->resolve_notes[i];
            break;
        }
    }

    now = ngx_ext_monotonic_ms();

    if (note->key == key && now - note->logged < NGX_EXT_RESOLVE_PERIOD) {
        return 0;
    }

    note->key = key;
    note->logged = now;

    return 1;
}


ngx_uint_t
ngx_ext_endpoint_scheme(ngx_str_t *url)
{
    if (url->len >= 7
        && ngx_strncasecmp(url->data, (u_char *) "http://", 7) == 0)
    {
        url->data += 7;
        url->len -= 7;
        return 0;
    }

    if (url->len >= 8
        && ngx_strncasecmp(url->data, (u_char *) "https://", 8) == 0)
    {
        url->data += 8;
        url->len -= 8;
        return 1;
    }

    return 0;
}


static char *
ngx_get_ip_str(const struct sockaddr *sa, char *s, size_t maxlen)
{
    switch (sa->sa_family) {

    case AF_INET:
        if (inet_ntop(AF_INET, &((struct sockaddr_in *) sa)->sin_addr,
                      s, maxlen)
            == NULL)
        {
            return NULL;
        }
        return s;

    case AF_INET6:
        if (inet_ntop(AF_INET6, &((struct sockaddr_in6 *) sa)->sin6_addr,
                      s, maxlen)
            == NULL)
        {
            return NULL;
        }
        return s;

    default:
        ngx_cpystrn((u_char *) s, (u_char *) "Unknown AF", maxlen);
        return NULL;
    }
}


/*
 * connect() bounded by the send time-out: a silent far end must not hold a
 * pool thread for the kernel's minutes of SYN retries.
 */

static ngx_int_t
ngx_transport_connect(ngx_socket_t s, ngx_ext_endpoint_t *ep, ngx_log_t *log,
    ngx_err_t *error)
{
    int            flags, rc, soerr;
    socklen_t      len;
    ngx_err_t      e;
    struct pollfd  pfd;
    char           err[128];

    flags = fcntl(s, F_GETFL, 0);

    if (flags == -1 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1) {
        e = ngx_socket_errno;
        goto failed;
    }

    rc = connect(s, &ep->sockaddr.sockaddr, ep->socklen);

    if (rc == -1) {
        e = ngx_socket_errno;

        if (e != NGX_EINPROGRESS) {
            goto failed;
        }

        pfd.fd = s;
        pfd.events = POLLOUT;
        pfd.revents = 0;

        do {
            rc = poll(&pfd, 1, NGX_EXT_SEND_TIMEOUT * 1000);
        } while (rc == -1 && ngx_socket_errno == NGX_EINTR);

        if (rc == 0) {
            e = NGX_ETIMEDOUT;
            goto failed;
        }

        if (rc == -1) {
            e = ngx_socket_errno;
            goto failed;
        }

        soerr = 0;
        len = sizeof(soerr);

        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == -1) {
            e = ngx_socket_errno;
            goto failed;
        }

        if (soerr != 0) {
            e = soerr;
            goto failed;
        }
    }

    if (fcntl(s, F_SETFL, flags) == -1) {
        e = ngx_socket_errno;
        goto failed;
    }

    return NGX_OK;

failed:

    *error = e;

    /* a collector's failure is told by its sender, once for all its tries */
    if (log) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "access logging socket connect failed errno %s",
                      ngx_ext_strerror(e, err, sizeof(err)));
    }

    return NGX_ERROR;
}


static ngx_int_t
ngx_load_tls_components(ngx_log_t *log)
{
    ngx_uint_t  expected;

    update_log_buf("load tls");

    expected = 0;

    if (ngx_ext->tls_loaded.compare_exchange_strong(expected, 1)) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS
                         | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
        OPENSSL_init_ssl(0, NULL);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS
                            | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    }

    return NGX_OK;
}


/*
 * The handshake verifies the collector's certificate against the default
 * trust store and checks that it names the endpoint's host (or address).
 * A receive time-out bounds it; the connection has none afterwards.
 */

static ngx_int_t
ngx_perform_tls_connect(ngx_transport_peer_t *peer, ngx_ext_endpoint_t *ep,
    ngx_log_t *log)
{
    int              rc, is_ip;
    size_t           hlen;
    u_char          *h;
    struct timeval   tv;
    const SSL_METHOD *method;
    u_char           addr[sizeof(struct in6_addr)];
    char             host[NGX_MAXHOSTNAMELEN + 1];
    char             msg[NGX_EXT_DEBUG_ROW_SIZE];
    char             ebuf[256];
    long             verdict;
    unsigned long    reason;
    const char      *why;

    update_log_buf("stating tls load");

    (void) ngx_load_tls_components(log);

    update_log_buf("ssl create connection");

    if (peer->ctx == NULL) {
        method = TLS_client_method();
        if (method == NULL) {
            update_log_buf("unsupported method");
            goto failed;
        }

        peer->ctx = SSL_CTX_new(method);
        if (peer->ctx == NULL) {
            update_log_buf("new context failed");
            goto failed;
        }

        SSL_CTX_set_verify(peer->ctx, SSL_VERIFY_PEER, NULL);

        /* writes return on progress, so that the time-out bounds them */
        SSL_CTX_set_mode(peer->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE
                                    | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        (void) SSL_CTX_set_default_verify_paths(peer->ctx);
    }

    if (peer->ssl) {
        SSL_free(peer->ssl);
        peer->ssl = NULL;
    }

    peer->ssl = SSL_new(peer->ctx);
    if (peer->ssl == NULL) {
        update_log_buf("ssl new failed");
        goto failed;
    }

    /* "[::1]" names the address ::1 */
    h = ep->host.data;
    hlen = ep->host.len;

    if (hlen > 2 && h[0] == '[' && h[hlen - 1] == ']') {
        h++;
        hlen -= 2;
    }

    if (hlen == 0 || hlen > NGX_MAXHOSTNAMELEN) {
        update_log_buf("bad host name");
        goto failed;
    }

    ngx_memcpy(host, h, hlen);
    host[hlen] = '\0';

    is_ip = inet_pton(AF_INET, host, addr) == 1
            || inet_pton(AF_INET6, host, addr) == 1;

    if (is_ip) {
        rc = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(peer->ssl), host);

    } else {
        rc = SSL_set1_host(peer->ssl, host);

        if (rc == 1) {
            rc = (int) SSL_set_tlsext_host_name(peer->ssl, host);
        }
    }

    if (rc != 1) {
        update_log_buf("ssl set host failed");
        goto failed;
    }

    rc = SSL_set_fd(peer->ssl, peer->conn.fd);
    if (rc != 1) {
        ngx_snprintf((u_char *) msg, sizeof(msg) - 1, "ssl set fd failed %s%Z",
                     ngx_ext_strerror(rc, ebuf, sizeof(ebuf)));
        update_log_buf(msg);
        goto failed;
    }

    tv.tv_sec = NGX_EXT_SEND_TIMEOUT;
    tv.tv_usec = 0;
    (void) setsockopt(peer->conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    rc = SSL_connect(peer->ssl);

    tv.tv_sec = 0;
    (void) setsockopt(peer->conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    if (rc > 0) {
        update_log_buf("handshake passed");
        return NGX_OK;
    }

    update_log_buf("SSL connect failed");
    ERR_error_string_n(SSL_get_error(peer->ssl, rc), ebuf, sizeof(ebuf));
    update_log_buf(ebuf);

    /*
     * A certificate that did not verify is the reason; otherwise the
     * verdict is "ok" and the reason is the handshake's own (say, a far
     * end that does not speak TLS)
     */
    verdict = SSL_get_verify_result(peer->ssl);
    reason = ERR_peek_last_error();
    why = NULL;

    if (verdict != X509_V_OK) {
        why = X509_verify_cert_error_string(verdict);

    } else if (reason != 0) {
        why = ERR_reason_error_string(reason);
    }

    ngx_log_error(NGX_LOG_ERR, log, 0,
                  "TLS handshake with collector \"%V\" failed: %s",
                  &ep->host, why ? why : "the connection closed");

failed:

    ERR_clear_error();
    update_log_buf("handshake failed");

    return NGX_ERROR;
}


/*
 * Writes the whole buffer.  The attempt gives up when the send time-out
 * runs out: a far end that stops reading, or reads slower than a trickle,
 * holds the thread for at most that long.
 */

static ssize_t
ngx_send_blocking(ngx_transport_peer_t *peer, u_char *buf, ssize_t len,
    ngx_log_t *log)
{
    int          n;
    ssize_t      sent, rc;
    ngx_msec_t   deadline, now;
    ngx_uint_t   zeros;
    ngx_send_pt  send_pt;
    char         err[128];

    send_pt = ngx_io.send ? ngx_io.send : ngx_os_io.send;

    sent = 0;
    zeros = 0;
    deadline = ngx_ext_monotonic_ms() + NGX_EXT_SEND_TIMEOUT * 1000;

    while (sent < len) {

        if (sent) {
            now = ngx_ext_monotonic_ms();

            if (now >= deadline
                || ngx_ext_set_send_timeout(peer->conn.fd, deadline - now)
                   != NGX_OK)
            {
                ngx_set_socket_errno(NGX_ETIMEDOUT);
                rc = -1;
                goto failed;
            }
        }

        if (peer->tls) {
            n = (int) ngx_min(len - sent, (ssize_t) NGX_MAX_INT32_VALUE);
            rc = SSL_write(peer->ssl, buf + sent, n);

            if (rc <= 0) {
                ERR_clear_error();
                rc = -1;
            }

        } else {
            rc = send_pt(&peer->conn, buf + sent, len - sent);
        }

        if (rc < 0) {
            goto failed;
        }

        if (rc == 0) {
            ngx_ext_count(ngx_ext->log_stats.transport_zero_byte_send);
            ngx_ext_count(ngx_ext->log_stats.socket_send_failed);

            if (++zeros > NGX_EXT_MAX_ZERO_WRITES) {
                ngx_log_error(NGX_LOG_ERR, log, 0,
                    "ngx_transport_send failure, too many zero bytes sent");
                ngx_ext_count(ngx_ext->log_stats.socket_zero_byte_rst);
                break;
            }

            continue;
        }

        sent += rc;
    }

    if (sent) {
        (void) ngx_ext_set_send_timeout(peer->conn.fd,
                                        NGX_EXT_SEND_TIMEOUT * 1000);
    }

    return sent;

failed:

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "ngx_transport_send failure, errno %s",
                  ngx_ext_strerror(ngx_socket_errno, err, sizeof(err)));
    ngx_ext_count(ngx_ext->log_stats.socket_send_failed);

    return sent;
}


static ngx_int_t
ngx_ext_set_send_timeout(ngx_socket_t s, ngx_msec_t ms)
{
    struct timeval  tv;

    /* zero would mean no time-out at all */
    ms = ngx_max(ms, (ngx_msec_t) 1);

    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;

    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1) {
        return NGX_ERROR;
    }

    return NGX_OK;
}


static ngx_msec_t
ngx_ext_monotonic_ms(void)
{
    struct timespec  ts;

    (void) clock_gettime(CLOCK_MONOTONIC, &ts);

    return (ngx_msec_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}


/*
 * One read that never blocks: NGX_AGAIN when nothing is there, 0 when the
 * far end closed, NGX_ERROR on an error.  TLS connections are read through
 * the TLS layer, which keeps the session intact.
 */

static ssize_t
ngx_transport_recv_nb(ngx_transport_peer_t *peer, u_char *buf, size_t size)
{
    int      flags, n, e;
    ssize_t  rc;

    if (peer->conn.fd == (ngx_socket_t) -1) {
        ngx_set_socket_errno(NGX_EBADF);
        return NGX_ERROR;
    }

    if (!peer->tls) {
        rc = recv(peer->conn.fd, buf, size, MSG_DONTWAIT);

        if (rc == -1) {
            return ngx_socket_errno == NGX_EAGAIN ? NGX_AGAIN : NGX_ERROR;
        }

        return rc;
    }

    flags = fcntl(peer->conn.fd, F_GETFL, 0);

    if (flags == -1
        || fcntl(peer->conn.fd, F_SETFL, flags | O_NONBLOCK) == -1)
    {
        return NGX_ERROR;
    }

    n = SSL_read(peer->ssl, buf,
                 (int) ngx_min(size, (size_t) NGX_MAX_INT32_VALUE));

    if (n > 0) {
        rc = n;

    } else {
        e = SSL_get_error(peer->ssl, n);

        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            ngx_set_socket_errno(NGX_EAGAIN);
            rc = NGX_AGAIN;

        } else if (e == SSL_ERROR_ZERO_RETURN
                   || (e == SSL_ERROR_SYSCALL && ngx_socket_errno == 0))
        {
            rc = 0;

        } else {
            rc = NGX_ERROR;
        }

        ERR_clear_error();
    }

    (void) fcntl(peer->conn.fd, F_SETFL, flags);

    return rc;
}


/*
 * Whether an idle connection can still carry a request: what the far end
 * sent meanwhile is discarded; an end of stream or an error means it is
 * gone.
 */

static ngx_int_t
ngx_transport_peer_alive(ngx_transport_peer_t *peer)
{
    ssize_t     n;
    ngx_uint_t  reads;
    u_char      scratch[NGX_EXT_RECV_BUF_SIZE];

    for (reads = 0; reads < NGX_EXT_MAX_DRAIN_READS; reads++) {
        n = ngx_transport_recv_nb(peer, scratch, sizeof(scratch));

        if (n == NGX_AGAIN) {
            return NGX_OK;
        }

        if (n <= 0) {
            return NGX_ERROR;
        }
    }

    /* a peer that will not go quiet is not used again */
    return NGX_ERROR;
}


/* the record sender's side of the transport */

ngx_int_t
ngx_ext_transport_open(ngx_transport_peer_t *peer, ngx_str_t *endpoint,
    ngx_log_t *log)
{
    int          flags;
    ngx_int_t    rc;
    ngx_pool_t  *pool;

    /* the name is resolved into memory of this thread's own */
    pool = ngx_create_pool(NGX_DEFAULT_POOL_SIZE, log);
    if (pool == NULL) {
        peer->err = NGX_ENOMEM;
        return NGX_ERROR;
    }

    peer->conn.log = log;

    rc = ngx_transport_init_peer(peer, log, endpoint, pool);

    ngx_destroy_pool(pool);

    if (rc != NGX_OK) {
        ngx_ext_count(ngx_ext->log_stats.transport_init_failed);
        return NGX_ERROR;
    }

    flags = fcntl(peer->conn.fd, F_GETFL, 0);

    if (flags == -1
        || fcntl(peer->conn.fd, F_SETFL, flags | O_NONBLOCK) == -1)
    {
        peer->err = ngx_socket_errno;
        ngx_ext_transport_close(peer, 0, log);
        return NGX_ERROR;
    }

    return NGX_OK;
}


ngx_int_t
ngx_ext_transport_alive(ngx_transport_peer_t *peer)
{
    return ngx_transport_peer_alive(peer);
}


/*
 * TLS writes one buffer at a time; partial writes are on, so a short
 * write moves on like a plain one.
 */

ssize_t
ngx_ext_transport_sendv(ngx_transport_peer_t *peer, struct iovec *iov, int n)
{
    int            rc, e;
    ssize_t        sent;
    struct msghdr  msg;

    if (peer->tls) {
        rc = SSL_write(peer->ssl, iov[0].iov_base,
                       (int) ngx_min(iov[0].iov_len,
                                     (size_t) NGX_MAX_INT32_VALUE));
        if (rc > 0) {
            return rc;
        }

        e = SSL_get_error(peer->ssl, rc);
        ERR_clear_error();

        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            return NGX_AGAIN;
        }

        return NGX_ERROR;
    }

    ngx_memzero(&msg, sizeof(struct msghdr));
    msg.msg_iov = iov;
    msg.msg_iovlen = n;

    sent = sendmsg(peer->conn.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);

    if (sent == -1) {
        e = ngx_socket_errno;
        return (e == NGX_EAGAIN || e == NGX_EINTR) ? NGX_AGAIN : NGX_ERROR;
    }

    return sent;
}


ssize_t
ngx_ext_transport_recv(ngx_transport_peer_t *peer, u_char *buf, size_t size)
{
    return ngx_transport_recv_nb(peer, buf, size);
}


/*
 * Closing a socket that still holds unread bytes makes the kernel answer
 * with a reset, which destroys whatever the far end had not read yet: the
 * write side is shut down first and the far end's answers are read until
 * it closes too, or ms have passed.
 */

void
ngx_ext_transport_close(ngx_transport_peer_t *peer, ngx_msec_t ms,
    ngx_log_t *log)
{
    ssize_t        n;
    ngx_msec_t     start, now;
    struct pollfd  pfd;
    u_char         scratch[NGX_EXT_RECV_BUF_SIZE];

    if (peer->conn.fd == (ngx_socket_t) -1) {
        return;
    }

    if (peer->tls && peer->ssl) {
        (void) SSL_shutdown(peer->ssl);
        ERR_clear_error();
    }

    if (ms && shutdown(peer->conn.fd, SHUT_WR) == 0) {
        start = ngx_ext_monotonic_ms();

        for ( ;; ) {
            n = ngx_transport_recv_nb(peer, scratch, sizeof(scratch));

            if (n > 0) {
                continue;
            }

            if (n != NGX_AGAIN) {
                break;
            }

            now = ngx_ext_monotonic_ms();

            if (now - start >= ms) {
                break;
            }

            pfd.fd = peer->conn.fd;
            pfd.events = POLLIN;
            pfd.revents = 0;

            (void) poll(&pfd, 1, (int) (ms - (now - start)));
        }
    }

    if (peer->ssl) {
        SSL_free(peer->ssl);
        peer->ssl = NULL;
    }

    _reset_transport_peer(peer, log);
}


/* only the status and the framing of a reply are kept */

ngx_int_t
ngx_ext_reply_parse(ngx_ext_reply_t *p, u_char **pos, u_char *last)
{
    off_t    n;
    u_char  *s, *e, c;
    size_t   len;

    while (*pos < last) {

        switch (p->state) {

        case NGX_EXT_REPLY_BODY:
        case NGX_EXT_REPLY_CHUNK_DATA:
            n = ngx_min(p->rest, (off_t) (last - *pos));
            *pos += n;
            p->rest -= n;

            if (p->rest) {
                return NGX_AGAIN;
            }

            if (p->state == NGX_EXT_REPLY_BODY) {
                return NGX_OK;
            }

            p->state = NGX_EXT_REPLY_CHUNK_END;
            continue;

        case NGX_EXT_REPLY_UNTIL_CLOSE:
            *pos = last;
            return NGX_AGAIN;

        default:
            break;
        }

        /* the other states read lines */

        c = *(*pos)++;

        if (c != '\n') {
            if (p->line_len < NGX_EXT_REPLY_LINE) {
                p->line[p->line_len] = c;
            }

            p->line_len++;

            if (p->state == NGX_EXT_REPLY_STATUS && p->line_len <= 5
                && c != "HTTP/"[p->line_len - 1])
            {
                return NGX_ERROR;
            }

            continue;
        }

        len = ngx_min(p->line_len, (size_t) NGX_EXT_REPLY_LINE);

        if (len && p->line[len - 1] == '\r') {
            len--;
        }

        s = p->line;
        e = p->line + len;
        p->line_len = 0;

        switch (p->state) {

        case NGX_EXT_REPLY_STATUS:
            if (len < 12 || ngx_strncmp(s, "HTTP/1.", 7) != 0 || s[8] != ' '
                || s[9] < '1' || s[9] > '5' || s[10] < '0' || s[10] > '9'
                || s[11] < '0' || s[11] > '9')
            {
                return NGX_ERROR;
            }

            p->status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + s[11] - '0';
            p->close = (s[7] == '0');
            p->chunked = 0;
            p->has_len = 0;
            p->state = NGX_EXT_REPLY_HEADER;
            break;

        case NGX_EXT_REPLY_HEADER:
            if (len == 0) {
                if (p->status < 200) {
                    p->state = NGX_EXT_REPLY_STATUS;
                    break;
                }

                if (p->status == 204 || p->status == 304) {
                    return NGX_OK;
                }

                if (p->chunked) {
                    p->state = NGX_EXT_REPLY_CHUNK_SIZE;
                    break;
                }

                if (p->has_len) {
                    if (p->rest == 0) {
                        return NGX_OK;
                    }

                    p->state = NGX_EXT_REPLY_BODY;
                    break;
                }

                p->close = 1;
                p->state = NGX_EXT_REPLY_UNTIL_CLOSE;
                break;
            }

            if (len > 15 && ngx_strncasecmp(s, (u_char *) "content-length:", 15)
                            == 0)
            {
                for (s += 15; s < e && (*s == ' ' || *s == '\t'); s++) {
                    /* void */
                }

                p->rest = ngx_atoof(s, e - s);

                if (p->rest == NGX_ERROR) {
                    return NGX_ERROR;
                }

                p->has_len = 1;

            } else if (len > 18
                       && ngx_strncasecmp(s, (u_char *) "transfer-encoding:",
                                          18) == 0)
            {
                p->chunked = ngx_strlcasestrn(s + 18, e,
                                              (u_char *) "chunked", 7 - 1)
                             != NULL;

            } else if (len > 11
                       && ngx_strncasecmp(s, (u_char *) "connection:", 11)
                          == 0)
            {
                if (ngx_strlcasestrn(s + 11, e, (u_char *) "close", 5 - 1)) {
                    p->close = 1;

                } else if (ngx_strlcasestrn(s + 11, e,
                                            (u_char *) "keep-alive", 10 - 1))
                {
                    p->close = 0;
                }
            }

            break;

        case NGX_EXT_REPLY_CHUNK_SIZE:
            for (e = s; e < s + len && *e != ';' && *e != ' '; e++) {
                /* void */
            }

            p->rest = ngx_hextoi(s, e - s);

            if (p->rest == NGX_ERROR) {
                return NGX_ERROR;
            }

            p->state = p->rest ? NGX_EXT_REPLY_CHUNK_DATA
                               : NGX_EXT_REPLY_TRAILER;
            break;

        case NGX_EXT_REPLY_CHUNK_END:
            if (len != 0) {
                return NGX_ERROR;
            }

            p->state = NGX_EXT_REPLY_CHUNK_SIZE;
            break;

        default: /* NGX_EXT_REPLY_TRAILER */
            if (len == 0) {
                return NGX_OK;
            }

            break;
        }
    }

    return NGX_AGAIN;
}


static char *
ngx_ext_strerror(ngx_err_t err, char *buf, size_t size)
{
    u_char  *p;

    p = ngx_strerror(err, (u_char *) buf, size - 1);
    *p = '\0';

    return buf;
}


/* synchronous exchange */

ssize_t
ngx_transport_send_rcv_synch(ngx_transport_peer_t *peer, u_char *send_buf,
    ssize_t len, ngx_log_t *log, ngx_str_t *remote_server,
    ngx_pool_t *mem_pool, ngx_receive_callback_func receive_callback)
{
    size_t      got, size, need;
    ssize_t     n, r;
    ngx_err_t   e;
    ngx_uint_t  reads;
    ngx_msec_t  deadline, now;
    u_char     *buf;
    char        err[128];

    n = ngx_transport_send_attempts(peer, send_buf, len, log, remote_server,
                                    mem_pool, "ngx_transport_send_rcv_synch");
    if (n != len) {
        return n;
    }

    /*
     * The reply is gathered in cfg_sync_buffer: every exchange runs on
     * t_peer_stats with its mutex held, and the request has gone out.
     * Reads go on until the reply is complete, the buffer is full, the
     * time is up or the count of reads is spent.
     */

    buf = ngx_ext->cfg_sync_buffer;
    size = sizeof(ngx_ext->cfg_sync_buffer);

    got = 0;
    need = 0;
    r = NGX_AGAIN;
    e = 0;
    deadline = ngx_ext_monotonic_ms() + NGX_EXT_REPLY_WAIT;

    for (reads = 0; reads < NGX_EXT_REPLY_MAX_READS; reads++) {

        r = ngx_transport_recv_nb(peer, buf + got, size - got);
        e = ngx_socket_errno;

        if (r > 0) {
            got += r;
            (void) ngx_ext_reply_check(buf, got, 0, &need);

            if (need == 0 || got == size || need > size) {
                break;
            }

            continue;
        }

        if (r != NGX_AGAIN || ngx_ext_flag(ngx_exiting)
            || ngx_ext_flag(ngx_terminate))
        {
            break;
        }

        now = ngx_ext_monotonic_ms();

        if (now >= deadline) {
            break;
        }

        /* a second at most, so that an exiting worker is not held */
        ngx_ext_reply_wait(peer, ngx_min(deadline - now, 1000));
    }

    if (r == NGX_ERROR && e != NGX_EAGAIN) {
        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "%s:%d ngx_transport_recv failure, errno %s",
                      "ngx_transport_send_rcv_synch", __LINE__,
                      ngx_ext_strerror(e, err, sizeof(err)));
        ngx_ext_count(ngx_ext->log_stats.socket_read_fail);
        _reset_transport_peer(peer, log);
    }

    if (got == 0) {
        return len;
    }

    if (need && (got == size || need > size)) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "controller reply over %uz bytes, the size of the "
                      "reply buffer, discarded", size);
        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
        _reset_transport_peer(peer, log);
        return len;
    }

    if (_is_http_response_complete(buf, (ssize_t) got)
        != NGX_EXT_RESP_COMPLETE)
    {
        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
        _reset_transport_peer(peer, log);
        return len;
    }

    ngx_ext_count(ngx_ext->log_stats.socket_reads);

    if (receive_callback) {
        (void) receive_callback(buf, (ssize_t) got, log);
    }

    return len;
}


/* waits up to ms for the peer to become readable */

static void
ngx_ext_reply_wait(ngx_transport_peer_t *peer, ngx_msec_t ms)
{
    struct pollfd  pfd;

    pfd.fd = peer->conn.fd;
    pfd.events = POLLIN;
    pfd.revents = 0;

    if (poll(&pfd, 1, (int) ms) == -1 && ngx_errno != NGX_EINTR) {
        usleep(ms * 1000);
    }
}


ngx_int_t
_is_http_response_complete(u_char *buffer, ssize_t length)
{
    size_t  need;

    return ngx_ext_reply_check(buffer, length, 1, &need);
}


/*
 * Judges a reply read so far; only the final judgement counts and logs
 * what it finds.  While more bytes can still change the verdict (the
 * header block is not complete yet, or the body is shorter than its
 * Content-Length), *need is the length the whole reply needs, else 0.
 */

static ngx_int_t
ngx_ext_reply_check(u_char *buffer, ssize_t length, ngx_uint_t final,
    size_t *need)
{
    u_char     *hdr_end, *eol, *p, *last, *v;
    size_t      hlen, body_len;
    off_t       clen;
    ngx_int_t   status;

    *need = 0;

    if (buffer == NULL || length <= 0) {
        if (final) {
            ngx_ext_count(ngx_ext->log_stats.http_resp_no_header);
        }

        *need = 1;

        return NGX_EXT_RESP_MALFORMED;
    }

    hdr_end = (u_char *) ngx_strnstr(buffer, (char *) "\r\n\r\n",
                                     (size_t) length);
    if (hdr_end == NULL) {
        if (final) {
            ngx_ext_count(ngx_ext->log_stats.http_resp_no_header);
        }

        /* the blank line may be yet to come */
        *need = (size_t) length + 1;

        return NGX_EXT_RESP_MALFORMED;
    }

    hlen = hdr_end + 4 - buffer;
    body_len = (size_t) length - hlen;

    eol = (u_char *) ngx_strnstr(buffer, (char *) "\r\n", hlen);
    if (eol == NULL) {
        if (final) {
            ngx_ext_count(ngx_ext->log_stats.http_resp_no_status);
        }

        return NGX_EXT_RESP_MALFORMED;
    }

    if (eol - buffer < 12) {
        if (final) {
            ngx_ext_count(ngx_ext->log_stats.http_resp_status_large);
        }

        return NGX_EXT_RESP_MALFORMED;
    }

    status = ngx_atoi(buffer + 9, 3);

    if (status != 200) {
        if (final) {
            ngx_log_error(NGX_LOG_INFO, ngx_cycle->log, 0,
                          "Received non-200 response from controller: %d",
                          (int) status);
            ngx_ext_count(ngx_ext->log_stats.http_resp_status_error);
        }

        return NGX_EXT_RESP_STATUS_ERROR;
    }

    clen = 0;

    p = (u_char *) ngx_strnstr(buffer, (char *) "Content-Length:", hlen);

    if (p) {
        last = buffer + hlen;
        p += sizeof("Content-Length:") - 1;

        while (p < last && (*p == ' ' || *p == '\t')) {
            p++;
        }

        v = p;

        while (p < last && *p != '\r' && *p != '\n') {
            p++;
        }

        clen = ngx_atoof(v, p - v);
    }

    /* a length that does not convert is never satisfied */
    if (clen != NGX_ERROR && (size_t) clen <= body_len) {
        return NGX_EXT_RESP_COMPLETE;
    }

    if (clen != NGX_ERROR) {
        *need = ((size_t) clen > NGX_MAX_SIZE_T_VALUE - hlen)
                ? NGX_MAX_SIZE_T_VALUE : hlen + (size_t) clen;
    }

    if (final) {
        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
    }

    return NGX_EXT_RESP_INCOMPLETE;
}
