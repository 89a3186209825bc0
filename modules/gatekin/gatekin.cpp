
/*
 * gatekin: external authorization of requests in the access phase.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"


/* placeholder until the authorization work lands */
static ngx_int_t
ngx_http_get_opc_endpoint_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    v->not_found = 1;
    return NGX_OK;
}


static ngx_int_t
ngx_http_auth_request_read_variables(ngx_conf_t *cf)
{
    ngx_str_t             name = ngx_string("opc_endpoint");
    ngx_http_variable_t  *var;

    var = ngx_http_add_variable(cf, &name, NGX_HTTP_VAR_NOCACHEABLE);
    if (var == NULL) {
        return NGX_ERROR;
    }

    var->get_handler = ngx_http_get_opc_endpoint_variable;

    return NGX_OK;
}


static ngx_http_module_t  ngx_http_auth_request_module_ctx = {
    ngx_http_auth_request_read_variables,  /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


extern "C" {

ngx_module_t  gatekin = {
    NGX_MODULE_V1,
    &ngx_http_auth_request_module_ctx,     /* module context */
    NULL,                                  /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/*
 * The one instance of the state shared with tapwell.  tapwell is linked
 * without these definitions and binds to these at load time.
 */

ngx_ext_access_log_stats_t    log_stats;
ngx_ext_auth_stats_t          auth_stats;

std::atomic<LogMode>          ngx_ext_sensor_log_mode(DefaultLogMode);
std::atomic<ngx_msec_int_t>   ngx_backoff_duration(0);
std::atomic<ngx_msec_int_t>   ngx_backoff_end_ts(0);
std::atomic<ngx_uint_t>       ngx_ext_sampling_rate(0);

ngx_str_t                     ext_instance_name = ngx_null_string;
ngx_uint_t                    num_socket_conns = 1;
ngx_peer_node_t              *request_peer_node;
ngx_peer_node_t              *response_peer_node;
ngx_list_t                   *peer_node_head;
std::atomic<unsigned long>    enable_ssl(0);
unsigned long                 force_read_payload_file;
ngx_str_t                     remote_logging_stat_server = ngx_null_string;
ngx_transport_peer_t          t_peer_stats;

ngx_str_t    ngx_http_request_id = ngx_string("request_id");
ngx_uint_t   ngx_http_request_id_var_index;
ngx_str_t    ngx_http_x_request_uri = ngx_string("request_uri");
ngx_uint_t   ngx_http_x_request_uri_var_index;
ngx_str_t    ngx_http_x_request_method = ngx_string("request_method");
ngx_uint_t   ngx_http_x_request_method_var_index;
ngx_str_t    ngx_http_x_host = ngx_string("host");
ngx_uint_t   ngx_http_x_host_var_index;
ngx_str_t    ngx_http_x_remote_addr = ngx_string("remote_addr");
ngx_uint_t   ngx_http_x_remote_addr_var_index;
ngx_str_t    ngx_http_x_remote_port = ngx_string("remote_port");
ngx_uint_t   ngx_http_x_remote_port_var_index;
ngx_str_t    ngx_http_x_forwarded_for = ngx_string("proxy_add_x_forwarded_for");
ngx_uint_t   ngx_http_x_forwarded_for_var_index;
ngx_str_t    ngx_http_x_forwarded_proto = ngx_string("scheme");
ngx_uint_t   ngx_http_x_forwarded_proto_var_index;

char                          access_log_debugbuf[NGX_EXT_DEBUG_ROWS]
                                                 [NGX_EXT_DEBUG_ROW_SIZE];
std::atomic<unsigned long>    current_buf_index(0);

u_char                        cfg_sync_buffer[NGX_EXT_CFG_SYNC_BUFFER_SIZE];

policy_set_t                  url_bypass_policy;
policy_set_t                  header_bypass_policy;
ngx_pool_t                   *policy_pool;
ngx_thread_mutex_t            policy_mutex;

}
