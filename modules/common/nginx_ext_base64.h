
/*
 * Base64 (RFC 4648, with '=' padding), byte for byte what
 * ngx_encode_base64() writes, at two table lookups per three input bytes.
 * A body can be encoded from several pieces (a chain of buffers) without
 * being copied first: the 0-2 bytes that do not make a group carry over to
 * the next piece.
 */


#ifndef _NGINX_EXT_BASE64_H_INCLUDED_
#define _NGINX_EXT_BASE64_H_INCLUDED_


#include "ngx_ext_nginx.h"


typedef struct {
    /* the third byte only while a group is completed */
    u_char   carry[3];
    size_t   ncarry;
} ngx_ext_base64_t;


/* the whole of src; returns the end of what was written */
u_char *ngx_ext_encode_base64(u_char *dst, const u_char *src, size_t len);

/*
 * Piecewise: init, one update per piece, final.  Every update and the final
 * return the end of what they wrote; all of them together write
 * ngx_base64_encoded_length() of the sum of the pieces.
 */
void ngx_ext_base64_init(ngx_ext_base64_t *b);
u_char *ngx_ext_base64_update(ngx_ext_base64_t *b, u_char *dst,
    const u_char *src, size_t len);
u_char *ngx_ext_base64_final(ngx_ext_base64_t *b, u_char *dst);


#endif /* _NGINX_EXT_BASE64_H_INCLUDED_ */
