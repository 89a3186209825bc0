
/*
 * A bounded writer: the one way the records, the heartbeat and the
 * statistics report are written into their fixed buffers.
 *
 * One rule for every piece: it is written whole if it fits in the room
 * left (end - pos; an exact fit is a fit), or not at all.  A refused piece
 * writes no byte anywhere and is counted in refused (and in the shared
 * counter, when there is one).  Refusals are not sticky: a later, shorter
 * piece may still fit.  So a caller that needs every piece checks refused
 * once at the end; one with optional pieces looks at what the append
 * returns, and at refused only where the pieces it cannot do without have
 * been written.
 */


#ifndef _NGINX_EXT_WRITER_H_INCLUDED_
#define _NGINX_EXT_WRITER_H_INCLUDED_


#include "ngx_ext_nginx.h"


/* a formatted piece is formatted aside first: it must be shorter than this */
#define NGX_EXT_WRITER_LINE_SIZE  512


typedef struct {
    u_char        *start;
    u_char        *pos;
    u_char        *end;
    size_t         held;       /* bytes kept back before the real end */
    ngx_uint_t     refused;    /* pieces refused since init or reset */
    ngx_atomic_t  *counter;    /* counts each refusal as well, or NULL */
} ngx_ext_writer_t;


static inline void
ngx_ext_writer_init(ngx_ext_writer_t *w, u_char *buf, size_t size,
    ngx_atomic_t *counter)
{
    w->start = buf;
    w->pos = buf;
    w->end = buf + size;
    w->held = 0;
    w->refused = 0;
    w->counter = counter;
}


/* the buffer is written again from its start */

static inline void
ngx_ext_writer_reset(ngx_ext_writer_t *w)
{
    w->end += w->held;
    w->held = 0;
    w->pos = w->start;
    w->refused = 0;
}


static inline size_t
ngx_ext_writer_room(const ngx_ext_writer_t *w)
{
    return w->end - w->pos;
}


static inline size_t
ngx_ext_writer_len(const ngx_ext_writer_t *w)
{
    return w->pos - w->start;
}


static inline void
ngx_ext_writer_refuse(ngx_ext_writer_t *w)
{
    w->refused++;

    if (w->counter) {
        ngx_ext_count(*w->counter);
    }
}


/*
 * The rule itself: n bytes at pos for the caller to fill, or NULL and a
 * refusal.  Every other append goes through here.
 */

static inline u_char *
ngx_ext_writer_take(ngx_ext_writer_t *w, size_t n)
{
    u_char  *p;

    if (n > ngx_ext_writer_room(w)) {
        ngx_ext_writer_refuse(w);
        return NULL;
    }

    p = w->pos;
    w->pos += n;

    return p;
}


static inline ngx_int_t
ngx_ext_writer_append(ngx_ext_writer_t *w, const void *data, size_t len)
{
    u_char  *p;

    p = ngx_ext_writer_take(w, len);
    if (p == NULL) {
        return NGX_DECLINED;
    }

    if (len) {
        ngx_memcpy(p, data, len);
    }

    return NGX_OK;
}


static inline ngx_int_t
ngx_ext_writer_str(ngx_ext_writer_t *w, const ngx_str_t *s)
{
    return ngx_ext_writer_append(w, s->data, s->len);
}


static inline ngx_int_t
ngx_ext_writer_char(ngx_ext_writer_t *w, u_char c)
{
    return ngx_ext_writer_append(w, &c, 1);
}


/* several strings as one piece: a header line that is sent whole or not */

static inline ngx_int_t
ngx_ext_writer_parts(ngx_ext_writer_t *w,
    std::initializer_list<ngx_str_t> parts)
{
    u_char  *p;
    size_t   len;

    len = 0;

    for (const ngx_str_t &s : parts) {
        len += s.len;
    }

    p = ngx_ext_writer_take(w, len);
    if (p == NULL) {
        return NGX_DECLINED;
    }

    for (const ngx_str_t &s : parts) {
        if (s.len) {
            p = ngx_cpymem(p, s.data, s.len);
        }
    }

    return NGX_OK;
}


/* nginx's formats; a text that fills the side buffer counts as too long */

static inline ngx_int_t
ngx_ext_writer_printf(ngx_ext_writer_t *w, const char *fmt, ...)
{
    u_char   *p;
    va_list   args;
    u_char    line[NGX_EXT_WRITER_LINE_SIZE];

    va_start(args, fmt);
    p = ngx_vslprintf(line, line + sizeof(line), fmt, args);
    va_end(args);

    if (p == line + sizeof(line)) {
        ngx_ext_writer_refuse(w);
        return NGX_DECLINED;
    }

    return ngx_ext_writer_append(w, line, p - line);
}


/*
 * Keeps n bytes back for what must end the text, so that the pieces
 * written meanwhile cannot take them; release gives them back.  Holding
 * more than the room left is a refusal and holds nothing.
 */

static inline ngx_int_t
ngx_ext_writer_hold(ngx_ext_writer_t *w, size_t n)
{
    if (n > ngx_ext_writer_room(w)) {
        ngx_ext_writer_refuse(w);
        return NGX_DECLINED;
    }

    w->end -= n;
    w->held += n;

    return NGX_OK;
}


static inline void
ngx_ext_writer_release(ngx_ext_writer_t *w)
{
    w->end += w->held;
    w->held = 0;
}


template <size_t N>
static inline ngx_int_t
ngx_ext_writer_lit(ngx_ext_writer_t *w, const char (&s)[N])
{
    return ngx_ext_writer_append(w, s, N - 1);
}


/* a string literal as an ngx_str_t, for ngx_ext_writer_parts() */

template <size_t N>
static inline ngx_str_t
ngx_ext_lit(const char (&s)[N])
{
    ngx_str_t  str = { N - 1, (u_char *) s };

    return str;
}


#endif /* _NGINX_EXT_WRITER_H_INCLUDED_ */
