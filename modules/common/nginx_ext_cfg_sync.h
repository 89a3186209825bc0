
/*
 * Logging-mode gates and the heartbeat exchange with the controller, whose
 * reply carries the run-time settings.
 */


#ifndef _NGINX_EXT_CFG_SYNC_H_INCLUDED_
#define _NGINX_EXT_CFG_SYNC_H_INCLUDED_


#include "nginx_ext_common.h"


#define NGX_EXT_HEARTBEAT_PATH        "/quorvex/heartbeat/v1?sensor=nginx"




/* logging-mode text forms and gates */

/* what should_log(), should_log_header(), ..._payload(), ..._thread() say */
enum {
    NGX_EXT_LOG_SKIP = -1,
    NGX_EXT_LOG_GO = 1
};

/* get_log_mode_from_auth(): whether gatekin left its mode on the request */
enum {
    NGX_EXT_AUTH_MODE_NONE = -1,
    NGX_EXT_AUTH_MODE_FOUND = 1
};

const char *get_log_mode_str(LogMode mode);
LogMode get_log_mode(const char *str);
int should_log(LogMode mode);
int should_log_header(LogMode mode);
int should_log_payload(LogMode mode);
int should_log_thread(void);
LogMode get_log_mode_direct(void);
int get_log_mode_from_auth(ngx_http_request_t *r, LogMode *out_log_mode);


/* the heartbeat's reply, applied on the event loop */

ssize_t parse_cfg_sync_response(u_char *buf, ssize_t len, ngx_log_t *log);
void update_logging_level(const u_char *buf, ssize_t len, ngx_log_t *log);
void update_backoff_duration(const u_char *buf, ssize_t len, ngx_log_t *log);
void update_sampling_rate(const u_char *buf, ssize_t len, ngx_log_t *log);

/* builds the heartbeat request into buf; its length, 0 if it cannot fit */
size_t ngx_ext_build_cfg_sync_request(u_char *buf, size_t size,
    ngx_log_t *log);


#endif /* _NGINX_EXT_CFG_SYNC_H_INCLUDED_ */
