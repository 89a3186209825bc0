
/*
 * The authorization subrequest and the headers that describe the main
 * request to the authorizer.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "gatekin_subrequest.h"


/*
 * The value buffers of X-Request-Id and X-Client-Addr (nginx's request id
 * has 32 characters, an address with its port fewer) and of X-Req-Time.
 */
#define NGX_HTTP_AUTH_VALUE_SIZE     128
#define NGX_HTTP_AUTH_TIME_SIZE      20

/* what the subrequest creation returns when a value buffer is missing */
#define NGX_HTTP_AUTH_ENOMEM         12

/* the headers that the module adds to the client's in the subrequest */
#define NGX_HTTP_AUTH_ADDED_HEADERS  8


/* the added headers, in their order: indexes of ngx_http_auth_own_headers */
typedef enum {
    NGX_HTTP_AUTH_X_REQUEST_ID = 0,
    NGX_HTTP_AUTH_X_REQ_URI,
    NGX_HTTP_AUTH_X_METHOD,
    NGX_HTTP_AUTH_X_REQ_HOST,
    NGX_HTTP_AUTH_X_CLIENT_ADDR,
    NGX_HTTP_AUTH_X_REQ_TIME,
    NGX_HTTP_AUTH_X_FORWARDED_FOR,
    NGX_HTTP_AUTH_X_FORWARDED_PROTO
} ngx_http_auth_header_e;


static ngx_int_t ngx_http_auth_add_headers(ngx_http_request_t *r,
    ngx_list_t *headers);
static u_char *ngx_http_auth_write_msec(u_char *buf, long ms);
static ngx_int_t ngx_http_auth_push_written(ngx_http_request_t *r,
    ngx_list_t *headers, ngx_http_auth_header_e name,
    ngx_int_t (*write)(ngx_http_request_t *r, u_char *buf),
    ngx_atomic_t *failed);
static ngx_table_elt_t *ngx_http_auth_push_header(ngx_list_t *headers,
    ngx_http_auth_header_e name);
static ngx_int_t ngx_http_auth_push_variable(ngx_http_request_t *r,
    ngx_list_t *headers, ngx_http_auth_header_e name, ngx_uint_t index,
    ngx_atomic_t *failed);
static ngx_int_t ngx_http_parallel_list_copy(ngx_http_request_t *r,
    ngx_list_t *dest, ngx_list_t *src, ngx_uint_t n, size_t size);
static ngx_uint_t ngx_http_auth_own_header(ngx_str_t *key);
static ngx_uint_t ngx_http_parallel_list_get_count(ngx_list_t *list);


static ngx_str_t  ngx_http_post_method = ngx_string("POST");


/*
 * The client's lines that the subrequest leaves out: the eight that the
 * module sets itself (an authorizer reading the first of two would judge
 * the client's word), and Transfer-Encoding, as the body read for the
 * authorizer goes with its length.  Names in the order of
 * ngx_http_auth_header_e, lower case.
 */

static ngx_str_t  ngx_http_auth_own_headers[] = {
    ngx_string("X-Request-Id"),
    ngx_string("X-Req-Uri"),
    ngx_string("X-Method"),
    ngx_string("X-Req-Host"),
    ngx_string("X-Client-Addr"),
    ngx_string("X-Req-Time"),
    ngx_string("X-Forwarded-For"),
    ngx_string("X-Forwarded-Proto"),
    ngx_string("Transfer-Encoding"),
    ngx_null_string
};

static u_char  *ngx_http_auth_own_lowcase[] = {
    (u_char *) "x-request-id",
    (u_char *) "x-req-uri",
    (u_char *) "x-method",
    (u_char *) "x-req-host",
    (u_char *) "x-client-addr",
    (u_char *) "x-req-time",
    (u_char *) "x-forwarded-for",
    (u_char *) "x-forwarded-proto",
    (u_char *) "transfer-encoding"
};

static_assert(sizeof(ngx_http_auth_own_lowcase)
              / sizeof(ngx_http_auth_own_lowcase[0])
              == sizeof(ngx_http_auth_own_headers)
                 / sizeof(ngx_http_auth_own_headers[0]) - 1,
              "one lower-case name per left-out header");


/*
 * The authorization subrequest: nginx's own, made a POST with a private
 * header list, the client's lines and the eight headers that describe the
 * main request.  All that can fail is done before nginx creates the
 * subrequest, so a failure leaves the main request as it was.
 */

ngx_int_t
ngx_gatekin_subrequest(ngx_http_request_t *r,
    ngx_str_t *uri, ngx_str_t *args, ngx_http_request_t **psr,
    ngx_http_post_subrequest_t *ps, ngx_uint_t flags)
{
    void                       *active;
    ngx_int_t                   rc;
    ngx_uint_t                  n;
    ngx_list_t                  headers;
    ngx_http_request_t         *sr;
    ngx_http_posted_request_t  *posted;

    n = ngx_http_parallel_list_get_count(&r->headers_in.headers);

    /* one part holds the copy and the added headers */

    rc = ngx_http_parallel_list_copy(r, &headers, &r->headers_in.headers,
                                     n + NGX_HTTP_AUTH_ADDED_HEADERS,
                                     sizeof(ngx_table_elt_t));
    if (rc != NGX_OK) {
        ngx_ext_count(ngx_ext->auth_stats.list_init_fail);
        return rc;
    }

    rc = ngx_http_auth_add_headers(r, &headers);
    if (rc != NGX_OK) {
        return rc;
    }

    /*
     * posting cannot fail with a record of our own: nginx 1.26 allocates
     * its record only after it has linked the subrequest to the main one
     */

    posted = (ngx_http_posted_request_t *)
                 ngx_palloc(r->pool, sizeof(ngx_http_posted_request_t));
    if (posted == NULL) {
        ngx_ext_count(ngx_ext->auth_stats.sr_alloc_fail);
        return NGX_ERROR;
    }

    active = r->connection->data;
    sr = NULL;

    rc = ngx_http_subrequest(r, uri, args, &sr, ps, flags);

    if (rc != NGX_OK && sr == NULL) {

        /* nginx 1.26 may have made the lost subrequest the active one */
        r->connection->data = active;

        /* nginx has logged why; its checks ahead of any allocation tell */

        if (r->subrequests == 0) {
            ngx_ext_count(ngx_ext->auth_stats.sr_zero);

        } else if (r->main->count >= 65535 - 1000) {
            ngx_ext_count(ngx_ext->auth_stats.sr_ref_of);

        } else if (r->subrequest_in_memory) {
            ngx_ext_count(ngx_ext->auth_stats.sr_in_mem);

        } else {
            ngx_ext_count(ngx_ext->auth_stats.sr_alloc_fail);
        }

        return NGX_ERROR;
    }

    if (rc != NGX_OK) {
        /* linked to the main request and counted; only posting failed */
        (void) ngx_http_post_request(sr, posted);
    }

    /*
     * nginx copied the main request's headers_in: the well-known header
     * pointers stay the main request's, the list becomes the subrequest's
     * own.  A list of one part points at that part itself.
     */

    sr->headers_in.headers = headers;

    if (headers.last == &headers.part) {
        sr->headers_in.headers.last = &sr->headers_in.headers.part;
    }

    /*
     * A body without a length (chunked, or HTTP/2 without content-length)
     * has been read whole by now, and nginx has counted it into
     * content_length_n: the subrequest sends it with that length.  nginx
     * shares the main request's body with the subrequest.
     */

    sr->headers_in.chunked = 0;
    sr->headers_in.transfer_encoding = NULL;

    sr->method = NGX_HTTP_POST;
    sr->method_name = ngx_http_post_method;

    *psr = sr;

    return NGX_OK;
}


/* the eight headers that describe the main request, in their order */

static ngx_int_t
ngx_http_auth_add_headers(ngx_http_request_t *r, ngx_list_t *headers)
{
    ngx_int_t         rc;
    u_char           *buf;
    ngx_table_elt_t  *h;

    /* X-Request-Id */

    rc = ngx_http_auth_push_written(r, headers, NGX_HTTP_AUTH_X_REQUEST_ID,
                                    ngx_get_request_id,
                                    &ngx_ext->auth_stats.req_id_fail);
    if (rc != NGX_OK) {
        return rc;
    }

    /* X-Req-Uri */

    if (ngx_http_auth_push_variable(r, headers, NGX_HTTP_AUTH_X_REQ_URI,
                                    ngx_ext->x_request_uri_var_index,
                                    &ngx_ext->auth_stats.req_uri_fail)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    /* X-Method */

    if (ngx_http_auth_push_variable(r, headers, NGX_HTTP_AUTH_X_METHOD,
                                    ngx_ext->x_request_method_var_index,
                                    &ngx_ext->auth_stats.req_method_fail)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    /* X-Req-Host */

    h = ngx_http_auth_push_header(headers, NGX_HTTP_AUTH_X_REQ_HOST);
    if (h == NULL) {
        return NGX_ERROR;
    }

    if (r->headers_in.host) {
        h->value = r->headers_in.host->value;

    } else {
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "request host field is null");
        ngx_str_set(&h->value, "");
    }

    /* X-Client-Addr */

    rc = ngx_http_auth_push_written(r, headers, NGX_HTTP_AUTH_X_CLIENT_ADDR,
                                    ngx_get_client_addr,
                                    &ngx_ext->auth_stats.req_client_addr_fail);
    if (rc != NGX_OK) {
        return rc;
    }

    /* X-Req-Time */

    h = ngx_http_auth_push_header(headers, NGX_HTTP_AUTH_X_REQ_TIME);
    if (h == NULL) {
        return NGX_ERROR;
    }

    buf = (u_char *) ngx_pnalloc(r->pool, NGX_HTTP_AUTH_TIME_SIZE);
    if (buf == NULL) {
        ngx_ext_count(ngx_ext->auth_stats.sr_alloc_fail);
        return NGX_HTTP_AUTH_ENOMEM;
    }

    h->value.data = buf;
    h->value.len = ngx_http_auth_write_msec(buf,
                       (long) r->start_sec * 1000 + (long) r->start_msec)
                   - buf;

    /* X-Forwarded-For */

    if (ngx_http_auth_push_variable(r, headers, NGX_HTTP_AUTH_X_FORWARDED_FOR,
                                    ngx_ext->x_forwarded_for_var_index,
                                    &ngx_ext->auth_stats
                                         .req_forwarded_for_fail)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    /* X-Forwarded-Proto */

    if (ngx_http_auth_push_variable(r, headers,
                                    NGX_HTTP_AUTH_X_FORWARDED_PROTO,
                                    ngx_ext->x_forwarded_proto_var_index,
                                    &ngx_ext->auth_stats
                                         .req_forwarded_proto_fail)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    return NGX_OK;
}


/*
 * X-Req-Time in decimal without the formatter, which costs more than
 * the rest of the header; at most NGX_HTTP_AUTH_TIME_SIZE - 1 digits.
 */

static u_char *
ngx_http_auth_write_msec(u_char *buf, long ms)
{
    u_char  *p, *last;
    u_char   digits[NGX_HTTP_AUTH_TIME_SIZE - 1];

    if (ms < 0) {
        return ngx_snprintf(buf, NGX_HTTP_AUTH_TIME_SIZE - 1, "%l", ms);
    }

    last = digits + sizeof(digits);
    p = last;

    do {
        *--p = (u_char) (ms % 10 + '0');
        ms /= 10;
    } while (ms && p > digits);

    return ngx_cpymem(buf, p, last - p);
}


/*
 * An added header whose value an accessor writes into a buffer of its own;
 * the accessors end what they write with a NUL.
 */

static ngx_int_t
ngx_http_auth_push_written(ngx_http_request_t *r, ngx_list_t *headers,
    ngx_http_auth_header_e name,
    ngx_int_t (*write)(ngx_http_request_t *r, u_char *buf),
    ngx_atomic_t *failed)
{
    u_char           *buf;
    ngx_table_elt_t  *h;

    h = ngx_http_auth_push_header(headers, name);
    if (h == NULL) {
        return NGX_ERROR;
    }

    buf = (u_char *) ngx_pnalloc(r->pool, NGX_HTTP_AUTH_VALUE_SIZE);
    if (buf == NULL) {
        ngx_ext_count(ngx_ext->auth_stats.sr_alloc_fail);
        return NGX_HTTP_AUTH_ENOMEM;
    }

    if (write(r, buf) != NGX_OK) {
        ngx_ext_count(*failed);
        return NGX_ERROR;
    }

    h->value.data = buf;
    h->value.len = ngx_strlen(buf);

    return NGX_OK;
}


/* an added header whose value is a request variable's, shared not copied */

static ngx_int_t
ngx_http_auth_push_variable(ngx_http_request_t *r, ngx_list_t *headers,
    ngx_http_auth_header_e name, ngx_uint_t index, ngx_atomic_t *failed)
{
    ngx_table_elt_t            *h;
    ngx_http_variable_value_t  *v;

    h = ngx_http_auth_push_header(headers, name);
    if (h == NULL) {
        return NGX_ERROR;
    }

    v = ngx_get_request_variable(r, index);
    if (v == NULL) {
        ngx_ext_count(*failed);
        return NGX_ERROR;
    }

    h->value.data = v->data;
    h->value.len = v->len;

    return NGX_OK;
}


static ngx_table_elt_t *
ngx_http_auth_push_header(ngx_list_t *headers, ngx_http_auth_header_e name)
{
    ngx_table_elt_t  *h;

    h = (ngx_table_elt_t *) ngx_list_push(headers);
    if (h == NULL) {
        ngx_ext_count(ngx_ext->auth_stats.list_copy_fail);
        return NULL;
    }

    ngx_memzero(h, sizeof(ngx_table_elt_t));

    h->hash = 1;
    h->key = ngx_http_auth_own_headers[name];
    h->lowcase_key = ngx_http_auth_own_lowcase[name];

    return h;
}


static ngx_int_t
ngx_http_parallel_list_copy(ngx_http_request_t *r, ngx_list_t *dest,
    ngx_list_t *src, ngx_uint_t n, size_t size)
{
    u_char           *p;
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    if (ngx_list_init(dest, r->pool, n, size) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "ngx_http_parallel_list_copy: ngx_list_init failed");
        return NGX_ERROR;
    }

    /* the elements keep pointing at the source's names and values */

    p = (u_char *) dest->part.elts;

    for (part = &src->part; part; part = part->next) {
        h = (ngx_table_elt_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {

            if (ngx_http_auth_own_header(&h[i].key)) {
                continue;
            }

            p = ngx_cpymem(p, &h[i], size);
            dest->part.nelts++;
        }
    }

    return NGX_OK;
}


/*
 * Whether a client's line bears one of the names the subrequest leaves
 * out, in any letter case and with "_" for "-": a server of the CGI kind
 * reads X_Req_Uri as X-Req-Uri (nginx passes such names with
 * underscores_in_headers on).
 */

static ngx_uint_t
ngx_http_auth_own_header(ngx_str_t *key)
{
    u_char      c, *own;
    size_t      i;
    ngx_uint_t  n;

    for (n = 0; ngx_http_auth_own_headers[n].len; n++) {

        if (key->len != ngx_http_auth_own_headers[n].len) {
            continue;
        }

        own = ngx_http_auth_own_lowcase[n];

        for (i = 0; i < key->len; i++) {
            c = ngx_tolower(key->data[i]);

            if (c != own[i] && !(c == '_' && own[i] == '-')) {
                break;
            }
        }

        if (i == key->len) {
            return 1;
        }
    }

    return 0;
}


static ngx_uint_t
ngx_http_parallel_list_get_count(ngx_list_t *list)
{
    ngx_uint_t        n;
    ngx_list_part_t  *part;

    n = 0;

    for (part = &list->part; part; part = part->next) {
        n += part->nelts;
    }

    return n;
}
