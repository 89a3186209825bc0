
/*
 * The request body as the merged record carries it: its pieces in memory
 * where nginx keeps them, or the temporary file read back, and the base64
 * of those pieces.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_base64.h"
#include "tapwell_record.h"


static ngx_fd_t ngx_ext_open_temp_file(ngx_http_request_t *r,
    ngx_uint_t *opened);
static ngx_int_t ngx_get_request_payload_from_file(ngx_http_request_t *r,
    u_char *request_body, size_t request_body_len);


/* the request body's length, and where it is */

void
ngx_ext_request_body_find(ngx_http_request_t *r,
    ngx_ext_merged_parts_t *parts, ngx_uint_t *in_file)
{
    size_t                     len;
    ngx_fd_t                   fd;
    ngx_buf_t                 *b;
    ngx_str_t                 *name;
    ngx_uint_t                 opened;
    ngx_chain_t               *cl;
    ngx_file_info_t            fi;
    ngx_http_request_body_t   *rb;

    *in_file = 0;

    rb = r->request_body;

    if (rb == NULL) {
        return;
    }

    if (rb->temp_file == NULL && rb->bufs) {
        len = 0;

        for (cl = rb->bufs; cl; cl = cl->next) {
            b = cl->buf;

            if (ngx_buf_in_memory(b) && !b->in_file) {
                len += b->last - b->pos;
            }
        }

        parts->request_body = rb->bufs;
        parts->request_body_len = len;

        /* what the chain does not hold is not made up */
        if (r->headers_in.content_length_n > (off_t) len) {
            parts->truncate_request_body = 1;
        }

        return;
    }

    if (rb->temp_file == NULL) {
        return;
    }

    if (!ngx_ext->force_read_payload_file) {
        ngx_ext_count(ngx_ext->log_stats.body_in_temp_file);
        parts->truncate_request_body = 1;
        return;
    }

    name = &rb->temp_file->file.name;

    fd = ngx_ext_open_temp_file(r, &opened);

    if (fd == NGX_INVALID_FILE) {
        parts->truncate_request_body = 1;
        return;
    }

    if (ngx_fd_info(fd, &fi) == NGX_FILE_ERROR) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, ngx_errno,
                      "qv: Failed to get temp file size: %V", name);
        ngx_ext_count(ngx_ext->log_stats.file_size_read_fail);
        parts->truncate_request_body = 1;

    } else {
        parts->request_body_len = (size_t) ngx_file_size(&fi);
        *in_file = 1;

        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "qv: Temp file size: %uz", parts->request_body_len);
    }

    if (opened) {
        (void) ngx_close_file(fd);
    }
}


/* the temporary file's contents into the request's pool */

ngx_int_t
ngx_ext_request_body_load(ngx_http_request_t *r,
    ngx_ext_merged_parts_t *parts)
{
    u_char     *p;
    ngx_int_t   rc;
    ngx_buf_t  *b;

    p = (u_char *) ngx_palloc(r->pool, parts->request_body_len);
    if (p == NULL) {
        return NGX_ERROR;
    }

    rc = ngx_get_request_payload_from_file(r, p, parts->request_body_len);

    if (rc == NGX_ERROR || (size_t) rc != parts->request_body_len) {
        ngx_pfree(r->pool, p);

        /* the record says the body is missing rather than being wrong */
        parts->request_body_len = 0;
        parts->truncate_request_body = 1;

        return NGX_DECLINED;
    }

    b = &parts->file_buf;
    ngx_memzero(b, sizeof(ngx_buf_t));

    b->start = p;
    b->pos = p;
    b->last = p + parts->request_body_len;
    b->end = b->last;
    b->memory = 1;

    parts->file_link.buf = b;
    parts->file_link.next = NULL;
    parts->request_body = &parts->file_link;

    return NGX_OK;
}


/* a body read from its file is given back as soon as its record is built */

void
ngx_ext_request_body_free(ngx_http_request_t *r,
    ngx_ext_merged_parts_t *parts)
{
    if (parts->request_body == &parts->file_link) {
        ngx_pfree(r->pool, parts->file_buf.start);
        parts->request_body = NULL;
    }
}


/*
 * The pieces are taken as ngx_ext_request_body_find() counted them, so
 * that they are encoded where they lie.
 */

u_char *
ngx_ext_body_encode(u_char *dst, ngx_chain_t *cl, size_t len)
{
    size_t             n;
    ngx_buf_t         *b;
    ngx_ext_base64_t   b64;

    ngx_ext_base64_init(&b64);

    for ( /* void */ ; cl && len; cl = cl->next) {
        b = cl->buf;

        if (!ngx_buf_in_memory(b) || b->in_file) {
            continue;
        }

        n = ngx_min((size_t) (b->last - b->pos), len);

        dst = ngx_ext_base64_update(&b64, dst, b->pos, n);
        len -= n;
    }

    if (len) {
        return NULL;
    }

    return ngx_ext_base64_final(&b64, dst);
}


/*
 * nginx unlinks a temporary body file as soon as it is made and keeps only
 * its descriptor, so the file is read through that descriptor; only a
 * persistent file (client_body_in_file_only) is opened by its name again.
 */

static ngx_fd_t
ngx_ext_open_temp_file(ngx_http_request_t *r, ngx_uint_t *opened)
{
    ngx_fd_t    fd;
    ngx_str_t  *name;

    *opened = 0;

    fd = r->request_body->temp_file->file.fd;

    if (fd != NGX_INVALID_FILE) {
        return fd;
    }

    name = &r->request_body->temp_file->file.name;

    fd = ngx_open_file(name->data, NGX_FILE_RDONLY, NGX_FILE_OPEN, 0);

    if (fd == NGX_INVALID_FILE) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, ngx_errno,
                      "qv: Failed to open temp file: %V", name);
        ngx_ext_count(ngx_ext->log_stats.file_open_fail);
        return NGX_INVALID_FILE;
    }

    *opened = 1;

    return fd;
}


/*
 * The temporary file's contents, read in 4096-byte chunks; the bytes read,
 * or NGX_ERROR when the file cannot be opened or holds more than expected.
 */

static ngx_int_t
ngx_get_request_payload_from_file(ngx_http_request_t *r, u_char *request_body,
    size_t request_body_len)
{
    off_t       offset;
    size_t      total;
    ssize_t     n;
    ngx_int_t   rc;
    ngx_uint_t  opened;
    ngx_file_t  file;
    ngx_str_t  *name;
    u_char      chunk[4096];

    name = &r->request_body->temp_file->file.name;

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "qv: Reading body from file: %V", name);

    ngx_memzero(&file, sizeof(ngx_file_t));

    file.name = *name;
    file.log = r->connection->log;
    file.fd = ngx_ext_open_temp_file(r, &opened);

    if (file.fd == NGX_INVALID_FILE) {
        return NGX_ERROR;
    }

    rc = 0;
    total = 0;
    offset = 0;

    for ( ;; ) {
        n = ngx_read_file(&file, chunk, sizeof(chunk), offset);

        if (n <= 0) {
            break;
        }

        if (total + n > request_body_len) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "qv: Read payload of len %uz from temp file: %V, "
                          "exceeds the expected length %uz",
                          total + n, name, request_body_len);
            ngx_ext_count(ngx_ext->log_stats.file_payload_too_big);
            rc = NGX_ERROR;
            break;
        }

        ngx_memcpy(request_body + total, chunk, n);

        total += n;
        offset += n;
    }

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "qv: Read payload of len %uz from temp file: %V",
                  total, name);

    if (opened) {
        (void) ngx_close_file(file.fd);
    }

    return rc == NGX_ERROR ? NGX_ERROR : (ngx_int_t) total;
}
