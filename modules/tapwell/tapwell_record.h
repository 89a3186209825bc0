
/*
 * What the three record sources share: the tables of header names and the
 * redaction lookups (tapwell_redact.cpp), the request body as the merged
 * record takes it (tapwell_body.cpp), and the parts the record is built
 * from (tapwell_record.cpp).
 */


#ifndef _TAPWELL_RECORD_H_INCLUDED_
#define _TAPWELL_RECORD_H_INCLUDED_


#include "tapwell.h"


/* bits of the well-known headers, as in ngx_ext_held_apart_names */
#define NGX_EXT_HDR_CONTENT_TYPE    0x001
#define NGX_EXT_HDR_CONTENT_LENGTH  0x002
#define NGX_EXT_HDR_LAST_MODIFIED   0x080

#define ngx_ext_nelts(a)  (sizeof(a) / sizeof((a)[0]))


/* a header name known when compiling, with the hash compared first */
typedef struct {
    ngx_uint_t                   hash;
    size_t                       len;
    const char                  *name;
} ngx_ext_hdr_name_t;


#define ngx_ext_hdr_name(s)  { ngx_ext_hash_lc(s, sizeof(s) - 1),             \
                               sizeof(s) - 1, s }


typedef struct {
    ngx_uint_t   log_headers;
    ngx_uint_t   log_payload;
    ngx_uint_t   truncate_request_body;
    ngx_uint_t   truncate_response_body;
    /* the bodies' pieces in memory; a buffer also in a file is not one */
    ngx_chain_t *request_body;
    size_t       request_body_len;
    ngx_chain_t *response_body;
    size_t       response_body_len;
    ngx_str_t    request_id;
    /* the worker's mode, read once for the record */
    ngx_str_t    mode;
    /* a request body read from its temporary file: one piece */
    ngx_chain_t  file_link;
    ngx_buf_t    file_buf;
    /* the response body: one piece */
    ngx_chain_t  response_link;
    ngx_buf_t    response_buf;
} ngx_ext_merged_parts_t;


/* tables of names and redaction (tapwell_redact.cpp) */

/* what a redacted value becomes in both record forms */
extern ngx_str_t  ngx_ext_redact_mask;

ngx_int_t ngx_ext_hdr_index(const ngx_ext_hdr_name_t *names, ngx_uint_t n,
    ngx_uint_t hash, ngx_str_t *key);
ngx_uint_t ngx_ext_held_apart(ngx_uint_t hash, ngx_str_t *key);
ngx_uint_t ngx_ext_redacted(const ngx_ext_redact_t *redact, ngx_uint_t hash,
    ngx_str_t *name);
ngx_uint_t ngx_ext_redacted_builtin(const ngx_ext_redact_t *redact,
    ngx_uint_t bit);


/* the request body (tapwell_body.cpp) */

/*
 * Finds the body: its pieces in memory, or, with ext_force_read_payload_file,
 * the length of its temporary file (*in_file set).  What cannot be carried
 * is marked truncated.
 */
void ngx_ext_request_body_find(ngx_http_request_t *r,
    ngx_ext_merged_parts_t *parts, ngx_uint_t *in_file);
/*
 * Reads the temporary file into the request's pool, as the body's one
 * piece: NGX_OK; NGX_DECLINED when the file does not read as found (the
 * body is then marked missing); NGX_ERROR for want of memory.
 */
ngx_int_t ngx_ext_request_body_load(ngx_http_request_t *r,
    ngx_ext_merged_parts_t *parts);
void ngx_ext_request_body_free(ngx_http_request_t *r,
    ngx_ext_merged_parts_t *parts);
/*
 * The base64 of the first len bytes of the pieces, into dst: the end of
 * what was written, or NULL when the pieces hold fewer bytes.
 */
u_char *ngx_ext_body_encode(u_char *dst, ngx_chain_t *cl, size_t len);


#endif /* _TAPWELL_RECORD_H_INCLUDED_ */
