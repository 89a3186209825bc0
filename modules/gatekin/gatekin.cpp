
/*
 * gatekin: external authorization of requests in the access phase.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"
#include "nginx_ext_gates.h"
#include "gatekin_cache.h"
#include "gatekin_subrequest.h"
#include "nginx_ext_status.h"


// Authorizes a request by asking an external service through a nginx subrequest and turning its
// status, or a decision kept for the same key, into the result of the access phase. The access
// handler is a state machine that nginx enters again after each wait; a context in the request
// pool carries it from the cache lookup over body reading and the subrequest to a verdict.
// Configuration code prepares this: preconfiguration binds the shared state and variable indexes,
// merging collects the URIs per server, and postconfiguration installs the handler and checks
// where those URIs lead. Variables and the status page read what the verdict recorded.
typedef struct {
    // Has three states: a null data pointer means the directive was not given at this level and
    // the outer URI is inherited, an empty string behind a non-null pointer means "off", and a
    // length above zero turns authorization on.
    ngx_str_t                 uri;
    /* where ext_auth_request stands, for the lines about it */
    u_char                   *uri_file;
    ngx_uint_t                uri_line;
    // The ext_auth_request_set assignments in configuration order, null after merging when there
    // are none. The values of a decision form a parallel array, so entry i there belongs to entry
    // i here.
    ngx_array_t              *vars;
    // 1 or 0 after merging. It ends as 1 when no level gives the directive, so a failed
    // authorization is let through by default, apart from the case that ngx_http_auth_failure()
    // excepts.
    ngx_flag_t                ext_auth_fail_allow;
    ngx_gatekin_cache_conf_t  cache;
} ngx_http_auth_request_conf_t;


/* an authorization URI and the server that resolves it */
typedef struct {
    // The first merged location configuration that had this URI in this server; its file and line
    // are the ones the start-up warning names.
    ngx_http_auth_request_conf_t  *arcf;
    // The search for the URI starts in this server's own location configuration, and its name
    // appears in the warning.
    ngx_http_core_srv_conf_t      *cscf;
} ngx_http_auth_request_target_t;


// Filled while the location configurations are merged and read once afterwards, in
// postconfiguration; request handling does not use it.
typedef struct {
    /* of ngx_http_auth_request_target_t, each pair once */
    ngx_array_t               targets;
} ngx_http_auth_request_main_conf_t;


/* a request variable of the shared runtime and where its index goes */
typedef struct {
    ngx_str_t                *name;
    // Points into the shared state, so that storing the index there in preconfiguration makes it
    // visible to both modules.
    ngx_uint_t               *index;
} ngx_http_auth_request_index_t;


static ngx_int_t ngx_http_auth_request_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_auth_ask(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx);
static ngx_int_t ngx_http_auth_verdict(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx);
static ngx_int_t ngx_http_auth_challenge(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx, ngx_table_elt_t *h);
static ngx_int_t ngx_http_auth_failure(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx,
    ngx_uint_t status, const char *cause);
static ngx_int_t ngx_http_auth_decided(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx, ngx_ext_status_counter_e counter,
    const char *decision, ngx_int_t rc);
static void ngx_http_auth_log_status(ngx_http_request_t *r,
    ngx_uint_t status);
static ngx_int_t ngx_http_auth_send_subrequest(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx);
static void ngx_http_auth_post_read_callback(ngx_http_request_t *r);
static ngx_int_t ngx_http_auth_request_done(ngx_http_request_t *r,
    void *data, ngx_int_t rc);
static ngx_int_t ngx_http_auth_endpoint(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx, ngx_str_t *endpoint);
static ngx_int_t ngx_http_get_opc_endpoint_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_auth_decision_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);


static ngx_int_t ngx_http_auth_request_values(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx);
static void ngx_http_auth_request_set_variables(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_gatekin_decision_t *d);
static ngx_int_t ngx_http_auth_request_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);

static ngx_int_t ngx_http_auth_request_read_variables(ngx_conf_t *cf);
static ngx_int_t ngx_ext_auth_http_body_add_variables(ngx_conf_t *cf);
static ngx_int_t ngx_http_auth_request_init(ngx_conf_t *cf);
static void ngx_http_auth_check_target(ngx_conf_t *cf,
    ngx_http_auth_request_target_t *t);
static ngx_int_t ngx_http_auth_find_location(ngx_str_t *uri,
    ngx_http_core_loc_conf_t **clcfp);
static ngx_int_t ngx_http_auth_find_static_location(ngx_str_t *uri,
    ngx_http_location_tree_node_t *node, ngx_http_core_loc_conf_t **clcfp);
static void *ngx_http_auth_request_create_main_conf(ngx_conf_t *cf);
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


// Directives with NGX_HTTP_LOC_CONF_OFFSET get this module's location configuration as conf;
// ext_status and ext_auth_cache_zone have offset 0, which is the main configuration.
// ext_auth_cache_body uses nginx's stock flag setter, which reports a duplicate unless the field
// still holds NGX_CONF_UNSET, so ngx_gatekin_cache_create_conf() has to leave it unset.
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


// There is no server-level configuration: settings live at location level and reach inner blocks
// through the merge function, while the main configuration only collects URIs to check. The shared
// state is bound in preconfiguration because the directives and variables parsed later may need
// it.
static ngx_http_module_t  ngx_http_auth_request_module_ctx = {
    ngx_http_auth_request_read_variables,  /* preconfiguration */
    ngx_http_auth_request_init,            /* postconfiguration */

    ngx_http_auth_request_create_main_conf, /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_auth_request_create_conf,     /* create location configuration */
    ngx_http_auth_request_merge_conf       /* merge location configuration */
};


extern "C" {

// The init process hook runs in each worker before it serves requests, while the exit master hook
// runs in the master, or in the only process when nginx runs without workers.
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
// The alias declared next names this object by its symbol. GCC requires the target of an alias to
// be defined in the same translation unit under exactly that symbol name, so this definition has
// to stay here with C linkage.
ngx_ext_shared_t  ngx_gatekin_state;

extern ngx_ext_shared_t  ngx_gatekin_shared_state
    __attribute__((visibility("default"), alias("ngx_gatekin_state")));
}


// Names are written without the dollar sign, which is how nginx registers variables and how
// ngx_http_get_variable_index() expects them.
static ngx_str_t  ngx_http_request_id = ngx_string("request_id");
static ngx_str_t  ngx_http_x_request_uri = ngx_string("request_uri");
static ngx_str_t  ngx_http_x_request_method = ngx_string("request_method");
static ngx_str_t  ngx_http_x_host = ngx_string("host");
static ngx_str_t  ngx_http_x_remote_addr = ngx_string("remote_addr");
static ngx_str_t  ngx_http_x_remote_port = ngx_string("remote_port");
static ngx_str_t  ngx_http_x_forwarded_for =
    ngx_string("proxy_add_x_forwarded_for");
static ngx_str_t  ngx_http_x_forwarded_proto = ngx_string("scheme");


/* an authorizer that fails fails every request: one line a second */
static ngx_ext_note_t  ngx_http_auth_unexpected_note;
// Each kind of failure has its own note, so that a flood of one does not hide the first line of
// another. They are plain statics, so every worker process limits its lines separately: four
// failing workers may write four lines in the same second.
static ngx_ext_note_t  ngx_http_auth_failed_open_note;
static ngx_ext_note_t  ngx_http_auth_unanswered_note;


// $opc_endpoint is not cacheable because the upstream peer can change while the authorizer is
// being asked. The entry with the empty name ends the table for the loops that walk it.
static ngx_http_variable_t  ngx_http_upstream_vars[] = {

    { ngx_string("opc_endpoint"), NULL,
      ngx_http_get_opc_endpoint_variable, 0,
      NGX_HTTP_VAR_NOCACHEABLE, 0 },

    { ngx_string("ext_auth_decision"), NULL,
      ngx_http_auth_decision_variable, NGX_EXT_VAR_AUTH_DECISION, 0, 0 },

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


// Runs for the main request only, as nginx's access phase skips subrequests. It returns
// NGX_DECLINED where this module has no say, NGX_OK to admit, NGX_AGAIN or NGX_DONE while waiting,
// and an error or a status to refuse. Nginx calls it again at the same point of the phases after
// each wait, so whatever must survive between the calls is in the context.
static ngx_int_t
ngx_http_auth_request_handler(ngx_http_request_t *r)
{
    ngx_int_t                      rc;
    ngx_ext_gate_e                 gate;
    ngx_ext_gates_t                gates;
    ngx_http_post_subrequest_t    *ps;
    ngx_http_auth_request_ctx_t   *ctx;
    ngx_http_auth_request_conf_t  *arcf;

    // Counts entries, not requests. A request whose body is read and whose authorizer is then
    // asked enters three times at least: at first, after the body, and after the answer.
    ngx_ext_count(ngx_ext->auth_stats.req);

    arcf = (ngx_http_auth_request_conf_t *)
               ngx_http_get_module_loc_conf(r, gatekin);

    // An internal redirect clears the module contexts. A redirected request is therefore a first
    // entry again and is judged by the settings of its new location.
    ctx = (ngx_http_auth_request_ctx_t *) ngx_http_get_module_ctx(r, gatekin);

    if (ctx == NULL) {

        /*
         * The gates are asked on the first entry only: once the
         * authorizer is asked, the request finishes with its verdict,
         * whatever backoff or policy arrives meanwhile.
         */

        gate = ngx_ext_gates_authorize(r, &gates, arcf->uri.len != 0,
                                       arcf->ext_auth_fail_allow);

        switch (gate) {

        case NGX_EXT_GATE_BACKOFF:
            ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                          "ngx_http_auth_request_handler: "
                          "skipping logs due to backoff");
            ngx_ext_count(ngx_ext->auth_stats.log_skipped_in_backoff);

            // Backoff is recorded as a decision only where a URI is configured; in other locations
            // there was nothing to decide, and the request just goes on.
            if (arcf->uri.len) {
                return ngx_http_auth_decided(r, NULL,
                                             NGX_EXT_STATUS_AUTH_BACKOFF,
                                             "backoff", NGX_DECLINED);
            }

            // NGX_DECLINED leaves the outcome to the other access modules, whereas NGX_OK would
            // admit the request by itself under "satisfy any".
            return NGX_DECLINED;

        case NGX_EXT_GATE_UNPROTECTED:
            ngx_ext_count(ngx_ext->auth_stats.req_declined_ok);
            return NGX_DECLINED;

        case NGX_EXT_GATE_BYPASS:
            ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                          "Auth: Request bypassed");
            // No context exists yet, hence the NULL. The counter and $ext_auth_decision are still
            // set, but no verdict is stored for a later entry.
            return ngx_http_auth_decided(r, NULL, NGX_EXT_STATUS_AUTH_BYPASS,
                                         "bypass", NGX_DECLINED);

        default:
            break;
        }

        // Nothing sets the state before the switch below, so the code relies on the zeroed value
        // being the state that begins with a lookup. The flags for hit, failed and unanswered
        // start at 0 in the same way.
        ctx = (ngx_http_auth_request_ctx_t *)
                  ngx_pcalloc(r->pool, sizeof(ngx_http_auth_request_ctx_t));
        if (ctx == NULL) {
            ngx_ext_count(ngx_ext->auth_stats.alloc_fail);
            return ngx_http_auth_failure(r, arcf, NULL, 0, "no memory");
        }

        ngx_http_set_ctx(r, ctx, gatekin);

        // Keeps the answers of the first entry with the request, because the gates are not asked
        // again while the context exists.
        ctx->gates = gates;

        /* a request that ends before its verdict says it had none */
        ngx_ext_status_set(r, NGX_EXT_VAR_AUTH_DECISION, "none");

        // Admits the request without asking the authorizer. It comes after the context is set up,
        // so that the gates' answers and the verdict are stored there for later users.
        if (gate == NGX_EXT_GATE_NOLOG) {
            ngx_ext_count(ngx_ext->auth_stats.logging_disabled);
            return ngx_http_auth_decided(r, ctx,
                                         NGX_EXT_STATUS_AUTH_NOLOGGING,
                                         "nologging", NGX_OK);
        }
    }

    // The usual path is lookup, reading the body if there is one, asking, answered, decided. A
    // cache hit jumps from lookup to answered, and a wait for another request's answer repeats the
    // lookup.
    switch (ctx->state) {

    case NGX_GATEKIN_LOOKUP:
    case NGX_GATEKIN_WAITING:

        rc = ngx_gatekin_cache_lookup(r, &arcf->cache, arcf->vars,
                                      &ctx->cache, &ctx->decision);

        // The state is stored before going to sleep so that the next entry repeats the lookup with
        // the same ctx->cache instead of asking the authorizer itself.
        if (rc == NGX_AGAIN) {
            ctx->state = NGX_GATEKIN_WAITING;
            return NGX_AGAIN;
        }

        // Nothing usable is kept, so this request has to ask. If ctx->cache is set, it must later
        // call ngx_gatekin_cache_store() on every way out, with a decision or with NULL, or others
        // stay waiting for the key.
        if (rc == NGX_DECLINED) {
            return ngx_http_auth_ask(r, arcf, ctx);
        }

        /*
         * a decision kept for the key; as after a subrequest, the main
         * request's post_subrequest lets $opc_endpoint find the context
         * after an internal redirect
         */

        ps = (ngx_http_post_subrequest_t *)
                 ngx_palloc(r->pool, sizeof(ngx_http_post_subrequest_t));
        if (ps == NULL) {
            ngx_ext_count(ngx_ext->auth_stats.req_error);
            return NGX_ERROR;
        }

        ps->handler = ngx_http_auth_request_done;
        ps->data = ctx;

        r->post_subrequest = ps;

        // Tells the verdict that there is no subrequest to read: ctx->subrequest stays null on
        // this path, and the challenge and the values come from the kept decision.
        ctx->hit = 1;
        // Makes $opc_endpoint name the authorizer that gave the kept decision. If none was kept
        // the length is 0, and the lookup of the address ends in "not found" because there is no
        // subrequest either.
        ctx->opc_endpoint = ctx->decision.endpoint;
        ctx->state = NGX_GATEKIN_ANSWERED;

        return ngx_http_auth_verdict(r, arcf, ctx);

    case NGX_GATEKIN_BODY_READ:
        return ngx_http_auth_send_subrequest(r, arcf, ctx);

    case NGX_GATEKIN_ANSWERED:
        return ngx_http_auth_verdict(r, arcf, ctx);

    // The verdict is replayed as it was, without counting it or touching the variables a second
    // time.
    case NGX_GATEKIN_DECIDED:
        return ctx->rc;

    default:
        /* reading the body, or the authorizer is asked */
        ngx_ext_count(ngx_ext->auth_stats.req_again);
        // An entry can be caused by an event other than the awaited one. Nothing has changed then,
        // so the request simply goes on waiting.
        return NGX_AGAIN;
    }
}


/* reads the body that the client announced first, then asks */

static ngx_int_t
ngx_http_auth_ask(ngx_http_request_t *r, ngx_http_auth_request_conf_t *arcf,
    ngx_http_auth_request_ctx_t *ctx)
{
    ngx_int_t  rc;

    // The length is -1 without a Content-Length header and 0 for an announced empty body. A
    // chunked body has no length either, so it needs its own test.
    if (r->headers_in.content_length_n <= 0 && !r->headers_in.chunked) {
        return ngx_http_auth_send_subrequest(r, arcf, ctx);
    }

    ngx_ext_count(ngx_ext->auth_stats.req_has_body);

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "auth request handler body present %O",
                  r->headers_in.content_length_n);

    // Set before the call because the post-read callback may run inside it, and that callback
    // ignores a context in any other state.
    ctx->state = NGX_GATEKIN_READING_BODY;

    // Takes a reference on the main request, so each way out below has to account for it: an error
    // status has already given it back, NGX_ERROR is handled by hand, and the other results are
    // balanced by the finalize call at the end.
    rc = ngx_http_read_client_request_body(r,
                                           ngx_http_auth_post_read_callback);

    if (rc == NGX_ERROR || rc >= NGX_HTTP_SPECIAL_RESPONSE) {
        ngx_ext_count(ngx_ext->auth_stats.read_body_error);

        /* the key is free for others at once */
        ngx_gatekin_cache_store(r, &arcf->cache, arcf->vars, ctx->cache,
                                NULL, NULL);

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
        // NGX_DONE and NGX_AGAIN both make nginx's access phase stop and leave the request
        // pending, so neither result refuses or admits it. The post-read callback resumes the
        // phases once the body is complete.
        rc = NGX_DONE;

    } else {
        /*
         * the body was complete at once: the post-read callback has
         * already run the phases and sent the subrequest
         */

        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "auth request handler "
                      "ngx_http_read_client_request_body returned %i", rc);
        // The value is only a signal to stop: the nested run of the phases owns the request from
        // here. Returning NGX_OK would move this outer run on as if the request had been admitted.
        rc = NGX_AGAIN;
    }

    /*
     * Drop the reference that reading the body took, now rather than in
     * the post-read callback: if reading fails later, nginx finalizes the
     * request without calling the callback, and the reference would keep
     * the request alive for good.  The request may be gone after this
     * call, so nothing touches it afterwards.
     */

    ngx_http_finalize_request(r, NGX_DONE);

    return rc;
}


/*
 * The verdict on the authorizer's answer or on the decision kept for the
 * key: given once, and final.
 */

static ngx_int_t
ngx_http_auth_verdict(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx)
{
    ngx_uint_t               status;
    ngx_ext_lines_t          cc;
    ngx_table_elt_t         *h;
    ngx_http_request_t      *sr;
    ngx_gatekin_decision_t  *d;

    d = &ctx->decision;
    // Null on a cache hit, so each use of it below is guarded by ctx->hit.
    sr = ctx->subrequest;
    // Copied out because d is set to NULL further down for an answer that must not be kept, while
    // the branches at the end still need the status.
    status = d->status;
    h = NULL;

    ngx_http_auth_log_status(r, status);

    if (!ctx->hit) {

        if (status == NGX_HTTP_UNAUTHORIZED) {
            h = sr->headers_out.www_authenticate;

            // The subrequest's own response headers can lack the challenge although the authorizer
            // sent one, for example where the location hides it with proxy_hide_header. The
            // upstream's parsed headers still have it.
            if (h == NULL && sr->upstream) {
                h = sr->upstream->headers_in.www_authenticate;
            }

            if (h) {
                // Kept in the decision as well, so that a later hit can rebuild the header; only
                // the first challenge is recorded.
                d->challenge = h->value;
            }
        }

        // Has to come before the variables are set, which reads d->values, and before the store,
        // which keeps those values with the decision.
        if (ngx_http_auth_request_values(r, arcf, ctx) != NGX_OK) {
            ngx_ext_count(ngx_ext->auth_stats.req_error);
            // Stores no decision but still gives up the key, so that requests waiting for it are
            // not held by this failure.
            ngx_gatekin_cache_store(r, &arcf->cache, arcf->vars, ctx->cache,
                                    NULL, NULL);
            return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_FAIL,
                                         "fail", NGX_ERROR);
        }
    }

    /*
     * set the variables explicitly now, so that they survive internal
     * redirects that clear the module contexts
     */

    ngx_http_auth_request_set_variables(r, arcf, d);

    if (ctx->cache && !ctx->hit) {

        // The flag covers every finalization of the subrequest. A 502 that an error page turned
        // into a 200 is judged by the 200 but is not kept for other requests.
        if (ctx->failed) {
            d = NULL;
            cc = NULL;

        } else {
            (void) ngx_http_auth_endpoint(r, ctx, &d->endpoint);

            cc = ngx_ext_lines(sr->headers_out.cache_control);

            // The same fallback as for the challenge: an authorizer's Cache-Control that did not
            // reach the subrequest's headers must still limit how long the decision is kept.
            if (ngx_ext_lines_empty(cc) && sr->upstream) {
                cc = ngx_ext_lines(sr->upstream->headers_in.cache_control);
            }
        }

        // Runs once the status, challenge, values and endpoint are all in d, since a later hit
        // gets nothing but what is stored here.
        ngx_gatekin_cache_store(r, &arcf->cache, arcf->vars, ctx->cache, d,
                                cc);
    }

    if (status == NGX_HTTP_FORBIDDEN) {
        ngx_ext_count(ngx_ext->auth_stats.req_forbidden);
        return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_DENY_403,
                                     "deny", NGX_HTTP_FORBIDDEN);
    }

    if (status == NGX_HTTP_UNAUTHORIZED) {
        return ngx_http_auth_challenge(r, ctx, h);
    }

    // Admits 200 to 299. A 204 is as good as a 200, while a 302 is no decision and falls through
    // to the failure handling.
    if (status >= NGX_HTTP_OK && status < NGX_HTTP_SPECIAL_RESPONSE) {
        ngx_ext_count(ngx_ext->auth_stats.req_special);
        ngx_ext_count(ngx_ext->auth_stats.req_ok);
        return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_ALLOW,
                                     "allow", NGX_OK);
    }

    return ngx_http_auth_failure(r, arcf, ctx, status, NULL);
}


/* a 401 with the authorizer's first challenge, or the one kept */

static ngx_int_t
ngx_http_auth_challenge(ngx_http_request_t *r,
    ngx_http_auth_request_ctx_t *ctx, ngx_table_elt_t *h)
{
    ngx_table_elt_t  *ho;

    // A 401 for which the authorizer sent no challenge is passed on without the header. On a hit h
    // is null and the kept text decides.
    if (h || ctx->decision.challenge.len) {
        // The list does not clear new elements, so both branches below fill the whole structure.
        ho = (ngx_table_elt_t *) ngx_list_push(&r->headers_out.headers);
        if (ho == NULL) {
            ngx_ext_count(ngx_ext->auth_stats.req_error);
            return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_FAIL,
                                         "fail", NGX_ERROR);
        }

        if (h) {
            /*
             * only the first challenge is passed on; the copy is not
             * linked to the others, which are not in this request's list
             */

            *ho = *h;

        } else {
            // A hash of 0 would make nginx leave the header out of the response, hence the 1. The
            // key and its lower-case form are literals, so nothing has to be allocated for them.
            ngx_memzero(ho, sizeof(ngx_table_elt_t));
            ho->hash = 1;
            ngx_str_set(&ho->key, "WWW-Authenticate");
            ho->lowcase_key = (u_char *) "www-authenticate";
            ho->value = ctx->decision.challenge;
        }

        // With nginx versions that link header lines, a copied next pointer would lead from this
        // request's header into the subrequest's lines.
        ngx_ext_line_unlink(ho);

        // Nginx uses this pointer to withdraw the challenge when another access module admits the
        // request under "satisfy any"; without it the admitted response would still carry the
        // header.
        r->headers_out.www_authenticate = ho;
    }

    ngx_ext_count(ngx_ext->auth_stats.req_unauthorized);
    return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_DENY_401, "deny",
                                 NGX_HTTP_UNAUTHORIZED);
}


/*
 * No decision: an answer with another status (status), or none at all
 * (cause).  Let through where ext_auth_fail_allow of the protected
 * location is on, except a status that nginx gave itself because the
 * subrequest reached no authorizer: that is a configuration error, and
 * letting it through would serve every request of the location.
 */

static ngx_int_t
ngx_http_auth_failure(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx,
    ngx_uint_t status, const char *cause)
{
    ngx_ext_note_t  *note;

    // Frees the key for waiting requests without keeping anything. The verdict may already have
    // made the same call for this request, so a repeated store with NULL has to be harmless. The
    // context is missing only when its own allocation failed.
    if (ctx) {
        ngx_gatekin_cache_store(r, &arcf->cache, arcf->vars, ctx->cache,
                                NULL, NULL);
    }

    // Tested before ext_auth_fail_allow, so that the setting cannot let this case through. With a
    // null cause the caller is the verdict, which has a context, so ctx needs no check. A kept
    // decision never gets here, as no subrequest set the flag.
    if (cause == NULL && ctx->unanswered) {
        note = &ngx_http_auth_unanswered_note;

        if (ngx_ext_note(note, 1)) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "ext_auth_request \"%V\" was answered %ui by nginx "
                          "itself, not by an authorizer: refused with 500 "
                          "(does the URI reach a location that proxies?), "
                          "%ui requests since the last line",
                          &arcf->uri, status, note->count);
            // The count restarts after each line, so the next line reports only the requests that
            // came since.
            note->count = 0;
        }

        ngx_ext_count(ngx_ext->auth_stats.req_unauthorized);
        return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_FAIL, "fail",
                                     NGX_HTTP_INTERNAL_SERVER_ERROR);
    }

    if (cause == NULL) {
        note = &ngx_http_auth_unexpected_note;

        if (ngx_ext_note(note, 1)) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "auth request unexpected status: %ui, "
                          "%ui requests since the last line",
                          status, note->count);
            note->count = 0;
        }
    }

    if (!arcf->ext_auth_fail_allow) {

        // Without any answer NGX_ERROR is returned, on which nginx ends the request without a
        // response. An unexpected status from a real authorizer becomes a 500 instead.
        if (cause) {
            return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_FAIL,
                                         "fail", NGX_ERROR);
        }

        ngx_ext_count(ngx_ext->auth_stats.req_unauthorized);
        return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_FAIL, "fail",
                                     NGX_HTTP_INTERNAL_SERVER_ERROR);
    }

    // The two kinds of overridden failure are counted apart: no answer at all goes to
    // failure_overridden, an answer with an unexpected status to req_ok.
    if (cause) {
        ngx_ext_count(ngx_ext->auth_stats.failure_overridden);

    } else {
        ngx_ext_count(ngx_ext->auth_stats.req_ok);
    }

    /*
     * at the default level of error_log: a location served unasked is
     * what an operator must see
     */

    note = &ngx_http_auth_failed_open_note;

    if (ngx_ext_note(note, 1)) {

        if (cause) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "auth request failure let through: %s, "
                          "%ui requests since the last line",
                          cause, note->count);

        } else {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "auth request failure let through: status %ui, "
                          "%ui requests since the last line",
                          status, note->count);
        }

        note->count = 0;
    }

    // NGX_OK admits the request just like an authorizer's 2xx would; the decision text is what
    // tells the two apart in the log.
    return ngx_http_auth_decided(r, ctx, NGX_EXT_STATUS_AUTH_FAIL_ALLOW,
                                 "fail_allow", NGX_OK);
}


/* the verdict, for $ext_auth_decision and the status page */

static ngx_int_t
ngx_http_auth_decided(ngx_http_request_t *r, ngx_http_auth_request_ctx_t *ctx,
    ngx_ext_status_counter_e counter, const char *decision, ngx_int_t rc)
{
    ngx_ext_status_add(counter, 1);
    ngx_ext_status_set(r, NGX_EXT_VAR_AUTH_DECISION, decision);

    // Some verdicts are given before a context exists, or because it could not be allocated. Where
    // there is one, the state makes later entries return the same rc.
    if (ctx) {
        ctx->state = NGX_GATEKIN_DECIDED;
        ctx->rc = rc;
    }

    return rc;
}


/* $ext_auth_status: what the authorizer answered, before any override */

static void
ngx_http_auth_log_status(ngx_http_request_t *r, ngx_uint_t status)
{
    u_char     *p;
    ngx_str_t   value;

    /* a subrequest that ended without a status has nothing to show */
    if (status == 0) {
        return;
    }

    // NGX_INT_T_LEN is 20 on 64-bit platforms, which is also the number of digits of the largest
    // unsigned value, so the text fits. No terminating zero is written; the length is taken from
    // the end pointer. If the allocation fails only the variable goes without a value.
    p = (u_char *) ngx_pnalloc(r->pool, NGX_INT_T_LEN);
    if (p == NULL) {
        return;
    }

    value.data = p;
    value.len = ngx_sprintf(p, "%ui", status) - p;

    ngx_ext_status_set_str(r, NGX_EXT_VAR_AUTH_STATUS, &value);
}


// Starts the authorization subrequest and leaves the main request waiting. The answer comes back
// through ngx_http_auth_request_done(), after which nginx runs the main request's phases again. A
// failure to start is treated like an authorizer that gave no answer.
static ngx_int_t
ngx_http_auth_send_subrequest(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx)
{
    ngx_http_request_t          *sr;
    ngx_http_post_subrequest_t  *ps;

    ps = (ngx_http_post_subrequest_t *)
             ngx_palloc(r->pool, sizeof(ngx_http_post_subrequest_t));
    if (ps == NULL) {
        return ngx_http_auth_failure(r, arcf, ctx, 0, "subrequest not sent");
    }

    ps->handler = ngx_http_auth_request_done;
    // The structure lives in the pool and carries the context, which is how the callback, called
    // with the subrequest, finds the main request's state.
    ps->data = ctx;

    if (ngx_gatekin_subrequest(r, &arcf->uri, NULL, &sr, ps,
                               NGX_HTTP_SUBREQUEST_WAITED)
        != NGX_OK)
    {
        ngx_ext_count(ngx_ext->auth_stats.sr_send_fail);
        return ngx_http_auth_failure(r, arcf, ctx, 0, "subrequest not sent");
    }

    ngx_ext_count(ngx_ext->auth_stats.sr_sent);
    ngx_ext_status_add(NGX_EXT_STATUS_AUTH_SUBREQUESTS, 1);

    /* the authorizer's response body is never passed on */
    sr->header_only = 1;

    ctx->subrequest = sr;
    // The callback moves the state on only from this value, so the subrequest must not be
    // finalized before this line is reached; its answer would otherwise be overwritten and the
    // request would wait for good.
    ctx->state = NGX_GATEKIN_ASKED;

    /*
     * nginx reads post_subrequest of subrequests only; on the main request
     * it lets $opc_endpoint find the context after an internal redirect
     * has cleared the module contexts
     */

    r->post_subrequest = ps;

    return NGX_AGAIN;
}


// Called by nginx when the body is complete, either inside ngx_http_read_client_request_body() or
// later from the event loop. In both cases it resumes the phases, and the handler then sends the
// subrequest.
static void
ngx_http_auth_post_read_callback(ngx_http_request_t *r)
{
    ngx_http_auth_request_ctx_t  *ctx;

    /*
     * The reference taken by ngx_http_read_client_request_body() is
     * dropped by the handler as soon as that call returns.
     */

    ctx = (ngx_http_auth_request_ctx_t *) ngx_http_get_module_ctx(r, gatekin);

    // A callback for a context that is gone or has moved on must not restart the phases.
    if (ctx == NULL || ctx->state != NGX_GATEKIN_READING_BODY) {
        return;
    }

    // Changed before the phases run, because they enter the access handler right away and it
    // chooses its step by this state.
    ctx->state = NGX_GATEKIN_BODY_READ;

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "ngx_http_auth_post_read_callback: "
                  "running ngx_http_core_run_phases");

    // Nginx replaces the write handler with an empty one while it waits for the body. Without
    // putting the phases back, the finished subrequest would wake the main request to no effect.
    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
}


/*
 * Records the subrequest's answer, each time nginx finalizes it; the
 * access handler decides on the last.
 */

static ngx_int_t
ngx_http_auth_request_done(ngx_http_request_t *r, void *data, ngx_int_t rc)
{
    ngx_http_auth_request_ctx_t  *ctx;

    ctx = (ngx_http_auth_request_ctx_t *) data;

    ngx_ext_count(ngx_ext->auth_stats.sr_callback);

    // Here r is the subrequest, so this is the status it ends with. A later finalization
    // overwrites an earlier one.
    ctx->decision.status = r->headers_out.status;

    /* a failure in any of the finalizations is the answer's: not kept */

    if (!ngx_gatekin_is_decision(ctx->decision.status)) {
        ctx->failed = 1;
    }

    // Without an upstream the status came from nginx itself, such as a 404 for a mistyped URI. A
    // 502 after a refused connection does have an upstream, so it counts as an ordinary failure.
    ctx->unanswered = (r->upstream == NULL);

    // Only the first finalization advances the state. One that arrives after the verdict changes
    // the recorded status but cannot reopen the decision.
    if (ctx->state == NGX_GATEKIN_ASKED) {
        ctx->state = NGX_GATEKIN_ANSWERED;
    }

    // Passed through unchanged, so that nginx finishes the subrequest as it would without the
    // callback.
    return rc;
}


// Finds the authorization context of a request even after an internal redirect has cleared the
// module contexts. Comparing the handler proves that data points to such a context. The same test
// works for the authorization subrequest, whose callback data is the main request's context, so
// $opc_endpoint can be used in an ext_auth_request_set value.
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


/*
 * The address of the authorizer that answered: NGX_DECLINED where none
 * did (nginx answered itself, or the authorizer it tried never answered).
 */

static ngx_int_t
ngx_http_auth_endpoint(ngx_http_request_t *r, ngx_http_auth_request_ctx_t *ctx,
    ngx_str_t *endpoint)
{
    u_char               *p;
    ngx_str_t            *peer;
    ngx_http_request_t   *sr;
    ngx_http_upstream_t  *u;

    /* the mirror reads it for every body chunk: made once per request */

    if (ctx->opc_endpoint.len) {
        *endpoint = ctx->opc_endpoint;
        return NGX_OK;
    }

    sr = ctx->subrequest;
    u = sr ? sr->upstream : NULL;
    // Each link is checked because a request may have no subrequest, the subrequest no upstream,
    // and the upstream no connection attempt yet.
    peer = (u && u->state) ? u->state->peer : NULL;

    // status_n stays 0 until a response status has been parsed, so a peer that was tried but did
    // not answer is not reported as the authorizer.
    if (peer == NULL || peer->data == NULL || u->headers_in.status_n == 0) {
        ngx_str_null(endpoint);
        return NGX_DECLINED;
    }

    // Only TLS peers get a scheme in front. A peer name of 13 bytes needs 13 + 8 = 21 bytes; the -
    // 1 leaves out the literal's terminating zero, which is not copied. A plain peer's name is
    // shared without copying.
    if (u->ssl) {
        p = (u_char *) ngx_pnalloc(r->pool,
                                   peer->len + sizeof("https://") - 1);
        if (p == NULL) {
            return NGX_ERROR;
        }

        endpoint->data = p;
        p = ngx_cpymem(p, "https://", sizeof("https://") - 1);
        p = ngx_cpymem(p, peer->data, peer->len);
        endpoint->len = p - endpoint->data;

    } else {
        *endpoint = *peer;
    }

    /* until the answer is in, another peer may still be tried */

    if (ctx->state >= NGX_GATEKIN_ANSWERED) {
        // Depends on the order of the states: those from answered on must compare greater than the
        // ones before. Once stored, the address is returned at the top without looking at the
        // upstream.
        ctx->opc_endpoint = *endpoint;
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_get_opc_endpoint_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_int_t                     rc;
    ngx_str_t                     endpoint;
    ngx_http_auth_request_ctx_t  *ctx;

    ctx = ngx_gatekin_request_ctx(r);

    // A request that never got a context is treated like one whose authorizer did not answer.
    rc = ctx ? ngx_http_auth_endpoint(r, ctx, &endpoint) : NGX_DECLINED;

    if (rc == NGX_ERROR) {
        return NGX_ERROR;
    }

    if (rc == NGX_DECLINED) {
        v->valid = 0;
        v->no_cacheable = 0;
        v->not_found = 1;
        return NGX_OK;
    }

    v->data = endpoint.data;
    v->len = endpoint.len;
    v->valid = 1;
    // Has nginx evaluate the variable again on each use, since a value read while the authorizer
    // is still being asked may name a peer that is replaced by the next one.
    v->no_cacheable = 1;
    v->not_found = 0;

    return NGX_OK;
}


/*
 * $ext_auth_decision before any verdict: "none" where gatekin is on for
 * the location the request ended in (its body was refused before the
 * access phase, say), "off" where it is not.
 */

static ngx_int_t
ngx_http_auth_decision_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_str_t                      value;
    ngx_http_auth_request_conf_t  *arcf;

    // Looks at the main request, because a subrequest such as the authorizer's runs in another
    // location whose settings say nothing about this request.
    arcf = (ngx_http_auth_request_conf_t *)
               ngx_http_get_module_loc_conf(r->main, gatekin);

    if (arcf->uri.len == 0
        || ngx_ext_status_get(r, NGX_EXT_VAR_AUTH_DECISION, &value) == NGX_OK)
    {
        return ngx_ext_status_variable(r, v, data);
    }

    v->data = (u_char *) "none";
    v->len = sizeof("none") - 1;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return NGX_OK;
}


/*
 * The assignments' values, evaluated in the subrequest: its upstream is
 * the authorizer.
 */

static ngx_int_t
ngx_http_auth_request_values(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_http_auth_request_ctx_t *ctx)
{
    ngx_str_t                         *values;
    ngx_uint_t                         i;
    ngx_http_auth_request_variable_t  *av;

    // Leaves decision.values null, which is fine because the other users of the values test
    // arcf->vars first.
    if (arcf->vars == NULL) {
        return NGX_OK;
    }

    values = (ngx_str_t *) ngx_palloc(r->pool,
                                      arcf->vars->nelts * sizeof(ngx_str_t));
    if (values == NULL) {
        return NGX_ERROR;
    }

    av = (ngx_http_auth_request_variable_t *) arcf->vars->elts;

    // All values are computed before any variable is assigned. If one assignment sets $a and the
    // next sets $b from $a, then $b gets what $a held before the authorization.
    for (i = 0; i < arcf->vars->nelts; i++) {
        // Evaluated with the subrequest as the request, so that $upstream_http_* and the like
        // describe the authorizer's response.
        if (ngx_http_complex_value(ctx->subrequest, &av[i].value, &values[i])
            != NGX_OK)
        {
            return NGX_ERROR;
        }
    }

    // Published only when the whole array is filled; after an error the decision does not point to
    // a partly filled one.
    ctx->decision.values = values;

    return NGX_OK;
}


// Writes the decision's values straight into the main request's indexed variables. It serves fresh
// answers and cache hits alike, so d->values must have been made for the same list of assignments.
static void
ngx_http_auth_request_set_variables(ngx_http_request_t *r,
    ngx_http_auth_request_conf_t *arcf, ngx_gatekin_decision_t *d)
{
    ngx_uint_t                         i;
    ngx_http_variable_t               *v;
    ngx_http_variable_value_t         *vv;
    ngx_http_core_main_conf_t         *cmcf;
    ngx_http_auth_request_variable_t  *av;

    if (arcf->vars == NULL) {
        return;
    }

    cmcf = (ngx_http_core_main_conf_t *)
               ngx_http_get_module_main_conf(r, ngx_http_core_module);
    v = (ngx_http_variable_t *) cmcf->variables.elts;

    av = (ngx_http_auth_request_variable_t *) arcf->vars->elts;

    for (i = 0; i < arcf->vars->nelts; i++) {
        vv = &r->variables[av[i].index];

        vv->valid = 1;
        vv->not_found = 0;
        vv->data = d->values[i].data;
        vv->len = d->values[i].len;

        /* the set handler is kept only in the keys, so it was stored */

        if (av[i].set_handler) {
            // Some built-in variables act through their set handler: assigning $args, for
            // instance, has to change the request's arguments as well. The handler reads vv, so it
            // runs after the value is in place.
            av[i].set_handler(r, vv, v[av[i].index].data);
        }
    }
}


// The getter of variables that exist only through ext_auth_request_set. It runs when such a
// variable is read before a verdict has assigned it, and reports it as not found instead of
// leaving nginx with no getter.
static ngx_int_t
ngx_http_auth_request_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    v->not_found = 1;

    return NGX_OK;
}


// Runs before the http block is parsed. The order matters: the shared state is bound first because
// the steps below, and the directives afterwards, reach it through ngx_ext. Any failure stops the
// configuration from loading.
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
        // Asking for an index also reserves a slot for the variable in each request, so the number
        // stored here can later be used to read it without a lookup by name.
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

    // The flags go in when the variable is registered, while the getter and its data have to be
    // set on the returned entry.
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
    ngx_uint_t                          i;
    ngx_http_handler_pt                *h;
    ngx_http_core_main_conf_t          *cmcf;
    ngx_http_auth_request_target_t     *t;
    ngx_http_auth_request_main_conf_t  *amcf;

    cmcf = (ngx_http_core_main_conf_t *)
               ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    // Adds the module to the access phase of all servers. Locations without a URI reach the
    // handler too, and its gates sort them out.
    h = (ngx_http_handler_pt *)
            ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    *h = ngx_http_auth_request_handler;

    /* the location trees are built by now: where does each URI lead? */

    amcf = (ngx_http_auth_request_main_conf_t *)
               ngx_http_conf_get_module_main_conf(cf, gatekin);

    t = (ngx_http_auth_request_target_t *) amcf->targets.elts;

    // The result of a check is not looked at: a suspicious URI gives a warning and the
    // configuration still loads.
    for (i = 0; i < amcf->targets.nelts; i++) {
        ngx_http_auth_check_target(cf, &t[i]);
    }

    return NGX_OK;
}


/*
 * An authorization URI that leads to no location that proxies gets nginx's
 * own answers (a 404 for a typo), which are refused at run time; say so
 * now.  Only a warning: what the location does may depend on variables.
 */

static void
ngx_http_auth_check_target(ngx_conf_t *cf, ngx_http_auth_request_target_t *t)
{
    ngx_http_core_loc_conf_t  *clcf;

    // Starts at the server level; the search below replaces clcf with the location it finds and
    // leaves it there when none matches.
    clcf = (ngx_http_core_loc_conf_t *)
               t->cscf->ctx->loc_conf[ngx_http_core_module.ctx_index];

    // An error here comes from running a regular expression. Nothing is known about the location
    // then, so no warning is given.
    if (ngx_http_auth_find_location(&t->arcf->uri, &clcf) == NGX_ERROR) {
        return;
    }

    // Directives such as proxy_pass install a content handler. Any handler is accepted, not just a
    // proxying one, which keeps the warning to locations that plainly have nothing to pass the
    // request to.
    if (clcf->handler) {
        return;
    }

    ngx_log_error(NGX_LOG_WARN, cf->log, 0,
                  "ext_auth_request \"%V\" in %s:%ui reaches no location "
                  "that proxies to an authorizer in server \"%V\": nginx "
                  "answers it itself, and answers other than 2xx, 401 and "
                  "403 refuse the request with 500",
                  &t->arcf->uri, t->arcf->uri_file, t->arcf->uri_line,
                  &t->cscf->server_name);
}


/*
 * The location nginx picks for uri, from *clcfp's level down, as
 * ngx_http_core_find_location() picks it for a request.
 */

static ngx_int_t
ngx_http_auth_find_location(ngx_str_t *uri, ngx_http_core_loc_conf_t **clcfp)
{
    ngx_int_t                   rc;
    ngx_uint_t                  noregex;
    ngx_http_core_loc_conf_t   *pclcf, **clcfpp;

    // Remembered because *clcfp is overwritten by the static match, while the regular expressions
    // to try afterwards are those of the level the search started from.
    pclcf = *clcfp;
    noregex = 0;

    rc = ngx_http_auth_find_static_location(uri, pclcf->static_locations,
                                            clcfp);

    // A prefix matched. Its "^~" mark is noted before descending, since the nested search may
    // replace *clcfp. The mark suppresses the regular expressions of this level only; those nested
    // in the matched location are still tried.
    if (rc == NGX_AGAIN) {
        noregex = (*clcfp)->noregex;

        /* nested locations */
        rc = ngx_http_auth_find_location(uri, clcfp);
    }

    // An exact match or a trailing-slash redirect is final and beats regular expressions, here as
    // well as in a nested level.
    if (rc == NGX_OK || rc == NGX_DONE) {
        return rc;
    }

    if (noregex || pclcf->regex_locations == NULL) {
        return rc;
    }

    // The list ends with a null pointer and is in configuration order, so the first expression
    // that matches wins, even over a longer prefix.
    for (clcfpp = pclcf->regex_locations; *clcfpp; clcfpp++) {

        // The plain regex call is used because nginx's request-level one needs a request to put
        // captures into. No captures are wanted here, hence the NULL and 0.
        rc = ngx_regex_exec((*clcfpp)->regex->regex, uri, NULL, 0);

        if (rc == NGX_REGEX_NO_MATCHED) {
            continue;
        }

        if (rc < 0) {
            return NGX_ERROR;
        }

        *clcfp = *clcfpp;

        // The matched location may contain others, so the search goes on inside it. Finding
        // nothing there still counts as a match, because the expression itself matched.
        return (ngx_http_auth_find_location(uri, clcfp) == NGX_ERROR)
               ? NGX_ERROR : NGX_OK;
    }

    return NGX_DECLINED;
}


static ngx_int_t
ngx_http_auth_find_static_location(ngx_str_t *uri,
    ngx_http_location_tree_node_t *node, ngx_http_core_loc_conf_t **clcfp)
{
    u_char     *p;
    size_t      len, n;
    ngx_int_t   rc, rv;

    len = uri->len;
    p = uri->data;

    // Holds the best result so far: NGX_DECLINED for no match, NGX_AGAIN for a prefix and NGX_DONE
    // for a redirect. A longer match deeper in the tree replaces it together with *clcfp.
    rv = NGX_DECLINED;

    while (node) {

        n = (len <= (size_t) node->len) ? len : node->len;

        // Must be the comparison nginx sorted the tree with, otherwise the left and right turns
        // below would miss nodes.
        rc = ngx_filename_cmp(p, node->name, n);

        if (rc != 0) {
            node = (rc < 0) ? node->left : node->right;
            continue;
        }

        if (len > (size_t) node->len) {

            // A prefix location matches the start of the URI. The subtree holds only the
            // remainders of longer names: for "/auth/check" at a node "/auth/", 11 - 6 = 5 bytes
            // are left, and the subtree is searched for "check".
            if (node->inclusive) {
                *clcfp = (ngx_http_core_loc_conf_t *)
                    node->inclusive->loc_conf[ngx_http_core_module.ctx_index];
                rv = NGX_AGAIN;

                node = node->tree;
                p += n;
                len -= n;

                continue;
            }

            /* exact only */

            node = node->right;
            continue;
        }

        if (len == (size_t) node->len) {

            // At equal length "=" wins and ends the search, so regular expressions are not tried.
            // Otherwise the prefix location is returned with NGX_AGAIN, which lets the caller try
            // them.
            if (node->exact) {
                *clcfp = (ngx_http_core_loc_conf_t *)
                    node->exact->loc_conf[ngx_http_core_module.ctx_index];
                return NGX_OK;
            }

            *clcfp = (ngx_http_core_loc_conf_t *)
                node->inclusive->loc_conf[ngx_http_core_module.ctx_index];
            return NGX_AGAIN;
        }

        /* len < node->len */

        if (len + 1 == (size_t) node->len && node->auto_redirect) {
            *clcfp = (ngx_http_core_loc_conf_t *)
                (node->exact ? node->exact : node->inclusive)
                    ->loc_conf[ngx_http_core_module.ctx_index];
            // The URI lacks just the final slash of the location, as "/auth" with 5 bytes does
            // against "/auth/" with 6. This is noted as a redirect, but the search continues,
            // since an exact shorter name may still be found.
            rv = NGX_DONE;
        }

        // The node's name is longer than what is left of the URI, so only names that sort before
        // it can still match.
        node = node->left;
    }

    return rv;
}


static void *
ngx_http_auth_request_create_main_conf(ngx_conf_t *cf)
{
    ngx_http_auth_request_main_conf_t  *amcf;

    amcf = (ngx_http_auth_request_main_conf_t *)
               ngx_pcalloc(cf->pool,
                           sizeof(ngx_http_auth_request_main_conf_t));
    if (amcf == NULL) {
        return NULL;
    }

    // 4 is just the initial capacity; the array grows in the pool when more distinct URIs turn up.
    if (ngx_array_init(&amcf->targets, cf->pool, 4,
                       sizeof(ngx_http_auth_request_target_t))
        != NGX_OK)
    {
        return NULL;
    }

    return amcf;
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
    // The unset markers let merging tell a directive that was not given from one that was given as
    // off, and let the setters detect duplicates. Zero from the allocation would look like an
    // explicit "off".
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

    ngx_uint_t                          i;
    ngx_http_core_srv_conf_t           *cscf;
    ngx_http_auth_request_target_t     *t;
    ngx_http_auth_request_main_conf_t  *amcf;

    // Copied together, so that an inherited URI keeps the place where it was written. This has to
    // come before the string merge, which fills in uri.data and would hide that the URI was
    // inherited. An explicit "off" has a non-null pointer and is not touched.
    if (conf->uri.data == NULL) {
        conf->uri = prev->uri;
        conf->uri_file = prev->uri_file;
        conf->uri_line = prev->uri_line;
    }

    ngx_conf_merge_str_value(conf->uri, prev->uri, "");
    // The list is inherited as a whole or not at all: a location with one ext_auth_request_set of
    // its own gets none of the outer ones.
    ngx_conf_merge_ptr_value(conf->vars, prev->vars, NULL);
    ngx_conf_merge_value(conf->ext_auth_fail_allow,
                         prev->ext_auth_fail_allow, 1);

    // While locations are merged the context belongs to the server being merged, so this is the
    // server whose locations will resolve the URI.
    cscf = (ngx_http_core_srv_conf_t *)
               ngx_http_conf_get_module_srv_conf(cf, ngx_http_core_module);
    amcf = (ngx_http_auth_request_main_conf_t *)
               ngx_http_conf_get_module_main_conf(cf, gatekin);

    /* each URI of each server is checked once all locations are known */

    if (conf->uri.len && conf->uri_file && cscf && cscf->ctx && amcf) {
        t = (ngx_http_auth_request_target_t *) amcf->targets.elts;

        // Locations of one server that share a URI lead to the same place, so one entry, and thus
        // one warning, is enough. The same URI in another server is checked separately. Comparing
        // the lengths first keeps a URI from matching a longer one that begins with it.
        for (i = 0; i < amcf->targets.nelts; i++) {
            if (t[i].cscf == cscf
                && t[i].arcf->uri.len == conf->uri.len
                && ngx_strncmp(t[i].arcf->uri.data, conf->uri.data,
                               conf->uri.len)
                   == 0)
            {
                break;
            }
        }

        if (i == amcf->targets.nelts) {
            t = (ngx_http_auth_request_target_t *)
                    ngx_array_push(&amcf->targets);
            if (t == NULL) {
                return (char *) NGX_CONF_ERROR;
            }

            // Keeps a pointer to the configuration, which lives in the configuration's pool and
            // therefore outlasts the check.
            t->arcf = conf;
            t->cscf = cscf;
        }
    }

    // Comes last because it is given the merged URI, not the one written at this level.
    return ngx_gatekin_cache_merge_conf(cf, &prev->cache, &conf->cache,
                                        &conf->uri);
}


static char *
ngx_http_auth_request(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_auth_request_conf_t *arcf = (ngx_http_auth_request_conf_t *)
                                             conf;

    ngx_str_t  *value;

    // Tests the pointer rather than the length, so that a second directive after "off" is also
    // reported as a duplicate.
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
    arcf->uri_file = cf->conf_file->file.name.data;
    arcf->uri_line = cf->conf_file->line;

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

    // Only the first byte is tested here. A lone "$" leaves an empty name, which
    // ngx_http_add_variable() refuses.
    if (value[1].data[0] != '$') {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &value[1]);
        return (char *) NGX_CONF_ERROR;
    }

    value[1].len--;
    value[1].data++;

    // Created on first use, which leaves the unset marker for merging where the directive is
    // absent. A list that exists therefore has at least one entry.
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

    // An existing variable is accepted only if nginx marks it as changeable, so an attempt to
    // assign a built-in one such as $host stops the configuration from loading.
    v = ngx_http_add_variable(cf, &value[1], NGX_HTTP_VAR_CHANGEABLE);
    if (v == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    // The verdict writes through this index into the request's variable array, so the slot has to
    // be reserved now; indexes cannot be added at run time.
    av->index = ngx_http_get_variable_index(cf, &value[1]);
    if (av->index == NGX_ERROR) {
        return (char *) NGX_CONF_ERROR;
    }

    // Only a name that nobody else defined gets the module's getter. A built-in variable keeps its
    // own, so reading it before the verdict works as usual.
    if (v->get_handler == NULL) {
        v->get_handler = ngx_http_auth_request_variable;
        v->data = (uintptr_t) av;
    }

    av->set_handler = v->set_handler;

    ngx_memzero(&ccv, sizeof(ngx_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[2];
    // The compiled value is written into the array entry itself, so that a constant and a text
    // with variables are evaluated the same way per request.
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

    // Works because the field starts as NGX_CONF_UNSET; both "on" and "off" replace that value.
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

    // The conf argument is not this location's configuration, as the command has offset 0, so the
    // core module's location configuration is fetched here to install the handler.
    clcf = (ngx_http_core_loc_conf_t *)
               ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);

    if (clcf->handler == ngx_http_auth_status_handler) {
        return (char *) "is duplicate";
    }

    clcf->handler = ngx_http_auth_status_handler;

    return NGX_CONF_OK;
}


// Collects the cache figures into an array on the stack and leaves the response to the shared
// status page.
static ngx_int_t
ngx_http_auth_status_handler(ngx_http_request_t *r)
{
    ngx_uint_t              n;
    ngx_ext_status_cache_t  caches[NGX_EXT_STATUS_CACHES];

    n = ngx_gatekin_cache_stats((ngx_cycle_t *) ngx_cycle, caches,
                                NGX_EXT_STATUS_CACHES);

    // The count reported may be larger than the array, so it is cut to the number of entries there
    // is room for; the page would otherwise read past the end.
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

    // Runs after the ids are reset, once per worker, and is skipped like the rest when no
    // configuration has bound the shared state.
    ngx_ext_status_init_process(cycle);

    return NGX_OK;
}


static void
ngx_http_auth_request_exit(ngx_cycle_t *cycle)
{
    // The pointer is set in preconfiguration only, so it is null when nginx ran without an http
    // block, and there is nothing to tear down.
    if (ngx_ext == NULL) {
        return;
    }

    policy_pool_destroy(cycle);
}
