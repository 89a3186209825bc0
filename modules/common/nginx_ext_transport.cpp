
/*
 * Endpoints, CA contexts, and the links: non-blocking connections on the
 * worker's event loop, made with nginx's peer connection and ngx_ssl code.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"


// Initial size of the pool that a TLS link's connection gets in ngx_ext_link_handshake(). A
// plaintext link has no pool, which is why ngx_ext_link_close() tests for one.
#define NGX_EXT_LINK_POOL_SIZE  1024


static void ngx_ext_endpoint_set(ngx_ext_endpoint_t *ep, ngx_url_t *u);
static SSL_CTX *ngx_ext_tls_client_ctx(void);
static int ngx_ext_tls_verify(int ok, X509_STORE_CTX *store);
static void ngx_ext_trusted_cleanup(void *data);
static SSL_CTX *ngx_ext_system_ctx(void);
static long ngx_ext_tls_seen(BIO *b, int oper, const char *argp, size_t len,
    int argi, long argl, int ret, size_t *processed);
static void ngx_ext_tls_why(ngx_ext_link_t *link, long verdict,
    ngx_str_t *host, u_char *seen, size_t seen_len);
static void ngx_ext_link_why_errno(ngx_ext_link_t *link, const char *call,
    ngx_err_t err);
static void ngx_ext_link_connect_failed(ngx_ext_link_t *link, ngx_err_t err);
static void ngx_ext_link_connected(ngx_ext_link_t *link);
static void ngx_ext_link_handshake(ngx_ext_link_t *link);
static void ngx_ext_link_handshaked(ngx_connection_t *c);
static void ngx_ext_link_failed(ngx_ext_link_t *link);
static void ngx_ext_link_read_handler(ngx_event_t *ev);
static void ngx_ext_link_write_handler(ngx_event_t *ev);
static ngx_int_t ngx_ext_link_test_connect(ngx_connection_t *c);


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


/*
 * The form nginx -t takes is the form every connection uses: an optional
 * scheme, then what nginx's own URL parser takes for a proxy_pass server,
 * with a port, and no path.
 */

ngx_ext_endpoint_t *
ngx_ext_endpoint_conf(ngx_conf_t *cf, ngx_str_t *name, ngx_str_t *directive)
{
    u_char              *p;
    ngx_url_t            u;
    const char          *err;
    ngx_ext_endpoint_t  *ep;

    ngx_memzero(&u, sizeof(ngx_url_t));

    u.url = *name;
    // With uri_part the parser puts a path into u.uri instead of refusing the host, so the check
    // below can name the path as the mistake.
    u.uri_part = 1;
    // The parser leaves host names alone, so mistakes of form are reported before a DNS lookup is
    // tried. Literal addresses still fill u.addrs.
    u.no_resolve = 1;

    ep = (ngx_ext_endpoint_t *) ngx_pcalloc(cf->pool,
                                            sizeof(ngx_ext_endpoint_t));
    if (ep == NULL) {
        return NULL;
    }

    ep->name = *name;
    ep->tls = ngx_ext_endpoint_scheme(&u.url);

    for (p = u.url.data; p + 3 <= u.url.data + u.url.len; p++) {
        if (ngx_strncmp(p, "://", 3) == 0) {
            err = "the scheme must be \"http://\" or \"https://\"";
            goto invalid;
        }
    }

    if (ngx_parse_url(cf->pool, &u) != NGX_OK) {
        err = u.err ? u.err : "it must be host:port";
        goto invalid;
    }

    // No default port is given to the parser, so an address without one would otherwise be kept
    // with port 0. A unix socket has no port to ask for.
    if (u.family != AF_UNIX && u.no_port) {
        err = "no port";
        goto invalid;
    }

    if (u.uri.len) {
        err = "a path is not allowed";
        goto invalid;
    }

    /* the form is right: a name is looked up now, as for proxy_pass */
    if (u.naddrs == 0 && ngx_inet_resolve_host(cf->pool, &u) != NGX_OK) {
        err = u.err ? u.err : "host not found";
        goto invalid;
    }

    if (u.naddrs == 0) {
        err = "no address";
        goto invalid;
    }

    ngx_ext_endpoint_set(ep, &u);

    // Tested after ngx_ext_endpoint_set(), since it needs the host with its brackets removed. A
    // unix socket has only a path, which no certificate can be matched against.
    if (ep->tls && (ep->host.len == 0 || u.family == AF_UNIX)) {
        err = "TLS needs a host name or address to verify";
        goto invalid;
    }

    return ep;

invalid:

    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                       "invalid endpoint \"%V\" in \"%V\" directive: %s",
                       name, directive, err);

    return NULL;
}


/* the addresses, and the host a certificate must name: "[::1]" names ::1 */

static void
ngx_ext_endpoint_set(ngx_ext_endpoint_t *ep, ngx_url_t *u)
{
    u_char  *h;
    size_t   hlen;

    // The address array is shared with the parsed URL, not copied. It lives in the pool given to
    // the parser, so the endpoint must not be used after that pool is gone.
    ep->addrs = u->addrs;
    ep->naddrs = u->naddrs;

    h = u->host.data;
    hlen = u->host.len;

    // With the brackets left on, inet_pton() in the handshake would not see an address, and the
    // certificate would be checked for a host name instead.
    if (hlen > 2 && h[0] == '[' && h[hlen - 1] == ']') {
        h++;
        hlen -= 2;
    }

    ep->host.data = h;
    ep->host.len = hlen;
}


// Fills the caller's ep from an address that needs no lookup, so it does not block on DNS.
// NGX_DECLINED means either a malformed string or a name to be resolved. By then ep->name and
// ep->tls are set, but the addresses and the host are not.
ngx_int_t
ngx_ext_endpoint_literal(ngx_pool_t *pool, ngx_str_t *name,
    ngx_ext_endpoint_t *ep)
{
    ngx_url_t  u;

    ngx_memzero(&u, sizeof(ngx_url_t));

    u.url = *name;
    u.no_resolve = 1;

    ep->name = *name;
    ep->tls = ngx_ext_endpoint_scheme(&u.url);

    /* a literal address fills addrs without a lookup; a name does not */
    if (ngx_parse_url(pool, &u) != NGX_OK || u.naddrs == 0) {
        return NGX_DECLINED;
    }

    ngx_ext_endpoint_set(ep, &u);

    return NGX_OK;
}


/*
 * A TLS client context as every link's: the handshake goes on whatever the
 * chain's verdict, which is read afterwards (SSL_get_verify_result), so
 * that a certificate that fails is told in words of our own, as nginx's
 * proxy does.
 */

static SSL_CTX *
ngx_ext_tls_client_ctx(void)
{
    SSL_CTX  *ctx;

    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL) {
        return NULL;
    }

    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, ngx_ext_tls_verify);
    // Sends are non-blocking: SSL_write() may return after part of the data, and a retry may come
    // from another buffer address. Without the second mode OpenSSL refuses such a retry as a bad
    // write.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE
                          | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    /* a far end that just closes is a closed connection, as in nginx */
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif

    return ctx;
}


/* the first failure of the chain is its verdict, as if it had stopped */

static int
ngx_ext_tls_verify(int ok, X509_STORE_CTX *store)
{
    SSL               *ssl;
    ngx_ext_link_t    *link;
    ngx_connection_t  *c;

    if (ok) {
        return 1;
    }

    // OpenSSL hands the callback only the store context. The way back to the link runs from there
    // to the SSL object, then to nginx's connection, whose data ngx_ext_link_open() set to the
    // link.
    ssl = (SSL *) X509_STORE_CTX_get_ex_data(store,
                                       SSL_get_ex_data_X509_STORE_CTX_idx());
    c = ssl ? (ngx_connection_t *) ngx_ssl_get_connection(ssl) : NULL;

    if (c && c->data) {
        link = (ngx_ext_link_t *) c->data;

        // As the callback lets verification go on, it can be called again for the same chain.
        // "Unable to get local issuer certificate" may be followed by "unable to verify the first
        // certificate", and the first is the one to report.
        if (link->verify_error == X509_V_OK) {
            link->verify_error = X509_STORE_CTX_get_error(store);
        }
    }

    // This accepts a failed certificate as far as OpenSSL is concerned. What refuses the link is
    // the verdict check in ngx_ext_link_handshaked(), so a context made here must not be used
    // without it.
    return 1;
}


static SSL_CTX *
ngx_ext_system_ctx(void)
{
    /* the system's trust store, made in the worker on first use */

    if (ngx_ext->system_tls == NULL) {
        // On failure the pointer stays NULL, so this handshake fails and the next one tries again.
        // If the default paths cannot be loaded the context is kept, and verification then fails
        // for want of a trusted CA.
        ngx_ext->system_tls = ngx_ext_tls_client_ctx();

        if (ngx_ext->system_tls) {
            /* read in the worker: SSL_CERT_FILE from "env" is set there */
            (void) SSL_CTX_set_default_verify_paths(ngx_ext->system_tls);
        }
    }

    return ngx_ext->system_tls;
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

    // Works on a copy, because ngx_conf_full_name() rewrites the string and the caller's stays as
    // it was configured.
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

    // Names are compared after being made absolute, so a relative and a full path to the same file
    // share one context, and the file is loaded once per array.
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

    // A trial open, made only for its errno and closed at once. OpenSSL opens the file again by
    // name.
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

    // The cleanup is reserved before the context exists. In the other order, a failed allocation
    // here would leave a context that nothing frees. nginx skips a cleanup whose handler is still
    // NULL, so returning before it is set does no harm.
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

    // Empties the error queue, so that the errors peeked at below come from this load and not from
    // earlier work.
    ERR_clear_error();

    if (SSL_CTX_load_verify_locations(t->ctx, (char *) name.data, NULL) == 0)
    {
        e = ERR_peek_last_error();

        // A file without any PEM block ends in this error. It gets the same message as a file that
        // holds only revocation lists.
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
    objs = X509_STORE_get0_objects(store);
    certs = 0;

    // The store holds certificates and revocation lists side by side. A file with two lists and no
    // certificate gives two objects but certs == 0, and is refused. The list of objects belongs to
    // the store and is not freed here.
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

    // Recorded only once all checks have passed, so a later lookup by name cannot return a context
    // that failed to load.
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


static void
ngx_ext_trusted_cleanup(void *data)
{
    SSL_CTX_free((SSL_CTX *) data);
}


// Passing NULL selects the system's trust store. The link borrows the context, so the
// configuration that owns it must outlive the link's handshakes. The choice counts from the next
// handshake on, and link->trusted only picks the advice given in ngx_ext_tls_why().
void
ngx_ext_link_trust(ngx_ext_link_t *link, ngx_ext_trusted_t *trusted)
{
    link->ctx = trusted ? trusted->ctx : NULL;
    link->trusted = trusted ? 1 : 0;
}


/* "connect() failed (111: Connection refused)", as nginx words it */

static void
ngx_ext_link_why_errno(ngx_ext_link_t *link, const char *call, ngx_err_t err)
{
    u_char  *p, *last;

    // Two bytes are held back for the closing bracket and the terminator. Even when the text is
    // cut at last, they land at NGX_EXT_WHY_LEN - 2 and NGX_EXT_WHY_LEN - 1.
    last = (u_char *) link->why + NGX_EXT_WHY_LEN - 2;

    p = ngx_slprintf((u_char *) link->why, last, "%s failed (%d: ", call,
                     (int) err);
    p = ngx_strerror(err, p, last - p);
    *p++ = ')';
    *p = '\0';
}


/* connection */

ngx_int_t
ngx_ext_link_open(ngx_ext_link_t *link)
{
    ngx_err_t               err;
    ngx_int_t               rc;
    ngx_addr_t             *addr;
    ngx_connection_t       *c;
    ngx_peer_connection_t   pc;

    // NGX_OK means ready now. NGX_AGAIN means the handler will hear READY or FAILED later, unless
    // the link is closed first. NGX_ERROR means it has failed, with the reason in link->why and no
    // call to the handler. The endpoint must have at least one address, because naddrs is a
    // divisor below.
    link->ready = 0;
    link->err = 0;
    link->why[0] = '\0';

    // Reopening drops the old connection without telling the handler, along with anything still
    // buffered in it.
    if (link->c) {
        ngx_ext_link_close(link);
    }

    /*
     * nginx's own lines about this connection (a refused connect, a reset,
     * a handshake the far end broke) are said again by the owner's, rarer
     * ones, so that a collector cannot fill the log; [alert] passes
     */
    link->log = *ngx_cycle->log;
    // Set on a copy, so the worker's own log keeps its level. The connection holds a pointer to
    // link->log, so the link must stay at the same address while it is open.
    link->log.log_level = NGX_LOG_ALERT;
    link->verify_error = X509_V_OK;

    // next only counts up and the remainder picks the address: with 3 addresses and next at 4,
    // addrs[1] is tried. ngx_ext_link_failed() moves it on, so a connection that works keeps its
    // address for the next open.
    addr = &link->ep->addrs[link->ep->next % link->ep->naddrs];

    ngx_memzero(&pc, sizeof(ngx_peer_connection_t));

    pc.sockaddr = addr->sockaddr;
    pc.socklen = addr->socklen;
    pc.name = &link->ep->name;
    // nginx's stock getter, which chooses nothing and leaves the address set above as it is.
    pc.get = ngx_event_get_peer;
    pc.log = &link->log;
    pc.log_error = NGX_ERROR_ERR;

    rc = ngx_event_connect_peer(&pc);
    // Read at once, before another call can change errno.
    err = ngx_socket_errno;

    if (rc == NGX_ERROR || rc == NGX_BUSY || rc == NGX_DECLINED
        || pc.connection == NULL)
    {
        // link->c is still NULL here, so the close on the failure path has nothing to do. The
        // opening flag keeps the handler from being called from inside the caller's own call.
        link->opening = 1;
        ngx_ext_link_connect_failed(link, err ? err : NGX_ECONNREFUSED);
        link->opening = 0;

        return NGX_ERROR;
    }

    c = pc.connection;

    c->data = link;
    c->read->handler = ngx_ext_link_read_handler;
    c->write->handler = ngx_ext_link_write_handler;
    // nginx does not wait for cancelable timers when a worker shuts down gracefully, so such a
    // link does not hold the worker back.
    c->read->cancelable = link->cancelable;
    c->write->cancelable = link->cancelable;

    link->c = c;

    if (rc == NGX_AGAIN) {
        ngx_add_timer(c->write, link->setup_timeout);
        return NGX_AGAIN;
    }

    /* what is settled before this returns is told by its value alone */

    link->opening = 1;
    ngx_ext_link_connected(link);
    link->opening = 0;

    // A handshake that failed at once has closed the link, and the missing connection is the sign
    // of it. A connection that is not ready yet is still in its handshake.
    if (link->c == NULL) {
        return NGX_ERROR;
    }

    return link->ready ? NGX_OK : NGX_AGAIN;
}


static void
ngx_ext_link_connected(ngx_ext_link_t *link)
{
    // Counts TCP connections, so one whose handshake fails afterwards is included.
    ngx_ext_count(ngx_ext->log_stats.socket_connected);

    if (link->ep->tls) {
        ngx_ext_link_handshake(link);
        return;
    }

    link->ready = 1;

    if (!link->opening) {
        link->handler(link, NGX_EXT_LINK_READY);
    }
}


// A non-blocking connect reports both success and failure as a writable socket, and SO_ERROR tells
// them apart. Some systems return the error through getsockopt() itself. Either way it ends up in
// errno, where the write handler reads it.
static ngx_int_t
ngx_ext_link_test_connect(ngx_connection_t *c)
{
    int        err;
    socklen_t  len;

    err = 0;
    len = sizeof(int);

    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (void *) &err, &len) == -1) {
        err = ngx_socket_errno;
    }

    if (err) {
        ngx_set_socket_errno(err);
        return NGX_ERROR;
    }

    return NGX_OK;
}


/* the handshake verifies the certificate and that it names the host */

static void
ngx_ext_link_handshake(ngx_ext_link_t *link)
{
    int                rc, is_ip;
    BIO               *rbio;
    SSL               *ssl;
    ngx_int_t          hrc;
    ngx_connection_t  *c;
    u_char             addr[sizeof(struct in6_addr)];
    char               host[NGX_MAXHOSTNAMELEN + 1];

    c = link->c;

    // The reason for the early exits below, which have no better one. If the handshake gets under
    // way and fails, ngx_ext_link_handshaked() replaces it.
    ngx_cpystrn((u_char *) link->why,
                (u_char *) "TLS handshake failed: no TLS connection could "
                           "be made", NGX_EXT_WHY_LEN);

    link->ssl.ctx = link->ctx ? link->ctx : ngx_ext_system_ctx();
    link->ssl.log = &link->log;
    link->ssl.buffer_size = NGX_SSL_BUFSIZE;

    // The length check also guards the copy into host[], which has room for NGX_MAXHOSTNAMELEN
    // characters and a terminator.
    if (link->ssl.ctx == NULL || link->ep->host.len > NGX_MAXHOSTNAMELEN) {
        goto failed;
    }

    // nginx's SSL code allocates from the connection's pool, and ngx_event_connect_peer() does not
    // create one.
    c->pool = ngx_create_pool(NGX_EXT_LINK_POOL_SIZE, &link->log);
    if (c->pool == NULL) {
        goto failed;
    }

    if (ngx_ssl_create_connection(&link->ssl, c,
                                  NGX_SSL_BUFFER | NGX_SSL_CLIENT)
        != NGX_OK)
    {
        goto failed;
    }

    ssl = c->ssl->connection;

    ngx_memcpy(host, link->ep->host.data, link->ep->host.len);
    host[link->ep->host.len] = '\0';

    is_ip = inet_pton(AF_INET, host, addr) == 1
            || inet_pton(AF_INET6, host, addr) == 1;

    if (is_ip) {
        rc = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);

    } else {
        rc = SSL_set1_host(ssl, host);

        if (rc == 1) {
            rc = (int) SSL_set_tlsext_host_name(ssl, host);
        }
    }

    if (rc != 1) {
        goto failed;
    }

    /* what answered, should it not be TLS */
    link->seen.len = 0;
    rbio = SSL_get_rbio(ssl);
    BIO_set_callback_arg(rbio, (char *) &link->seen);
    BIO_set_callback_ex(rbio, ngx_ext_tls_seen);

    // The write handler has deleted the connect timer, so the handshake gets a full setup_timeout
    // of its own. With 5 seconds, a connect that took 4 still leaves 5 for TLS.
    if (!c->write->timer_set) {
        ngx_add_timer(c->write, link->setup_timeout);
    }

    hrc = ngx_ssl_handshake(c);

    // While waiting, nginx's own handlers drive the handshake and call this one at its end, on a
    // timeout too. A result known at once goes to the same function, which tells success from
    // failure by c->ssl->handshaked.
    if (hrc == NGX_AGAIN) {
        c->ssl->handler = ngx_ext_link_handshaked;
        return;
    }

    ngx_ext_link_handshaked(c);

    return;

failed:

    ERR_clear_error();
    ngx_ext_link_failed(link);
}


static void
ngx_ext_link_handshaked(ngx_connection_t *c)
{
    long             verdict;
    BIO             *rbio;
    ngx_ext_link_t  *link;

    link = (ngx_ext_link_t *) c->data;

    // Only the handshake's bytes are of interest, so the callback comes off before the link
    // carries data.
    rbio = SSL_get_rbio(c->ssl->connection);
    BIO_set_callback_ex(rbio, NULL);
    BIO_set_callback_arg(rbio, NULL);

    verdict = link->verify_error;

    // The callback's first failure comes first. OpenSSL's final result is asked only after a
    // finished handshake, to catch a verdict that did not pass through the callback.
    if (verdict == X509_V_OK && c->ssl->handshaked) {
        verdict = SSL_get_verify_result(c->ssl->connection);
    }

    // A finished handshake is not enough: with a bad verdict control falls through to the failure
    // path, and the link never becomes ready.
    if (c->ssl->handshaked) {
        if (verdict == X509_V_OK) {
            // Left running, the setup timer would later reach the write handler and be reported as
            // a timeout of a working link.
            if (c->write->timer_set) {
                ngx_del_timer(c->write);
            }

            // nginx put its own handlers in place for the handshake, so the link's are restored
            // before the owner can use it.
            c->read->handler = ngx_ext_link_read_handler;
            c->write->handler = ngx_ext_link_write_handler;

            link->ready = 1;

            if (!link->opening) {
                link->handler(link, NGX_EXT_LINK_READY);
            }

            return;
        }
    }

    // A timeout outranks a verdict and sets link->err. For other TLS failures err stays 0, and
    // link->why alone carries the reason.
    if (c->write->timedout || c->read->timedout) {
        link->err = NGX_ETIMEDOUT;
        ngx_ext_link_why_errno(link, "TLS handshake", NGX_ETIMEDOUT);

    } else {
        ngx_ext_tls_why(link, verdict, &link->ep->host, link->seen.data,
                        link->seen.len);
    }

    // Cleared only after ngx_ext_tls_why() has looked at the queue, so the errors do not show up
    // in later TLS work of this worker.
    ERR_clear_error();
    ngx_ext_link_failed(link);
}


static void
ngx_ext_link_connect_failed(ngx_ext_link_t *link, ngx_err_t err)
{
    link->err = err;
    ngx_ext_link_why_errno(link, "connect()", err);
    ngx_ext_count(ngx_ext->log_stats.socket_connect_fail);
    ngx_ext_link_failed(link);
}


/* while opening, the caller of ngx_ext_link_open() is told by its value */

static void
ngx_ext_link_failed(ngx_ext_link_t *link)
{
    // Closed before the handler runs, so the handler may open the link again from inside its call.
    // That also relies on the call being the last use of the link here and in the callers.
    // link->err and link->why survive the close.
    ngx_ext_link_close(link);

    /* the next try takes the endpoint's next address */
    link->ep->next++;

    if (!link->opening) {
        link->handler(link, NGX_EXT_LINK_FAILED);
    }
}


static void
ngx_ext_link_write_handler(ngx_event_t *ev)
{
    ngx_connection_t  *c;
    ngx_ext_link_t    *link;

    c = (ngx_connection_t *) ev->data;
    link = (ngx_ext_link_t *) c->data;

    // On a ready link this is the owner's event. Before that it can only be the outcome of the
    // connect, as nginx's handlers take over during a TLS handshake.
    if (link->ready) {
        link->handler(link, ev->timedout ? NGX_EXT_LINK_TIMEOUT
                                         : NGX_EXT_LINK_WRITE);
        return;
    }

    /* connecting */

    if (ev->timedout) {
        ngx_ext_link_connect_failed(link, NGX_ETIMEDOUT);
        return;
    }

    if (ngx_ext_link_test_connect(c) != NGX_OK) {
        ngx_ext_link_connect_failed(link, ngx_socket_errno);
        return;
    }

    if (ev->timer_set) {
        ngx_del_timer(ev);
    }

    ngx_ext_link_connected(link);
}


static void
ngx_ext_link_read_handler(ngx_event_t *ev)
{
    ngx_connection_t  *c;
    ngx_ext_link_t    *link;

    c = (ngx_connection_t *) ev->data;
    link = (ngx_ext_link_t *) c->data;

    if (!link->ready) {
        /* a connect in progress is told by the write event */
        if (ev->timedout) {
            ev->timedout = 0;
        }

        return;
    }

    link->handler(link, ev->timedout ? NGX_EXT_LINK_TIMEOUT
                                     : NGX_EXT_LINK_READ);
}


// NGX_OK does not mean that all was sent: the unsent rest is not returned, so the caller must look
// at the positions in its own buffers. The link must be open. On error it stays open, and closing
// it is left to the caller.
ngx_int_t
ngx_ext_link_send(ngx_ext_link_t *link, ngx_chain_t *in, off_t limit)
{
    ngx_chain_t       *cl;
    ngx_connection_t  *c;

    c = link->c;

    cl = c->send_chain(c, in, limit);

    if (cl == NGX_CHAIN_ERROR) {
        link->err = ngx_socket_errno;
        ngx_ext_count(ngx_ext->log_stats.socket_send_failed);
        return NGX_ERROR;
    }

    // Asks for a write event while the chain or the TLS buffer still holds data, so the handler
    // gets NGX_EXT_LINK_WRITE when the socket can take more.
    if ((cl || c->buffered) && ngx_handle_write_event(c->write, 0) != NGX_OK)
    {
        link->err = ngx_socket_errno;
        return NGX_ERROR;
    }

    return NGX_OK;
}


// Over TLS, output can wait in the connection's buffer after the whole chain has been consumed, so
// an empty chain alone does not prove that the data has left. A closed link gives 0.
ngx_uint_t
ngx_ext_link_buffered(ngx_ext_link_t *link)
{
    return link->c && link->c->buffered;
}


// Returns the number of bytes, 0 when the far end has closed, NGX_AGAIN or NGX_ERROR. After
// NGX_AGAIN the read event is armed again. On 0 and on error the link is left for the caller to
// close.
ssize_t
ngx_ext_link_recv(ngx_ext_link_t *link, u_char *buf, size_t size)
{
    ssize_t            n;
    ngx_connection_t  *c;

    c = link->c;

    n = c->recv(c, buf, size);

    if (n == NGX_AGAIN) {
        if (ngx_handle_read_event(c->read, 0) != NGX_OK) {
            link->err = ngx_socket_errno;
            return NGX_ERROR;
        }

        return NGX_AGAIN;
    }

    if (n == NGX_ERROR) {
        link->err = ngx_socket_errno;
        ngx_ext_count(ngx_ext->log_stats.socket_read_fail);

    } else if (n > 0) {
        ngx_ext_count(ngx_ext->log_stats.socket_reads);
    }

    return n;
}


// Sets the read timer, whose expiry reaches the handler as NGX_EXT_LINK_TIMEOUT, and 0 stops it.
// The old timedout flag is cleared first, or the next ordinary read event would be reported as a
// timeout again. Without a connection nothing happens.
void
ngx_ext_link_timer(ngx_ext_link_t *link, ngx_msec_t ms)
{
    ngx_event_t  *rev;

    if (link->c == NULL) {
        return;
    }

    rev = link->c->read;
    rev->timedout = 0;

    if (ms == 0) {
        if (rev->timer_set) {
            ngx_del_timer(rev);
        }

        return;
    }

    ngx_add_timer(rev, ms);
}


void
ngx_ext_link_close(ngx_ext_link_t *link)
{
    ngx_pool_t        *pool;
    ngx_connection_t  *c;

    c = link->c;

    if (c == NULL) {
        return;
    }

    // Detached first, so a repeated close finds nothing to do. The handler is not told, and the
    // endpoint's next address is not advanced.
    link->c = NULL;
    link->ready = 0;

    if (c->ssl) {
        // Keeps the shutdown from waiting for the far end's close_notify, since the connection is
        // closed right below.
        c->ssl->no_wait_shutdown = 1;
        (void) ngx_ssl_shutdown(c);
    }

    // The pool is remembered because the connection goes back to nginx's free list, and destroyed
    // last because it holds the connection's SSL state.
    pool = c->pool;

    ngx_close_connection(c);

    if (pool) {
        ngx_destroy_pool(pool);
    }
}


static long
ngx_ext_tls_seen(BIO *b, int oper, const char *argp, size_t len, int argi,
    long argl, int ret, size_t *processed)
{
    size_t               n;
    ngx_ext_tls_seen_t  *seen;

    // OpenSSL calls this before and after each operation, and only a finished read has bytes to
    // keep. The return value replaces the operation's own result, so ret is passed back unchanged
    // on both paths.
    if (oper != (BIO_CB_READ | BIO_CB_RETURN) || ret <= 0
        || processed == NULL)
    {
        return ret;
    }

    seen = (ngx_ext_tls_seen_t *) BIO_get_callback_arg(b);

    if (seen) {
        // Keeps only the start of the answer. If data had room for 8 bytes and 5 were held, a read
        // of 10 would add 3, and later reads nothing.
        n = ngx_min(*processed, sizeof(seen->data) - seen->len);
        ngx_memcpy(seen->data + seen->len, argp, n);
        seen->len += n;
    }

    return ret;
}


/*
 * Why a handshake failed, as what to do about it: a certificate that did
 * not verify says its verdict (and where trust comes from, when the chain
 * is what failed); a far end that does not speak TLS is named as such;
 * otherwise the handshake's own reason.
 */

static void
ngx_ext_tls_why(ngx_ext_link_t *link, long verdict, ngx_str_t *host,
    u_char *seen, size_t seen_len)
{
    u_char         *p, *last;
    unsigned long   e;
    const char     *reason;

    p = (u_char *) link->why;
    // One byte is held back for the terminator. Text that does not fit is cut at last.
    last = p + NGX_EXT_WHY_LEN - 1;

    e = ERR_peek_last_error();

    // The verdict comes first because it names the certificate's fault even when the handshake
    // itself finished and left no error in the queue.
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

        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            // Advice on trust is given only for failures of the chain. An expired certificate, for
            // one, takes the default branch and shows just its verdict.
            if (link->trusted) {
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
        // Reached when the answer starts with "HTTP/", or when OpenSSL's error suggests plain text
        // and the received bytes do not look like TLS. The second test keeps a TLS server of an
        // unsupported version from being called an http endpoint.
        p = ngx_slprintf(p, last, "answered in plain text, not TLS: "
                         "is it an http endpoint?");

    } else {
        // The queue may be empty, or its code may have no text. With no bytes received either, the
        // far end is taken to have closed.
        reason = e ? ERR_reason_error_string(e) : NULL;

        if (reason == NULL && seen_len == 0) {
            reason = "the connection closed";
        }

        p = ngx_slprintf(p, last, "TLS handshake failed: %s",
                         reason ? reason : "no reason given");
    }

    *p = '\0';
}
