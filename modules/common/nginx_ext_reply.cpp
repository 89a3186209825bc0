
/*
 * The incremental reply parser of the collectors' connections, and the
 * verdict on a controller's reply gathered whole.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_reply.h"


/* only the status and the framing of a reply are kept */

ngx_int_t
ngx_ext_reply_parse(ngx_ext_reply_t *p, u_char **pos, u_char *last)
{
    off_t    n;
    u_char  *s, *e;
    size_t   i, len;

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

        /* the other states read lines: as much of this one as is here */

        s = *pos;
        e = (u_char *) memchr(s, '\n', last - s);
        n = (e ? e : last) - s;

        /* a reply that does not begin as HTTP is told at once */
        for (i = 0; p->state == NGX_EXT_REPLY_STATUS && i < (size_t) n
                    && p->line_len + i < 5; i++)
        {
            if (s[i] != "HTTP/"[p->line_len + i]) {
                return NGX_ERROR;
            }
        }

        if (p->line_len < NGX_EXT_REPLY_LINE) {
            ngx_memcpy(p->line + p->line_len, s,
                       ngx_min((size_t) n,
                               NGX_EXT_REPLY_LINE - p->line_len));
        }

        p->line_len += n;

        if (e == NULL) {
            *pos = last;
            return NGX_AGAIN;
        }

        *pos = e + 1;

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

ngx_int_t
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

    clen = 0;

    /* a header name is in any letter case, and only at a line's start */

    last = buffer + hlen;

    for (p = eol + 2; p < last; p = v + 1) {
        v = (u_char *) ngx_strlchr(p, last, '\n');
        if (v == NULL) {
            p = NULL;
            break;
        }

        if (v - p > 15
            && ngx_strncasecmp(p, (u_char *) "content-length:", 15) == 0)
        {
            break;
        }
    }

    if (p && p < last) {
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


/*
 * A TLS record starts with its type (alert 0x15, handshake 0x16) and the
 * major version 3; no HTTP reply starts so.
 */

ngx_uint_t
ngx_ext_looks_like_tls(u_char *p, size_t len)
{
    return len >= 2 && (p[0] == 0x15 || p[0] == 0x16) && p[1] == 0x03;
}
