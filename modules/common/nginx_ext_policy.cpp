/* placeholder until the controller-sync work lands */
#include "ngx_ext_nginx.h"
#include "nginx_ext_policy.h"

ngx_int_t init_policy_mutex(ngx_conf_t *cf) { return NGX_OK; }
void cleanup_policy_mutex(ngx_cycle_t *cycle) {}
void policy_pool_destroy(ngx_cycle_t *cycle) {}
ngx_int_t process_policy_update(ngx_str_t *response, ngx_log_t *log) { return NGX_OK; }
ngx_int_t should_bypass_request(ngx_str_t *uri, ngx_list_t *headers, ngx_log_t *log) { return NGX_DONE; }
