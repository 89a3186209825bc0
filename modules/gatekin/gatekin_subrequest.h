
/*
 * The authorization subrequest: nginx's own, made a POST with a private
 * header list, the client's lines and the eight headers that describe the
 * main request.
 */


#ifndef _GATEKIN_SUBREQUEST_H_INCLUDED_
#define _GATEKIN_SUBREQUEST_H_INCLUDED_


#include "ngx_ext_nginx.h"


/*
 * As ngx_http_subrequest(); all that can fail is done before nginx
 * creates the subrequest, so a failure leaves the main request as it was.
 */
ngx_int_t ngx_gatekin_subrequest(ngx_http_request_t *r, ngx_str_t *uri,
    ngx_str_t *args, ngx_http_request_t **psr,
    ngx_http_post_subrequest_t *ps, ngx_uint_t flags);


#endif /* _GATEKIN_SUBREQUEST_H_INCLUDED_ */
