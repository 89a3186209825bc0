
/*
 * One connection to one endpoint: resolve, connect, TLS, send, read the
 * replies and close without losing sent bytes; and the synchronous
 * request-and-reply exchange of the monitoring threads.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"


// The limits work together: the 5 seconds bound a connection attempt, a handshake and the writing
// of one buffer, each on its own. The code compares clocks in milliseconds, so this one is
// multiplied by 1000 where it is used.
#define NGX_EXT_SEND_TIMEOUT     5          /* seconds */
#define NGX_EXT_SLICE_MS         100        /* between looks at a fast stop */
#define NGX_EXT_SEND_ATTEMPTS    3
// Writes that took no bytes are counted for the whole buffer, not in a row: four are forgiven and
// the fifth ends the attempt.
#define NGX_EXT_MAX_ZERO_WRITES  4
#define NGX_EXT_RECV_BUF_SIZE    8192
#define NGX_EXT_REPLY_WAIT       5000       /* ms for a whole reply */
// Every pass of the reply loop counts here, also one that found nothing and then waited, so the
// loop ends even when bytes trickle in one at a time.
#define NGX_EXT_REPLY_MAX_READS  256
#define NGX_EXT_MAX_DRAIN_READS  16
#define NGX_EXT_IP_STR_LEN       46
#define NGX_EXT_RESOLVE_PERIOD   1000       /* ms between two notes */


// Filled by ngx_get_resolved_remote_server_addr() for one connection attempt. The address is a
// copy, but host still points into the endpoint's own string and has no terminating zero, so the
// handshake copies it before giving it to OpenSSL.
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
    ngx_ext_endpoint_t *ep, ngx_err_t *error);
static ngx_int_t ngx_load_tls_components(ngx_log_t *log);
static SSL_CTX *ngx_ext_tls_client_ctx(void);
static void ngx_ext_trusted_cleanup(void *data);
static ngx_int_t ngx_perform_tls_connect(ngx_transport_peer_t *peer,
    ngx_ext_endpoint_t *ep, ngx_log_t *log);
static long ngx_ext_tls_seen(BIO *b, int oper, const char *argp, size_t len,
    int argi, long argl, int ret, size_t *processed);
static void ngx_ext_tls_why(ngx_transport_peer_t *peer, ngx_str_t *host,
    u_char *seen, size_t seen_len);
static void ngx_ext_why_errno(ngx_transport_peer_t *peer, const char *call,
    ngx_err_t err);
static ngx_str_t *ngx_ext_peer_endpoint(ngx_transport_peer_t *peer);
static ssize_t ngx_send_blocking(ngx_transport_peer_t *peer, u_char *buf,
    ssize_t len, ngx_log_t *log);
static ssize_t ngx_transport_recv_nb(ngx_transport_peer_t *peer, u_char *buf,
    size_t size);
static ngx_int_t ngx_transport_peer_alive(ngx_transport_peer_t *peer);
static ssize_t ngx_transport_send_attempts(ngx_transport_peer_t *peer,
    u_char *buf, ssize_t len, ngx_log_t *log, ngx_str_t *remote_server,
    ngx_pool_t *mem_pool);
static ngx_int_t ngx_ext_set_send_timeout(ngx_socket_t s, ngx_msec_t ms);
static ngx_msec_t ngx_ext_monotonic_ms(void);
static int ngx_ext_poll_sliced(struct pollfd *pfd);
static ngx_int_t ngx_ext_reply_check(u_char *buffer, ssize_t length,
    ngx_uint_t final, size_t *need);
static void ngx_ext_reply_wait(ngx_transport_peer_t *peer, ngx_msec_t ms);


/* read-only: the shared objects hold no state of their own */
static const ngx_str_t  ngx_ext_no_endpoint = ngx_string("(none)");


/* collector transport */

ngx_int_t
ngx_ext_peer_init(ngx_transport_peer_t *peer, ngx_log_t *log)
{
    // -1 is the mark of a closed peer that the other functions test. Zeroed memory would not do,
    // since 0 is a valid descriptor and would be taken for an open connection.
    peer->conn.fd = (ngx_socket_t) -1;

    /* set here, before any thread runs: every sender thread's peers use it */
    ngx_ext->dummy_event.log = &ngx_ext->dummy_log;

    return ngx_thread_mutex_create(&peer->mutex, log);
}


const char *
ngx_ext_peer_role(ngx_transport_peer_t *peer)
{
    return peer->controller ? "controller" : "collector";
}


// The endpoint is noted at the first connection attempt, so a line logged before that prints
// "(none)" instead of following a null pointer.
static ngx_str_t *
ngx_ext_peer_endpoint(ngx_transport_peer_t *peer)
{
    return peer->endpoint ? peer->endpoint
                          : (ngx_str_t *) &ngx_ext_no_endpoint;
}


/*
 * A TLS record starts with its type (alert 0x15, handshake 0x16) and the
 * major version 3; no HTTP reply starts so.
 */

ngx_uint_t
ngx_ext_looks_like_tls(u_char *p, size_t len)
{
    return len >= 2 && (p[0] == 0x15 || p[0] == 0x16) && p[1] == 0x03;
}


// Closes the socket and leaves peer->ssl alone: the next handshake, or ngx_ext_transport_close(),
// frees that object. A closed peer is left as it is, so calling this twice does no harm. The
// descriptor is forgotten even when close() fails, because its number may soon belong to another
// file.
void
_reset_transport_peer(ngx_transport_peer_t *peer, ngx_log_t *log)
{
    if (peer->conn.fd == (ngx_socket_t) -1) {
        return;
    }

    if (close(peer->conn.fd) == -1) {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno,
                      "%s \"%V\": close() failed", ngx_ext_peer_role(peer),
                      ngx_ext_peer_endpoint(peer));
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
    ngx_pool_t *mem_pool)
{
    ssize_t     n;
    ngx_err_t   e;
    ngx_uint_t  attempt;

    e = 0;

    for (attempt = 1; attempt <= NGX_EXT_SEND_ATTEMPTS; attempt++) {

        // The look at an idle connection also throws away what is left of an earlier reply, which
        // would otherwise be read as the answer to the request about to go out.
        if (peer->conn.fd != (ngx_socket_t) -1
            && ngx_transport_peer_alive(peer) != NGX_OK)
        {
            _reset_transport_peer(peer, log);
        }

        // Reached with a closed peer on the first use, after the far end went away, and after each
        // failed write. A failed set-up ends the loop at once: the attempts are for writes that
        // fail, not for endpoints that are down.
        if (peer->conn.fd == (ngx_socket_t) -1) {

            if (ngx_transport_init_peer(peer, log, remote_server, mem_pool)
                != NGX_OK)
            {
                /* a name that does not resolve has its own, rarer line */
                if (!peer->resolve_failed) {
                    ngx_log_error(NGX_LOG_ERR, log, 0, "%s \"%V\" is down (%s)",
                                  ngx_ext_peer_role(peer), remote_server,
                                  peer->why);
                }

                ngx_ext_count(ngx_ext->log_stats.transport_init_failed);
                return NGX_EXT_SEND_SETUP_FAILED;
            }
        }

        // The send function of nginx works on the connection object and takes its log from there,
        // so the field must be set before the buffer is written.
        peer->conn.log = ngx_cycle->log;

        n = ngx_send_blocking(peer, buf, len, log);

        if (n == len) {
            ngx_ext_count(ngx_ext->log_stats.msg_sent);
            return len;
        }

        // Taken before the reset below, whose close() may put another value into errno.
        // ngx_send_blocking() restores errno after its own log line for this purpose.
        e = ngx_socket_errno;

        // A request cut short cannot be continued on another connection. If 6000 of 10000 bytes
        // went out, this connection is dropped and the next attempt starts again with byte 0 on a
        // new one.
        _reset_transport_peer(peer, log);

        // A worker that is stopping does not try again, and the error line after the loop is left
        // out for it too.
        if (attempt == NGX_EXT_SEND_ATTEMPTS || ngx_ext_flag(ngx_exiting)
            || ngx_ext_flag(ngx_terminate))
        {
            break;
        }

        ngx_log_error(NGX_LOG_DEBUG, log, e,
                      "%s \"%V\": sending failed, trying again",
                      ngx_ext_peer_role(peer), remote_server);
        ngx_ext_count(ngx_ext->log_stats.msg_retry);
    }

    if (!ngx_ext_flag(ngx_exiting) && !ngx_ext_flag(ngx_terminate)) {
        ngx_log_error(NGX_LOG_ERR, log, e,
                      "%s \"%V\": the request could not be sent",
                      ngx_ext_peer_role(peer), remote_server);
    }

    return 0;
}


// Takes a closed peer to a connected one: resolve, create the socket, set its options, connect,
// and shake hands for https. The descriptor is overwritten at the start, so an open peer must be
// reset first. On failure the peer is closed again, and why says in words what went wrong;
// resolve_failed and tls_failed tell those two cases from the rest.
static ngx_int_t
ngx_transport_init_peer(ngx_transport_peer_t *peer, ngx_log_t *log,
    ngx_str_t *remote_server, ngx_pool_t *mem_pool)
{
    int                 one, idle, intvl, cnt;
    ngx_int_t           rc;
    ngx_socket_t        s;
    struct timeval      tv;
    const char         *call;
    ngx_ext_endpoint_t  ep;

    call = NULL;

    peer->conn.fd = (ngx_socket_t) -1;
    // The send function of nginx also notes its state in the connection's events. No event loop
    // serves this connection, so one shared dummy event takes those marks.
    peer->conn.read = &ngx_ext->dummy_event;
    peer->conn.write = &ngx_ext->dummy_event;

    peer->resolve_failed = 0;
    peer->tls_failed = 0;
    peer->err = 0;
    peer->why[0] = '\0';

    if (remote_server == NULL || remote_server->len == 0) {
        ngx_cpystrn((u_char *) peer->why, (u_char *) "no endpoint",
                    NGX_EXT_WHY_LEN);
        ngx_ext_count(ngx_ext->log_stats.task_srv_nil);
        return NGX_ERROR;
    }

    // The pointer is kept, not the text: the caller's string must live as long as the peer may
    // name it in a log line.
    peer->endpoint = remote_server;

    ngx_memzero(&ep, sizeof(ngx_ext_endpoint_t));

    rc = ngx_get_resolved_remote_server_addr(log, remote_server, &ep,
                                             mem_pool, peer);
    if (rc != NGX_OK) {
        peer->resolve_failed = 1;
        ngx_ext_count(ngx_ext->log_stats.host_res_fail);
        return NGX_ERROR;
    }

    s = socket(ep.sockaddr.sockaddr.sa_family, SOCK_STREAM, 0);

    if (s == (ngx_socket_t) -1) {
        peer->err = ngx_socket_errno;
        ngx_ext_why_errno(peer, "socket()", peer->err);
        ngx_log_error(NGX_LOG_ALERT, log, peer->err,
                      "%s \"%V\": socket() failed", ngx_ext_peer_role(peer),
                      remote_server);
        ngx_ext_count(ngx_ext->log_stats.socket_create_fail);
        return NGX_ERROR;
    }

    // The socket is still in blocking mode, and this time-out is what ends a write to a far end
    // that has stopped reading. ngx_send_blocking() shortens it while a buffer is in progress and
    // puts it back afterwards.
    tv.tv_sec = NGX_EXT_SEND_TIMEOUT;
    tv.tv_usec = 0;

    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1) {
        call = "setsockopt(SO_SNDTIMEO)";
        ngx_ext_count(ngx_ext->log_stats.socket_timeout_cfg_fail);
        goto sockopt_failed;
    }

    // A far end that vanished without closing is noticed on an idle connection after about 25
    // seconds: the first probe goes out after 10 seconds of silence, and three probes at intervals
    // of 5 seconds must stay unanswered.
    one = 1;
    intvl = 5;
    idle = 10;
    cnt = 3;

    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == -1) {
        call = "setsockopt(SO_KEEPALIVE)";
        goto keepalive_failed;
    }

    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl))
        == -1)
    {
        call = "setsockopt(TCP_KEEPINTVL)";
        goto keepalive_failed;
    }

    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == -1) {
        call = "setsockopt(TCP_KEEPIDLE)";
        goto keepalive_failed;
    }

    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt)) == -1) {
        call = "setsockopt(TCP_KEEPCNT)";
        goto keepalive_failed;
    }

    if (ngx_transport_connect(s, &ep, &peer->err) != NGX_OK) {
        /* told by the caller: the sender once for all its tries */
        ngx_ext_why_errno(peer, "connect()", peer->err);
        ngx_ext_count(ngx_ext->log_stats.socket_connect_fail);
        goto failed;
    }

    // The descriptor is stored only after connect() has succeeded, so the earlier failures leave
    // the peer marked as closed. From here on the tls flag decides whether reads and writes pass
    // through OpenSSL.
    peer->conn.fd = s;
    peer->tls = ep.tls;

    ngx_log_error(NGX_LOG_DEBUG, log, 0, "%s \"%V\": connected",
                  ngx_ext_peer_role(peer), remote_server);

    if (ep.tls) {
        if (ngx_perform_tls_connect(peer, &ep, log) != NGX_OK) {
            // The code at "failed" closes the socket through s. Without this the peer would keep
            // the number of a closed descriptor and later read from, or close, whatever file is
            // given that number next.
            peer->conn.fd = (ngx_socket_t) -1;
            peer->tls_failed = 1;
            goto failed;
        }

        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "%s \"%V\": TLS handshake done, certificate verified",
                      ngx_ext_peer_role(peer), remote_server);
    }

    ngx_ext_count(ngx_ext->log_stats.socket_connected);

    return NGX_OK;

// The labels fall through: a keepalive failure adds its own counter, then shares the report with
// the send time-out's failure, and all of them end in the close. The name in call tells the failed
// options apart in the log line.
keepalive_failed:

    ngx_ext_count(ngx_ext->log_stats.socket_keepalive_cfg_fail);

sockopt_failed:

    peer->err = ngx_socket_errno;
    ngx_ext_why_errno(peer, call, peer->err);
    ngx_log_error(NGX_LOG_ALERT, log, peer->err, "%s \"%V\": %s failed",
                  ngx_ext_peer_role(peer), remote_server, call);

failed:

    if (close(s) == -1) {
        ngx_log_error(NGX_LOG_ALERT, log, ngx_socket_errno,
                      "%s \"%V\": close() failed", ngx_ext_peer_role(peer),
                      remote_server);
        ngx_ext_count(ngx_ext->log_stats.socket_close_failed);
    }

    return NGX_ERROR;
}


/* "connect() failed (111: Connection refused)", as nginx words it */

static void
ngx_ext_why_errno(ngx_transport_peer_t *peer, const char *call,
    ngx_err_t err)
{
    u_char  *p, *last;

    // Two bytes are held back, because ngx_slprintf() and ngx_strerror() stop at last and write no
    // terminating zero: one byte is for the closing parenthesis and one for the zero. A long
    // message is cut, but both still fit.
    last = (u_char *) peer->why + NGX_EXT_WHY_LEN - 2;

    p = ngx_slprintf((u_char *) peer->why, last, "%s failed (%d: ", call,
                     (int) err);
    p = ngx_strerror(err, p, last - p);
    *p++ = ')';
    *p = '\0';
}


// Turns the endpoint's text into a socket address. The lookup blocks the calling thread, and what
// it allocates comes from mem_pool, which can be destroyed after the connection attempt because
// the address is copied out.
static ngx_int_t
ngx_get_resolved_remote_server_addr(ngx_log_t *log, ngx_str_t *remote_server,
    ngx_ext_endpoint_t *ep, ngx_pool_t *mem_pool, ngx_transport_peer_t *peer)
{
    ngx_url_t  u;
    char       ip[NGX_EXT_IP_STR_LEN];

    ngx_memzero(&u, sizeof(ngx_url_t));

    // The scheme is cut from a copy of the string, as ngx_parse_url() expects "host:port" without
    // it; log lines go on showing the endpoint as it was configured.
    u.url = *remote_server;
    ep->tls = ngx_ext_endpoint_scheme(&u.url);

    // There is one such flag for all peers, so it tells the scheme of the endpoint resolved last,
    // by whichever thread. What a connection itself uses is its own peer->tls.
    ngx_ext->enable_ssl.store(ep->tls, std::memory_order_relaxed);

    /* nginx -t has checked the form: what fails here is the name */

    if (ngx_parse_url(mem_pool, &u) != NGX_OK) {
        ngx_cpystrn((u_char *) peer->why, (u_char *) "cannot be resolved",
                    NGX_EXT_WHY_LEN);

        if (ngx_ext_resolve_note_due(peer, remote_server, log)) {
            ngx_log_error(NGX_LOG_ERR, log, 0,
                          "%s \"%V\" cannot be resolved: %s",
                          ngx_ext_peer_role(peer), remote_server,
                          u.err ? u.err : "unknown error");
        }

        return NGX_ERROR;
    }

    // Only the first address is tried. Turning it into text is also a check of its family: an
    // endpoint such as "unix:/path" parses, but is neither IPv4 nor IPv6 and is refused here.
    if (u.naddrs == 0 || u.addrs == NULL
        || ngx_get_ip_str(u.addrs[0].sockaddr, ip, sizeof(ip)) == NULL)
    {
        ngx_cpystrn((u_char *) peer->why,
                    (u_char *) "resolved to no usable address",
                    NGX_EXT_WHY_LEN);

        if (ngx_ext_resolve_note_due(peer, remote_server, log)) {
            ngx_log_error(NGX_LOG_ERR, log, 0,
                          "%s \"%V\" resolved to no usable address",
                          ngx_ext_peer_role(peer), remote_server);
        }

        return NGX_ERROR;
    }

    // The address already contains the port, so connect() needs nothing more. It is copied because
    // the original lies in the pool.
    ngx_memcpy(&ep->sockaddr, u.addrs[0].sockaddr, u.addrs[0].socklen);
    ep->socklen = u.addrs[0].socklen;
    ep->port = u.port;
    ep->host = u.host;

    ngx_log_error(NGX_LOG_DEBUG, log, 0, "%s \"%V\" resolved to %s port %d",
                  ngx_ext_peer_role(peer), remote_server, ip, (int) u.port);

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

    // Without the lock the table cannot be read, and a line too many is preferred to a failure
    // nobody hears of.
    if (!guard.locked()) {
        return 1;
    }

    // The role is part of the key, so an endpoint that serves both as controller and as collector
    // has a period for each and one does not silence the other.
    ngx_crc32_init(key);
    ngx_crc32_update(&key, remote_server->data, remote_server->len);
    ngx_crc32_update(&key, (u_char *) (peer->controller ? "c" : "r"), 1);
    ngx_crc32_final(key);

    /* 0 marks a free slot */
    key = key ? key : 1;

    // The slot to take over when the search below finds neither this key nor a free one. Slots are
    // filled from the front and are not emptied again, so the first free slot also proves that the
    // key is not in the table.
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

    // The period counts only for a slot that already holds this key; a new or taken-over slot logs
    // at once. With a line logged at 5000, a failure at 5600 is silent, and one at 6000 is logged
    // and starts the next period. Silent failures do not extend the period.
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


// Returns s on success. For a family other than IPv4 and IPv6 it fills s but still returns NULL,
// and the caller takes that as an unusable address.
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
ngx_transport_connect(ngx_socket_t s, ngx_ext_endpoint_t *ep,
    ngx_err_t *error)
{
    int            flags, rc, soerr;
    socklen_t      len;
    ngx_err_t      e;
    struct pollfd  pfd;

    // The old flags are kept, because the descriptor is non-blocking for the connect() alone: the
    // handshake and the synchronous writes that follow rely on a blocking socket with time-outs.
    flags = fcntl(s, F_GETFL, 0);

    if (flags == -1 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1) {
        e = ngx_socket_errno;
        goto failed;
    }

    rc = connect(s, &ep->sockaddr.sockaddr, ep->socklen);

    // A result of 0 means that the connection was made at once and needs no waiting. Otherwise
    // EINPROGRESS is the expected answer, and any other error is final.
    if (rc == -1) {
        e = ngx_socket_errno;

        if (e != NGX_EINPROGRESS) {
            goto failed;
        }

        pfd.fd = s;
        pfd.events = POLLOUT;
        pfd.revents = 0;

        rc = ngx_ext_poll_sliced(&pfd);

        // A fast stop of the worker also ends the wait with 0, so it too is reported as a
        // time-out.
        if (rc == 0) {
            e = NGX_ETIMEDOUT;
            goto failed;
        }

        if (rc == -1) {
            e = ngx_socket_errno;
            goto failed;
        }

        // A writable socket says only that the attempt is over, not that it succeeded. The
        // outcome, such as a refused connection, is fetched from SO_ERROR; without this look a
        // refusal would pass for a connection.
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

// The descriptor stays open, possibly still non-blocking. Closing it is up to the caller, which
// created it.
failed:

    *error = e;

    return NGX_ERROR;
}


// The thread that changes tls_loaded from 0 to 1 makes the calls, and every later caller finds 1
// and goes straight on. Repeating this for each handshake therefore costs one atomic operation.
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
 * A TLS client context as every peer's: the peer's certificate must verify
 * (the caller gives the store), and writes return on progress, so that the
 * time-out bounds them.
 */

static SSL_CTX *
ngx_ext_tls_client_ctx(void)
{
    SSL_CTX  *ctx;

    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL) {
        return NULL;
    }

    // Verification on a client makes SSL_connect() itself fail on a bad certificate, so callers
    // need no check of their own after a handshake. The second mode flag lets a write that has to
    // be repeated come from another address, as long as the bytes are the same.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE
                          | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    return ctx;
}


/*
 * Configuration time: nothing here is written outside the configuration's
 * own memory, which a refused configuration frees with its contexts.
 */

ngx_ext_trusted_t *
ngx_ext_trusted_load(ngx_conf_t *cf, ngx_array_t *loaded, ngx_str_t *file)
{
    int                     i, certs;
    ngx_fd_t                fd;
    ngx_str_t               name;
    ngx_uint_t              k;
    const char             *why;
    X509_STORE             *store;
    unsigned long           e;
    ngx_file_info_t         fi;
    ngx_pool_cleanup_t     *cln;
    ngx_ext_trusted_t      *t, **known, **slot;
    STACK_OF(X509_OBJECT)  *objs;

    // The path is completed in a copy. It is completed before the search below, so a relative and
    // a full spelling of one path find the same entry.
    name = *file;

    if (name.len == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"ext_ssl_trusted_certificate\" needs a file");
        return NULL;
    }

    if (ngx_conf_full_name(cf->cycle, &name, 1) != NGX_OK) {
        return NULL;
    }

    known = (ngx_ext_trusted_t **) loaded->elts;

    // Directives that name the same file share one context, and the file is read once per
    // configuration.
    for (k = 0; k < loaded->nelts; k++) {
        if (ngx_ext_str_eq(&known[k]->file, &name)) {
            return known[k];
        }
    }

    /*
     * OpenSSL's "system lib" says less than the errno; and a FIFO is not
     * opened, which would wait for a writer
     */
    if (ngx_file_info(name.data, &fi) == NGX_FILE_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno,
                           "CA file \"%V\" of \"ext_ssl_trusted_certificate\" "
                           "cannot be opened", &name);
        return NULL;
    }

    if (!ngx_is_file(&fi)) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "CA file \"%V\" of \"ext_ssl_trusted_certificate\" "
                           "is not a regular file", &name);
        return NULL;
    }

    // Opened just to learn whether it can be read and, if not, the errno for the message. OpenSSL
    // opens the file again by its name.
    fd = ngx_open_file(name.data, NGX_FILE_RDONLY, NGX_FILE_OPEN, 0);

    if (fd == NGX_INVALID_FILE) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno,
                           "CA file \"%V\" of \"ext_ssl_trusted_certificate\" "
                           "cannot be opened", &name);
        return NULL;
    }

    (void) ngx_close_file(fd);

    t = (ngx_ext_trusted_t *) ngx_pcalloc(cf->pool, sizeof(ngx_ext_trusted_t));
    if (t == NULL) {
        return NULL;
    }

    t->file = name;

    // The cleanup entry is allocated before the context exists. If this fails there is nothing to
    // free, and after it no error path can leave the context without an owner. Until its handler
    // is set, the pool skips the entry.
    cln = ngx_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    t->ctx = ngx_ext_tls_client_ctx();

    if (t->ctx == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "no TLS context for CA file \"%V\"", &name);
        ERR_clear_error();
        return NULL;
    }

    cln->handler = ngx_ext_trusted_cleanup;
    cln->data = t->ctx;

    // The queue of OpenSSL errors belongs to the thread and may hold older entries. It is emptied
    // so that what is read below comes from this file.
    ERR_clear_error();

    if (SSL_CTX_load_verify_locations(t->ctx, (char *) name.data, NULL) == 0)
    {
        // A file without any certificate gets its own message, the same one as for a file that
        // loads but holds revocation lists alone.
        e = ERR_peek_last_error();

        if (ERR_GET_LIB(e) == ERR_LIB_X509
            && ERR_GET_REASON(e) == X509_R_NO_CERTIFICATE_OR_CRL_FOUND)
        {
            goto no_certificate;
        }

        /* the first error is the cause, the last where it surfaced */
        e = ERR_peek_error();
        why = e ? ERR_reason_error_string(e) : NULL;

        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "CA file \"%V\" of \"ext_ssl_trusted_certificate\" "
                           "cannot be loaded: %s", &name,
                           why ? why : "not PEM certificates");
        ERR_clear_error();
        return NULL;
    }

    /* a file of revocation lists alone loads, and would trust nothing */

    store = SSL_CTX_get_cert_store(t->ctx);
    // The list belongs to the store and is not freed here. Certificates and revocation lists lie
    // side by side in it, so the types have to be counted.
    objs = X509_STORE_get0_objects(store);
    certs = 0;

    for (i = 0; i < sk_X509_OBJECT_num(objs); i++) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i))
            == X509_LU_X509)
        {
            certs++;
        }
    }

    if (certs == 0) {
        goto no_certificate;
    }

    // Added as the last step, so the array holds only files that loaded and contain a certificate,
    // and a later directive cannot pick up a half-made entry.
    slot = (ngx_ext_trusted_t **) ngx_array_push(loaded);
    if (slot == NULL) {
        return NULL;
    }

    *slot = t;

    return t;

no_certificate:

    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                       "CA file \"%V\" of \"ext_ssl_trusted_certificate\" "
                       "holds no PEM certificate", &name);
    ERR_clear_error();

    return NULL;
}


// Gives up the configuration's reference. A peer that took its own in ngx_ext_peer_trust() keeps
// the context alive beyond the pool.
static void
ngx_ext_trusted_cleanup(void *data)
{
    SSL_CTX_free((SSL_CTX *) data);
}


// Makes the peer use the CA file's context. With hold it takes a reference of its own; without, it
// borrows the context and must not outlive the configuration. For NULL nothing changes, and the
// first handshake makes a context with the default store. A context the peer already has is not
// freed here, so this belongs before its first handshake.
void
ngx_ext_peer_trust(ngx_transport_peer_t *peer, ngx_ext_trusted_t *trusted,
    ngx_uint_t hold)
{
    if (trusted == NULL) {
        return;
    }

    if (hold) {
        (void) SSL_CTX_up_ref(trusted->ctx);
    }

    peer->ctx = trusted->ctx;
    peer->trusted = 1;
}


/* the first bytes the far end sent during the handshake */
typedef struct {
    // Five bytes are enough to recognise "HTTP/", and the test for a TLS record needs two.
    u_char   data[5];
    size_t   len;
} ngx_ext_tls_seen_t;


// Called by OpenSSL around each operation on the read side of the connection. Only finished reads
// that brought bytes are looked at. The return value takes the place of the operation's own
// result, so ret is passed on unchanged.
static long
ngx_ext_tls_seen(BIO *b, int oper, const char *argp, size_t len, int argi,
    long argl, int ret, size_t *processed)
{
    size_t               n;
    ngx_ext_tls_seen_t  *seen;

    if (oper != (BIO_CB_READ | BIO_CB_RETURN) || ret <= 0
        || processed == NULL)
    {
        return ret;
    }

    seen = (ngx_ext_tls_seen_t *) BIO_get_callback_arg(b);

    if (seen) {
        // Copies no more than the room left, so short reads add up to the first five bytes. Once
        // those are there n is 0 and later reads change nothing.
        n = ngx_min(*processed, sizeof(seen->data) - seen->len);
        ngx_memcpy(seen->data + seen->len, argp, n);
        seen->len += n;
    }

    return ret;
}


/*
 * The handshake verifies the peer's certificate against the default trust
 * store, or the CA of ext_ssl_trusted_certificate, and checks that it names
 * the endpoint's host (or address).  A receive time-out bounds it; the
 * connection has none afterwards.
 */

static ngx_int_t
ngx_perform_tls_connect(ngx_transport_peer_t *peer, ngx_ext_endpoint_t *ep,
    ngx_log_t *log)
{
    int                  rc, is_ip;
    BIO                 *rbio;
    size_t               hlen;
    u_char              *h;
    ngx_str_t            name;
    ngx_msec_t           start;
    struct timeval       tv;
    ngx_ext_tls_seen_t   seen;
    u_char               addr[sizeof(struct in6_addr)];
    char                 host[NGX_MAXHOSTNAMELEN + 1];

    update_log_buf("stating tls load");

    (void) ngx_load_tls_components(log);

    update_log_buf("ssl create connection");

    // Stands for every failure before the handshake starts, all of which jump to the end without a
    // text of their own. A failed SSL_connect() overwrites it.
    ngx_cpystrn((u_char *) peer->why,
                (u_char *) "TLS handshake failed: no TLS connection could "
                           "be made", NGX_EXT_WHY_LEN);

    // A peer without a CA file gets its context on the first handshake and keeps it for later
    // connections.
    if (peer->ctx == NULL) {
        peer->ctx = ngx_ext_tls_client_ctx();
        if (peer->ctx == NULL) {
            update_log_buf("new context failed");
            goto failed;
        }

        /* read in the worker: SSL_CERT_FILE from "env" is set there */
        (void) SSL_CTX_set_default_verify_paths(peer->ctx);
    }

    // The object of the former connection may still be here, since a reset closes only the socket.
    // It is bound to that connection and cannot be used for a new one.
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

    // Refuses an empty name, which could not be checked against a certificate, and one that would
    // not fit the array with its terminating zero.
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
        // The name is set twice for two purposes: for the check of the certificate, and in the
        // handshake itself, so that a server with several names can choose the right certificate.
        // The second is for names and not addresses, hence its absence above.
        rc = SSL_set1_host(peer->ssl, host);

        if (rc == 1) {
            rc = (int) SSL_set_tlsext_host_name(peer->ssl, host);
        }
    }

    if (rc != 1) {
        update_log_buf("ssl set host failed");
        goto failed;
    }

    // The object uses the descriptor without owning it: SSL_free() does not close it, so the
    // socket is closed separately.
    rc = SSL_set_fd(peer->ssl, peer->conn.fd);
    if (rc != 1) {
        update_log_buf("ssl set fd failed");
        goto failed;
    }

    /* what answered, should it not be TLS */
    seen.len = 0;
    // The callback can be attached only now, as SSL_set_fd() is what creates the read side.
    rbio = SSL_get_rbio(peer->ssl);
    BIO_set_callback_arg(rbio, (char *) &seen);
    BIO_set_callback_ex(rbio, ngx_ext_tls_seen);

    /*
     * The handshake reads in slices, each a read time-out that SSL_connect()
     * resumes after, so that a far end that never answers holds the thread
     * for the send time-out at most, and not past a fast stop.
     */

    tv.tv_sec = 0;
    tv.tv_usec = NGX_EXT_SLICE_MS * 1000;
    (void) setsockopt(peer->conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    start = ngx_ext_monotonic_ms();

    // A read time-out shows as SSL_ERROR_WANT_READ, and calling SSL_connect() again goes on where
    // it stopped. With slices of 100 ms the clock and the stop flag are looked at about ten times
    // a second, also when the far end is silent. Any other error ends the loop at once.
    for ( ;; ) {
        rc = SSL_connect(peer->ssl);

        if (rc > 0
            || SSL_get_error(peer->ssl, rc) != SSL_ERROR_WANT_READ
            || ngx_ext_flag(ngx_terminate)
            || ngx_ext_monotonic_ms() - start >= NGX_EXT_SEND_TIMEOUT * 1000)
        {
            break;
        }
    }

    // With the seconds still 0 this makes the time-out zero, which means none: later blocking
    // reads are not cut into slices.
    tv.tv_usec = 0;
    (void) setsockopt(peer->conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    /* seen is on this stack */
    BIO_set_callback_ex(rbio, NULL);
    BIO_set_callback_arg(rbio, NULL);

    if (rc > 0) {
        update_log_buf("handshake passed");
        return NGX_OK;
    }

    update_log_buf("SSL connect failed");

    // The name as it was compared, without the brackets of an IPv6 address, for the message about
    // a mismatch.
    name.data = (u_char *) host;
    name.len = hlen;

    // Must run before the error queue is cleared below, because it takes the reason from there.
    ngx_ext_tls_why(peer, &name, seen.data, seen.len);

failed:

    ERR_clear_error();
    update_log_buf("handshake failed");

    return NGX_ERROR;
}


/*
 * Why a handshake failed, as what to do about it: a certificate that did
 * not verify says its verdict (and where trust comes from, when the chain
 * is what failed); a far end that does not speak TLS is named as such;
 * otherwise the handshake's own reason.
 */

static void
ngx_ext_tls_why(ngx_transport_peer_t *peer, ngx_str_t *host, u_char *seen,
    size_t seen_len)
{
    long            verdict;
    u_char         *p, *last;
    unsigned long   e;
    const char     *reason;

    p = (u_char *) peer->why;
    // One byte is kept back for the terminating zero, which is written at the very end. Each
    // ngx_slprintf() goes on from p and stops at last, so a long text is cut.
    last = p + NGX_EXT_WHY_LEN - 1;

    verdict = SSL_get_verify_result(peer->ssl);
    e = ERR_peek_last_error();

    // The verdict is asked first because it is the most exact cause. It is also X509_V_OK when the
    // handshake broke off before any certificate arrived, so the other branches deal with that.
    if (verdict != X509_V_OK) {
        p = ngx_slprintf(p, last,
                         "TLS handshake failed: certificate verify failed "
                         "(%s)", X509_verify_cert_error_string(verdict));

        switch (verdict) {

        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            p = ngx_slprintf(p, last, ": the certificate does not name "
                             "\"%V\"", host);
            break;

        // In these cases the chain did not lead to an accepted CA, so a hint on where to name one
        // helps. Which hint depends on whether the peer already uses such a file. Other verdicts,
        // such as an expired certificate, stand without advice.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            if (peer->trusted) {
                p = ngx_slprintf(p, last, ": its CA is not in the file of "
                                 "\"ext_ssl_trusted_certificate\"");

            } else {
                p = ngx_slprintf(p, last, ": name its CA with "
                                 "\"ext_ssl_trusted_certificate\" or "
                                 "\"env SSL_CERT_FILE=/path/to/ca.pem;\"");
            }

            break;

        default:
            break;
        }

    } else if ((seen_len >= 5 && ngx_strncmp(seen, "HTTP/", 5) == 0)
               || (ERR_GET_LIB(e) == ERR_LIB_SSL
                   && (ERR_GET_REASON(e) == SSL_R_WRONG_VERSION_NUMBER
                       || ERR_GET_REASON(e) == SSL_R_HTTP_REQUEST)
                   && !ngx_ext_looks_like_tls(seen, seen_len)))
    {
        p = ngx_slprintf(p, last, "answered in plain text, not TLS: "
                         "is it an http endpoint?");

    } else {
        reason = e ? ERR_reason_error_string(e) : NULL;

        if (reason == NULL && seen_len == 0) {
            reason = "the connection closed";
        }

        p = ngx_slprintf(p, last, "TLS handshake failed: %s",
                         reason ? reason : "no reason given");
    }

    *p = '\0';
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
    ngx_err_t    e;
    ngx_msec_t   deadline, now;
    ngx_uint_t   zeros;
    ngx_send_pt  send_pt;

    // The event module's send function is preferred, and the system's default serves when none has
    // been set.
    send_pt = ngx_io.send ? ngx_io.send : ngx_os_io.send;

    sent = 0;
    zeros = 0;
    // The time-out on the socket bounds a single write, whereas this deadline bounds the whole
    // buffer. Without it, a far end that takes a few bytes every four seconds could hold the
    // thread for as long as the buffer lasts.
    deadline = ngx_ext_monotonic_ms() + NGX_EXT_SEND_TIMEOUT * 1000;

    while (sent < len) {

        // The first write runs with the socket's full time-out. Each later one gets what is left:
        // if 3 of the 5 seconds are gone, the next may block for 2000 ms.
        if (sent) {
            now = ngx_ext_monotonic_ms();

            if (now >= deadline
                || ngx_ext_set_send_timeout(peer->conn.fd, deadline - now)
                   != NGX_OK)
            {
                // No system call has set errno to this, so it is done by hand for the caller's log
                // line.
                ngx_set_socket_errno(NGX_ETIMEDOUT);
                rc = -1;
                goto failed;
            }
        }

        if (peer->tls) {
            // SSL_write() takes an int, so a longer buffer goes out in several rounds. A partial
            // write returns its count and the loop goes on behind it.
            n = (int) ngx_min(len - sent, (ssize_t) NGX_MAX_INT32_VALUE);
            rc = SSL_write(peer->ssl, buf + sent, n);

            if (rc <= 0) {
                ERR_clear_error();
                rc = -1;
            }

        } else {
            rc = send_pt(&peer->conn, buf + sent, len - sent);
        }

        // An expired time-out of the socket ends up here too, as nginx reports it with NGX_AGAIN,
        // which is negative. The attempt is then over and is not polled again.
        if (rc < 0) {
            goto failed;
        }

        if (rc == 0) {
            ngx_ext_count(ngx_ext->log_stats.transport_zero_byte_send);
            ngx_ext_count(ngx_ext->log_stats.socket_send_failed);

            if (++zeros > NGX_EXT_MAX_ZERO_WRITES) {
                ngx_log_error(NGX_LOG_ERR, log, 0,
                              "%s \"%V\": sending failed, the connection "
                              "takes no bytes", ngx_ext_peer_role(peer),
                              ngx_ext_peer_endpoint(peer));
                ngx_ext_count(ngx_ext->log_stats.socket_zero_byte_rst);
                break;
            }

            continue;
        }

        sent += rc;
    }

    // The time left for this buffer must not stay on the connection and shorten the first write of
    // the next one. The failure path leaves it, since the caller closes a connection whose buffer
    // was not written in full.
    if (sent) {
        (void) ngx_ext_set_send_timeout(peer->conn.fd,
                                        NGX_EXT_SEND_TIMEOUT * 1000);
    }

    return sent;

failed:

    /* the caller reads the errno after the line */
    e = ngx_socket_errno;

    ngx_log_error(NGX_LOG_DEBUG, log, e, "%s \"%V\": sending failed",
                  ngx_ext_peer_role(peer), ngx_ext_peer_endpoint(peer));
    ngx_ext_count(ngx_ext->log_stats.socket_send_failed);

    ngx_set_socket_errno(e);

    return sent;
}


// Splits the time into the two fields of a timeval: 1500 ms become 1 second and 500000
// microseconds.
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


/*
 * poll() for one descriptor up to the send time-out, in slices, giving up
 * at a fast stop; as poll() answers, 0 for a time-out.
 */

static int
ngx_ext_poll_sliced(struct pollfd *pfd)
{
    int         rc;
    ngx_msec_t  start;

    start = ngx_ext_monotonic_ms();

    for ( ;; ) {
        pfd->revents = 0;

        rc = poll(pfd, 1, NGX_EXT_SLICE_MS);

        // An interrupted poll() counts as a slice in which nothing happened. Readiness and real
        // errors are handed back as they are, with errno untouched for the caller.
        if (rc > 0 || (rc == -1 && ngx_socket_errno != NGX_EINTR)) {
            return rc;
        }

        // Looked at after every slice, so the wait lasts the 5 seconds plus one slice of 100 ms at
        // most, and a fast stop is noticed within about one slice.
        if (ngx_ext_flag(ngx_terminate)
            || ngx_ext_monotonic_ms() - start >= NGX_EXT_SEND_TIMEOUT * 1000)
        {
            return 0;
        }
    }
}


// Counts from an arbitrary start and is not moved when the system's time is set, so it serves for
// differences and deadlines but not as a date. 12 seconds and 345678901 nanoseconds give 12345.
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

    // SSL_read() has no flag for a single non-blocking call, so the descriptor itself is switched
    // and then set back. The old flags are restored instead of being cleared: the sender's
    // connections are non-blocking all the time and must stay so.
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
        // The kind of failure has to be asked before the error queue is cleared, because
        // SSL_get_error() reads that queue.
        e = SSL_get_error(peer->ssl, n);

        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Callers also look at errno, so it is made to agree with the result, as after a plain
            // recv().
            ngx_set_socket_errno(NGX_EAGAIN);
            rc = NGX_AGAIN;

        } else if (e == SSL_ERROR_ZERO_RETURN
                   || (e == SSL_ERROR_SYSCALL && ngx_socket_errno == 0))
        {
            // A proper TLS close and a bare end of the connection are both given as 0, so callers
            // need not know which transport they read from.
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
    // Reads until nothing is there, which is the sign of a live and quiet connection. At most 16
    // reads of 8192 bytes are made, 131072 bytes in all, so a far end that keeps sending cannot
    // hold the thread.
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

    peer->why[0] = '\0';

    /* the name is resolved into memory of this thread's own */
    pool = ngx_create_pool(NGX_DEFAULT_POOL_SIZE, log);
    if (pool == NULL) {
        peer->err = NGX_ENOMEM;
        return NGX_ERROR;
    }

    peer->conn.log = log;

    rc = ngx_transport_init_peer(peer, log, endpoint, pool);

    // Can go on success as well: the address was copied, and the endpoint kept in the peer is the
    // caller's string.
    ngx_destroy_pool(pool);

    if (rc != NGX_OK) {
        ngx_ext_count(ngx_ext->log_stats.transport_init_failed);
        return NGX_ERROR;
    }

    // Done after the set-up, because the handshake needs a blocking socket with a time-out. From
    // here the sender's writes and reads return NGX_AGAIN instead of waiting.
    flags = fcntl(peer->conn.fd, F_GETFL, 0);

    if (flags == -1
        || fcntl(peer->conn.fd, F_SETFL, flags | O_NONBLOCK) == -1)
    {
        peer->err = ngx_socket_errno;
        // Nothing has been sent yet, so there is no reply to wait for and the close gets 0 ms.
        ngx_ext_transport_close(peer, 0, log);
        return NGX_ERROR;
    }

    return NGX_OK;
}


// What it reads is thrown away, so it is meant for a connection on which no reply is still
// expected.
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

    // With TLS only iov[0] is written and n plays no part, so that buffer must not be empty. The
    // caller moves its vector on by the returned count and calls again, just as after a short
    // plain write.
    if (peer->tls) {
        rc = SSL_write(peer->ssl, iov[0].iov_base,
                       (int) ngx_min(iov[0].iov_len,
                                     (size_t) NGX_MAX_INT32_VALUE));
        if (rc > 0) {
            return rc;
        }

        e = SSL_get_error(peer->ssl, rc);
        ERR_clear_error();

        // Either direction can hold up a TLS write. The caller has to come back with the same
        // bytes, though they may have moved in memory meanwhile.
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            return NGX_AGAIN;
        }

        return NGX_ERROR;
    }

    ngx_memzero(&msg, sizeof(struct msghdr));
    msg.msg_iov = iov;
    msg.msg_iovlen = n;

    // With a far end that is gone the flag gives an error in errno, where otherwise a signal would
    // be raised in the worker. Several buffers go out in one call and may be cut anywhere: with
    // 1000 and 2000 bytes, a result of 1500 ends in the middle of the second.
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

    // The closing message of TLS has to go before the write side is shut down, after which nothing
    // can be sent. Its failure does not matter here, so the errors are dropped.
    if (peer->tls && peer->ssl) {
        (void) SSL_shutdown(peer->ssl);
        ERR_clear_error();
    }

    // A time of 0 means no waiting for the far end: the socket is closed straight away.
    if (ms && shutdown(peer->conn.fd, SHUT_WR) == 0) {
        start = ngx_ext_monotonic_ms();

        for ( ;; ) {
            n = ngx_transport_recv_nb(peer, scratch, sizeof(scratch));

            if (n > 0) {
                continue;
            }

            // Both an end of stream and an error finish the wait, since nothing more can come.
            if (n != NGX_AGAIN) {
                break;
            }

            now = ngx_ext_monotonic_ms();

            // Only reached when nothing was there to read. The poll() below then sleeps for the
            // rest of the time: with ms at 1000 and 300 passed, for up to 700.
            if (now - start >= ms) {
                break;
            }

            pfd.fd = peer->conn.fd;
            pfd.events = POLLIN;
            pfd.revents = 0;

            (void) poll(&pfd, 1, (int) (ms - (now - start)));
        }
    }

    // Freed while the descriptor is still open and before it is forgotten. The pointer is cleared
    // so that the next handshake does not free it a second time.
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
    // Works through bytes as they arrive and keeps its place in p, so a reply may be split
    // anywhere. NGX_OK means that one reply has ended, with *pos at the first byte after it, where
    // the next may start. The state is not put back then: the caller has to set
    // NGX_EXT_REPLY_STATUS for the next reply.
    off_t    n;
    u_char  *s, *e, c;
    size_t   len;

    while (*pos < last) {

        switch (p->state) {

        case NGX_EXT_REPLY_BODY:
        case NGX_EXT_REPLY_CHUNK_DATA:
            // Takes what belongs to the body and no more. With 100 bytes missing and 40 here, rest
            // becomes 60 and more is asked for; with 150 here, 50 stay for the next reply.
            n = ngx_min(p->rest, (off_t) (last - *pos));
            *pos += n;
            p->rest -= n;

            if (p->rest) {
                return NGX_AGAIN;
            }

            if (p->state == NGX_EXT_REPLY_BODY) {
                return NGX_OK;
            }

            // The data of a chunk is followed by a line end of its own, which must be read before
            // the next size.
            p->state = NGX_EXT_REPLY_CHUNK_END;
            continue;

        // Nothing in the bytes marks the end of such a body, so NGX_OK cannot come from here: the
        // caller learns the end from the close of the connection.
        case NGX_EXT_REPLY_UNTIL_CLOSE:
            *pos = last;
            return NGX_AGAIN;

        default:
            break;
        }

        /* the other states read lines */

        c = *(*pos)++;

        if (c != '\n') {
            // A line longer than the buffer is cut, not refused. Its length is counted on, and the
            // minimum taken at the line's end keeps the reading within the buffer.
            if (p->line_len < NGX_EXT_REPLY_LINE) {
                p->line[p->line_len] = c;
            }

            p->line_len++;

            // Checks the first five characters as they come, so bytes that are not HTTP fail at
            // once. Otherwise the parser would wait for a line end that may never arrive.
            if (p->state == NGX_EXT_REPLY_STATUS && p->line_len <= 5
                && c != "HTTP/"[p->line_len - 1])
            {
                return NGX_ERROR;
            }

            continue;
        }

        len = ngx_min(p->line_len, (size_t) NGX_EXT_REPLY_LINE);

        // The carriage return is dropped if it is there, so a line that ends in a bare line feed
        // is accepted too.
        if (len && p->line[len - 1] == '\r') {
            len--;
        }

        s = p->line;
        e = p->line + len;
        // The next line starts with an empty count. The stored characters stay in place, so s and
        // e can still be used below.
        p->line_len = 0;

        switch (p->state) {

        case NGX_EXT_REPLY_STATUS:
            // The shortest acceptable line is "HTTP/1.1 200", 12 characters, so the length test
            // also covers the indexes that follow. Statuses from 100 to 599 pass.
            if (len < 12 || ngx_strncmp(s, "HTTP/1.", 7) != 0 || s[8] != ' '
                || s[9] < '1' || s[9] > '5' || s[10] < '0' || s[10] > '9'
                || s[11] < '0' || s[11] > '9')
            {
                return NGX_ERROR;
            }

            p->status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + s[11] - '0';
            // HTTP/1.0 closes after a reply unless it says otherwise, later versions keep the
            // connection. A Connection header further down can change this either way.
            p->close = (s[7] == '0');
            p->chunked = 0;
            p->has_len = 0;
            p->state = NGX_EXT_REPLY_HEADER;
            break;

        case NGX_EXT_REPLY_HEADER:
            if (len == 0) {
                // An interim answer such as 100 is not the reply yet: the real status line
                // follows, and it resets the framing fields.
                if (p->status < 200) {
                    p->state = NGX_EXT_REPLY_STATUS;
                    break;
                }

                // These two statuses have no body, whatever length their headers may give.
                if (p->status == 204 || p->status == 304) {
                    return NGX_OK;
                }

                // Chunked framing is asked about first, so it wins over a Content-Length in the
                // same reply. The length left in rest is then overwritten by the first chunk's
                // size.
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

                // Without any framing the body lasts until the far end closes, so the connection
                // cannot be used again.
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

                // The value must be digits up to the end of the line. An empty one, one with other
                // characters, or one too large for off_t makes the whole reply an error, since its
                // end could not be found.
                p->rest = ngx_atoof(s, e - s);

                if (p->rest == NGX_ERROR) {
                    return NGX_ERROR;
                }

                p->has_len = 1;

            } else if (len > 18
                       && ngx_strncasecmp(s, (u_char *) "transfer-encoding:",
                                          18) == 0)
            {
                // The function expects the length of the word less one, hence 7 - 1, as in the
                // searches below. A list such as "gzip, chunked" matches as well.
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
            // The size is hexadecimal and may be followed by an extension: "1a;x=y" gives 26
            // bytes. An empty size does not convert and is an error. Size 0 marks the last chunk,
            // after which trailer lines may follow.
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
            // Trailer lines are skipped, and the empty line after them ends the reply.
            if (len == 0) {
                return NGX_OK;
            }

            break;
        }
    }

    return NGX_AGAIN;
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
    ngx_int_t   rc;
    ngx_str_t   hp;
    ngx_uint_t  reads;
    ngx_msec_t  deadline, now;
    u_char     *buf;

    n = ngx_transport_send_attempts(peer, send_buf, len, log, remote_server,
                                    mem_pool);
    // From here on the result is len whatever becomes of the reply, since the request was
    // delivered. A caller learns about the reply through receive_callback, which is called for a
    // complete one with status 200.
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
        // Saved at once, because the calls that follow may change errno before it is judged after
        // the loop.
        e = ngx_socket_errno;

        if (r > 0) {
            got += r;
            (void) ngx_ext_reply_check(buf, got, 0, &need);

            // Stops when more bytes cannot change the verdict, when the buffer is full, or as soon
            // as the announced length shows that the reply will not fit. Leaving on a full buffer
            // also means that the next read has room for at least one byte.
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

    // A connection that failed is closed here. One the far end closed in good order is left for
    // the check before the next request, which finds it dead.
    if (r == NGX_ERROR && e != NGX_EAGAIN) {
        ngx_ext_count(ngx_ext->log_stats.socket_read_fail);
        _reset_transport_peer(peer, log);
    }

    if (got == 0) {
        // The wait was cut short by the worker's exit, so a missing reply says nothing about the
        // far end and is not logged.
        if (ngx_ext_flag(ngx_exiting) || ngx_ext_flag(ngx_terminate)) {
            return len;
        }

        if (r == NGX_ERROR && e != NGX_EAGAIN) {
            ngx_log_error(NGX_LOG_ERR, log, e,
                          "%s \"%V\": reading the reply failed",
                          ngx_ext_peer_role(peer), remote_server);

        } else if (r == 0) {
            ngx_log_error(NGX_LOG_ERR, log, 0,
                          "%s \"%V\" closed the connection without a reply",
                          ngx_ext_peer_role(peer), remote_server);

        } else {
            /* kept: what comes late is discarded before the next request */
            ngx_log_error(NGX_LOG_ERR, log, 0,
                          "%s \"%V\" sent no reply within %d ms",
                          ngx_ext_peer_role(peer), remote_server,
                          NGX_EXT_REPLY_WAIT);
        }

        return len;
    }

    if (!peer->tls && ngx_ext_looks_like_tls(buf, got)) {
        hp = *remote_server;
        (void) ngx_ext_endpoint_scheme(&hp);

        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "%s \"%V\" answered with TLS: use \"https://%V\"",
                      ngx_ext_peer_role(peer), remote_server, &hp);
        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
        _reset_transport_peer(peer, log);
        return len;
    }

    // Looked at before the final judgement, which would call this reply merely incomplete. The
    // connection has to go, because the rest of the reply may still be on its way and would run
    // into the next one.
    if (need && (got == size || need > size)) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "%s \"%V\" sent a reply over %uz bytes, the size of "
                      "the reply buffer: discarded", ngx_ext_peer_role(peer),
                      remote_server, size);
        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
        _reset_transport_peer(peer, log);
        return len;
    }

    rc = _is_http_response_complete(buf, (ssize_t) got);

    // A status other than 200 gets no line here, since the final judgement has already logged it.
    // All these cases close the connection.
    if (rc != NGX_EXT_RESP_COMPLETE) {
        if (rc == NGX_EXT_RESP_MALFORMED) {
            ngx_log_error(NGX_LOG_ERR, log, 0,
                          "%s \"%V\" sent a reply that is not HTTP",
                          ngx_ext_peer_role(peer), remote_server);

        } else if (rc == NGX_EXT_RESP_INCOMPLETE) {
            ngx_log_error(NGX_LOG_ERR, log, 0,
                          "%s \"%V\" sent an incomplete reply",
                          ngx_ext_peer_role(peer), remote_server);
        }

        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
        _reset_transport_peer(peer, log);
        return len;
    }

    ngx_ext_count(ngx_ext->log_stats.socket_reads);

    // The bytes lie in the shared buffer, which the next exchange overwrites, so the callback must
    // use or copy them before it returns.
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

    // Should poll() itself fail, the time is slept through instead. Otherwise the caller's loop
    // would spend its limited reads in an instant. The caller has just been told NGX_AGAIN, so no
    // decrypted bytes wait in the TLS layer, where poll() would not see them.
    if (poll(&pfd, 1, (int) ms) == -1 && ngx_errno != NGX_EINTR) {
        usleep(ms * 1000);
    }
}


// The final judgement on a reply as it stands: it adds to the counters and logs a wrong status, so
// it should be asked once per reply. How much is missing is of no interest here and is dropped.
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

    // The header block includes its empty line. With 120 bytes of header, 300 bytes read and a
    // Content-Length of 500, the body has 180 bytes so far and the whole reply needs 620.
    hlen = hdr_end + 4 - buffer;
    body_len = (size_t) length - hlen;

    eol = (u_char *) ngx_strnstr(buffer, (char *) "\r\n", hlen);
    if (eol == NULL) {
        if (final) {
            ngx_ext_count(ngx_ext->log_stats.http_resp_no_status);
        }

        return NGX_EXT_RESP_MALFORMED;
    }

    // The status is read from characters 9 to 11, as in "HTTP/1.1 200", so a shorter first line is
    // refused before it is touched.
    if (eol - buffer < 12) {
        if (final) {
            ngx_ext_count(ngx_ext->log_stats.http_resp_status_large);
        }

        return NGX_EXT_RESP_MALFORMED;
    }

    status = ngx_atoi(buffer + 9, 3);

    // Only 200 is accepted. *need stays 0, which makes the caller stop reading, since a longer
    // body would not change the verdict.
    if (status != 200) {
        if (final && status == NGX_ERROR) {
            ngx_log_error(NGX_LOG_INFO, ngx_cycle->log, 0,
                          "controller \"%V\" answered a status that is not "
                          "a number", &ngx_ext->remote_logging_stat_server);

        } else if (final) {
            ngx_log_error(NGX_LOG_INFO, ngx_cycle->log, 0,
                          "controller \"%V\" answered %i",
                          &ngx_ext->remote_logging_stat_server, status);
        }

        if (final) {
            ngx_ext_count(ngx_ext->log_stats.http_resp_status_error);
        }

        return NGX_EXT_RESP_STATUS_ERROR;
    }

    // Stays 0 without a Content-Length, and the reply then counts as complete once its header
    // block is there.
    clen = 0;

    // The search ends with the header block, so the same words in the body are not taken for the
    // header.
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

    // A length near the largest size would overflow when the header is added, so it is held at the
    // maximum. That is more than the reply buffer can hold, and the caller discards the reply. A
    // length that does not convert leaves *need at 0 and ends the reading.
    if (clen != NGX_ERROR) {
        *need = ((size_t) clen > NGX_MAX_SIZE_T_VALUE - hlen)
                ? NGX_MAX_SIZE_T_VALUE : hlen + (size_t) clen;
    }

    if (final) {
        ngx_ext_count(ngx_ext->log_stats.http_resp_incomplete);
    }

    return NGX_EXT_RESP_INCOMPLETE;
}
