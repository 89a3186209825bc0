
/*
 * HTTP/1.x replies of collectors and of the controller, read as they come.
 * Pure: no connection, no time; the unit of two fuzz targets.
 */


#ifndef _NGINX_EXT_REPLY_H_INCLUDED_
#define _NGINX_EXT_REPLY_H_INCLUDED_


#include "ngx_ext_nginx.h"


/*
 * ngx_ext_reply_parse() takes bytes from *pos on and returns NGX_OK when a
 * final reply is complete (status and whether the connection closes after
 * it are then set; zero the structure up to line before the next one),
 * NGX_AGAIN when it needs more, NGX_ERROR for what is not HTTP/1.x.  A
 * reply without a length ends with the connection: its state is then
 * NGX_EXT_REPLY_UNTIL_CLOSE.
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
 * The controller's reply, gathered whole: _is_http_response_complete()
 * gives the verdict, ngx_ext_reply_check() also says, while more bytes can
 * still change it, how long the whole reply needs to be (*need, else 0).
 */

enum {
    NGX_EXT_RESP_COMPLETE = 0,
    /* no status line, too short a one, or no blank line after the headers */
    NGX_EXT_RESP_MALFORMED = -1,
    /* the body is shorter than its Content-Length, or the length is bad */
    NGX_EXT_RESP_INCOMPLETE = -2,
    /* a status other than 200 */
    NGX_EXT_RESP_STATUS_ERROR = 400
};

ngx_int_t _is_http_response_complete(u_char *buffer, ssize_t length);
ngx_int_t ngx_ext_reply_check(u_char *buffer, ssize_t length,
    ngx_uint_t final, size_t *need);

/* whether a reply begins as a TLS record does: an alert or a handshake */
ngx_uint_t ngx_ext_looks_like_tls(u_char *p, size_t len);


#endif /* _NGINX_EXT_REPLY_H_INCLUDED_ */
