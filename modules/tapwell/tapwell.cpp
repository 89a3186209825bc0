
/*
 * tapwell: the module, its directives, its configuration and its start-up.
 *
 * The mirror itself: the filters (tapwell_filter.cpp) decide per response
 * and capture, the records (tapwell_record.cpp) are built from it, the
 * delivery (tapwell_delivery.cpp) takes them to the collectors, and the
 * timer (tapwell_stats.cpp) reports to the controller.
 */


#include "ngx_ext_nginx.h"
#include "tapwell.h"


// Turns nginx directives into settings that the workers run on. While the configuration is read,
// handlers write to one main conf (process-wide settings, collector groups, loaded CAs) and to a
// conf per location; merging then fills in inherited values and ties each location with a
// collector to a group of connections. Postconfiguration adds the thread pools and the peers built
// from those groups, still inside the main conf. At start a worker copies all this into globals
// and the shared ngx_ext state, and only then starts its timer. The state behind ngx_ext has to be
// bound before anything else, which happens when the main conf is created.
static ngx_int_t ngx_http_response_body_add_variables(ngx_conf_t *cf);
static ngx_int_t ngx_http_response_body_init(ngx_conf_t *cf);
static void *ngx_http_timer_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_timer_init_main_conf(ngx_conf_t *cf, void *conf);
static void *ngx_http_response_body_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_response_body_merge_loc_conf(ngx_conf_t *cf,
    void *parent, void *child);
static void ngx_http_response_body_exit(ngx_cycle_t *cycle);

static char *ngx_conf_set_size(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_access_log_set_auth_log_api(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_stats_server(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_auth_log_server(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_stats_api(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_access_log_set_max_conns(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_access_log_set_instance(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_access_log_set_logging_mode(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_backoff_duration(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_force_read_payload_file(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_sampling_rate(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_collector_timeout(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_queue_size(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_access_log_set_thread_priority(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static ngx_int_t ngx_ext_conf_number(ngx_conf_t *cf, ngx_int_t *n);
static char *ngx_ext_set_trusted_certificate(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static ngx_ext_peer_group_t *ngx_ext_conf_peer_group(ngx_conf_t *cf,
    ngx_http_response_body_loc_conf_t *lcf);


static ngx_command_t  ngx_http_response_body_commands[] = {

    { ngx_string("ext_access_log_body_size"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_size,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_response_body_loc_conf_t, body_buffer_size),
      NULL },

    { ngx_string("ext_access_log_total_size"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_size,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_response_body_loc_conf_t, total_buffer_size),
      NULL },

    { ngx_string("ext_auth_log_api"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_auth_log_api,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_stats_server"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_stats_server,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_auth_log_server"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_auth_log_server,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_access_log_api"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_response_body_loc_conf_t, remote_api),
      NULL },

    { ngx_string("ext_redact_headers"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_1MORE,
      ngx_ext_set_redact_headers,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_response_body_loc_conf_t, redact),
      NULL },

    { ngx_string("ext_stats_api"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_stats_api,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_num_socket_conns"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_max_conns,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_stats_period"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_msec_slot,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_ext_access_log_stats_conf_t, stats_period),
      NULL },

    { ngx_string("ext_heartbeat_period"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_msec_slot,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_ext_access_log_stats_conf_t, hb_period),
      NULL },

    { ngx_string("ext_instance"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_instance,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_initial_logging_mode"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_logging_mode,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_initial_backoff_duration"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_backoff_duration,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_force_read_payload_file"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_force_read_payload_file,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_sampling_rate"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_sampling_rate,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("ext_queue_size"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_queue_size,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_ext_access_log_stats_conf_t, settings)
      + offsetof(ngx_ext_access_log_settings_t, queue_size),
      NULL },

    { ngx_string("ext_collector_timeout"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_collector_timeout,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_ext_access_log_stats_conf_t, settings)
      + offsetof(ngx_ext_access_log_settings_t, collector_timeout),
      NULL },

    { ngx_string("ext_thread_priority"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_access_log_set_thread_priority,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    /* the CA of https collectors and controllers */
    { ngx_string("ext_ssl_trusted_certificate"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_ext_set_trusted_certificate,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

      ngx_null_command
};


// There is no server configuration: a directive placed in a server block lands in the location
// conf that nginx creates for that block, and the location merge hands it down. nginx runs these
// hooks in a fixed order: create the confs, preconfiguration, parsing, init of the main conf,
// merging, postconfiguration.
static ngx_http_module_t  ngx_http_response_body_module_ctx = {
    ngx_http_response_body_add_variables,  /* preconfiguration */
    ngx_http_response_body_init,           /* postconfiguration */

    ngx_http_timer_create_main_conf,       /* create main configuration */
    ngx_http_timer_init_main_conf,         /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_response_body_create_loc_conf, /* create location configuration */
    ngx_http_response_body_merge_loc_conf  /* merge location configuration */
};


extern "C" {

// The module has C linkage because nginx refers to it by its plain name. Nothing is hooked to
// module init, which runs in the master; the globals are filled in the init process hook, once in
// each worker.
ngx_module_t  tapwell = {
    NGX_MODULE_V1,
    &ngx_http_response_body_module_ctx,    /* module context */
    ngx_http_response_body_commands,       /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    ngx_tapwell_init_process,              /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    ngx_tapwell_exit_process,              /* exit process */
    ngx_http_response_body_exit,           /* exit master */
    NGX_MODULE_V1_PADDING
};


ngx_pool_t          *cf_mem_pool;
ngx_str_t            remote_stats_api = ngx_null_string;
ngx_str_t            remote_auth_log_api = ngx_string("/auth");

}


// These variables are defined elsewhere in nginx, $proxy_add_x_forwarded_for by its proxy module.
// nginx refuses a configuration that indexes a variable nobody defines, so a build without that
// module would not start.
static ngx_str_t  ngx_http_request_id = ngx_string("request_id");
static ngx_str_t  ngx_http_x_forwarded_for =
    ngx_string("proxy_add_x_forwarded_for");
static ngx_str_t  ngx_http_x_forwarded_proto = ngx_string("scheme");


static ngx_str_t  ngx_ext_opc_endpoint_var = ngx_string("opc_endpoint");
static ngx_str_t  ngx_ext_mirror_var = ngx_string("ext_mirror");



/* configuration */

static ngx_int_t
ngx_http_response_body_add_variables(ngx_conf_t *cf)
{
    // Runs before any directive is parsed, but after the main conf was created, so ngx_ext is
    // already bound and can take the indexes.
    ngx_int_t             index;
    ngx_http_variable_t  *var;

    // Asking for an index reserves a slot in the variable array of every request, which lets the
    // request path read the value by number without a lookup by name. The index belongs to this
    // configuration and is taken anew on each reload.
    index = ngx_http_get_variable_index(cf, &ngx_http_request_id);
    if (index == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_ALERT, cf, 0,
                           "Couldnt get request id var index");
        return NGX_ERROR;
    }

    ngx_ext->request_id_var_index = index;

    index = ngx_http_get_variable_index(cf, &ngx_http_x_forwarded_for);
    if (index == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_ALERT, cf, 0,
                           "Couldn't get x_forwarded_for var index");
        return NGX_ERROR;
    }

    ngx_ext->x_forwarded_for_var_index = index;

    index = ngx_http_get_variable_index(cf, &ngx_http_x_forwarded_proto);
    if (index == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_ALERT, cf, 0,
                           "Couldn't get x_forwarded_proto var index");
        return NGX_ERROR;
    }

    ngx_ext->x_forwarded_proto_var_index = index;

    /*
     * An indexed $opc_endpoint is read from the request's variable array;
     * looked up by name without an index, every response would allocate.
     */
    if (ngx_http_get_variable_index(cf, &ngx_ext_opc_endpoint_var)
        == NGX_ERROR)
    {
        return NGX_ERROR;
    }

    /* $ext_mirror is kept in its variable, which survives redirects */

    var = ngx_http_add_variable(cf, &ngx_ext_mirror_var, 0);
    if (var == NULL) {
        return NGX_ERROR;
    }

    // With flags of 0 the variable is neither changeable nor marked non-cacheable: a "set
    // $ext_mirror" in the configuration is refused as a duplicate, and a value once found is kept
    // for the request. The handler serves several variables, and data tells it which one is asked
    // for.
    var->get_handler = ngx_ext_status_variable;
    var->data = NGX_EXT_VAR_MIRROR;

    // The index gives $ext_mirror its own place in each request's variable array. Without one
    // there would be no slot to keep the value in.
    if (ngx_http_get_variable_index(cf, &ngx_ext_mirror_var) == NGX_ERROR) {
        return NGX_ERROR;
    }

    return NGX_OK;
}


static void *
ngx_http_timer_create_main_conf(ngx_conf_t *cf)
{
    ngx_ext_access_log_stats_conf_t  *tcf;
    ngx_ext_access_log_settings_t    *s;

    if (ngx_ext_bind_shared(cf, "tapwell") != NGX_OK) {
        return NULL;
    }

    tcf = (ngx_ext_access_log_stats_conf_t *)
          ngx_pcalloc(cf->pool, sizeof(ngx_ext_access_log_stats_conf_t));
    if (tcf == NULL) {
        return NULL;
    }

    /*
     * set by ngx_pcalloc():
     *
     *     tcf->settings.stats_server = { 0, NULL };
     *     tcf->settings.instance = { 0, NULL };
     *     tcf->settings.stats_api = { 0, NULL };
     *     tcf->settings.backoff_duration = 0;
     *     tcf->settings.sampling_rate = 0;
     *     tcf->settings.force_read_payload_file = 0;
     *     tcf->settings.invalid_sampling_rate_configs = 0;
     *     tcf->stats_lcf = NULL;
     *     tcf->stats_trusted = NULL;
     */

    tcf->event.handler = ngx_access_log_timer_handler;
    tcf->event.data = tcf;
    tcf->event.log = cf->log;

    tcf->stats_period = NGX_CONF_UNSET_MSEC;
    tcf->hb_period = NGX_CONF_UNSET_MSEC;

    s = &tcf->settings;
    ngx_str_set(&s->auth_log_api, "/auth");
    s->log_mode = DefaultLogMode;
    s->num_socket_conns = 1;
    s->queue_size = NGX_CONF_UNSET_SIZE;
    s->collector_timeout = NGX_CONF_UNSET_MSEC;

    if (ngx_array_init(&tcf->peer_groups, cf->pool, 2,
                       sizeof(ngx_ext_peer_group_t *))
        != NGX_OK)
    {
        return NULL;
    }

    if (ngx_array_init(&tcf->trusted, cf->pool, 1,
                       sizeof(ngx_ext_trusted_t *))
        != NGX_OK)
    {
        return NULL;
    }

    return tcf;
}


static char *
ngx_http_timer_init_main_conf(ngx_conf_t *cf, void *conf)
{
    ngx_ext_access_log_stats_conf_t  *tcf = (ngx_ext_access_log_stats_conf_t *)
                                            conf;

    ngx_conf_init_size_value(tcf->settings.queue_size,
                             NGX_EXT_DEFAULT_QUEUE_SIZE);
    ngx_conf_init_msec_value(tcf->settings.collector_timeout,
                             NGX_EXT_DEFAULT_COLLECTOR_TIMEOUT);
    ngx_conf_init_msec_value(tcf->stats_period, 60000);
    ngx_conf_init_msec_value(tcf->hb_period, 30000);

    return NGX_CONF_OK;
}


static void *
ngx_http_response_body_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_response_body_loc_conf_t  *conf;

    conf = (ngx_http_response_body_loc_conf_t *)
           ngx_pcalloc(cf->pool, sizeof(ngx_http_response_body_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by ngx_pcalloc():
     *
     *     conf->remote_api = { 0, NULL };
     *     conf->remote_auth_log_server = { 0, NULL };
     *     conf->peer_group = NULL;
     */

    conf->records_off = NGX_CONF_UNSET;
    conf->body_buffer_size = NGX_CONF_UNSET_SIZE;
    conf->total_buffer_size = NGX_CONF_UNSET_SIZE;
    conf->redact = (ngx_ext_redact_t *) NGX_CONF_UNSET_PTR;
    conf->trusted = (ngx_ext_trusted_t *) NGX_CONF_UNSET_PTR;

    return conf;
}


static char *
ngx_http_response_body_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child)
{
    ngx_http_response_body_loc_conf_t  *prev =
                                  (ngx_http_response_body_loc_conf_t *) parent;
    ngx_http_response_body_loc_conf_t  *conf =
                                  (ngx_http_response_body_loc_conf_t *) child;

    ngx_conf_merge_size_value(conf->body_buffer_size, prev->body_buffer_size,
                              28672);
    ngx_conf_merge_size_value(conf->total_buffer_size,
                              prev->total_buffer_size, 65536);

    if (conf->remote_api.data == NULL) {
        conf->remote_api = prev->remote_api;
    }

    /* a block with its own list (or off) replaces the outer one */
    ngx_conf_merge_ptr_value(conf->redact, prev->redact, NULL);

    /* an endpoint or off, set together: whichever the nearest block has */
    if (conf->remote_auth_log_server.data == NULL) {
        if (prev->remote_auth_log_server.data) {
            conf->remote_auth_log_server = prev->remote_auth_log_server;
            conf->log_server_ep = prev->log_server_ep;

        } else {
            ngx_str_set(&conf->remote_auth_log_server, "");
        }
    }

    ngx_conf_merge_value(conf->records_off, prev->records_off, 0);

    ngx_conf_merge_ptr_value(conf->trusted, prev->trusted, NULL);

    /* the slots are known once both the endpoint and its CA are */
    if (conf->remote_auth_log_server.len) {
        conf->peer_group = ngx_ext_conf_peer_group(cf, conf);
        if (conf->peer_group == NULL) {
            return (char *) NGX_CONF_ERROR;
        }
    }

    return NGX_CONF_OK;
}


/* the larger of repeated sizes in one block wins */

static char *
ngx_conf_set_size(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // ngx_conf_set_size_slot() refuses a field that is already set, so the old value is put aside
    // and the field marked unset before each call. With 64k followed by 16k, old is 65536, the
    // slot setter stores 16384, and the larger 65536 is put back.
    char    *rv;
    size_t  *sp, old;

    sp = (size_t *) ((char *) conf + cmd->offset);

    old = *sp;
    *sp = NGX_CONF_UNSET_SIZE;

    rv = ngx_conf_set_size_slot(cf, cmd, conf);
    if (rv != NGX_CONF_OK) {
        return rv;
    }

    // The unset mark is the largest size_t, so it must be ruled out before the comparison.
    // Otherwise the first directive in a block would lose to it and leave the field unset.
    if (old != NGX_CONF_UNSET_SIZE && old > *sp) {
        *sp = old;
    }

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_auth_log_api(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    // A repeated directive replaces the earlier path. Only pointer and length are copied; the
    // bytes belong to the configuration's pool and live as long as the configuration does.
    ngx_str_t  *value = (ngx_str_t *) cf->args->elts;

    ((ngx_ext_access_log_stats_conf_t *) conf)->settings.auth_log_api =
                                                                      value[1];

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_stats_server(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_str_t                        *value;
    ngx_ext_access_log_stats_conf_t  *tcf;

    value = (ngx_str_t *) cf->args->elts;
    tcf = (ngx_ext_access_log_stats_conf_t *) conf;

    tcf->stats_ep = ngx_ext_endpoint_conf(cf, &value[1], &cmd->name);
    if (tcf->stats_ep == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    tcf->settings.stats_server = value[1];

    /* merged by postconfiguration, which takes the CA from it */
    tcf->stats_lcf = (ngx_http_response_body_loc_conf_t *)
                     ngx_http_conf_get_module_loc_conf(cf, tapwell);

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_auth_log_server(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_http_response_body_loc_conf_t  *lcf =
                                    (ngx_http_response_body_loc_conf_t *) conf;

    ngx_str_t  *value;

    if (lcf->remote_auth_log_server.data != NULL) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;

    /* an empty string, not NULL, so that the outer endpoint is not taken */
    if (value[1].len == 3 && ngx_strncmp(value[1].data, "off", 3) == 0) {
        ngx_str_set(&lcf->remote_auth_log_server, "");
        lcf->records_off = 1;
        return NGX_CONF_OK;
    }

    lcf->log_server_ep = ngx_ext_endpoint_conf(cf, &value[1], &cmd->name);
    if (lcf->log_server_ep == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    /* its connection slots are found when the block is merged */
    lcf->remote_auth_log_server = value[1];
    lcf->records_off = 0;

    return NGX_CONF_OK;
}


/*
 * One set of request-number connections per collector endpoint and CA: a
 * connection verified with one location's CA never carries another's
 * records.
 */

static ngx_ext_peer_group_t *
ngx_ext_conf_peer_group(ngx_conf_t *cf, ngx_http_response_body_loc_conf_t *lcf)
{
    ngx_uint_t                         i;
    ngx_ext_peer_group_t             **groups, *group, **slot;
    ngx_ext_access_log_stats_conf_t   *tcf;

    tcf = (ngx_ext_access_log_stats_conf_t *)
          ngx_http_conf_get_module_main_conf(cf, tapwell);

    groups = (ngx_ext_peer_group_t **) tcf->peer_groups.elts;

    for (i = 0; i < tcf->peer_groups.nelts; i++) {
        if (ngx_ext_str_eq(&groups[i]->endpoint, &lcf->remote_auth_log_server)
            && groups[i]->trusted == lcf->trusted)
        {
            return groups[i];
        }
    }

    group = (ngx_ext_peer_group_t *)
            ngx_pcalloc(cf->pool, sizeof(ngx_ext_peer_group_t));
    if (group == NULL) {
        return NULL;
    }

    group->endpoint = lcf->remote_auth_log_server;
    group->ep = lcf->log_server_ep;
    group->trusted = lcf->trusted;

    slot = (ngx_ext_peer_group_t **) ngx_array_push(&tcf->peer_groups);
    if (slot == NULL) {
        return NULL;
    }

    *slot = group;

    return group;
}


static char *
ngx_access_log_set_stats_api(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_str_t  *value = (ngx_str_t *) cf->args->elts;

    // The limit counts one byte less than NGX_EXT_API_PATH_SIZE, so a path of exactly that many
    // bytes is refused, in line with the maximum the message gives.
    if (value[1].len >= NGX_EXT_API_PATH_SIZE) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "statistics path \"%V\" is too long, "
                           "the maximum is %d bytes",
                           &value[1], NGX_EXT_API_PATH_SIZE - 1);
        return (char *) NGX_CONF_ERROR;
    }

    ((ngx_ext_access_log_stats_conf_t *) conf)->settings.stats_api = value[1];

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_max_conns(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_int_t  n;

    // The helper accepts no sign, so n is never negative here and the cast to unsigned below does
    // not change it. A number above NGX_EXT_MAX_SOCKET_CONNS is lowered to that limit without a
    // message.
    if (ngx_ext_conf_number(cf, &n) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }

    /* the connection number is taken modulo the pool size */
    if (n == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "ext_num_socket_conns must be at least 1");
        return (char *) NGX_CONF_ERROR;
    }

    ((ngx_ext_access_log_stats_conf_t *) conf)->settings.num_socket_conns =
        ngx_min((ngx_uint_t) n, (ngx_uint_t) NGX_EXT_MAX_SOCKET_CONNS);

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_instance(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_str_t  *value = (ngx_str_t *) cf->args->elts;

    ((ngx_ext_access_log_stats_conf_t *) conf)->settings.instance = value[1];

    return NGX_CONF_OK;
}


// The mode is compared in lower case, so "NoLogging" is accepted like "nologging".
static char *
ngx_access_log_set_logging_mode(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    u_char     *mode;
    LogMode     log_mode;
    ngx_str_t  *value;

    value = (ngx_str_t *) cf->args->elts;

    // The copy is needed for two reasons: get_log_mode() takes a C string, which needs a
    // terminating zero, and the message below should show the word as the operator wrote it. It
    // comes from the temporary pool, since only the enum value outlives the directive.
    mode = (u_char *) ngx_pnalloc(cf->temp_pool, value[1].len + 1);
    if (mode == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    ngx_strlow(mode, value[1].data, value[1].len);
    mode[value[1].len] = '\0';

    /*
     * get_log_mode() takes an unknown word for the default, which would
     * mirror full bodies on a typo; only the heartbeat keeps that mapping
     */

    log_mode = get_log_mode((const char *) mode);

    // The mode is turned back into its name and compared with the input. A mistyped "metdata"
    // becomes the default mode, whose name is "default", and as the two differ the configuration
    // is refused. A new mode must therefore be known to both functions under the same spelling.
    if (ngx_strcmp(mode, get_log_mode_str(log_mode)) != 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid value \"%V\" in \"%V\" directive, "
                           "it must be \"default\", \"metadata\", "
                           "\"minimum\" or \"nologging\"",
                           &value[1], &cmd->name);
        return (char *) NGX_CONF_ERROR;
    }

    ((ngx_ext_access_log_stats_conf_t *) conf)->settings.log_mode = log_mode;

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_backoff_duration(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_int_t                       n;
    ngx_ext_access_log_settings_t  *s;

    s = &((ngx_ext_access_log_stats_conf_t *) conf)->settings;

    // The default is stored first so that a plain 0 keeps it. A positive number replaces it,
    // capped at NGX_EXT_MAX_BACKOFF_MS. Without the directive the duration stays 0, so "0" and
    // leaving the directive out are not the same.
    s->backoff_duration = NGX_EXT_DEFAULT_BACKOFF_MS;

    if (ngx_ext_conf_number(cf, &n) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }

    if (n > 0) {
        s->backoff_duration = ngx_min(n, NGX_EXT_MAX_BACKOFF_MS);
    }

    ngx_conf_log_error(NGX_LOG_INFO, cf, 0, "Initial backoff duration is: %d",
                       (int) s->backoff_duration);

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_force_read_payload_file(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_str_t                      *value;
    ngx_ext_access_log_settings_t  *s;

    value = (ngx_str_t *) cf->args->elts;
    s = &((ngx_ext_access_log_stats_conf_t *) conf)->settings;

    // The length is tested as well, because ngx_strncmp() over two bytes alone would also accept
    // "only". Case matters: "ON" is refused. nginx puts the directive's name before the returned
    // text when it logs the error.
    if (value[1].len == 2 && ngx_strncmp(value[1].data, "on", 2) == 0) {
        s->force_read_payload_file = 1;

    } else if (value[1].len == 3 && ngx_strncmp(value[1].data, "off", 3) == 0)
    {
        s->force_read_payload_file = 0;

    } else {
        return (char *) "invalid value";
    }

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_sampling_rate(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_int_t                       n;
    ngx_ext_access_log_settings_t  *s;

    s = &((ngx_ext_access_log_stats_conf_t *) conf)->settings;

    // Two kinds of bad input are told apart. Text that is no number, such as "-5" or "10%", stops
    // the configuration; a number outside 1 to 100, such as 0 or 150, is logged and counted, and
    // start-up goes on with a rate of 0.
    s->sampling_rate = 0;

    if (ngx_ext_conf_number(cf, &n) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }

    if (n >= 1 && n <= 100) {
        s->sampling_rate = n;

    } else {
        ngx_conf_log_error(NGX_LOG_ERR, cf, 0,
                           "Invalid sampling rate configured: %i", n);
        // The count waits in the settings and is added to the running statistics when a worker
        // installs them, so reading a configuration that is later refused changes no statistics.
        s->invalid_sampling_rate_configs++;
    }

    ngx_conf_log_error(NGX_LOG_INFO, cf, 0, "Sampling rate is: %d",
                       (int) s->sampling_rate);

    return NGX_CONF_OK;
}


/* records beyond this many bytes queued in a worker are dropped */

static char *
ngx_access_log_set_queue_size(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    char    *rv;
    size_t  *size;

    rv = ngx_conf_set_size_slot(cf, cmd, conf);
    if (rv != NGX_CONF_OK) {
        return rv;
    }

    size = (size_t *) ((char *) conf + cmd->offset);

    // The slot setter accepts 0, but with a limit of 0 bytes no record could be queued. The check
    // comes after the call because the setter does the parsing, including suffixes such as "8m".
    if (*size == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"ext_queue_size\" must be more than 0");
        return (char *) NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


/* how long a collector has to connect, shake hands and answer a record */

static char *
ngx_access_log_set_collector_timeout(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    char        *rv;
    ngx_msec_t  *t;

    rv = ngx_conf_set_msec_slot(cf, cmd, conf);
    if (rv != NGX_CONF_OK) {
        return rv;
    }

    t = (ngx_msec_t *) ((char *) conf + cmd->offset);

    if (*t == 0 || *t > NGX_EXT_MAX_COLLECTOR_TIMEOUT) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"ext_collector_timeout\" must be more than 0 "
                           "and at most 1h");
        return (char *) NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


static char *
ngx_access_log_set_thread_priority(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_int_t  n;

    if (ngx_ext_conf_number(cf, &n) != NGX_OK) {
        return (char *) NGX_CONF_ERROR;
    }

    /* kept so that configurations written for the sender threads still load */
    ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                       "\"ext_thread_priority\" has no effect: records are "
                       "sent from the event loop");

    return NGX_CONF_OK;
}


/* the directive's one argument as a decimal number without a sign */

static ngx_int_t
ngx_ext_conf_number(ngx_conf_t *cf, ngx_int_t *n)
{
    ngx_str_t  *value = (ngx_str_t *) cf->args->elts;

    *n = ngx_atoi(value[1].data, value[1].len);

    // ngx_atoi() gives NGX_ERROR for an empty string, for any character that is not a digit, and
    // for a number too large for ngx_int_t. NGX_ERROR is -1, which no unsigned decimal can
    // produce, so it cannot be mistaken for a value.
    if (*n == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid number \"%V\"",
                           &value[1]);
        return NGX_ERROR;
    }

    return NGX_OK;
}


/*
 * The file is read now, so that nginx -t refuses one that is missing or
 * trusts nothing; locations that name the same file share its context.
 */

static char *
ngx_ext_set_trusted_certificate(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_http_response_body_loc_conf_t  *lcf =
                                    (ngx_http_response_body_loc_conf_t *) conf;

    ngx_str_t                        *value;
    ngx_ext_access_log_stats_conf_t  *tcf;

    // Compared with the unset mark and not with NULL, because the field holds the mark until a
    // file was loaded for this block. As in the other location directives, a CA inherited from an
    // outer block is not visible yet.
    if (lcf->trusted != NGX_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;

    tcf = (ngx_ext_access_log_stats_conf_t *)
          ngx_http_conf_get_module_main_conf(cf, tapwell);

    // The list in the main conf is what lets locations share a context. A failed load leaves NULL
    // in the field, which after merging would mean "no CA", so the error has to end the
    // configuration here.
    lcf->trusted = ngx_ext_trusted_load(cf, &tcf->trusted, &value[1]);
    if (lcf->trusted == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


/*
 * What a worker takes from the configuration it runs: the settings and
 * everything made from the configuration's pool.  Only here, at start, are
 * these globals written, so a configuration refused after it was read
 * leaves nothing behind in the master or the workers it starts later.
 */

ngx_int_t
ngx_ext_access_log_install_settings(ngx_cycle_t *cycle)
{
    ngx_uint_t                        i;
    ngx_ext_peer_group_t            **groups;
    ngx_ext_access_log_stats_conf_t  *tcf;
    ngx_ext_access_log_settings_t    *s;

    if (ngx_http_cycle_get_module_main_conf(cycle, ngx_http_core_module)
        == NULL)
    {
        return NGX_OK;
    }

    tcf = (ngx_ext_access_log_stats_conf_t *)
          ngx_http_cycle_get_module_main_conf(cycle, tapwell);
    if (tcf == NULL) {
        return NGX_OK;
    }

    cf_mem_pool = cycle->pool;

    ngx_ext_controller_init(tcf->stats_ep, tcf->stats_trusted);

    s = &tcf->settings;

    ngx_ext->remote_logging_stat_server = s->stats_server;
    ngx_ext->instance_name = s->instance;
    remote_stats_api = s->stats_api;
    remote_auth_log_api = s->auth_log_api;
    ngx_ext->force_read_payload_file = s->force_read_payload_file;
    ngx_ext_queue_size = s->queue_size;
    ngx_ext_collector_timeout = s->collector_timeout;

    /*
     * The status page shows the collectors of this configuration at once.
     * Filters start before gatekin does, so the zone is looked up here as
     * well (looking it up twice changes nothing).
     */
    ngx_ext_status_init_process(cycle);

    groups = (ngx_ext_peer_group_t **) tcf->peer_groups.elts;

    for (i = 0; i < tcf->peer_groups.nelts; i++) {
        if (groups[i]->nodes && groups[i]->n) {
            ngx_ext_status_endpoint(&groups[i]->nodes[0].status_index,
                                    groups[i]->nodes[0].endpoint, 0, 0, -1);
        }
    }

    ngx_ext->sensor_log_mode.store(s->log_mode, std::memory_order_relaxed);
    ngx_ext->backoff_duration.store(s->backoff_duration,
                                    std::memory_order_relaxed);
    ngx_ext->sampling_rate.store(s->sampling_rate, std::memory_order_relaxed);

    __atomic_fetch_add(&ngx_ext->log_stats.invalid_sampling_rate_config,
                       s->invalid_sampling_rate_configs, __ATOMIC_RELAXED);

    return NGX_OK;
}


/* start-up wiring */

static ngx_int_t
ngx_http_response_body_init(ngx_conf_t *cf)
{
    ngx_uint_t                        i;
    ngx_ext_peer_group_t            **groups;
    ngx_ext_access_log_stats_conf_t  *tcf;

    if (init_policy_mutex(cf) == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_ERR, cf, 0,
                           "Failed to initialize policy mutex");
    }

    ngx_ext_filters_install();

    /*
     * The connection slots belong to this configuration: nginx may still
     * refuse it and free its pool, so they are kept in the main conf and
     * each worker uses those of the configuration it runs.
     */

    tcf = (ngx_ext_access_log_stats_conf_t *)
          ngx_http_conf_get_module_main_conf(cf, tapwell);

    groups = (ngx_ext_peer_group_t **) tcf->peer_groups.elts;

    for (i = 0; i < tcf->peer_groups.nelts; i++) {
        groups[i]->n = tcf->settings.num_socket_conns;
    }

    /* the http block's own conf is not merged: unset there means none */
    if (tcf->stats_lcf && tcf->stats_lcf->trusted != NGX_CONF_UNSET_PTR) {
        tcf->stats_trusted = tcf->stats_lcf->trusted;
    }

    return ngx_ext_init_request_peers(cf->pool, cf, &tcf->peer_groups);
}


// The order matters: the settings are installed first, because the timer set up by the second call
// works with the state they fill.
ngx_int_t
ngx_tapwell_init_process(ngx_cycle_t *cycle)
{
    // nginx also runs this hook in its helper processes, such as the cache manager. They handle no
    // requests, so they get neither settings nor a timer.
    if (ngx_process != NGX_PROCESS_WORKER
        && ngx_process != NGX_PROCESS_SINGLE)
    {
        return NGX_OK;
    }

    // The index is looked up only after conf_ctx is known to exist. An empty slot means the
    // configuration has no http block, and the worker starts without tapwell.
    if (cycle->conf_ctx == NULL
        || cycle->conf_ctx[ngx_http_module.index] == NULL)
    {
        return NGX_OK;
    }

    if (ngx_ext_access_log_install_settings(cycle) != NGX_OK) {
        return NGX_ERROR;
    }

    return ngx_http_timer_init_worker(cycle);
}


void
ngx_tapwell_exit_process(ngx_cycle_t *cycle)
{
    /* without an http block tapwell never found gatekin's state */
    if (ngx_process != NGX_PROCESS_WORKER || ngx_ext == NULL) {
        return;
    }

    ngx_ext_delivery_exit(cycle);
    ngx_ext_controller_exit();

    if (cycle->conf_ctx == NULL
        || cycle->conf_ctx[ngx_http_module.index] == NULL)
    {
        return;
    }

    ngx_http_timer_exit_worker(cycle);
}


// Runs when the master exits. Without an http block ngx_ext was never bound and there is nothing
// to release.
static void
ngx_http_response_body_exit(ngx_cycle_t *cycle)
{
    if (ngx_ext == NULL) {
        return;
    }

    // The pool goes first, while the policy mutex still exists; the mutex is cleaned up last.
    policy_pool_destroy(cycle);
    cleanup_policy_mutex(cycle);
}
