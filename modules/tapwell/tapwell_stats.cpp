/* placeholder until the controller-sync work lands */
#include "ngx_ext_nginx.h"
#include "tapwell.h"

ngx_int_t ngx_http_timer_init_worker(ngx_cycle_t *cycle)
{
    if (ngx_process == NGX_PROCESS_WORKER || ngx_process == NGX_PROCESS_SINGLE) {
        ngx_ext_access_log_install_settings(cycle);
    }
    return NGX_OK;
}
void ngx_http_timer_exit_worker(ngx_cycle_t *cycle) {}
void ngx_access_log_timer_handler(ngx_event_t *ev) {}
void ngx_ext_access_log_monitor_task(ngx_ext_access_log_msg_t *msg, ngx_log_t *log) {}
