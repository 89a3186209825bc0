#include "ngx_ext_nginx.h"
#include "tapwell.h"

static ngx_int_t init(ngx_conf_t *cf) { ngx_ext_count(log_stats.msg_sent); return NGX_OK; }
static ngx_http_module_t  ctx = {
    NULL, init, NULL, NULL, NULL, NULL, NULL, NULL
};

extern "C" {
ngx_module_t  tapwell = {
    NGX_MODULE_V1,
    &ctx,
    NULL,
    NGX_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    NGX_MODULE_V1_PADDING
};
}
