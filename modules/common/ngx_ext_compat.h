
/*
 * The differences between the nginx versions of scripts/versions, each
 * behind one helper, so that the modules' code reads the same on all of
 * them.  Included by ngx_ext_nginx.h, after nginx's headers.  A version
 * whose API changed again gets its nginx_version check here, nowhere else.
 */


#ifndef _NGX_EXT_COMPAT_H_INCLUDED_
#define _NGX_EXT_COMPAT_H_INCLUDED_


#if (nginx_version < 1022000)
#error "these modules need nginx 1.22.0 or newer"
#endif


/*
 * A header that may come in several lines (Cache-Control, and the
 * client's Cookie and X-Forwarded-For).  From 1.23.0 nginx links the lines
 * through ngx_table_elt_t.next and keeps the first; 1.22 keeps an array of
 * pointers to them.  Every line counts on both: an authorizer's
 * "no-store" in a second Cache-Control line must not be missed.
 *
 *     ngx_ext_lines_t   lines = ngx_ext_lines(sr->headers_out.cache_control);
 *
 *     for (h = ngx_ext_lines_first(lines, &i); h;
 *          h = ngx_ext_lines_next(lines, h, &i))
 */

#if (nginx_version >= 1023000)

typedef ngx_table_elt_t  *ngx_ext_lines_t;

#define ngx_ext_lines(field)         (field)

static inline ngx_table_elt_t *
ngx_ext_lines_first(ngx_ext_lines_t lines, ngx_uint_t *i)
{
    *i = 0;
    return lines;
}


static inline ngx_table_elt_t *
ngx_ext_lines_next(ngx_ext_lines_t lines, ngx_table_elt_t *h, ngx_uint_t *i)
{
    (void) lines;
    ++*i;
    return h->next;
}


static inline bool
ngx_ext_lines_empty(ngx_ext_lines_t lines)
{
    return lines == NULL;
}


/* a copied line leaves the others of its header behind */
#define ngx_ext_line_unlink(h)       (h)->next = NULL

#else

typedef ngx_array_t  *ngx_ext_lines_t;

#define ngx_ext_lines(field)         (&(field))

static inline ngx_table_elt_t *
ngx_ext_lines_first(ngx_ext_lines_t lines, ngx_uint_t *i)
{
    *i = 0;

    if (lines == NULL || lines->nelts == 0) {
        return NULL;
    }

    return ((ngx_table_elt_t **) lines->elts)[0];
}


static inline ngx_table_elt_t *
ngx_ext_lines_next(ngx_ext_lines_t lines, ngx_table_elt_t *h, ngx_uint_t *i)
{
    (void) h;

    if (++*i >= lines->nelts) {
        return NULL;
    }

    return ((ngx_table_elt_t **) lines->elts)[*i];
}


static inline bool
ngx_ext_lines_empty(ngx_ext_lines_t lines)
{
    return lines == NULL || lines->nelts == 0;
}


/* 1.22's lines are not linked to each other */
#define ngx_ext_line_unlink(h)       (void) (h)

#endif


/*
 * Whether nginx has given the request up while it was blocked.  1.25.4
 * marks the main request; before, a termination while blocked leaves only
 * the connection's error, and c->write->handler then runs the finalizer
 * nginx set (for an active request not given up, the same handler as
 * r->write_event_handler).
 */

static inline bool
ngx_ext_request_terminated(ngx_http_request_t *r)
{
#if (nginx_version >= 1025004)
    return r->main->terminated;
#else
    return r->connection->error;
#endif
}


#endif /* _NGX_EXT_COMPAT_H_INCLUDED_ */
