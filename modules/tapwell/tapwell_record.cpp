
/*
 * The two record forms the mirror sends: the merged JSON record of request
 * and response, and the header-framed response record.  Both are built on
 * the event loop, once, into the allocation the delivery queue keeps; the
 * allocation is sized from an upper bound of the record worked out from
 * its parts, and is not zeroed: every byte sent is written by the build
 * that sends it.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_writer.h"
#include "nginx_ext_base64.h"
#include "tapwell_record.h"


#define NGX_EXT_MERGED_TARGET     "/mergedlog?sensor=nginx"
#define NGX_EXT_RESPONSE_TARGET   "/nginxlog"
#define NGX_EXT_CLEN_LINE_LEN     28
/* a response header with a longer name is not copied */
#define NGX_EXT_HDR_KEY_MAX       198
/* room for ngx_http_time(), whatever the year */
#define NGX_EXT_HTTP_TIME_SIZE      64


// Ties a response header that nginx keeps behind a pointer in headers_out to its bit in the
// processed mask and to its ready-made JSON opening. The key already holds the quotes, the colon
// and the value's opening quote, so after it come just the escaped value and json_value_end.
typedef struct {
    ngx_uint_t                   bit;
    ngx_table_elt_t *ngx_http_headers_out_t::*field;
    ngx_str_t                    key;
} ngx_ext_specific_header_t;


static void append_body64(ngx_ext_writer_t *w, ngx_chain_t *body, size_t len,
    ngx_log_t *log, const char *too_large);
static void write_escaped_header(ngx_ext_writer_t *w, ngx_str_t *value);
static size_t ngx_ext_json_escape(u_char *dst, ngx_str_t *value);
static void write_headers(ngx_ext_writer_t *w, ngx_list_t *headers,
    ngx_str_t *request_id, ngx_int_t truncate, ngx_int_t is_request,
    ngx_int_t log_headers, ngx_uint_t *processed_headers,
    const ngx_ext_redact_t *redact);
static void add_specific_response_headers(ngx_ext_writer_t *w,
    ngx_http_request_t *r, ngx_uint_t processed_headers,
    const ngx_ext_redact_t *redact);
/* the last Last-Modified time written, as text (event loop) */
static struct {
    time_t  time;
    size_t  len;
    u_char  text[sizeof("Mon, 28 Sep 1970 06:00:00 GMT")];
} ngx_ext_last_modified;

static ngx_uint_t ngx_ext_last_modified_time(ngx_http_request_t *r,
    u_char *buf, ngx_str_t *value);
static size_t ngx_ext_utf8_len(const u_char *p, const u_char *last);
static size_t ngx_ext_digits(uint64_t n);

static size_t ngx_ext_merged_build(ngx_ext_writer_t *w,
    ngx_http_request_t *r, ngx_ext_merged_parts_t *parts,
    ngx_http_response_body_loc_conf_t *conf);
static size_t ngx_ext_merged_bound(ngx_http_request_t *r,
    ngx_ext_merged_parts_t *parts, ngx_http_response_body_loc_conf_t *conf);
static size_t ngx_ext_json_headers_bound(ngx_list_t *headers,
    const ngx_ext_redact_t *redact);
static size_t ngx_ext_json_value_bound(ngx_str_t *value,
    const ngx_ext_redact_t *redact);
static void ngx_ext_one_piece(ngx_chain_t *cl, ngx_buf_t *b, u_char *data,
    size_t len);
static ngx_msec_int_t ngx_ext_elapsed_ms(ngx_http_request_t *r);

static void ngx_ext_space_note(ngx_uint_t level, ngx_log_t *log,
    ngx_ext_note_t *note, const char *text);
static void ngx_ext_add_header(ngx_ext_writer_t *w, ngx_str_t key,
    ngx_str_t *hdr_val);
static ngx_uint_t ngx_ext_line_breaks(ngx_str_t *s);
static void ngx_ext_pack_custom_headers(ngx_http_request_t *r,
    ngx_ext_writer_t *w, LogMode _log_mode, const ngx_ext_redact_t *redact);
static size_t ngx_ext_response_bound(ngx_http_request_t *r,
    size_t api_len, size_t body_len, ngx_uint_t log_headers,
    ngx_str_t *mode, const ngx_ext_redact_t *redact);
static size_t ngx_ext_custom_headers_bound(ngx_http_request_t *r,
    ngx_uint_t log_headers, const ngx_ext_redact_t *redact);
static size_t ngx_ext_line_bound(size_t name_len, ngx_str_t *value,
    const ngx_ext_redact_t *redact);


extern "C" {
/* records that did not fit: one line a second each */
static ngx_ext_note_t  ngx_ext_merged_space_note;
static ngx_ext_note_t  ngx_ext_merged_lost_note;
static ngx_ext_note_t  ngx_ext_response_space_note;
static ngx_ext_note_t  ngx_ext_body_space_note;
}


static ngx_str_t  merged_request_line =
    ngx_string("POST " NGX_EXT_MERGED_TARGET " HTTP/1.1" CRLF);
static ngx_str_t  merged_connection = ngx_string("Connection:keep-alive" CRLF);
static ngx_str_t  merged_content_type =
    ngx_string("Content-Type:application/json" CRLF);

// The fragments below are glued together without a JSON library, so braces and commas balance only
// across calls. This one opens the array, the record object and the request object;
// json_object_end closes the request, the status line's "}," closes the response, the latency's
// "}" closes latencies, and json_end closes the record and the array.
static ngx_str_t  json_start = ngx_string("[{\"request\":{");
static ngx_str_t  json_body64 = ngx_string("\"body64\":\"");
static ngx_str_t  json_headers = ngx_string("\"headers\":{");
static ngx_str_t  json_method = ngx_string("\"method\":\"");
static ngx_str_t  json_uri = ngx_string("\"uri\":\"");
static ngx_str_t  json_x_request_id = ngx_string("\"X-Request-Id\":\"");
static ngx_str_t  json_x_qv_req_truncated_body =
    ngx_string("\"X-Qv-Req-Truncated-Body\":");
static ngx_str_t  json_x_qv_resp_truncated_body =
    ngx_string("\"X-Qv-Resp-Truncated-Body\":");
static ngx_str_t  json_x_qv_sensor_hostname =
    ngx_string("\"X-Qv-Sensor-Hostname\":\"");
static ngx_str_t  json_x_qv_sensor_instance =
    ngx_string("\"X-Qv-Sensor-Instance\":\"");
static ngx_str_t  json_x_qv_sensor_logging_level =
    ngx_string("\"X-Qv-Sensor-Logging-Level\":\"");
static ngx_str_t  json_response = ngx_string("\"response\":{");
static ngx_str_t  json_status = ngx_string("\"status\":");
static ngx_str_t  json_content_type = ngx_string("\"Content-Type\":\"");
static ngx_str_t  json_content_length = ngx_string("\"Content-Length\":");
static ngx_str_t  json_client_ip = ngx_string("\"client_ip\":\"");
static ngx_str_t  json_client_port = ngx_string("\"client_port\":");
static ngx_str_t  json_started_at = ngx_string("\"started_at\":");
static ngx_str_t  json_tries = ngx_string("\"tries\":[],");
static ngx_str_t  json_latencies = ngx_string("\"latencies\":{\"request\":");
static ngx_str_t  json_end = ngx_string("}]");
// The truncation markers carry the string "true" and not a JSON boolean.
static ngx_str_t  json_true = ngx_string("\"true\"");

// Closes a member's name and opens its value, so the caller must already have written the name's
// opening quote and must write the value's closing one.
static ngx_str_t  json_key_value = ngx_string("\":\"");
static ngx_str_t  json_value_end = ngx_string("\",");
static ngx_str_t  json_object_end = ngx_string("},");


static const ngx_ext_specific_header_t  ngx_ext_specific_headers[] = {
    { 0x008, &ngx_http_headers_out_t::server,
      ngx_string("\"Server\":\"") },
    { 0x004, &ngx_http_headers_out_t::date,
      ngx_string("\"Date\":\"") },
    { 0x010, &ngx_http_headers_out_t::content_encoding,
      ngx_string("\"Content-Encoding\":\"") },
    { 0x020, &ngx_http_headers_out_t::location,
      ngx_string("\"Location\":\"") },
    { 0x040, &ngx_http_headers_out_t::refresh,
      ngx_string("\"Refresh\":\"") },
    { 0x080, &ngx_http_headers_out_t::last_modified,
      ngx_string("\"Last-Modified\":\"") },
    { 0x100, &ngx_http_headers_out_t::www_authenticate,
      ngx_string("\"WWW-Authenticate\":\"") },
    { 0x200, &ngx_http_headers_out_t::expires,
      ngx_string("\"Expires\":\"") },
    { 0x400, &ngx_http_headers_out_t::etag,
      ngx_string("\"ETag\":\"") }
};



/*
 * Names a record writes itself: the request's or the response's own lines
 * of these names (in any letter case) are left out, so that each appears
 * once, with the module's value, and neither client nor upstream can put
 * a value of theirs before it.
 */

static constexpr ngx_ext_hdr_name_t  ngx_ext_merged_request_names[] = {
    ngx_ext_hdr_name("X-Request-Id"),
    ngx_ext_hdr_name("X-Qv-Req-Truncated-Body")
};

static constexpr ngx_ext_hdr_name_t  ngx_ext_merged_response_names[] = {
    ngx_ext_hdr_name("X-Request-Id"),
    ngx_ext_hdr_name("X-Qv-Resp-Truncated-Body"),
    ngx_ext_hdr_name("X-Qv-Sensor-Instance"),
    ngx_ext_hdr_name("X-Qv-Sensor-Hostname"),
    ngx_ext_hdr_name("X-Qv-Sensor-Logging-Level")
};

/*
 * Every name the response record writes a line of, in any mode, and the
 * framing and forwarding ones it never copies.
 */

static constexpr ngx_ext_hdr_name_t  ngx_ext_response_record_names[] = {
    ngx_ext_hdr_name("Host"),
    ngx_ext_hdr_name("Content-Length"),
    ngx_ext_hdr_name("Connection"),
    ngx_ext_hdr_name("Transfer-Encoding"),
    ngx_ext_hdr_name("X-Forwarded-For"),
    ngx_ext_hdr_name("X-Forwarded-Proto"),
    ngx_ext_hdr_name("Content-Type"),
    ngx_ext_hdr_name("X-Status"),
    ngx_ext_hdr_name("X-Request-Id"),
    ngx_ext_hdr_name("X-Req-Time"),
    ngx_ext_hdr_name("X-Resp-Time"),
    ngx_ext_hdr_name("X-Client-Addr"),
    ngx_ext_hdr_name("X-Req-Uri"),
    ngx_ext_hdr_name("X-Req-Host"),
    ngx_ext_hdr_name("X-Req-Content-Len"),
    ngx_ext_hdr_name("X-Req-Content-Type"),
    ngx_ext_hdr_name("X-Args"),
    ngx_ext_hdr_name("X-Method"),
    ngx_ext_hdr_name("X-Qv-Sensor-Hostname"),
    ngx_ext_hdr_name("X-Qv-Sensor-Instance"),
    ngx_ext_hdr_name("X-Qv-Sensor-Logging-Level"),
    ngx_ext_hdr_name("X-Orig-Length"),
    ngx_ext_hdr_name("X-Qv-Resp-Truncated-Body")
};



/*
 * The Last-Modified line nginx writes from the time alone (a static file's,
 * say) when its list has none: only for 200, 206 and 304.  Its header
 * filter forgets the time for other statuses, but not in a subrequest, so
 * the status is looked at here too.
 */

static ngx_uint_t
ngx_ext_last_modified_time(ngx_http_request_t *r, u_char *buf,
    ngx_str_t *value)
{
    ngx_uint_t  status;

    if (r->headers_out.last_modified != NULL
        || r->headers_out.last_modified_time == -1)
    {
        return 0;
    }

    status = r->headers_out.status;

    if (status != NGX_HTTP_OK && status != NGX_HTTP_PARTIAL_CONTENT
        && status != NGX_HTTP_NOT_MODIFIED)
    {
        return 0;
    }

    /* the same file is served again and again: its time is written once */

    if (r->headers_out.last_modified_time != ngx_ext_last_modified.time
        || ngx_ext_last_modified.len == 0)
    {
        ngx_ext_last_modified.len =
            ngx_http_time(ngx_ext_last_modified.text,
                          r->headers_out.last_modified_time)
            - ngx_ext_last_modified.text;
        ngx_ext_last_modified.time = r->headers_out.last_modified_time;
    }

    value->data = buf;
    value->len = ngx_ext_last_modified.len;
    ngx_memcpy(buf, ngx_ext_last_modified.text, value->len);

    return 1;
}


/* a body member: "body64":"<base64>", encoded straight into the record */

static void
append_body64(ngx_ext_writer_t *w, ngx_chain_t *body, size_t len,
    ngx_log_t *log, const char *too_large)
{
    u_char  *p;

    (void) ngx_ext_writer_str(w, &json_body64);

    p = ngx_ext_writer_take(w, ngx_base64_encoded_length(len));

    if (p == NULL) {
        ngx_log_error(NGX_LOG_INFO, log, 0, too_large);
        return;
    }

    if (ngx_ext_body_encode(p, body, len) == NULL) {
        /* the pieces changed since they were counted: not a valid record */
        ngx_ext_writer_refuse(w);
        return;
    }

    (void) ngx_ext_writer_str(w, &json_value_end);
}


/* a JSON string's contents, one piece: the whole value or nothing of it */

static void
write_escaped_header(ngx_ext_writer_t *w, ngx_str_t *value)
{
    u_char  *p;

    /* room for the worst case: escaped in one pass where it goes */
    if (ngx_ext_writer_room(w) / 6 >= value->len) {
        w->pos += ngx_ext_json_escape(w->pos, value);
        return;
    }

    p = ngx_ext_writer_take(w, ngx_ext_json_escape(NULL, value));

    if (p) {
        (void) ngx_ext_json_escape(p, value);
    }
}


/*
 * Quotes and backslashes are escaped, and so are control bytes and bytes
 * that are not part of valid UTF-8, as \u00XX: a strict parser takes
 * neither raw.  With dst NULL only the length is returned.
 */

/* the bytes a JSON string holds as they are: printable ASCII but " and \\ */

struct ngx_ext_json_plain_t {
    u_char  is[256];
};


static constexpr ngx_ext_json_plain_t
ngx_ext_json_plain_make()
{
    ngx_ext_json_plain_t  t = {};

    for (int c = 0x20; c < 0x80; c++) {
        t.is[c] = (c != '"' && c != '\\');
    }

    return t;
}


static constexpr ngx_ext_json_plain_t  ngx_ext_json_plain =
    ngx_ext_json_plain_make();


static size_t
ngx_ext_json_escape(u_char *dst, ngx_str_t *value)
{
    u_char        *p, *run, *last;
    size_t         n, len;
    uint64_t       v;
    static u_char  hex[] = "0123456789abcdef";

    p = value->data;
    last = p + value->len;
    len = 0;

    while (p < last) {

        /* a run that needs no escape goes as it is, in one copy */

        run = p;

        /* eight bytes at a time while none is below 0x20, high, " or \\ */
        while (last - p >= 8) {
            ngx_memcpy(&v, p, 8);

            if (((v - 0x2020202020202020ULL)
                 | ((v ^ 0x2222222222222222ULL) - 0x0101010101010101ULL)
                 | ((v ^ 0x5c5c5c5c5c5c5c5cULL) - 0x0101010101010101ULL)
                 | v) & 0x8080808080808080ULL)
            {
                break;
            }

            p += 8;
        }

        while (p < last && ngx_ext_json_plain.is[*p]) {
            p++;
        }

        if (p != run) {
            if (dst) {
                dst = ngx_cpymem(dst, run, p - run);
            }

            len += p - run;

            if (p == last) {
                break;
            }
        }

        if (*p == '"' || *p == '\\') {
            if (dst) {
                *dst++ = '\\';
                *dst++ = *p;
            }

            len += 2;
            p++;
            continue;
        }

        n = (*p < 0x80) ? 0 : ngx_ext_utf8_len(p, last);

        if (n) {
            if (dst) {
                dst = ngx_cpymem(dst, p, n);
            }

            len += n;
            p += n;
            continue;
        }

        if (dst) {
            *dst++ = '\\';
            *dst++ = 'u';
            *dst++ = '0';
            *dst++ = '0';
            *dst++ = hex[*p >> 4];
            *dst++ = hex[*p & 0xf];
        }

        len += 6;
        p++;
    }

    return len;
}


/* the length of the valid UTF-8 sequence at p, or 0 */

static size_t
ngx_ext_utf8_len(const u_char *p, const u_char *last)
{
    size_t  n, i;
    u_char  c, lo, hi;

    c = *p;
    // Bounds for the second byte, narrowed below for the lead bytes where the full range would
    // admit bad sequences: E0 and F0 would allow overlong forms, ED would allow surrogates, and F4
    // would allow values above U+10FFFF. Later bytes keep the full 0x80 to 0xbf.
    lo = 0x80;
    hi = 0xbf;

    // C0 and C1 are left out since they can only start overlong forms, so they fall through to the
    // final else.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;

    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) {
            lo = 0xa0;
        } else if (c == 0xed) {
            hi = 0x9f;
        }

    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) {
            lo = 0x90;
        } else if (c == 0xf4) {
            hi = 0x8f;
        }

    } else {
        return 0;
    }

    // Has to come before p[1] is read: a header value may end in the middle of a sequence, and it
    // need not be followed by a NUL.
    if ((size_t) (last - p) < n) {
        return 0;
    }

    if (p[1] < lo || p[1] > hi) {
        return 0;
    }

    for (i = 2; i < n; i++) {
        if (p[i] < 0x80 || p[i] > 0xbf) {
            return 0;
        }
    }

    return n;
}


static void
write_headers(ngx_ext_writer_t *w, ngx_list_t *headers,
    ngx_str_t *request_id, ngx_int_t truncate, ngx_int_t is_request,
    ngx_int_t log_headers, ngx_uint_t *processed_headers,
    const ngx_ext_redact_t *redact)
{
    ngx_uint_t                 i, hash, first, nown;
    ngx_list_part_t           *part;
    ngx_table_elt_t           *h;
    const ngx_ext_hdr_name_t  *own;

    first = 1;

    if (is_request) {
        own = ngx_ext_merged_request_names;
        nown = ngx_ext_nelts(ngx_ext_merged_request_names);

    } else {
        own = ngx_ext_merged_response_names;
        nown = ngx_ext_nelts(ngx_ext_merged_response_names);
    }

    if (log_headers) {
        part = &headers->part;
        h = (ngx_table_elt_t *) part->elts;

        for (i = 0; /* void */ ; i++) {

            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                h = (ngx_table_elt_t *) part->elts;
                i = 0;
            }

            /* entries nginx has deleted were not sent */
            if (h[i].value.len == 0 || h[i].hash == 0) {
                continue;
            }

            hash = ngx_http_hash_key(h[i].key.data, h[i].key.len);

            /* the record's own members follow */
            if (ngx_ext_hdr_index(own, nown, hash, &h[i].key) != NGX_ERROR) {
                continue;
            }

            if (processed_headers) {
                *processed_headers |= ngx_ext_held_apart(hash, &h[i].key);
            }

            if (!first) {
                (void) ngx_ext_writer_char(w, ',');
            }

            first = 0;

            (void) ngx_ext_writer_char(w, '"');
            write_escaped_header(w, &h[i].key);
            (void) ngx_ext_writer_str(w, &json_key_value);

            if (ngx_ext_redacted(redact, hash, &h[i].key)) {
                (void) ngx_ext_writer_str(w, &ngx_ext_redact_mask);

            } else {
                write_escaped_header(w, &h[i].value);
            }

            (void) ngx_ext_writer_char(w, '"');
        }
    }

    if (request_id) {
        if (!first) {
            (void) ngx_ext_writer_char(w, ',');
        }

        first = 0;

        (void) ngx_ext_writer_str(w, &json_x_request_id);
        write_escaped_header(w, request_id);
        (void) ngx_ext_writer_char(w, '"');
    }

    if (log_headers && truncate == 1) {
        if (!first) {
            (void) ngx_ext_writer_char(w, ',');
        }

        (void) ngx_ext_writer_str(w, is_request
                                     ? &json_x_qv_req_truncated_body
                                     : &json_x_qv_resp_truncated_body);
        (void) ngx_ext_writer_str(w, &json_true);
    }
}


/* members for what nginx keeps outside the header list; each ends in "," */

static void
add_specific_response_headers(ngx_ext_writer_t *w, ngx_http_request_t *r,
    ngx_uint_t processed_headers, const ngx_ext_redact_t *redact)
{
    off_t             n;
    ngx_str_t        *value, stamp;
    ngx_uint_t        i;
    ngx_table_elt_t  *h;
    u_char            buf[NGX_EXT_HTTP_TIME_SIZE];

    for (i = 0; i < ngx_ext_nelts(ngx_ext_specific_headers); i++) {

        if (processed_headers & ngx_ext_specific_headers[i].bit) {
            continue;
        }

        h = r->headers_out.*ngx_ext_specific_headers[i].field;

        if (h != NULL) {
            value = &h->value;

        } else if (ngx_ext_specific_headers[i].bit == NGX_EXT_HDR_LAST_MODIFIED
                   && ngx_ext_last_modified_time(r, buf, &stamp))
        {
            value = &stamp;

        } else {
            continue;
        }

        if (value->len == 0) {
            continue;
        }

        (void) ngx_ext_writer_str(w, &ngx_ext_specific_headers[i].key);

        if (ngx_ext_redacted_builtin(redact,
                                     ngx_ext_specific_headers[i].bit))
        {
            (void) ngx_ext_writer_str(w, &ngx_ext_redact_mask);

        } else {
            write_escaped_header(w, value);
        }

        (void) ngx_ext_writer_str(w, &json_value_end);
    }

    if (!(processed_headers & NGX_EXT_HDR_CONTENT_TYPE)
        && r->headers_out.content_type.len
        && r->headers_out.content_type.data)
    {
        (void) ngx_ext_writer_str(w, &json_content_type);

        if (ngx_ext_redacted_builtin(redact, NGX_EXT_HDR_CONTENT_TYPE)) {
            (void) ngx_ext_writer_str(w, &ngx_ext_redact_mask);

        } else {
            write_escaped_header(w, &r->headers_out.content_type);
        }

        (void) ngx_ext_writer_str(w, &json_value_end);
    }

    n = r->headers_out.content_length_n;

    if (!(processed_headers & NGX_EXT_HDR_CONTENT_LENGTH) && n > 0) {
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "[QUORVEX] add_specific_resp_headers: "
                      "content_length_n=%O, int_len=%uz, avail=%uz",
                      n, ngx_ext_digits((uint64_t) n) + 3,
                      ngx_ext_writer_room(w));

        (void) ngx_ext_writer_str(w, &json_content_length);
        (void) ngx_ext_writer_printf(w, "\"%uL\",", (uint64_t) n);
    }
}


// The number of decimal digits, used for the debug line above, which adds 3 for the two quotes and
// the comma. The count starts at 1, so 0 gives 1 and 1000 gives 4.
static size_t
ngx_ext_digits(uint64_t n)
{
    size_t  d;

    for (d = 1; n >= 10; n /= 10) {
        d++;
    }

    return d;
}


/* merged record */

ngx_ext_record_rc_e
ngx_ext_send_http_merged_log(ngx_http_request_t *r, ngx_str_t *opc_endpoint,
    LogMode _log_mode, ngx_http_response_body_loc_conf_t *conf)
{
    size_t                         total, room, req_b64, resp_b64, len, size,
                                   bound;
    ngx_int_t                      rc;
    ngx_log_t                     *log;
    ngx_uint_t                     in_file, too_big, request_id;
    ngx_peer_node_t               *peer;
    ngx_ext_writer_t               w;
    ngx_ext_merged_parts_t         parts;
    ngx_http_response_body_ctx_t  *ctx;
    u_char                        *buf;
    u_char                         rid[NGX_EXT_REQUEST_ID_LEN];

    log = r->connection->log;

    ctx = (ngx_http_response_body_ctx_t *) ngx_http_get_module_ctx(r, tapwell);

    ngx_memzero(&parts, sizeof(ngx_ext_merged_parts_t));

    parts.log_headers = (should_log_header(_log_mode) == NGX_EXT_LOG_GO);
    parts.log_payload = (should_log_payload(_log_mode) == NGX_EXT_LOG_GO);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: enter, uri=%V, status=%ui",
                  &r->uri, r->headers_out.status);

    if (should_log(_log_mode) == NGX_EXT_LOG_SKIP) {
        return NGX_EXT_RECORD_DROPPED;
    }

    request_id = r->connection->log->connection;

    /* a record that would be dropped is not built (the drop is counted) */
    peer = ngx_ext_delivery_accepts(opc_endpoint, conf->peer_group,
                                    request_id);
    if (peer == NULL) {
        return NGX_EXT_RECORD_DROPPED;
    }

    in_file = 0;

    if (parts.log_payload) {
        if (ctx && ctx->buffer.start) {
            parts.response_body_len = ctx->buffer.last - ctx->buffer.start;
            ngx_ext_one_piece(&parts.response_link, &parts.response_buf,
                              ctx->buffer.start, parts.response_body_len);
            parts.response_body = &parts.response_link;
        }

        /* a body cut at the capture limit says so */
        if (ctx && ctx->resp_body_truncated > 0) {
            parts.truncate_response_body = 1;
        }

        ngx_ext_request_body_find(r, &parts, &in_file);
    }

    req_b64 = ngx_base64_encoded_length(parts.request_body_len);
    resp_b64 = ngx_base64_encoded_length(parts.response_body_len);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: req_body_len=%uz, resp_body_len=%uz, "
                  "req_b64=%d, resp_b64=%d", parts.request_body_len,
                  parts.response_body_len, (int) req_b64, (int) resp_b64);

    /* decided before anything is allocated, from the client's header size */

    total = conf->total_buffer_size;
    room = 2 * r->header_size + 400;
    too_big = 0;

    if (req_b64 + resp_b64 + room >= total) {
        too_big = 1;

        if (req_b64 > resp_b64 && resp_b64 + room < total) {
            parts.truncate_request_body = 1;
            parts.request_body_len = 0;

        } else if (req_b64 + room < total) {
            parts.truncate_response_body = 1;
            parts.response_body_len = 0;

        } else {
            parts.truncate_request_body = 1;
            parts.request_body_len = 0;
            parts.truncate_response_body = 1;
            parts.response_body_len = 0;
        }

        /* the record goes without its bodies: a routine note */
        ngx_ext_space_note(NGX_LOG_INFO, log, &ngx_ext_merged_space_note,
                           "Not enough space to pack request and response, "
                           "increase config: ext_access_log_total_size");
        ngx_ext_count(ngx_ext->log_stats.packet_too_big);
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: buffer_size=%uz", total);

    if (ngx_get_request_id(r, rid) != NGX_OK) {
        ngx_ext_count(ngx_ext->log_stats.req_id_failed);
        return NGX_EXT_RECORD_FAILED;
    }

    parts.request_id.data = rid;
    parts.request_id.len = ngx_strlen(rid);

    if (in_file && parts.request_body_len) {
        rc = ngx_ext_request_body_load(r, &parts);

        if (rc == NGX_ERROR) {
            ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
            return NGX_EXT_RECORD_FAILED;
        }
    }

    /* the worker's mode, whichever mode governed this request */
    parts.mode.data = (u_char *) get_log_mode_str(
                    ngx_ext->sensor_log_mode.load(std::memory_order_relaxed));
    parts.mode.len = ngx_strlen(parts.mode.data);

    /*
     * A record stays shorter than total, as the size decision assumes;
     * within that, its room is what the record can take at most.
     */

    /* (not within ngx_min(), which would work the bound out twice) */
    size = total ? total - 1 : 0;
    bound = ngx_ext_merged_bound(r, &parts, conf);
    size = ngx_min(size, bound);

    buf = ngx_ext_delivery_alloc(size);
    if (buf == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
        ngx_ext_request_body_free(r, &parts);
        return NGX_EXT_RECORD_FAILED;
    }

    ngx_ext_writer_init(&w, buf, size,
                        &ngx_ext->log_stats.json_data_append_failed);

    len = ngx_ext_merged_build(&w, r, &parts, conf);

    /*
     * The record did not fit in what total leaves (large response headers,
     * say): it is rebuilt without bodies, then without header members, so
     * that what is sent is always a whole, valid record.
     */

    if (len == 0) {
        if (!too_big) {
            ngx_ext_space_note(NGX_LOG_INFO, log,
                               &ngx_ext_merged_space_note,
                               "Not enough space to pack request and "
                               "response, increase config: "
                               "ext_access_log_total_size");
            ngx_ext_count(ngx_ext->log_stats.packet_too_big);
        }

        if (parts.request_body_len || parts.response_body_len) {
            if (parts.request_body_len) {
                parts.request_body_len = 0;
                parts.truncate_request_body = 1;
            }

            if (parts.response_body_len) {
                parts.response_body_len = 0;
                parts.truncate_response_body = 1;
            }

            len = ngx_ext_merged_build(&w, r, &parts, conf);
        }

        if (len == 0 && parts.log_headers) {
            parts.log_headers = 0;
            len = ngx_ext_merged_build(&w, r, &parts, conf);
        }
    }

    ngx_ext_request_body_free(r, &parts);

    if (len == 0) {
        /* not even the bare record fits: this one is lost */
        ngx_ext_space_note(NGX_LOG_ERR, log, &ngx_ext_merged_lost_note,
                           "Not enough space to pack request and response "
                           "even without bodies and headers, record not "
                           "sent; increase config: ext_access_log_total_size");
        ngx_ext_delivery_discard(buf);
        return NGX_EXT_RECORD_FAILED;
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: posting, total_request_len=%uz",
                  len);

    if (ngx_ext_delivery_post(peer, buf, len) != NGX_OK) {
        return NGX_EXT_RECORD_DROPPED;
    }

    return NGX_EXT_RECORD_QUEUED;
}


/* a buffer of the bytes given, as a chain of one */

static void
ngx_ext_one_piece(ngx_chain_t *cl, ngx_buf_t *b, u_char *data, size_t len)
{
    ngx_memzero(b, sizeof(ngx_buf_t));

    b->start = data;
    b->pos = data;
    b->last = data + len;
    b->end = b->last;
    b->memory = 1;

    cl->buf = b;
    cl->next = NULL;
}


/* builds the whole record; 0 when a piece did not fit */

static size_t
ngx_ext_merged_build(ngx_ext_writer_t *w, ngx_http_request_t *r,
    ngx_ext_merged_parts_t *parts, ngx_http_response_body_loc_conf_t *conf)
{
    u_char      *clen, *payload, *p;
    size_t       b64;
    ngx_str_t    host;
    ngx_uint_t   processed, port;
    ngx_log_t   *log;

    log = r->connection->log;

    ngx_ext_writer_reset(w);

    /* the head */

    host = conf->remote_auth_log_server;
    p = (u_char *) ngx_strnstr(host.data, (char *) "://", host.len);

    if (p) {
        host.len -= p + 3 - host.data;
        host.data = p + 3;
    }

    (void) ngx_ext_writer_str(w, &merged_request_line);
    (void) ngx_ext_writer_parts(w, { ngx_ext_lit("Host:"), host,
                                     ngx_ext_lit(CRLF) });
    (void) ngx_ext_writer_str(w, &merged_connection);
    (void) ngx_ext_writer_str(w, &merged_content_type);

    /* the length is written over this once the body is complete */
    clen = ngx_ext_writer_take(w, NGX_EXT_CLEN_LINE_LEN);
    (void) ngx_ext_writer_lit(w, CRLF);

    payload = w->pos;

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: headers done, avail=%d",
                  (int) ngx_ext_writer_room(w));

    /* the request */

    (void) ngx_ext_writer_str(w, &json_start);
    (void) ngx_ext_writer_str(w, &json_headers);
    write_headers(w, &r->headers_in.headers, &parts->request_id,
                  parts->truncate_request_body, 1, parts->log_headers, NULL,
                  conf->redact);
    (void) ngx_ext_writer_str(w, &json_object_end);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: req headers written, avail=%d",
                  (int) ngx_ext_writer_room(w));

    if (parts->log_payload && parts->request_body_len) {
        b64 = ngx_base64_encoded_length(parts->request_body_len);

        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "[QUORVEX] merged_log: req body b64 encode, req_b64=%d, "
                      "avail=%d", (int) b64, (int) ngx_ext_writer_room(w));

        append_body64(w, parts->request_body, parts->request_body_len, log,
                      "Request payload too large");
    }

    (void) ngx_ext_writer_str(w, &json_method);
    write_escaped_header(w, &r->method_name);
    (void) ngx_ext_writer_str(w, &json_value_end);

    (void) ngx_ext_writer_str(w, &json_uri);
    write_escaped_header(w, &r->uri);

    if (r->args.len) {
        (void) ngx_ext_writer_char(w, '?');
        write_escaped_header(w, &r->args);
    }

    (void) ngx_ext_writer_char(w, '"');
    (void) ngx_ext_writer_str(w, &json_object_end);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: req part done, avail=%d",
                  (int) ngx_ext_writer_room(w));

    /* the response */

    (void) ngx_ext_writer_str(w, &json_response);
    (void) ngx_ext_writer_str(w, &json_headers);

    processed = 0;
    write_headers(w, &r->headers_out.headers, &parts->request_id,
                  parts->truncate_response_body, 0, parts->log_headers,
                  &processed, conf->redact);
    (void) ngx_ext_writer_char(w, ',');
    add_specific_response_headers(w, r, processed, conf->redact);

    (void) ngx_ext_writer_str(w, &json_x_qv_sensor_instance);
    write_escaped_header(w, &ngx_ext->instance_name);
    (void) ngx_ext_writer_str(w, &json_value_end);

    if (ngx_cycle->hostname.len) {
        (void) ngx_ext_writer_str(w, &json_x_qv_sensor_hostname);
        write_escaped_header(w, (ngx_str_t *) &ngx_cycle->hostname);
        (void) ngx_ext_writer_str(w, &json_value_end);
    }

    (void) ngx_ext_writer_str(w, &json_x_qv_sensor_logging_level);
    (void) ngx_ext_writer_str(w, &parts->mode);
    (void) ngx_ext_writer_char(w, '"');
    (void) ngx_ext_writer_str(w, &json_object_end);

    if (parts->log_payload && parts->response_body_len) {
        b64 = ngx_base64_encoded_length(parts->response_body_len);

        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "[QUORVEX] merged_log: resp body b64 encode, "
                      "resp_b64=%d, avail=%d", (int) b64,
                      (int) ngx_ext_writer_room(w));

        append_body64(w, parts->response_body, parts->response_body_len,
                      log, "Response payload too large");
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: writing status/port/ts/latency, "
                  "avail=%d", (int) ngx_ext_writer_room(w));

    (void) ngx_ext_writer_str(w, &json_status);
    (void) ngx_ext_writer_printf(w, "%uL},",
                                 (uint64_t) r->headers_out.status);

    (void) ngx_ext_writer_str(w, &json_client_ip);
    write_escaped_header(w, &r->connection->addr_text);
    (void) ngx_ext_writer_str(w, &json_value_end);

    port = ngx_access_log_inet_get_port(r->connection->sockaddr);

    (void) ngx_ext_writer_str(w, &json_client_port);
    (void) ngx_ext_writer_printf(w, "%uL,", (uint64_t) port);

    (void) ngx_ext_writer_str(w, &json_started_at);
    (void) ngx_ext_writer_printf(w, "%uL,",
                                 (uint64_t) r->start_sec * 1000
                                 + r->start_msec);

    (void) ngx_ext_writer_str(w, &json_tries);

    (void) ngx_ext_writer_str(w, &json_latencies);
    (void) ngx_ext_writer_printf(w, "%uL}", (uint64_t) ngx_ext_elapsed_ms(r));

    (void) ngx_ext_writer_str(w, &json_end);

    if (w->refused) {
        return 0;
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] merged_log: payload built, payload_len=%uz, "
                  "total_used=%uz, buffer_size=%uz",
                  (size_t) (w->pos - payload), ngx_ext_writer_len(w),
                  conf->total_buffer_size);

    (void) ngx_sprintf(clen, "Content-Length: %010uz" CRLF,
                       (size_t) (w->pos - payload));

    return ngx_ext_writer_len(w);
}



/*
 * The most bytes ngx_ext_merged_build() can write for these parts: each
 * piece it may write, with every value at its escaped length and every
 * number at its longest.  Cheap next to the base64 of the bodies, and the
 * record's room is no more than this.
 */

static size_t
ngx_ext_merged_bound(ngx_http_request_t *r, ngx_ext_merged_parts_t *parts,
    ngx_http_response_body_loc_conf_t *conf)
{
    size_t      n, own, trunc;
    ngx_uint_t  i;

    /* a member of the record's own in each headers object */
    own = 1 + json_x_request_id.len
          + ngx_ext_json_escape(NULL, &parts->request_id) + 1;
    trunc = 1 + ngx_max(json_x_qv_req_truncated_body.len,
                        json_x_qv_resp_truncated_body.len)
            + json_true.len;

    /* the head */
    n = merged_request_line.len
        + sizeof("Host:") - 1 + conf->remote_auth_log_server.len + 2
        + merged_connection.len + merged_content_type.len
        + NGX_EXT_CLEN_LINE_LEN + 2;

    /* the request */
    n += json_start.len + json_headers.len + own + trunc
         + json_object_end.len;

    if (parts->log_headers) {
        n += ngx_ext_json_headers_bound(&r->headers_in.headers, conf->redact);
    }

    if (parts->log_payload && parts->request_body_len) {
        n += json_body64.len
             + ngx_base64_encoded_length(parts->request_body_len)
             + json_value_end.len;
    }

    n += json_method.len + ngx_ext_json_escape(NULL, &r->method_name)
         + json_value_end.len
         + json_uri.len + ngx_ext_json_escape(NULL, &r->uri)
         + 1 + ngx_ext_json_escape(NULL, &r->args)
         + 1 + json_object_end.len;

    /* the response */
    n += json_response.len + json_headers.len + own + trunc + 1;

    if (parts->log_headers) {
        n += ngx_ext_json_headers_bound(&r->headers_out.headers,
                                        conf->redact);
    }

    for (i = 0; i < ngx_ext_nelts(ngx_ext_specific_headers); i++) {
        n += ngx_ext_specific_headers[i].key.len + json_value_end.len;

        if (ngx_ext_specific_headers[i].bit == NGX_EXT_HDR_LAST_MODIFIED) {
            n += ngx_max(NGX_EXT_HTTP_TIME_SIZE,
                         ngx_ext_json_value_bound(
                             r->headers_out.last_modified
                             ? &r->headers_out.last_modified->value : NULL,
                             conf->redact));
            continue;
        }

        if (r->headers_out.*ngx_ext_specific_headers[i].field) {
            n += ngx_ext_json_value_bound(
                     &(r->headers_out.*ngx_ext_specific_headers[i].field)
                          ->value,
                     conf->redact);
        }
    }

    n += json_content_type.len
         + ngx_ext_json_value_bound(&r->headers_out.content_type,
                                    conf->redact)
         + json_value_end.len
         + json_content_length.len + NGX_INT64_LEN + 3;

    n += json_x_qv_sensor_instance.len
         + ngx_ext_json_escape(NULL, &ngx_ext->instance_name)
         + json_value_end.len
         + json_x_qv_sensor_hostname.len
         + ngx_ext_json_escape(NULL, (ngx_str_t *) &ngx_cycle->hostname)
         + json_value_end.len
         + json_x_qv_sensor_logging_level.len + parts->mode.len + 1
         + json_object_end.len;

    if (parts->log_payload && parts->response_body_len) {
        n += json_body64.len
             + ngx_base64_encoded_length(parts->response_body_len)
             + json_value_end.len;
    }

    /* the numbers and the end */
    n += json_status.len + NGX_INT64_LEN + 2
         + json_client_ip.len
         + ngx_ext_json_escape(NULL, &r->connection->addr_text)
         + json_value_end.len
         + json_client_port.len + NGX_INT64_LEN + 1
         + json_started_at.len + NGX_INT64_LEN + 1
         + json_tries.len
         + json_latencies.len + NGX_INT64_LEN + 1
         + json_end.len;

    return n;
}


/* every entry of the list as a member, a comma included */

static size_t
ngx_ext_json_headers_bound(ngx_list_t *headers,
    const ngx_ext_redact_t *redact)
{
    size_t            n;
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    n = 0;

    for (part = &headers->part; part; part = part->next) {
        h = (ngx_table_elt_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {

            /* as write_headers() passes over them */
            if (h[i].value.len == 0 || h[i].hash == 0) {
                continue;
            }

            n += sizeof(",\"\":\"\"") - 1
                 + ngx_ext_json_escape(NULL, &h[i].key)
                 + ngx_ext_json_value_bound(&h[i].value, redact);
        }
    }

    return n;
}


/* a value escaped, or the mask written for it */

static size_t
ngx_ext_json_value_bound(ngx_str_t *value, const ngx_ext_redact_t *redact)
{
    size_t  n;

    n = value ? ngx_ext_json_escape(NULL, value) : 0;

    if (redact) {
        n = ngx_max(n, ngx_ext_redact_mask.len);
    }

    return n;
}


/* milliseconds since the request started, by nginx's cached clock */

static ngx_msec_int_t
ngx_ext_elapsed_ms(ngx_http_request_t *r)
{
    ngx_time_t      *tp;
    ngx_msec_int_t   ms;

    // Both parts are needed, as the milliseconds may run backwards: from 10 s 900 ms to 12 s 100
    // ms is 2000 - 800 = 1200. This is wall-clock time, which can be set back while a request
    // runs, hence the floor of 0.
    tp = ngx_timeofday();

    ms = (ngx_msec_int_t) ((tp->sec - r->start_sec) * 1000
                           + (tp->msec - r->start_msec));

    return ngx_max(ms, 0);
}


/* response record */

ngx_ext_record_rc_e
ngx_ext_send_http_response_log(ngx_http_request_t *r, ngx_str_t *opc_endpoint,
    LogMode _log_mode, ngx_http_response_body_loc_conf_t *conf)
{
    size_t                         body_len, total, len, size, bound;
    ngx_str_t                      mode, conn, stamp;
    ngx_log_t                     *log;
    ngx_uint_t                     i, hash, log_headers, log_payload;
    ngx_uint_t                     request_id, refused, held;
    ngx_list_part_t               *part;
    ngx_peer_node_t               *peer;
    ngx_table_elt_t               *h;
    ngx_ext_writer_t               w;
    ngx_http_response_body_ctx_t  *ctx;
    u_char                        *buf, *p, *q;
    u_char                         api[NGX_EXT_API_PATH_SIZE];
    u_char                         clen[NGX_SIZE_T_LEN + 24];
    u_char                         lm[NGX_EXT_HTTP_TIME_SIZE];

    log = r->connection->log;
    request_id = log->connection;

    /* a record that would be dropped is not built (the drop is counted) */
    peer = ngx_ext_delivery_accepts(opc_endpoint, NULL, request_id,
                                    conf->trusted);
    if (peer == NULL) {
        return NGX_EXT_RECORD_DROPPED;
    }

    ctx = (ngx_http_response_body_ctx_t *) ngx_http_get_module_ctx(r, tapwell);

    body_len = (ctx && ctx->buffer.start)
               ? (size_t) (ctx->buffer.last - ctx->buffer.start) : 0;

    log_headers = (should_log_header(_log_mode) == NGX_EXT_LOG_GO);
    log_payload = (should_log_payload(_log_mode) == NGX_EXT_LOG_GO);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] response_log: enter, uri=%V, status=%ui, "
                  "body_len=%uz", &r->uri, r->headers_out.status, body_len);

    if (conf->remote_api.len) {
        p = ngx_cpystrn(api, conf->remote_api.data,
                        ngx_min(conf->remote_api.len + 1, sizeof(api)));
    } else {
        p = ngx_cpystrn(api, (u_char *) NGX_EXT_RESPONSE_TARGET, sizeof(api));
    }

    total = conf->total_buffer_size;

    if (body_len + r->header_size + 400 >= total) {
        ngx_ext_space_note(NGX_LOG_ERR, log, &ngx_ext_response_space_note,
                           "Not enough space to pack this response, "
                           "increase config: ext_access_log_total_size");
        ngx_ext_count(ngx_ext->log_stats.packet_too_big);
        return NGX_EXT_RECORD_FAILED;
    }

    mode.data = (u_char *) get_log_mode_str(
                    ngx_ext->sensor_log_mode.load(std::memory_order_relaxed));
    mode.len = ngx_strlen(mode.data);

    /*
     * A record stays shorter than total, as the size check above assumes;
     * within that, its room is what the record can take at most.
     */

    /* (not within ngx_min(), which would work the bound out twice) */
    bound = ngx_ext_response_bound(r, p - api, body_len, log_headers, &mode,
                                   conf->redact);
    size = ngx_min(total - 1, bound);

    buf = ngx_ext_delivery_alloc(size);
    if (buf == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
        return NGX_EXT_RECORD_FAILED;
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] response_log: buffer ready, size=%uz", size);

    ngx_ext_writer_init(&w, buf, size, NULL);

    (void) ngx_ext_writer_printf(&w, "POST %*s HTTP/1.1\r\nHost: %s\r\n",
                                 (size_t) (p - api), api,
                                 NGX_EXT_SERVICE_HOST);

    if (w.refused) {
        goto no_space;
    }

    /* from here on a line that does not fit is left out */

    if (log_headers) {
        held = 0;

        part = &r->headers_out.headers.part;
        h = (ngx_table_elt_t *) part->elts;

        for (i = 0; /* void */ ; i++) {

            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                h = (ngx_table_elt_t *) part->elts;
                i = 0;
            }

            if (h[i].key.data == NULL) {
                continue;
            }

            /*
             * Deleted entries (hash 0) were not sent, but nginx's header
             * filters also set hash 0 on the Location they write themselves.
             */
            if (h[i].hash == 0 && &h[i] != r->headers_out.location) {
                continue;
            }

            /* by name: add_header, for one, stores a hash of its own */
            hash = ngx_http_hash_key(h[i].key.data, h[i].key.len);

            if (ngx_ext_hdr_index(ngx_ext_response_record_names,
                                  ngx_ext_nelts(ngx_ext_response_record_names),
                                  hash, &h[i].key)
                != NGX_ERROR)
            {
                continue;
            }

            if (h[i].key.len == 0 || h[i].key.len > NGX_EXT_HDR_KEY_MAX
                || h[i].value.data == NULL || h[i].value.len == 0)
            {
                continue;
            }

            held |= ngx_ext_held_apart(hash, &h[i].key);

            ngx_ext_add_header(&w, h[i].key,
                               ngx_ext_redacted(conf->redact, hash, &h[i].key)
                               ? &ngx_ext_redact_mask : &h[i].value);
        }

        if (r->headers_out.content_type.len
            && r->headers_out.content_type.data)
        {
            ngx_ext_add_header(&w, ngx_ext_lit("Content-Type"),
                               ngx_ext_redacted_builtin(conf->redact,
                                   NGX_EXT_HDR_CONTENT_TYPE)
                               ? &ngx_ext_redact_mask
                               : &r->headers_out.content_type);
        }

        if (!(held & NGX_EXT_HDR_LAST_MODIFIED)
            && ngx_ext_last_modified_time(r, lm, &stamp))
        {
            ngx_ext_add_header(&w, ngx_ext_lit("Last-Modified"),
                               ngx_ext_redacted_builtin(conf->redact,
                                   NGX_EXT_HDR_LAST_MODIFIED)
                               ? &ngx_ext_redact_mask : &stamp);
        }
    }

    ngx_str_set(&conn, "keep-alive");
    ngx_ext_add_header(&w, ngx_ext_lit("Connection"), &conn);

    ngx_ext_pack_custom_headers(r, &w, _log_mode, conf->redact);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] response_log: headers packed, avail=%d",
                  (int) ngx_ext_writer_room(&w));

    ngx_ext_add_header(&w, ngx_ext_lit("X-Qv-Sensor-Logging-Level"), &mode);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] response_log: before body, avail=%d, "
                  "body_len=%uz", (int) ngx_ext_writer_room(&w), body_len);

    /* the ending; a record without all of it is not sent */

    refused = w.refused;

    if (log_payload && body_len) {
        (void) ngx_ext_writer_printf(&w, "X-Orig-Length: %O\r\n",
                                     r->headers_out.content_length_n);

        if (ctx->resp_body_truncated > 0) {
            (void) ngx_ext_writer_printf(&w, "Content-Length: %l\r\n",
                                         (long) 0);
            (void) ngx_ext_writer_printf(&w, "X-Qv-Resp-Truncated-Body: "
                                         "true\r\n\r\n");

        } else if (w.refused == refused) {
            ngx_log_error(NGX_LOG_DEBUG, log, 0,
                          "[QUORVEX] response_log: copying body, avail=%d, "
                          "body_len=%uz", (int) ngx_ext_writer_room(&w),
                          body_len);

            /* the length line and the body: one piece */
            q = ngx_sprintf(clen, "Content-Length: %uz\r\n\r\n", body_len);

            p = ngx_ext_writer_take(&w, (q - clen) + body_len);

            if (p) {
                p = ngx_cpymem(p, clen, q - clen);
                ngx_memcpy(p, ctx->buffer.start, body_len);
            }
        }

    } else {
        ngx_ext_count(ngx_ext->log_stats.payload_logging_disabled);

        (void) ngx_ext_writer_lit(&w, CRLF CRLF);
    }

    if (w.refused != refused) {
        goto no_space;
    }

    len = ngx_ext_writer_len(&w);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] response_log: posting, "
                  "total_request_len=%uz", len);

    if (ngx_ext_delivery_post(peer, buf, len) != NGX_OK) {
        return NGX_EXT_RECORD_DROPPED;
    }

    return NGX_EXT_RECORD_QUEUED;

no_space:

    if (ngx_ext_note(&ngx_ext_body_space_note, 1)) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "No space left to send body header size %d body size "
                      "%d, %ui records since the last line",
                      (int) ngx_ext_writer_len(&w), (int) body_len,
                      ngx_ext_body_space_note.count);
        ngx_ext_body_space_note.count = 0;
    }
    ngx_ext_count(ngx_ext->log_stats.no_buffer_space_left);

    ngx_ext_delivery_discard(buf);

    return NGX_EXT_RECORD_FAILED;
}


/*
 * The most bytes the response record can take: every line it may write,
 * the response's own lines whole, numbers at their longest.
 */

static size_t
ngx_ext_response_bound(ngx_http_request_t *r, size_t api_len,
    size_t body_len, ngx_uint_t log_headers, ngx_str_t *mode,
    const ngx_ext_redact_t *redact)
{
    size_t            n;
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    n = sizeof("POST  HTTP/1.1\r\nHost: \r\n") - 1 + api_len
        + sizeof(NGX_EXT_SERVICE_HOST) - 1;

    if (log_headers) {
        for (part = &r->headers_out.headers.part; part; part = part->next) {
            h = (ngx_table_elt_t *) part->elts;

            for (i = 0; i < part->nelts; i++) {
                if (h[i].key.data == NULL || h[i].value.data == NULL) {
                    continue;
                }

                n += ngx_ext_line_bound(h[i].key.len, &h[i].value, redact);
            }
        }

        n += ngx_ext_line_bound(sizeof("Content-Type") - 1,
                                &r->headers_out.content_type, redact)
             + sizeof("Last-Modified:\r\n") - 1 + NGX_EXT_HTTP_TIME_SIZE;
    }

    n += sizeof("Connection:keep-alive\r\n") - 1
         + ngx_ext_custom_headers_bound(r, log_headers, redact)
         + ngx_ext_line_bound(sizeof("X-Qv-Sensor-Logging-Level") - 1, mode,
                              NULL);

    /* the ending, whichever it is */
    n += sizeof("X-Orig-Length: \r\n") - 1 + NGX_OFF_T_LEN
         + ngx_max(sizeof("Content-Length: 0\r\n"
                          "X-Qv-Resp-Truncated-Body: true\r\n\r\n") - 1,
                   sizeof("Content-Length: \r\n\r\n") - 1 + NGX_SIZE_T_LEN
                   + body_len);

    return n;
}


/* what ngx_ext_pack_custom_headers() can write at most */

static size_t
ngx_ext_custom_headers_bound(ngx_http_request_t *r, ngx_uint_t log_headers,
    const ngx_ext_redact_t *redact)
{
    size_t  n;

    n = sizeof("X-Status: \r\n") - 1 + NGX_INT64_LEN
        + sizeof("X-Request-Id: \r\n") - 1 + NGX_EXT_REQUEST_ID_LEN
        + ngx_ext_line_bound(sizeof("X-Req-Uri") - 1, &r->uri, NULL)
        + ngx_ext_line_bound(sizeof("X-Args") - 1, &r->args, NULL)
        + ngx_ext_line_bound(sizeof("X-Method") - 1, &r->method_name, NULL)
        + ngx_ext_line_bound(sizeof("X-Qv-Sensor-Hostname") - 1,
                             (ngx_str_t *) &ngx_cycle->hostname, NULL)
        + ngx_ext_line_bound(sizeof("X-Qv-Sensor-Instance") - 1,
                             &ngx_ext->instance_name, NULL);

    if (log_headers) {
        n += sizeof("X-Req-Time: \r\n") - 1 + NGX_INT64_LEN
             + sizeof("X-Resp-Time: \r\n") - 1 + NGX_INT64_LEN
             + sizeof("X-Client-Addr:\r\n") - 1 + NGX_EXT_API_PATH_SIZE
             + sizeof("X-Req-Content-Len: \r\n") - 1 + NGX_OFF_T_LEN
             + ngx_ext_line_bound(sizeof("X-Req-Host") - 1,
                                  r->headers_in.host
                                  ? &r->headers_in.host->value : NULL,
                                  redact)
             + ngx_ext_line_bound(sizeof("X-Req-Content-Type") - 1,
                                  r->headers_in.content_type
                                  ? &r->headers_in.content_type->value
                                  : NULL,
                                  redact);
    }

    return n;
}


/* "name:value\r\n", the value or the mask written for it */

static size_t
ngx_ext_line_bound(size_t name_len, ngx_str_t *value,
    const ngx_ext_redact_t *redact)
{
    size_t  n;

    n = value ? value->len : 0;

    if (redact) {
        n = ngx_max(n, ngx_ext_redact_mask.len);
    }

    return name_len + 1 + n + 2;
}


/*
 * A name-and-value line, "name:value", as one piece.  A name or value that
 * would start a line of its own (CR, LF) or end the head early (NUL) is
 * left out.
 */

static void
ngx_ext_add_header(ngx_ext_writer_t *w, ngx_str_t key, ngx_str_t *hdr_val)
{
    // Returning here does not count as a refusal by the writer, so the record itself goes on. A
    // path of "/a%0d%0ab", for example, is decoded by nginx to hold CR and LF; its X-Req-Uri line
    // is left out, where it would otherwise have begun a line of the client's choosing.
    if (ngx_ext_line_breaks(&key) || ngx_ext_line_breaks(hdr_val)) {
        return;
    }

    (void) ngx_ext_writer_parts(w, { key, ngx_ext_lit(":"), *hdr_val,
                                     ngx_ext_lit(CRLF) });
}


static ngx_uint_t
ngx_ext_line_breaks(ngx_str_t *s)
{
    u_char  *p, *last;

    for (p = s->data, last = p + s->len; p < last; p++) {
        if (*p == CR || *p == LF || *p == '\0') {
            return 1;
        }
    }

    return 0;
}


// Adds the lines that describe the request to the response record. Status, id, URI, arguments,
// method and sensor names do not depend on the logging mode; times, client address, host and the
// request's content headers need header logging.
static void
ngx_ext_pack_custom_headers(ngx_http_request_t *r, ngx_ext_writer_t *w,
    LogMode _log_mode, const ngx_ext_redact_t *redact)
{
    off_t              clen;
    ngx_str_t          v;
    ngx_log_t         *log;
    ngx_uint_t         log_headers;
    ngx_msec_int_t     ms;
    ngx_connection_t  *c;
    u_char            *p;
    u_char             rid[NGX_EXT_REQUEST_ID_LEN];
    u_char             buff[NGX_EXT_API_PATH_SIZE];

    c = r->connection;
    log = c->log;
    log_headers = (should_log_header(_log_mode) == NGX_EXT_LOG_GO);

    ms = ngx_ext_elapsed_ms(r);

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] pack_custom_headers: start, avail=%d",
                  (int) ngx_ext_writer_room(w));

    (void) ngx_ext_writer_printf(w, "X-Status: %l\r\n",
                                 (long) r->headers_out.status);

    // Without an id the remaining lines are skipped but the record is not: the caller goes on with
    // the logging level and the body.
    if (ngx_get_request_id(r, rid) != NGX_OK) {
        ngx_ext_count(ngx_ext->log_stats.req_id_failed);
        return;
    }

    (void) ngx_ext_writer_printf(w, "X-Request-Id: %s\r\n", rid);

    // The two times differ in kind: X-Req-Time is the start in milliseconds since the epoch,
    // X-Resp-Time is the time elapsed since then, in milliseconds.
    if (log_headers) {
        (void) ngx_ext_writer_printf(w, "X-Req-Time: %l\r\n",
                                     (long) (r->start_sec * 1000
                                             + r->start_msec));
        (void) ngx_ext_writer_printf(w, "X-Resp-Time: %l\r\n", (long) ms);

        if (c->addr_text.len && c->addr_text.data) {
            // ngx_snprintf writes no closing NUL, so the length is taken from the pointer it
            // returns.
            p = ngx_snprintf(buff, sizeof(buff) - 1, "%V:%ui", &c->addr_text,
                             (ngx_uint_t) ngx_access_log_inet_get_port(
                                                                c->sockaddr));
            v.data = buff;
            v.len = p - buff;

            ngx_ext_add_header(w, ngx_ext_lit("X-Client-Addr"), &v);
        }
    }

    if (r->uri.data) {
        ngx_ext_add_header(w, ngx_ext_lit("X-Req-Uri"), &r->uri);
    }

    if (log_headers) {
        // Host is not among the well-known response headers and so has no bit;
        // ngx_ext_redact_create keeps a flag for it, which spares a search by name here.
        if (r->headers_in.host && r->headers_in.host->value.data) {
            ngx_ext_add_header(w, ngx_ext_lit("X-Req-Host"),
                               (redact && redact->host)
                               ? &ngx_ext_redact_mask
                               : &r->headers_in.host->value);
        }

        // A request without a Content-Length has -1 here and is reported as 0.
        clen = r->headers_in.content_length_n;

        (void) ngx_ext_writer_printf(w, "X-Req-Content-Len: %O\r\n",
                                     clen > 0 ? clen : (off_t) 0);

        // The bit stands for the header's name, so a redacted Content-Type is masked for the
        // request as well as for the response.
        if (r->headers_in.content_type
            && r->headers_in.content_type->value.data)
        {
            ngx_ext_add_header(w, ngx_ext_lit("X-Req-Content-Type"),
                               ngx_ext_redacted_builtin(redact,
                                   NGX_EXT_HDR_CONTENT_TYPE)
                               ? &ngx_ext_redact_mask
                               : &r->headers_in.content_type->value);
        }
    }

    if (r->args.data) {
        ngx_ext_add_header(w, ngx_ext_lit("X-Args"), &r->args);
    }

    if (r->method_name.data) {
        ngx_ext_add_header(w, ngx_ext_lit("X-Method"), &r->method_name);
    }

    if (ngx_cycle->hostname.len) {
        ngx_ext_add_header(w, ngx_ext_lit("X-Qv-Sensor-Hostname"),
                           (ngx_str_t *) &ngx_cycle->hostname);
    }

    if (ngx_ext->instance_name.len) {
        ngx_ext_add_header(w, ngx_ext_lit("X-Qv-Sensor-Instance"),
                           &ngx_ext->instance_name);
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "[QUORVEX] pack_custom_headers: done, avail=%d",
                  (int) ngx_ext_writer_room(w));
}


static void
ngx_ext_space_note(ngx_uint_t level, ngx_log_t *log, ngx_ext_note_t *note,
    const char *text)
{
    if (ngx_ext_note(note, 1)) {
        ngx_log_error(level, log, 0,
                      "%s, %ui records since the last line",
                      text, note->count);
        note->count = 0;
    }
}


// Returns the port in host byte order. A Unix socket address has no port and gives 0; any family
// without a case of its own is read as an IPv4 address, so callers should pass only socket
// families that fit that.
in_port_t
ngx_access_log_inet_get_port(struct sockaddr *sa)
{
    switch (sa->sa_family) {

    case AF_UNIX:
        return 0;

#if (NGX_HAVE_INET6)
    case AF_INET6:
        return ntohs(((struct sockaddr_in6 *) sa)->sin6_port);
#endif

    default:
        return ntohs(((struct sockaddr_in *) sa)->sin_port);
    }
}

