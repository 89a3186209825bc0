
/*
 * gatekin: external authorization of requests in the access phase.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"
#include "nginx_ext_gates.h"
#include "gatekin_cache.h"
#include "nginx_ext_status.h"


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


typedef struct {
    ngx_str_t                 uri;
    ngx_array_t              *vars;
    ngx_flag_t                ext_auth_fail_allow;
    ngx_gatekin_cache_conf_t  cache;
} ngx_http_auth_request_conf_t;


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


/* a request variable of the shared runtime and where its index goes */
typedef struct {
    ngx_str_t                *name;
    ngx_uint_t               *index;
} ngx_http_auth_request_index_t;


static ngx_int_t ngx_http_auth_request_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_auth_handle_reauth(ngx_http_request_t *r);
static ngx_int_t ngx_http_auth_cache_hit(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx);
static ngx_int_t ngx_http_auth_fail_allow(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, const char *cause);
static ngx_int_t ngx_http_auth_decided(ngx_http_request_t *r,
    ngx_ext_status_counter_e counter, const char *decision, ngx_int_t rc);
static void ngx_http_auth_failed_open(ngx_http_request_t *r,
    ngx_uint_t status, const char *cause);
static void ngx_http_auth_log_status(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx);
static ngx_int_t ngx_http_auth_send_subrequest(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx);
static void ngx_http_auth_post_read_callback(ngx_http_request_t *r);
static ngx_int_t ngx_http_auth_request_done(ngx_http_request_t *r,
    void *data, ngx_int_t rc);
static ngx_int_t ngx_http_get_opc_endpoint_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);

static ngx_int_t ngx_http_request_custom_subrequest(ngx_http_request_t *r,
    ngx_str_t *uri, ngx_str_t *args, ngx_http_request_t **psr,
    ngx_http_post_subrequest_t *ps, ngx_uint_t flags);
static ngx_int_t ngx_http_auth_add_headers(ngx_http_request_t *r,
    ngx_list_t *headers);
static u_char *ngx_http_auth_write_msec(u_char *buf, long ms);
static ngx_table_elt_t *ngx_http_auth_push_header(ngx_list_t *headers,
    ngx_http_auth_header_e name);
static ngx_int_t ngx_http_auth_push_variable(ngx_http_request_t *r,
    ngx_list_t *headers, ngx_http_auth_header_e name, ngx_uint_t index,
    ngx_atomic_t *failed);
static ngx_int_t ngx_http_parallel_list_copy(ngx_http_request_t *r,
    ngx_list_t *dest, ngx_list_t *src, ngx_uint_t n, size_t size);
static ngx_uint_t ngx_http_parallel_list_get_count(ngx_list_t *list);

static ngx_int_t ngx_http_auth_request_set_variables(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx);
static ngx_int_t ngx_http_auth_request_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);

static ngx_int_t ngx_http_auth_request_read_variables(ngx_conf_t *cf);
static ngx_int_t ngx_ext_auth_http_body_add_variables(ngx_conf_t *cf);
static ngx_int_t ngx_http_auth_request_init(ngx_conf_t *cf);
static void *ngx_http_auth_request_create_conf(ngx_conf_t *cf);
static char *ngx_http_auth_request_merge_conf(ngx_conf_t *cf,
    void *parent, void *child);
static char *ngx_http_auth_request(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_auth_request_set(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_set_auth_fail(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static ngx_int_t ngx_http_auth_status_handler(ngx_http_request_t *r);
static char *ngx_http_auth_status(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static ngx_int_t ngx_http_auth_request_init_process(ngx_cycle_t *cycle);
static void ngx_http_auth_request_exit(ngx_cycle_t *cycle);


static ngx_command_t  ngx_http_auth_request_commands[] = {

    { ngx_string("ext_auth_request"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_auth_request,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_auth_request_set"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE2,
      ngx_http_auth_request_set,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_auth_fail_allow"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_set_auth_fail,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_status"),
      NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_NOARGS,
      ngx_http_auth_status,
      0,
      0,
      NULL },

    { ngx_string("ext_auth_cache_zone"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE2,
      ngx_gatekin_cache_zone,
      0,
      0,
      NULL },

    { ngx_string("ext_auth_cache"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_gatekin_cache,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_auth_request_conf_t, cache),
      NULL },

    { ngx_string("ext_auth_cache_key"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_gatekin_cache_key,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_auth_request_conf_t, cache),
      NULL },

    { ngx_string("ext_auth_cache_valid"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_1MORE,
      ngx_gatekin_cache_valid,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_auth_request_conf_t, cache),
      NULL },

    { ngx_string("ext_auth_cache_body"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_conf_set_flag_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_auth_request_conf_t, cache.body),
      NULL },

      ngx_null_command
};


extern "C" {
extern ngx_module_t  gatekin;
}


static ngx_http_module_t  ngx_http_auth_request_module_ctx = {
    ngx_http_auth_request_read_variables,  /* preconfiguration */
    ngx_http_auth_request_init,            /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_auth_request_create_conf,     /* create location configuration */
    ngx_http_auth_request_merge_conf       /* merge location configuration */
};


extern "C" {

ngx_module_t  gatekin = {
    NGX_MODULE_V1,
    &ngx_http_auth_request_module_ctx,     /* module context */
    ngx_http_auth_request_commands,        /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    ngx_http_auth_request_init_process,    /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    ngx_http_auth_request_exit,            /* exit master */
    NGX_MODULE_V1_PADDING
};

}


/*
 * The one instance of the state shared with tapwell.  gatekin uses it by
 * its own name, bound inside this object; tapwell finds it by the exported
 * alias in the gatekin its configuration loads.  A reload that loads
 * gatekin from another path maps a second copy while the first is still
 * loaded: an exported name that gatekin used itself would bind to the
 * first.
 */

extern "C" {
ngx_ext_shared_t  ngx_gatekin_state;

extern ngx_ext_shared_t  ngx_gatekin_shared_state
    __attribute__((visibility("default"), alias("ngx_gatekin_state")));
}


static ngx_str_t  ngx_http_request_id = ngx_string("request_id");
static ngx_str_t  ngx_http_x_request_uri = ngx_string("request_uri");
static ngx_str_t  ngx_http_x_request_method = ngx_string("request_method");
static ngx_str_t  ngx_http_x_host = ngx_string("host");
static ngx_str_t  ngx_http_x_remote_addr = ngx_string("remote_addr");
static ngx_str_t  ngx_http_x_remote_port = ngx_string("remote_port");
static ngx_str_t  ngx_http_x_forwarded_for =
    ngx_string("proxy_add_x_forwarded_for");
static ngx_str_t  ngx_http_x_forwarded_proto = ngx_string("scheme");


static ngx_str_t  ngx_http_post_method = ngx_string("POST");

/* an authorizer that fails fails every request: one line a second */
static ngx_ext_note_t  ngx_http_auth_unexpected_note;
static ngx_ext_note_t  ngx_http_auth_failed_open_note;


/*
 * The client's lines that the subrequest leaves out: the eight that the
 * module sets itself (an authorizer reading the first of two would judge
 * the client's word), and Transfer-Encoding, as the body read for the
 * authorizer goes with its length.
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


/* the lowercase keys of the added headers */

static u_char  *ngx_http_auth_own_lowcase[] = {
    (u_char *) "x-request-id",
    (u_char *) "x-req-uri",
    (u_char *) "x-method",
    (u_char *) "x-req-host",
    (u_char *) "x-client-addr",
    (u_char *) "x-req-time",
    (u_char *) "x-forwarded-for",
    (u_char *) "x-forwarded-proto"
};


static ngx_http_variable_t  ngx_http_upstream_vars[] = {

    { ngx_string("opc_endpoint"), NULL,
      ngx_http_get_opc_endpoint_variable, 0,
      NGX_HTTP_VAR_NOCACHEABLE, 0 },

    { ngx_string("ext_auth_decision"), NULL, ngx_ext_status_variable,
      NGX_EXT_VAR_AUTH_DECISION, 0, 0 },

    { ngx_string("ext_auth_status"), NULL, ngx_ext_status_variable,
      NGX_EXT_VAR_AUTH_STATUS, 0, 0 },

      ngx_http_null_variable
};


/* the request variables both modules read, resolved in this order */

static ngx_http_auth_request_index_t  ngx_http_auth_request_indexes[] = {
    { &ngx_http_request_id,
      &ngx_gatekin_state.request_id_var_index },
    { &ngx_http_x_request_uri,
      &ngx_gatekin_state.x_request_uri_var_index },
    { &ngx_http_x_request_method,
      &ngx_gatekin_state.x_request_method_var_index },
    { &ngx_http_x_host,
      &ngx_gatekin_state.x_host_var_index },
    { &ngx_http_x_remote_addr,
      &ngx_gatekin_state.x_remote_addr_var_index },
    { &ngx_http_x_remote_port,
      &ngx_gatekin_state.x_remote_port_var_index },
    { &ngx_http_x_forwarded_for,
      &ngx_gatekin_state.x_forwarded_for_var_index },
    { &ngx_http_x_forwarded_proto,
      &ngx_gatekin_state.x_forwarded_proto_var_index }
};


/* the context is plain data in the request pool: nothing to destroy */
static_assert(std::is_trivially_destructible<
                  ngx_http_auth_request_ctx_t>::value,
              "request context must not need a destructor");


static ngx_int_t
ngx_http_auth_request_handler(ngx_http_request_t *r)
{
    ngx_int_t                      rc;
    ngx_ext_gate_e                 gate;
    ngx_ext_gates_t                gates;
    ngx_http_auth_request_ctx_t   *ctx;
    ngx_http_auth_request_conf_t  *arcf;

    ngx_ext_count(ngx_ext->auth_stats.req);

    arcf = (ngx_http_auth_request_conf_t *)
               ngx_http_get_module_loc_conf(r, gatekin);

    ctx = (ngx_http_auth_request_ctx_t *) ngx_http_get_module_ctx(r, gatekin);

    /*
     * The gates are asked on the first entry only: once the authorizer
     * is asked, the request finishes with its verdict, whatever backoff
     * or policy arrives meanwhile.
     */

    if (ctx != NULL) {
        rc = ngx_gatekin_cache_resume(ctx);

        if (rc == NGX_AGAIN) {
            return NGX_AGAIN;
        }

        if (rc == NGX_OK) {
            goto cache;
        }

        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "ctx->send_subrequest_with_body %ui\n",
                      ctx->send_subrequest_with_body);

        if (ctx->send_subrequest_with_body != 1) {
            return ngx_http_auth_handle_reauth(r);
        }

        ctx->send_subrequest_with_body = 0;

        rc = ngx_http_auth_send_subrequest(r, ctx);

        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "subrequest sent, rc:%i", rc);

        if (rc == NGX_OK) {
            return NGX_AGAIN;
        }

        return ngx_http_auth_fail_allow(r, arcf, "subrequest not sent");
    }

    gate = ngx_ext_gates_authorize(r, &gates, arcf->uri.len != 0,
                                   arcf->ext_auth_fail_allow);

    switch (gate) {

    case NGX_EXT_GATE_BACKOFF:
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "ngx_http_auth_request_handler: "
                      "skipping logs due to backoff");
        ngx_ext_count(ngx_ext->auth_stats.log_skipped_in_backoff);

        if (arcf->uri.len) {
            return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_BACKOFF,
                                         "backoff", NGX_DECLINED);
        }

        return NGX_DECLINED;

    case NGX_EXT_GATE_UNPROTECTED:
        ngx_ext_count(ngx_ext->auth_stats.req_declined_ok);
        return NGX_DECLINED;

    case NGX_EXT_GATE_BYPASS:
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "Auth: Request bypassed");
        return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_BYPASS, "bypass",
                                     NGX_DECLINED);

    default:
        break;
    }

    ctx = (ngx_http_auth_request_ctx_t *)
              ngx_pcalloc(r->pool, sizeof(ngx_http_auth_request_ctx_t));
    if (ctx == NULL) {
        ngx_ext_count(ngx_ext->auth_stats.alloc_fail);
        return ngx_http_auth_fail_allow(r, arcf, "no memory");
    }

    ngx_http_set_ctx(r, ctx, gatekin);

    ctx->gates = gates;

    if (gate == NGX_EXT_GATE_NOLOG) {
        ngx_ext_count(ngx_ext->auth_stats.logging_disabled);
        return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_NOLOGGING,
                                     "nologging", NGX_OK);
    }

cache:

    rc = ngx_gatekin_cache_lookup(r, &arcf->cache, arcf->vars, ctx);

    if (rc == NGX_AGAIN) {
        return NGX_AGAIN;
    }

    if (rc == NGX_OK) {
        return ngx_http_auth_cache_hit(r, ctx);
    }

    if (r->headers_in.content_length_n > 0 || r->headers_in.chunked) {
        ngx_ext_count(ngx_ext->auth_stats.req_has_body);

        ctx->waiting_more_body = 1;

        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "auth request handler body present %O",
                      r->headers_in.content_length_n);

        rc = ngx_http_read_client_request_body(r,
                                          ngx_http_auth_post_read_callback);

        if (rc == NGX_ERROR || rc >= NGX_HTTP_SPECIAL_RESPONSE) {
            ngx_ext_count(ngx_ext->auth_stats.read_body_error);

            if (rc == NGX_ERROR) {
                /* nginx drops its reference itself only for a status */
                r->main->count--;
            }

            return rc;
        }

        if (rc == NGX_AGAIN) {
            ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                          "auth request handler "
                          "ngx_http_read_client_request_body "
                          "returned NGX_AGAIN");

            ctx->waiting_more_body = 1;
            rc = NGX_DONE;

        } else {
            /*
             * the body was complete at once: the post-read callback has
             * already run the phases and sent the subrequest
             */

            ctx->waiting_more_body = 0;

            ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                          "auth request handler "
                          "ngx_http_read_client_request_body returned %i",
                          rc);

            rc = NGX_AGAIN;
        }

        /*
         * Drop the reference that reading the body took, now rather than
         * in the post-read callback: if reading fails later, nginx
         * finalizes the request without calling the callback, and the
         * reference would keep the request alive for good.  The request
         * may be gone after this call, so nothing touches it afterwards.
         */

        ngx_http_finalize_request(r, NGX_DONE);

        return rc;
    }

    if (ngx_http_auth_send_subrequest(r, ctx) != NGX_OK) {
        return ngx_http_auth_fail_allow(r, arcf, "subrequest not sent");
    }

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "ngx_http_auth_request_handler returning NGX_AGAIN");

    return NGX_AGAIN;
}


/* a decision from the cache, given as the authorizer's answer is */

static ngx_int_t
ngx_http_auth_cache_hit(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx)
{
    ngx_http_post_subrequest_t  *ps;

    /* as after a subrequest, for $opc_endpoint after internal redirects */

    ps = (ngx_http_post_subrequest_t *)
             ngx_palloc(r->pool, sizeof(ngx_http_post_subrequest_t));
    if (ps == NULL) {
        ngx_ext_count(ngx_ext->auth_stats.req_error);
        return NGX_ERROR;
    }

    ps->handler = ngx_http_auth_request_done;
    ps->data = ctx;

    r->post_subrequest = ps;

    return ngx_http_auth_handle_reauth(r);
}


static ngx_int_t
ngx_http_auth_handle_reauth(ngx_http_request_t *r)
{
    ngx_table_elt_t               *h, *ho;
    ngx_http_request_t            *sr;
    ngx_http_auth_request_ctx_t   *ctx;
    ngx_http_auth_request_conf_t  *arcf;

    arcf = (ngx_http_auth_request_conf_t *)
               ngx_http_get_module_loc_conf(r, gatekin);
    ctx = (ngx_http_auth_request_ctx_t *) ngx_http_get_module_ctx(r, gatekin);

    if (!ctx->done) {
        ngx_ext_count(ngx_ext->auth_stats.req_again);
        return NGX_AGAIN;
    }

    /*
     * set the variables explicitly now, so that they survive internal
     * redirects that clear the module contexts
     */

    ngx_http_auth_log_status(r, ctx);

    if (ngx_http_auth_request_set_variables(r, arcf, ctx) != NGX_OK) {
        ngx_ext_count(ngx_ext->auth_stats.req_error);
        return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_FAIL, "fail",
                                     NGX_ERROR);
    }

    ngx_gatekin_cache_update(r, &arcf->cache, arcf->vars, ctx);

    if (ctx->status == NGX_HTTP_FORBIDDEN) {
        ngx_ext_count(ngx_ext->auth_stats.req_forbidden);
        return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_DENY_403, "deny",
                                     NGX_HTTP_FORBIDDEN);
    }

    if (ctx->status == NGX_HTTP_UNAUTHORIZED) {
        sr = ctx->subrequest;

        h = sr ? sr->headers_out.www_authenticate
               : ngx_gatekin_cache_challenge(ctx);

        if (h == NULL && sr && sr->upstream) {
            h = sr->upstream->headers_in.www_authenticate;
        }

        if (h) {
            ho = (ngx_table_elt_t *) ngx_list_push(&r->headers_out.headers);
            if (ho == NULL) {
                ngx_ext_count(ngx_ext->auth_stats.req_error);
                return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_FAIL,
                                             "fail", NGX_ERROR);
            }

            /*
             * only the first challenge is passed on; the copy is not
             * linked to the others, which are not in this request's list
             */

            *ho = *h;
            ho->next = NULL;

            r->headers_out.www_authenticate = ho;
        }

        ngx_ext_count(ngx_ext->auth_stats.req_unauthorized);
        return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_DENY_401, "deny",
                                     NGX_HTTP_UNAUTHORIZED);
    }

    if (ctx->status >= NGX_HTTP_OK
        && ctx->status < NGX_HTTP_SPECIAL_RESPONSE)
    {
        ngx_ext_count(ngx_ext->auth_stats.req_special);
        ngx_ext_count(ngx_ext->auth_stats.req_ok);

        /* the authorizer failed and its failure was let through */
        if (ctx->failed_open) {
            ngx_http_auth_failed_open(r, ctx->auth_status, NULL);
            return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_FAIL_ALLOW,
                                         "fail_allow", NGX_OK);
        }

        return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_ALLOW, "allow",
                                     NGX_OK);
    }

    if (ngx_ext_note(&ngx_http_auth_unexpected_note, 1)) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "auth request unexpected status: %ui, "
                      "%ui requests since the last line",
                      ctx->status, ngx_http_auth_unexpected_note.count);
        ngx_http_auth_unexpected_note.count = 0;
    }

    if (arcf->ext_auth_fail_allow) {
        ngx_ext_count(ngx_ext->auth_stats.req_ok);
        ngx_http_auth_failed_open(r, ctx->status, NULL);
        return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_FAIL_ALLOW,
                                     "fail_allow", NGX_OK);
    }

    ngx_ext_count(ngx_ext->auth_stats.req_unauthorized);
    return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_FAIL, "fail",
                                 NGX_HTTP_INTERNAL_SERVER_ERROR);
}


static ngx_int_t
ngx_http_auth_fail_allow(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, const char *cause)
{
    if (arcf->ext_auth_fail_allow) {
        ngx_ext_count(ngx_ext->auth_stats.failure_overridden);
        ngx_http_auth_failed_open(r, 0, cause);
        return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_FAIL_ALLOW,
                                     "fail_allow", NGX_OK);
    }

    return ngx_http_auth_decided(r, NGX_EXT_STATUS_AUTH_FAIL, "fail",
                                 NGX_ERROR);
}


/* the decision, for $ext_auth_decision and the status page */

static ngx_int_t
ngx_http_auth_decided(ngx_http_request_t *r, ngx_ext_status_counter_e counter,
    const char *decision, ngx_int_t rc)
{
    ngx_ext_status_add(counter, 1);
    ngx_ext_status_set(r, NGX_EXT_VAR_AUTH_DECISION, decision);

    return rc;
}


/*
 * A failure let through is logged as the unexpected status is: at most
 * once a second, with the number of requests since the last line.
 */

static void
ngx_http_auth_failed_open(ngx_http_request_t *r, ngx_uint_t status,
    const char *cause)
{
    ngx_ext_note_t  *note;

    note = &ngx_http_auth_failed_open_note;

    if (!ngx_ext_note(note, 1)) {
        return;
    }

    if (cause) {
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "auth request failure let through: %s, "
                      "%ui requests since the last line",
                      cause, note->count);

    } else {
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "auth request failure let through: status %ui, "
                      "%ui requests since the last line",
                      status, note->count);
    }

    note->count = 0;
}


/* $ext_auth_status: what the authorizer answered, before any override */

static void
ngx_http_auth_log_status(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx)
{
    u_char      *p;
    ngx_str_t    value;
    ngx_uint_t   status;

    status = ctx->auth_status ? ctx->auth_status : ctx->status;

    /* a subrequest that ended without a status has nothing to show */
    if (status == 0) {
        return;
    }

    p = (u_char *) ngx_pnalloc(r->pool, NGX_INT_T_LEN);
    if (p == NULL) {
        return;
    }

    value.data = p;
    value.len = ngx_sprintf(p, "%ui", status) - p;

    ngx_ext_status_set_str(r, NGX_EXT_VAR_AUTH_STATUS, &value);
}


static ngx_int_t
ngx_http_auth_send_subrequest(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx)
{
    ngx_http_request_t            *sr;
    ngx_http_post_subrequest_t    *ps;
    ngx_http_auth_request_conf_t  *arcf;

    arcf = (ngx_http_auth_request_conf_t *)
               ngx_http_get_module_loc_conf(r, gatekin);

    ps = (ngx_http_post_subrequest_t *)
             ngx_palloc(r->pool, sizeof(ngx_http_post_subrequest_t));
    if (ps == NULL) {
        return NGX_ERROR;
    }

    ps->handler = ngx_http_auth_request_done;
    ps->data = ctx;

    if (ngx_http_request_custom_subrequest(r, &arcf->uri, NULL, &sr, ps,
                                           NGX_HTTP_SUBREQUEST_WAITED)
        != NGX_OK)
    {
        ngx_ext_count(ngx_ext->auth_stats.sr_send_fail);
        return NGX_ERROR;
    }

    ngx_ext_count(ngx_ext->auth_stats.sr_sent);
    ngx_ext_status_add(NGX_EXT_STATUS_AUTH_SUBREQUESTS, 1);

    /* the authorizer's response body is never passed on */
    sr->header_only = 1;

    ctx->subrequest = sr;

    /*
     * nginx reads post_subrequest of subrequests only; on the main request
     * it lets $opc_endpoint find the context after an internal redirect
     * has cleared the module contexts
     */

    r->post_subrequest = ps;

    return NGX_OK;
}


static void
ngx_http_auth_post_read_callback(ngx_http_request_t *r)
{
    ngx_http_auth_request_ctx_t  *ctx;

    /*
     * The reference taken by ngx_http_read_client_request_body() is
     * dropped by the handler as soon as that call returns.
     */

    ctx = (ngx_http_auth_request_ctx_t *) ngx_http_get_module_ctx(r, gatekin);

    if (ctx == NULL || ctx->waiting_more_body == 0) {
        return;
    }

    ctx->waiting_more_body = 0;
    ctx->send_subrequest_with_body = 1;

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "ngx_http_auth_post_read_callback: "
                  "running ngx_http_core_run_phases");

    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
}


static ngx_int_t
ngx_http_auth_request_done(ngx_http_request_t *r, void *data, ngx_int_t rc)
{
    ngx_http_auth_request_ctx_t   *ctx;
    ngx_http_auth_request_conf_t  *arcf;

    ctx = (ngx_http_auth_request_ctx_t *) data;

    ngx_ext_count(ngx_ext->auth_stats.sr_callback);

    ctx->done = 1;

    ngx_gatekin_cache_answer(r, ctx);

    /*
     * nginx may finalize the subrequest more than once; a 5xx recorded by
     * an earlier call is let through when the authorization location's
     * own configuration allows failures
     */

    arcf = (ngx_http_auth_request_conf_t *)
               ngx_http_get_module_loc_conf(r, gatekin);

    if (arcf->ext_auth_fail_allow
        && ctx->status >= NGX_HTTP_INTERNAL_SERVER_ERROR
        && ctx->status < 600)
    {
        ngx_ext_count(ngx_ext->auth_stats.failure_overridden);
        ctx->status = NGX_HTTP_OK;
        ctx->failed_open = 1;

    } else {
        ctx->status = r->headers_out.status;
        ctx->auth_status = ctx->status;
    }

    return rc;
}


ngx_http_auth_request_ctx_t *
ngx_gatekin_request_ctx(ngx_http_request_t *r)
{
    ngx_http_auth_request_ctx_t  *ctx;

    ctx = (ngx_http_auth_request_ctx_t *) ngx_http_get_module_ctx(r, gatekin);

    if (ctx == NULL
        && r->post_subrequest
        && r->post_subrequest->handler == ngx_http_auth_request_done)
    {
        ctx = (ngx_http_auth_request_ctx_t *) r->post_subrequest->data;
    }

    return ctx;
}


static ngx_int_t
ngx_http_get_opc_endpoint_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    u_char                       *p;
    ngx_str_t                    *peer;
    ngx_http_upstream_t          *u;
    ngx_http_request_t           *sr;
    ngx_http_auth_request_ctx_t  *ctx;

    ctx = ngx_gatekin_request_ctx(r);

    /* the mirror reads it for every body chunk: made once per request */

    if (ctx && ctx->opc_endpoint.len) {
        v->data = ctx->opc_endpoint.data;
        v->len = ctx->opc_endpoint.len;
        goto found;
    }

    sr = ctx ? ctx->subrequest : NULL;
    u = sr ? sr->upstream : NULL;
    peer = (u && u->state) ? u->state->peer : NULL;

    if (peer == NULL || peer->data == NULL) {
        v->valid = 0;
        v->no_cacheable = 0;
        v->not_found = 1;
        return NGX_OK;
    }

    if (u->ssl) {
        p = (u_char *) ngx_pnalloc(r->pool,
                                   peer->len + sizeof("https://") - 1);
        if (p == NULL) {
            return NGX_ERROR;
        }

        v->data = p;
        p = ngx_cpymem(p, "https://", sizeof("https://") - 1);
        p = ngx_cpymem(p, peer->data, peer->len);
        v->len = p - v->data;

    } else {
        v->data = peer->data;
        v->len = peer->len;
    }

    /* until the verdict is in, another peer may still be tried */

    if (ctx->done) {
        ctx->opc_endpoint.data = v->data;
        ctx->opc_endpoint.len = v->len;
    }

found:

    v->valid = 1;
    v->no_cacheable = 1;
    v->not_found = 0;

    return NGX_OK;
}


/*
 * The authorization subrequest: nginx's own, made a POST with a private
 * header list, the client's lines and the eight headers that describe the
 * main request.  All that can fail is done before nginx creates the
 * subrequest, so a failure leaves the main request as it was.
 */

static ngx_int_t
ngx_http_request_custom_subrequest(ngx_http_request_t *r,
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
    u_char           *buf;
    ngx_table_elt_t  *h;

    /* X-Request-Id */

    h = ngx_http_auth_push_header(headers, NGX_HTTP_AUTH_X_REQUEST_ID);
    if (h == NULL) {
        return NGX_ERROR;
    }

    /* the accessors end what they write with a NUL */

    buf = (u_char *) ngx_pnalloc(r->pool, NGX_HTTP_AUTH_VALUE_SIZE);
    if (buf == NULL) {
        ngx_ext_count(ngx_ext->auth_stats.sr_alloc_fail);
        return NGX_HTTP_AUTH_ENOMEM;
    }

    if (ngx_get_request_id(r, buf) != NGX_OK) {
        ngx_ext_count(ngx_ext->auth_stats.req_id_fail);
        return NGX_ERROR;
    }

    h->value.data = buf;
    h->value.len = ngx_strlen(buf);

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

    h = ngx_http_auth_push_header(headers, NGX_HTTP_AUTH_X_CLIENT_ADDR);
    if (h == NULL) {
        return NGX_ERROR;
    }

    buf = (u_char *) ngx_pnalloc(r->pool, NGX_HTTP_AUTH_VALUE_SIZE);
    if (buf == NULL) {
        ngx_ext_count(ngx_ext->auth_stats.sr_alloc_fail);
        return NGX_HTTP_AUTH_ENOMEM;
    }

    if (ngx_get_client_addr(r, buf) != NGX_OK) {
        ngx_ext_count(ngx_ext->auth_stats.req_client_addr_fail);
        return NGX_ERROR;
    }

    h->value.data = buf;
    h->value.len = ngx_strlen(buf);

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
 * Sets $request_id as nginx's own handler does, 32 hexadecimal digits of
 * 16 random bytes, unless the request has it already; the batch only
 * changes how often the generator is called.  On failure nothing is set,
 * and nginx's handler makes the id and reports the error.
 */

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
    ngx_str_t        *own;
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

            for (own = ngx_http_auth_own_headers; own->len; own++) {
                if (h[i].key.len == own->len
                    && ngx_strncasecmp(h[i].key.data, own->data, own->len)
                       == 0)
                {
                    break;
                }
            }

            if (own->len) {
                continue;
            }

            p = ngx_cpymem(p, &h[i], size);
            dest->part.nelts++;
        }
    }

    return NGX_OK;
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


static ngx_int_t
ngx_http_auth_request_set_variables(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx)
{
    ngx_str_t                          val;
    ngx_uint_t                         i;
    ngx_http_variable_t               *v;
    ngx_http_variable_value_t         *vv;
    ngx_http_core_main_conf_t         *cmcf;
    ngx_http_auth_request_variable_t  *av;

    if (arcf->vars == NULL) {
        return NGX_OK;
    }

    cmcf = (ngx_http_core_main_conf_t *)
               ngx_http_get_module_main_conf(r, ngx_http_core_module);
    v = (ngx_http_variable_t *) cmcf->variables.elts;

    av = (ngx_http_auth_request_variable_t *) arcf->vars->elts;

    for (i = 0; i < arcf->vars->nelts; i++) {

        /*
         * evaluated in the subrequest: its upstream is the authorizer;
         * a cache hit has no subrequest, but the values kept with it
         */

        if (ctx->subrequest == NULL) {
            val = *ngx_gatekin_cache_value(ctx, i);

        } else if (ngx_http_complex_value(ctx->subrequest, &av[i].value,
                                          &val)
                   != NGX_OK)
        {
            return NGX_ERROR;
        }

        vv = &r->variables[av[i].index];

        vv->valid = 1;
        vv->not_found = 0;
        vv->data = val.data;
        vv->len = val.len;

        /* the set handler is kept only in the keys, so it was stored */

        if (av[i].set_handler) {
            av[i].set_handler(r, vv, v[av[i].index].data);
        }
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_auth_request_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    v->not_found = 1;

    return NGX_OK;
}


static ngx_int_t
ngx_http_auth_request_read_variables(ngx_conf_t *cf)
{
    ngx_int_t                       index;
    ngx_uint_t                      i, n;
    ngx_http_auth_request_index_t  *vi;

    ngx_ext = &ngx_gatekin_state;
    ngx_ext->gatekin = &gatekin;

    vi = ngx_http_auth_request_indexes;
    n = sizeof(ngx_http_auth_request_indexes)
        / sizeof(ngx_http_auth_request_index_t);

    for (i = 0; i < n; i++) {
        index = ngx_http_get_variable_index(cf, vi[i].name);
        if (index == NGX_ERROR) {
            return NGX_ERROR;
        }

        *vi[i].index = (ngx_uint_t) index;
    }

    if (ngx_gatekin_cache_add_variables(cf) != NGX_OK) {
        return NGX_ERROR;
    }

    if (ngx_ext_status_zone_add(cf) != NGX_OK) {
        return NGX_ERROR;
    }

    return ngx_ext_auth_http_body_add_variables(cf);
}


static ngx_int_t
ngx_ext_auth_http_body_add_variables(ngx_conf_t *cf)
{
    ngx_http_variable_t  *var, *v;

    for (v = ngx_http_upstream_vars; v->name.len; v++) {
        var = ngx_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return NGX_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    /* indexed, so that a decision kept in the variable survives redirects */

    for (v = ngx_http_upstream_vars; v->name.len; v++) {
        if (v->get_handler == ngx_ext_status_variable
            && ngx_http_get_variable_index(cf, &v->name) == NGX_ERROR)
        {
            return NGX_ERROR;
        }
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_auth_request_init(ngx_conf_t *cf)
{
    ngx_http_handler_pt        *h;
    ngx_http_core_main_conf_t  *cmcf;

    cmcf = (ngx_http_core_main_conf_t *)
               ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    h = (ngx_http_handler_pt *)
            ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    *h = ngx_http_auth_request_handler;

    return NGX_OK;
}


static void *
ngx_http_auth_request_create_conf(ngx_conf_t *cf)
{
    ngx_http_auth_request_conf_t  *conf;

    conf = (ngx_http_auth_request_conf_t *)
               ngx_pcalloc(cf->pool, sizeof(ngx_http_auth_request_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by ngx_pcalloc():
     *
     *     conf->uri = { 0, NULL };
     */

    conf->vars = (ngx_array_t *) NGX_CONF_UNSET_PTR;
    conf->ext_auth_fail_allow = NGX_CONF_UNSET;

    ngx_gatekin_cache_create_conf(&conf->cache);

    return conf;
}


static char *
ngx_http_auth_request_merge_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_auth_request_conf_t *prev = (ngx_http_auth_request_conf_t *)
                                             parent;
    ngx_http_auth_request_conf_t *conf = (ngx_http_auth_request_conf_t *)
                                             child;

    ngx_conf_merge_str_value(conf->uri, prev->uri, "");
    ngx_conf_merge_ptr_value(conf->vars, prev->vars, NULL);
    ngx_conf_merge_value(conf->ext_auth_fail_allow,
                         prev->ext_auth_fail_allow, 1);

    return ngx_gatekin_cache_merge_conf(cf, &prev->cache, &conf->cache);
}


static char *
ngx_http_auth_request(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_auth_request_conf_t *arcf = (ngx_http_auth_request_conf_t *)
                                             conf;

    ngx_str_t  *value;

    if (arcf->uri.data != NULL) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;

    if (ngx_strcmp(value[1].data, "off") == 0) {
        /* an empty string, not NULL, so that the outer URI is not taken */
        arcf->uri.len = 0;
        arcf->uri.data = (u_char *) "";

        return NGX_CONF_OK;
    }

    arcf->uri = value[1];

    return NGX_CONF_OK;
}


static char *
ngx_http_auth_request_set(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_auth_request_conf_t *arcf = (ngx_http_auth_request_conf_t *)
                                             conf;

    ngx_str_t                         *value;
    ngx_http_variable_t               *v;
    ngx_http_auth_request_variable_t  *av;
    ngx_http_compile_complex_value_t   ccv;

    value = (ngx_str_t *) cf->args->elts;

    if (value[1].data[0] != '$') {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &value[1]);
        return (char *) NGX_CONF_ERROR;
    }

    value[1].len--;
    value[1].data++;

    if (arcf->vars == NGX_CONF_UNSET_PTR) {
        arcf->vars = ngx_array_create(cf->pool, 1,
                                      sizeof(ngx_http_auth_request_variable_t));
        if (arcf->vars == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
    }

    av = (ngx_http_auth_request_variable_t *) ngx_array_push(arcf->vars);
    if (av == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    v = ngx_http_add_variable(cf, &value[1], NGX_HTTP_VAR_CHANGEABLE);
    if (v == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    av->index = ngx_http_get_variable_index(cf, &value[1]);
    if (av->index == NGX_ERROR) {
        return (char *) NGX_CONF_ERROR;
    }

    if (v->get_handler == NULL) {
        v->get_handler = ngx_http_auth_request_variable;
        v->data = (uintptr_t) av;
    }

    av->set_handler = v->set_handler;

    ngx_memzero(&ccv, sizeof(ngx_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = &av->value;

    if (ngx_http_compile_complex_value(&ccv) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


static char *
ngx_http_set_auth_fail(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_auth_request_conf_t *arcf = (ngx_http_auth_request_conf_t *)
                                             conf;

    ngx_str_t  *value;

    if (arcf->ext_auth_fail_allow != NGX_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;

    /* a mistyped word must not leave the location open */

    if (ngx_strcasecmp(value[1].data, (u_char *) "on") == 0) {
        arcf->ext_auth_fail_allow = 1;

    } else if (ngx_strcasecmp(value[1].data, (u_char *) "off") == 0) {
        arcf->ext_auth_fail_allow = 0;

    } else {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid value \"%V\" in \"%V\" directive, "
                           "it must be \"on\" or \"off\"",
                           &value[1], &cmd->name);
        return (char *) NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


/* a content handler, as stub_status is: the page of nginx_ext_status.cpp */

static char *
ngx_http_auth_status(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_core_loc_conf_t  *clcf;

    clcf = (ngx_http_core_loc_conf_t *)
               ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);

    if (clcf->handler == ngx_http_auth_status_handler) {
        return (char *) "is duplicate";
    }

    clcf->handler = ngx_http_auth_status_handler;

    return NGX_CONF_OK;
}


static ngx_int_t
ngx_http_auth_status_handler(ngx_http_request_t *r)
{
    ngx_uint_t              n;
    ngx_ext_status_cache_t  caches[NGX_EXT_STATUS_CACHES];

    n = ngx_gatekin_cache_stats((ngx_cycle_t *) ngx_cycle, caches,
                                NGX_EXT_STATUS_CACHES);

    return ngx_ext_status_page(r, caches, ngx_min(n, NGX_EXT_STATUS_CACHES));
}


static ngx_int_t
ngx_http_auth_request_init_process(ngx_cycle_t *cycle)
{
    /* without an http block nothing of the module runs */
    if (ngx_ext == NULL) {
        return NGX_OK;
    }

    /* a worker never serves ids that another process may hold as well */
    ngx_ext_request_ids_reset();

    ngx_ext_status_init_process(cycle);

    return NGX_OK;
}


static void
ngx_http_auth_request_exit(ngx_cycle_t *cycle)
{
    if (ngx_ext == NULL) {
        return;
    }

    policy_pool_destroy(cycle);
}
