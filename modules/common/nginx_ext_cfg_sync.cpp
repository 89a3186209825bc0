/* placeholder until the controller-sync work lands */
#include "ngx_ext_nginx.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"

static const char *mode_str[] = { "default", "metadata", "minimum", "nologging" };

const char *get_log_mode_str(LogMode mode)
{ return mode <= NoLogMode ? mode_str[mode] : "unknown"; }

LogMode get_log_mode(const char *str)
{
    for (ngx_uint_t i = 0; i < 4; i++) {
        if (ngx_strcmp(str, mode_str[i]) == 0) { return (LogMode) i; }
    }
    return DefaultLogMode;
}

int should_log(LogMode mode) { return mode == NoLogMode ? -1 : 1; }
int should_log_header(LogMode mode) { return mode <= MetaDataLogMode ? 1 : -1; }
int should_log_payload(LogMode mode) { return mode == DefaultLogMode ? 1 : -1; }
int should_log_thread(void) { return should_log(ngx_ext_sensor_log_mode.load()); }
LogMode get_log_mode_direct(void) { return ngx_ext_sensor_log_mode.load(); }

int get_log_mode_from_auth(ngx_http_request_t *r, LogMode *out)
{
    ngx_http_auth_request_ctx_t *ctx = (ngx_http_auth_request_ctx_t *)
                                       ngx_http_get_module_ctx(r, gatekin);
    if (ctx) { *out = ctx->log_mode; return 1; }
    *out = DefaultLogMode;
    return -1;
}

ssize_t ngx_send_cfg_sync_request(ngx_log_t *log, ngx_pool_t *mem_pool) { return 1; }
