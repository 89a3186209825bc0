
/*
 * Counters of the mirror and of the shared runtime.  One record per worker,
 * raised on its event loop with atomic adds, read and cleared by the
 * statistics report.
 */


#ifndef _NGINX_EXT_ACCESS_LOG_STATS_H_INCLUDED_
#define _NGINX_EXT_ACCESS_LOG_STATS_H_INCLUDED_


#include "ngx_ext_nginx.h"


/* Tallies single events, one atomic field per kind of event. The struct is embedded as log_stats
   in ngx_ext_shared_t, so gatekin and tapwell share one set of fields instead of each keeping its
   own. Code such as the heartbeat updaters hands a field to ngx_ext_count() at the point where the
   event happens. Each field is atomic by itself, but nothing ties two of them together, so a
   reader may see one raised before a related one. */
typedef struct {
    ngx_atomic_t  msg_sent;
    ngx_atomic_t  msg_send_failed;
    ngx_atomic_t  msg_retry;
    ngx_atomic_t  transport_init_failed;
    ngx_atomic_t  transport_zero_byte_send;
    ngx_atomic_t  socket_zero_byte_rst;
    ngx_atomic_t  packet_too_big;
    ngx_atomic_t  pool_create_failed;
    ngx_atomic_t  pool_alloc_failed;
    ngx_atomic_t  no_buffer_space_left;
    ngx_atomic_t  body_in_temp_file;
    ngx_atomic_t  task_alloc_failed;
    ngx_atomic_t  task_post_failed;
    ngx_atomic_t  task_callback;
    ngx_atomic_t  task_callback_bad_data;
    ngx_atomic_t  tasks_enqueued;
    ngx_atomic_t  logs_sent;
    ngx_atomic_t  logs_send_fail;
    ngx_atomic_t  authz_logs_send_fail;
    ngx_atomic_t  stats_send_fail;
    ngx_atomic_t  cfg_sync_send_fail;
    ngx_atomic_t  req_id_failed;
    ngx_atomic_t  get_forwarded_for_failed;
    ngx_atomic_t  get_forwarded_proto_failed;
    ngx_atomic_t  hdr_filter_hit;
    ngx_atomic_t  hdr_filter_fail;
    ngx_atomic_t  ctx_lookup_fail;
    ngx_atomic_t  alloc_fail;
    ngx_atomic_t  body_filter_hit;
    ngx_atomic_t  hdr_only;
    ngx_atomic_t  next_pass_fail;
    ngx_atomic_t  task_srv_nil;
    ngx_atomic_t  socket_create_fail;
    ngx_atomic_t  host_res_fail;
    ngx_atomic_t  socket_timeout_cfg_fail;
    ngx_atomic_t  socket_keepalive_cfg_fail;
    ngx_atomic_t  socket_connect_fail;
    ngx_atomic_t  socket_connected;
    ngx_atomic_t  socket_send_failed;
    ngx_atomic_t  socket_close_failed;
    ngx_atomic_t  socket_reads;
    ngx_atomic_t  socket_read_fail;
    ngx_atomic_t  task_completed;
    ngx_atomic_t  logging_disabled;
    ngx_atomic_t  log_dropped_thread;
    ngx_atomic_t  payload_logging_disabled;
    ngx_atomic_t  http_resp_incomplete;
    ngx_atomic_t  http_resp_status_error;
    ngx_atomic_t  http_resp_no_header;
    ngx_atomic_t  http_resp_no_status;
    ngx_atomic_t  http_resp_status_large;
    /* Raised when update_logging_level() is given a NULL buffer or a length of 0 or less. A reply
       that merely lacks the logging header does not count here. */
    ngx_atomic_t  log_level_msg_invalid;
    /* Counts real changes: a reply that names the mode already in force leaves it alone. */
    ngx_atomic_t  log_level_changed;
    ngx_atomic_t  json_data_append_failed;
    ngx_atomic_t  log_skipped_in_backoff;
    ngx_atomic_t  file_open_fail;
    ngx_atomic_t  file_size_read_fail;
    ngx_atomic_t  file_payload_too_big;
    ngx_atomic_t  log_skipped_in_sampling;
    ngx_atomic_t  uri_bypass_pattern_matched;
    ngx_atomic_t  header_bypass_pattern_matched;
    /* a bypass match gave up at its limits */
    ngx_atomic_t  bypass_match_limited;
    ngx_atomic_t  uri_bypass_policy_updated;
    ngx_atomic_t  header_bypass_policy_updated;
    ngx_atomic_t  policy_regex_compile_failed;
    ngx_atomic_t  url_policy_parse_errors;
    ngx_atomic_t  header_policy_parse_errors;
    ngx_atomic_t  policy_version_extract_errors;
    ngx_atomic_t  policy_pool_create_failed;
    ngx_atomic_t  policy_json_extract_failed;
    ngx_atomic_t  invalid_sampling_rate_config;
    /* An empty reply raises this together with the logging-level and sampling-rate counterparts,
       because one parse runs all three updaters on the same buffer. A duration outside 0 to 15000
       is ignored without being counted. */
    ngx_atomic_t  backoff_duration_msg_invalid;
    ngx_atomic_t  backoff_duration_changed;
    ngx_atomic_t  sampling_rate_msg_invalid;
    /* Going from 50 to 25 adds one. A later reply that repeats 25 adds nothing. */
    ngx_atomic_t  sampling_rate_changed;
} ngx_ext_access_log_stats_t;


#endif /* _NGINX_EXT_ACCESS_LOG_STATS_H_INCLUDED_ */
