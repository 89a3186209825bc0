
/*
 * tapwell delivery: records handed from the event loop to the sender
 * threads, and their completion back on the event loop.
 */


#include "ngx_ext_nginx.h"
#include "tapwell.h"

#include <sys/resource.h>


static void ngx_ext_access_log_thread_handler(void *data, ngx_log_t *log);
static void ngx_ext_access_log_thread_completion(ngx_event_t *ev);
static void ngx_ext_access_log_set_priority(ngx_log_t *log);


static std::atomic<bool>  priority_set(false);


/* delivery */

ngx_int_t
ngx_ext_access_log_post_task(ngx_atomic_uint_t connection,
    ngx_str_t *opc_endpoint, log_msg_type_t msg_type, u_char *request,
    size_t len, ngx_pool_t *mem_pool, ngx_thread_pool_t *thread_pool,
    ngx_uint_t authz_mode, ngx_ext_peer_group_t *peer_group)
{
    u_char                    *p;
    ngx_thread_task_t         *task;
    ngx_ext_access_log_msg_t  *msg;

    if (opc_endpoint == NULL || opc_endpoint->len == 0) {
        ngx_destroy_pool(mem_pool);
        ngx_ext_count(log_stats.task_srv_nil);
        return NGX_EINVAL;
    }

    task = ngx_thread_task_alloc(mem_pool, sizeof(ngx_ext_access_log_msg_t));
    if (task == NULL) {
        ngx_ext_count(log_stats.task_alloc_failed);
        ngx_destroy_pool(mem_pool);
        return NGX_ENOMEM;
    }

    msg = (ngx_ext_access_log_msg_t *) task->ctx;

    msg->mem_pool = mem_pool;
    msg->request = request;
    msg->len = len;
    msg->msg_type = msg_type;
    msg->request_id = connection;
    msg->peer_group = peer_group;

    msg->opc_endpoint.data = (u_char *) ngx_pnalloc(mem_pool,
                                                    opc_endpoint->len + 1);
    if (msg->opc_endpoint.data == NULL) {
        ngx_ext_count(log_stats.pool_alloc_failed);
        ngx_destroy_pool(mem_pool);
        return NGX_ENOMEM;
    }

    msg->transparent_mode = authz_mode & 1;

    p = ngx_cpystrn(msg->opc_endpoint.data, opc_endpoint->data,
                    opc_endpoint->len + 1);
    msg->opc_endpoint.len = p - msg->opc_endpoint.data;

    task->handler = ngx_ext_access_log_thread_handler;
    task->event.handler = ngx_ext_access_log_thread_completion;
    task->event.data = msg;

    if (ngx_thread_task_post(thread_pool, task) != NGX_OK) {
        ngx_destroy_pool(mem_pool);
        ngx_handle_enqueue_failure();
        ngx_ext_count(log_stats.task_post_failed);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ngx_ext_count(log_stats.tasks_enqueued);

    return 0;
}


static void
ngx_ext_access_log_thread_handler(void *data, ngx_log_t *log)
{
    ssize_t                    n;
    ngx_transport_peer_t      *peer;
    ngx_ext_access_log_msg_t  *msg;

    msg = (ngx_ext_access_log_msg_t *) data;

    if (ngx_exiting) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "ngx_ext_access_log_thread_handler exiting");
        return;
    }

    ngx_ext_count(log_stats.task_callback);

    if (msg == NULL) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "ngx_ext_access_log_thread_handler: receivied null data");
        ngx_ext_count(log_stats.task_callback_bad_data);
        return;
    }

    switch (msg->msg_type) {

    case ACCESS_LOG:
    case MERGED_LOG:

        ngx_ext_access_log_set_priority(log);

        if (ngx_check_backoff_on() < 0) {
            ngx_log_error(NGX_LOG_DEBUG, log, 0,
                          "ngx_ext_access_log_thread_handler: "
                          "skipping logs due to backoff");
            ngx_ext_count(log_stats.log_skipped_in_backoff);
            return;
        }

        if (should_log_thread() < 0) {
            ngx_ext_count(log_stats.log_dropped_thread);
            return;
        }

        if (msg->transparent_mode) {
            peer = ngx_ext_access_log_request_get_peer(msg->peer_group,
                                                       msg->request_id);
        } else {
            peer = ngx_ext_access_log_get_peer(&msg->opc_endpoint, log);
        }

        if (peer == NULL) {
            ngx_ext_count(log_stats.logs_send_fail);
            return;
        }

        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "[QUORVEX] thread_handler: sending msg_type=%d, "
                      "len=%uz, request_id=%ul",
                      (int) msg->msg_type, msg->len, msg->request_id);

        {
            /* records never interleave on a connection */
            ngx_ext_mutex_guard_t  guard(&peer->mutex, log);

            if (!guard.locked()) {
                ngx_ext_count(log_stats.logs_send_fail);
                return;
            }

            n = ngx_transport_send(peer, msg->request, msg->len, log,
                                   &msg->opc_endpoint, msg->mem_pool);
        }

        if (n <= 0) {
            ngx_ext_count(log_stats.logs_send_fail);
            ngx_log_error(NGX_LOG_ERR, log, 0,
                          "[QUORVEX] thread_handler: send failed, ret=%z, "
                          "msg_type=%d", n, (int) msg->msg_type);
        }

        break;

    case STATS:
    case HB:
        ngx_ext_access_log_monitor_task(msg, log);
        break;

    default:
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "ngx_ext_access_log_thread_handler: invalid msg type");
        break;
    }
}


/* the first pool thread of the worker that sends a record lowers itself */

static void
ngx_ext_access_log_set_priority(ngx_log_t *log)
{
    bool  expected;

    expected = false;

    if (!priority_set.compare_exchange_strong(expected, true)) {
        return;
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "ngx_ext_access_log_thread_handler thread_priority: %d",
                  (int) thread_priority);

    if (thread_priority == 0) {
        return;
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "ngx_ext_access_log_thread_handler before setting "
                  "priority: %d", getpriority(PRIO_PROCESS, 0));

    if (setpriority(PRIO_PROCESS, 0, (int) thread_priority) == -1) {
        ngx_log_error(NGX_LOG_WARN, log, ngx_errno, "setpriority() failed");
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "ngx_ext_access_log_thread_handler after setting "
                  "priority: %d", getpriority(PRIO_PROCESS, 0));
}


static void
ngx_ext_access_log_thread_completion(ngx_event_t *ev)
{
    ngx_ext_access_log_msg_t  *msg;

    if (ev == NULL || ev->data == NULL) {
        return;
    }

    msg = (ngx_ext_access_log_msg_t *) ev->data;

    ngx_ext_count(log_stats.task_completed);

    /* frees the task, this event, the message and the record */
    ngx_destroy_pool(msg->mem_pool);
}


in_port_t
ngx_access_log_inet_get_port(struct sockaddr *sa)
{
    switch (sa->sa_family) {

    case AF_UNIX:
        return 0;

#if (NGX_HAVE_INET6)
    case AF_INET6:
        return ntohs(((struct sockaddr_in6 *) sa)->sin6_port);
#endif

    default:
        return ntohs(((struct sockaddr_in *) sa)->sin_port);
    }
}


static u_char  *ngx_ext_scratch;
static size_t   ngx_ext_scratch_size;


u_char *
ngx_ext_delivery_scratch(size_t size)
{
    u_char  *p;

    if (size <= ngx_ext_scratch_size) {
        return ngx_ext_scratch;
    }

    p = (u_char *) ngx_alloc(size, ngx_cycle->log);
    if (p == NULL) {
        return NULL;
    }

    if (ngx_ext_scratch) {
        ngx_free(ngx_ext_scratch);
    }

    ngx_ext_scratch = p;
    ngx_ext_scratch_size = size;

    return p;
}


ngx_int_t
ngx_ext_delivery_accepts(ngx_str_t *endpoint, ngx_ext_peer_group_t *group,
    ngx_uint_t request_id)
{
    return endpoint != NULL && endpoint->len != 0;
}


ngx_int_t
ngx_ext_delivery_post(ngx_str_t *endpoint, log_msg_type_t type,
    ngx_ext_peer_group_t *group, ngx_uint_t request_id, u_char *data,
    size_t len)
{
    u_char      *buf;
    ngx_pool_t  *pool;

    pool = ngx_create_pool(len + 512, ngx_cycle->log);
    if (pool == NULL) {
        ngx_ext_count(log_stats.pool_create_failed);
        return NGX_ERROR;
    }

    buf = (u_char *) ngx_pnalloc(pool, len);
    if (buf == NULL) {
        ngx_ext_count(log_stats.pool_alloc_failed);
        ngx_destroy_pool(pool);
        return NGX_ERROR;
    }

    ngx_memcpy(buf, data, len);

    return ngx_ext_access_log_post_task(request_id, endpoint, type, buf, len,
                                        pool, access_log_thread_pool,
                                        type == MERGED_LOG, group);
}
