
/*
 * tapwell's delivery: records queued per peer on the event loop, carried
 * to the collectors by the sender threads, and completed back on the event
 * loop.
 */


#include "ngx_ext_nginx.h"
#include "tapwell.h"


static void ngx_ext_access_log_set_priority(ngx_log_t *log);


static std::atomic<bool>  priority_set(false);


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


/*
 * Records.  The event loop queues each finished record on its peer; one
 * task per peer carries everything queued so far to a pool thread, which
 * writes the records back to back and reads one reply per record.  The
 * queues, the byte budget and the peers' health are the event loop's
 * alone, so building a record takes no lock; the thread owns the batch and
 * the connection until the completion hands both back.
 */

#define NGX_EXT_IDLE_TIMEOUT     5000      /* ms without progress */
#define NGX_EXT_POLL_SLICE       100       /* ms between exit checks */
#define NGX_EXT_EXIT_BOUND       3000      /* ms to send what is queued */
#define NGX_EXT_CLOSE_WAIT       200       /* ms for answers at a close */
#define NGX_EXT_FLUSH_DELAY      2         /* ms records gather for a task */
#define NGX_EXT_FLUSH_RECORDS    64
#define NGX_EXT_DOWN_FIRST       1000
#define NGX_EXT_DOWN_MAX         30000
#define NGX_EXT_MAX_IOVS         64


struct ngx_ext_record_s {
    ngx_ext_record_t    *next;
    size_t               len;
    /* the bytes follow */
};


struct ngx_ext_batch_s {
    ngx_peer_node_t     *node;
    ngx_ext_record_t    *records;
    ngx_uint_t           n;
    size_t               bytes;

    /* what became of the records, written by the thread */
    ngx_uint_t           acked;
    ngx_uint_t           refused;
    ngx_uint_t           status;
    ngx_uint_t           lost;
    ngx_uint_t           garbage;
    ngx_uint_t           unsent;
    /* records written whole, a second time after a clean close included */
    ngx_uint_t           written;
    ngx_err_t            err;
    unsigned             open_failed:1;
    /* a plain endpoint's collector answered with a TLS record */
    unsigned             tls_reply:1;
};


/* the causes a peer notes, one line a second each */
enum {
    NGX_EXT_NOTE_REFUSED = 0,
    NGX_EXT_NOTE_LOST,
    NGX_EXT_NOTE_GARBAGE,
    NGX_EXT_NOTE_DROPPED,
    NGX_EXT_NOTE_DOWN,
    NGX_EXT_NOTE_CAUSES
};

static_assert(NGX_EXT_NOTE_CAUSES == NGX_EXT_NOTES,
              "a peer keeps one note per cause");


/* how an exchange on one connection ended */
enum {
    NGX_EXT_X_DONE = 0,
    NGX_EXT_X_CLOSED,      /* closed cleanly between two replies */
    NGX_EXT_X_LOST,
    NGX_EXT_X_GARBAGE,
    NGX_EXT_X_ABORT
};


static void ngx_ext_delivery_handler(void *data, ngx_log_t *log);
static void ngx_ext_delivery_completion(ngx_event_t *ev);
static void ngx_ext_delivery_exchange(ngx_ext_batch_t *b, ngx_log_t *log);
static ngx_uint_t ngx_ext_delivery_pipeline(ngx_ext_batch_t *b,
    ngx_ext_record_t **pending, ngx_uint_t *replies);
static ngx_uint_t ngx_ext_delivery_abort(void);
static ngx_peer_node_t *ngx_ext_delivery_node(ngx_str_t *endpoint,
    ngx_ext_peer_group_t *group, ngx_uint_t request_id,
    ngx_ext_trusted_t *trusted);
static ngx_int_t ngx_ext_delivery_down(ngx_peer_node_t *node);
static void ngx_ext_delivery_over_budget(void);
static void ngx_ext_delivery_dropped(ngx_peer_node_t *node, ngx_uint_t n);
static void ngx_ext_delivery_start(ngx_peer_node_t *node);
static void ngx_ext_delivery_drop(ngx_peer_node_t *node, ngx_uint_t exiting);
static void ngx_ext_delivery_free(ngx_ext_record_t *rec);
static void ngx_ext_delivery_schedule(ngx_peer_node_t *node);
static void ngx_ext_delivery_flush(ngx_event_t *ev);
static void ngx_ext_delivery_timer(ngx_event_t *ev);
static void ngx_ext_delivery_arm(void);
static void ngx_ext_delivery_timer_arm(ngx_event_t *ev,
    ngx_event_handler_pt handler, ngx_msec_t ms);
static ngx_msec_t ngx_ext_mono_ms(void);


size_t      ngx_ext_queue_size = NGX_EXT_DEFAULT_QUEUE_SIZE;

/* event loop only */
static size_t            ngx_ext_queued_bytes;
static ngx_uint_t        ngx_ext_outstanding;
static ngx_uint_t        ngx_ext_exit_unsent;
static ngx_msec_t        ngx_ext_exit_at;
static ngx_peer_node_t  *ngx_ext_used_nodes;
static ngx_ext_note_t    ngx_ext_budget_note;
static ngx_event_t       ngx_ext_drain_event;
static ngx_event_t       ngx_ext_flush_event;
static ngx_peer_node_t  *ngx_ext_flush_list;
static ngx_peer_node_t **ngx_ext_flush_last = &ngx_ext_flush_list;

/* when the threads give up at exit (monotonic ms), 0 while not exiting */
static std::atomic<ngx_msec_t>  ngx_ext_exit_deadline(0);


/* a record is built where its queue keeps it, behind its header */

u_char *
ngx_ext_delivery_alloc(size_t size)
{
    ngx_ext_record_t  *rec;

    rec = (ngx_ext_record_t *) ngx_alloc(sizeof(ngx_ext_record_t) + size,
                                         ngx_cycle->log);
    if (rec == NULL) {
        return NULL;
    }

    return (u_char *) (rec + 1);
}


void
ngx_ext_delivery_discard(u_char *data)
{
    if (data) {
        ngx_free((ngx_ext_record_t *) data - 1);
    }
}


ngx_peer_node_t *
ngx_ext_delivery_accepts(ngx_str_t *endpoint, ngx_ext_peer_group_t *group,
    ngx_uint_t request_id, ngx_ext_trusted_t *trusted)
{
    ngx_peer_node_t  *node;

    node = ngx_ext_delivery_node(endpoint, group, request_id, trusted);
    if (node == NULL) {
        return NULL;
    }

    if (ngx_ext_delivery_down(node)) {
        return NULL;
    }

    if (ngx_ext_exit_at && ngx_ext_mono_ms() >= ngx_ext_exit_at) {
        ngx_ext_exit_unsent++;
        return NULL;
    }

    if (ngx_ext_queued_bytes >= ngx_ext_queue_size) {
        ngx_ext_delivery_over_budget();
        return NULL;
    }

    return node;
}


/*
 * The node is what ngx_ext_delivery_accepts() gave for this record, data
 * what ngx_ext_delivery_alloc() gave: it is queued or freed here.
 */

ngx_int_t
ngx_ext_delivery_post(ngx_peer_node_t *node, u_char *data, size_t len)
{
    ngx_ext_record_t  *rec;

    rec = (ngx_ext_record_t *) data - 1;

    if (ngx_ext_queued_bytes + len > ngx_ext_queue_size) {
        ngx_ext_delivery_over_budget();
        ngx_free(rec);
        return NGX_DECLINED;
    }

    rec->next = NULL;
    rec->len = len;

    *node->tail = rec;
    node->tail = &rec->next;
    node->queued++;

    ngx_ext_queued_bytes += len;
    ngx_ext_outstanding++;

    ngx_ext_count(ngx_ext->log_stats.tasks_enqueued);
    ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_BUILT, 1);

    if (!node->posted) {
        ngx_ext_delivery_schedule(node);
    }

    ngx_ext_delivery_arm();

    return NGX_OK;
}


/*
 * Merged records go to their endpoint's connection slot by request number,
 * response records to the one connection kept for their endpoint.
 */

static ngx_peer_node_t *
ngx_ext_delivery_node(ngx_str_t *endpoint, ngx_ext_peer_group_t *group,
    ngx_uint_t request_id, ngx_ext_trusted_t *trusted)
{
    ngx_peer_node_t  *node;

    if (endpoint == NULL || endpoint->len == 0) {
        ngx_ext_count(ngx_ext->log_stats.task_srv_nil);
        return NULL;
    }

    if (group) {
        if (group->nodes == NULL || group->n == 0) {
            ngx_ext_count(ngx_ext->log_stats.task_srv_nil);
            return NULL;
        }

        node = &group->nodes[request_id % group->n];

        if (node->endpoint == NULL) {
            node->endpoint = &group->endpoint;
            node->notes = group->notes;
        }

    } else {
        node = ngx_ext_access_log_get_peer(endpoint, trusted, ngx_cycle->log);
        if (node == NULL) {
            ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
            return NULL;
        }
    }

    if (node->tail == NULL) {
        if (node->notes == NULL) {
            node->notes = node->own_notes;
        }

        node->tail = &node->head;
        node->used = ngx_ext_used_nodes;
        ngx_ext_used_nodes = node;
    }

    return node;
}


/* a record for a peer that is down is dropped, counted, and noted */

static ngx_int_t
ngx_ext_delivery_down(ngx_peer_node_t *node)
{
    if (!node->down || ngx_current_msec >= node->down_until) {
        return 0;
    }

    ngx_ext_delivery_dropped(node, 1);

    return 1;
}


/*
 * The queue is handed over a moment later, so that the records of many
 * requests leave in one task: one hand-off, one wake-up of the thread and
 * of the collector, one completion.  A queue that has grown large goes at
 * once.
 */

static void
ngx_ext_delivery_schedule(ngx_peer_node_t *node)
{
    if (node->queued >= NGX_EXT_FLUSH_RECORDS) {
        ngx_ext_delivery_start(node);
        return;
    }

    if (node->flushing) {
        return;
    }

    /* in the order the peers got their records */

    node->flushing = 1;
    node->flush_next = NULL;
    *ngx_ext_flush_last = node;
    ngx_ext_flush_last = &node->flush_next;

    ngx_ext_delivery_timer_arm(&ngx_ext_flush_event, ngx_ext_delivery_flush,
                               NGX_EXT_FLUSH_DELAY);
}


static void
ngx_ext_delivery_flush(ngx_event_t *ev)
{
    ngx_peer_node_t  *node, *next;

    node = ngx_ext_flush_list;
    ngx_ext_flush_list = NULL;
    ngx_ext_flush_last = &ngx_ext_flush_list;

    for ( /* void */ ; node; node = next) {
        next = node->flush_next;
        node->flush_next = NULL;
        node->flushing = 0;

        if (!node->posted && node->queued) {
            ngx_ext_delivery_start(node);
        }
    }
}


/* a record beyond the budget is dropped as a full queue drops it */

static void
ngx_ext_delivery_over_budget(void)
{
    ngx_ext_count(ngx_ext->log_stats.task_post_failed);
    ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_QUEUE_FULL, 1);
    ngx_handle_enqueue_failure();

    if (ngx_ext_note(&ngx_ext_budget_note, 1)) {
        ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                      "ext_queue_size (%uz bytes) is full: %ui records dropped",
                      ngx_ext_queue_size, ngx_ext_budget_note.count);
        ngx_ext_budget_note.count = 0;
    }
}


/* n records for a peer that is down are dropped */

static void
ngx_ext_delivery_dropped(ngx_peer_node_t *node, ngx_uint_t n)
{
    ngx_ext_note_t  *note;

    __atomic_fetch_add(&ngx_ext->log_stats.logs_send_fail, n,
                       __ATOMIC_RELAXED);
    ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_DOWN, n);
    ngx_ext_status_endpoint(&node->status_index, node->endpoint, 0, n, 0);

    note = &node->notes[NGX_EXT_NOTE_DROPPED];

    if (ngx_ext_note(note, n)) {
        ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                      "collector \"%V\" is down: %ui records dropped",
                      node->endpoint, note->count);
        note->count = 0;
    }
}


/* hands everything queued on the peer to one task */

static void
ngx_ext_delivery_start(ngx_peer_node_t *node)
{
    ngx_ext_batch_t    *b;
    ngx_ext_record_t   *rec;
    ngx_thread_task_t  *task;

    if (node->batch == NULL) {
        task = ngx_thread_task_alloc(ngx_cycle->pool, sizeof(ngx_ext_batch_t));
        if (task == NULL) {
            ngx_ext_count(ngx_ext->log_stats.task_alloc_failed);
            ngx_ext_delivery_drop(node, 0);
            return;
        }

        b = (ngx_ext_batch_t *) task->ctx;
        b->node = node;

        task->handler = ngx_ext_delivery_handler;
        task->event.handler = ngx_ext_delivery_completion;
        task->event.data = b;

        node->batch = b;
    }

    b = node->batch;
    task = (ngx_thread_task_t *) ((u_char *) b - sizeof(ngx_thread_task_t));

    b->records = node->head;
    b->n = node->queued;
    b->bytes = 0;

    for (rec = node->head; rec; rec = rec->next) {
        b->bytes += rec->len;
    }

    node->head = NULL;
    node->tail = &node->head;
    node->queued = 0;
    node->posted = 1;

    if (ngx_thread_task_post(access_log_thread_pool, task) != NGX_OK) {
        /* nginx has logged the full queue */
        node->posted = 0;
        __atomic_fetch_add(&ngx_ext->log_stats.task_post_failed, b->n,
                           __ATOMIC_RELAXED);
        ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_QUEUE_FULL, b->n);
        ngx_handle_enqueue_failure();

        ngx_ext_queued_bytes -= b->bytes;
        ngx_ext_outstanding -= b->n;
        ngx_ext_delivery_free(b->records);
        b->records = NULL;
        return;
    }
}


/* drops what is queued on the peer, not what a task holds */

static void
ngx_ext_delivery_drop(ngx_peer_node_t *node, ngx_uint_t exiting)
{
    size_t             bytes;
    ngx_ext_record_t  *rec;

    if (node->queued == 0) {
        return;
    }

    bytes = 0;

    for (rec = node->head; rec; rec = rec->next) {
        bytes += rec->len;
    }

    if (exiting) {
        ngx_ext_exit_unsent += node->queued;

    } else {
        ngx_ext_delivery_dropped(node, node->queued);
    }

    ngx_ext_queued_bytes -= bytes;
    ngx_ext_outstanding -= node->queued;

    ngx_ext_delivery_free(node->head);

    node->head = NULL;
    node->tail = &node->head;
    node->queued = 0;
}


static void
ngx_ext_delivery_free(ngx_ext_record_t *rec)
{
    ngx_ext_record_t  *next;

    for ( /* void */ ; rec; rec = next) {
        next = rec->next;
        ngx_free(rec);
    }
}


/* pool thread */

static void
ngx_ext_delivery_handler(void *data, ngx_log_t *log)
{
    ngx_ext_batch_t  *b;

    b = (ngx_ext_batch_t *) data;

    b->acked = 0;
    b->refused = 0;
    b->status = 0;
    b->lost = 0;
    b->garbage = 0;
    b->unsent = 0;
    b->written = 0;
    b->err = 0;
    b->open_failed = 0;

    ngx_ext_count(ngx_ext->log_stats.task_callback);

    ngx_ext_access_log_set_priority(log);

    /*
     * A backoff window stops new records at the filters; the records
     * queued here are built already, and one short window would otherwise
     * drop a whole batch of them.
     */

    if (should_log_thread() == NGX_EXT_LOG_SKIP) {
        __atomic_fetch_add(&ngx_ext->log_stats.log_dropped_thread, b->n,
                           __ATOMIC_RELAXED);
        ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_BACKOFF, b->n);
        ngx_ext_tsan_release(b);
        return;
    }

    ngx_ext_delivery_exchange(b, log);
    ngx_ext_tsan_release(b);
}


/*
 * Sends the batch and collects its replies.  A connection the collector
 * closed between two replies (keep-alive ending, "Connection: close") is
 * opened again for the records it did not answer, as long as each
 * connection answered something; any other failure ends the batch.
 */

static void
ngx_ext_delivery_exchange(ngx_ext_batch_t *b, ngx_log_t *log)
{
    ngx_uint_t             rc, replies, idle_opens, left;
    ngx_ext_record_t      *pending, *rec;
    ngx_transport_peer_t  *peer;

    peer = &b->node->t_peer;
    pending = b->records;
    idle_opens = 0;

    while (pending) {

        if (peer->conn.fd != (ngx_socket_t) -1
            && ngx_ext_transport_alive(peer) != NGX_OK)
        {
            ngx_ext_transport_close(peer, 0, log);
        }

        if (peer->conn.fd == (ngx_socket_t) -1) {

            if (ngx_ext_transport_open(peer, b->node->endpoint, log)
                != NGX_OK)
            {
                b->open_failed = 1;
                b->err = peer->err;
                rc = NGX_EXT_X_LOST;
                goto failed;
            }
        }

        replies = 0;

        rc = ngx_ext_delivery_pipeline(b, &pending, &replies);

        if (rc == NGX_EXT_X_DONE) {
            return;
        }

        if (rc == NGX_EXT_X_CLOSED && pending) {
            ngx_ext_transport_close(peer, 0, log);

            if (replies == 0 && ++idle_opens > 1) {
                rc = NGX_EXT_X_LOST;
                goto failed;
            }

            continue;
        }

        if (rc == NGX_EXT_X_CLOSED) {
            ngx_ext_transport_close(peer, 0, log);
            return;
        }

        ngx_ext_transport_close(peer,
                                rc == NGX_EXT_X_ABORT ? 0 : NGX_EXT_CLOSE_WAIT,
                                log);
        goto failed;
    }

    return;

failed:

    left = 0;

    for (rec = pending; rec; rec = rec->next) {
        left++;
    }

    switch (rc) {

    case NGX_EXT_X_GARBAGE:
        b->garbage += left;
        break;

    case NGX_EXT_X_ABORT:
        b->unsent += left;
        break;

    default:
        b->lost += left;
        break;
    }
}


/*
 * One connection: writes the records from *pending on, as far as the
 * socket takes them, while it reads the replies; each reply answers the
 * oldest record that has none yet.
 */

static ngx_uint_t
ngx_ext_delivery_pipeline(ngx_ext_batch_t *b, ngx_ext_record_t **pending,
    ngx_uint_t *replies)
{
    int                    iovcnt, rc;
    size_t                 off, skip;
    ssize_t                n;
    ngx_int_t              prc;
    ngx_msec_t             idle_since, now;
    ngx_uint_t             progress, written, answered;
    struct pollfd          pfd;
    ngx_ext_record_t      *out, *rec;
    ngx_ext_reply_t        reply;
    ngx_transport_peer_t  *peer;
    u_char                *pos;
    struct iovec           iov[NGX_EXT_MAX_IOVS];
    u_char                 buf[8192];

    peer = &b->node->t_peer;

    out = *pending;
    off = 0;
    written = 0;
    answered = 0;

    ngx_memzero(&reply, offsetof(ngx_ext_reply_t, line));

    idle_since = ngx_ext_mono_ms();

    for ( ;; ) {

        if (ngx_ext_delivery_abort()) {
            return NGX_EXT_X_ABORT;
        }

        progress = 0;

        while (out) {
            iovcnt = 0;
            skip = off;

            for (rec = out; rec && iovcnt < NGX_EXT_MAX_IOVS; rec = rec->next)
            {
                iov[iovcnt].iov_base = (u_char *) (rec + 1) + skip;
                iov[iovcnt].iov_len = rec->len - skip;
                iovcnt++;
                skip = 0;
            }

            n = ngx_ext_transport_sendv(peer, iov, iovcnt);

            if (n == NGX_AGAIN) {
                break;
            }

            if (n == NGX_ERROR) {
                b->err = ngx_socket_errno;
                return NGX_EXT_X_LOST;
            }

            progress = 1;

            while (out && (size_t) n >= out->len - off) {
                n -= out->len - off;
                off = 0;
                out = out->next;
                written++;
                b->written++;
            }

            if (out) {
                off += n;
            }
        }

        for ( ;; ) {
            n = ngx_ext_transport_recv(peer, buf, sizeof(buf));

            if (n == NGX_AGAIN) {
                break;
            }

            if (n == 0) {
                if (reply.state == NGX_EXT_REPLY_UNTIL_CLOSE) {
                    reply.state = NGX_EXT_REPLY_STATUS;
                    reply.line_len = 0;
                    goto answer_last;
                }

                if (reply.state == NGX_EXT_REPLY_STATUS
                    && reply.line_len == 0)
                {
                    return NGX_EXT_X_CLOSED;
                }

                return NGX_EXT_X_LOST;
            }

            if (n < 0) {
                b->err = ngx_socket_errno;
                return NGX_EXT_X_LOST;
            }

            ngx_ext_count(ngx_ext->log_stats.socket_reads);

            /* the first bytes of the connection tell a TLS server */
            if (!peer->tls && answered == 0
                && reply.state == NGX_EXT_REPLY_STATUS && reply.line_len == 0
                && ngx_ext_looks_like_tls(buf, n))
            {
                b->tls_reply = 1;
                return NGX_EXT_X_GARBAGE;
            }

            progress = 1;
            pos = buf;

            while (pos < buf + n) {
                prc = ngx_ext_reply_parse(&reply, &pos, buf + n);

                if (prc == NGX_AGAIN) {
                    break;
                }

                if (prc == NGX_ERROR || answered == written) {
                    /* not HTTP, or an answer to nothing that was asked */
                    return NGX_EXT_X_GARBAGE;
                }

                if (reply.status >= 200 && reply.status < 300) {
                    b->acked++;

                } else {
                    b->refused++;
                    b->status = reply.status;
                }

                answered++;
                (*replies)++;
                *pending = (*pending)->next;

                if (reply.close) {
                    return NGX_EXT_X_CLOSED;
                }

                ngx_memzero(&reply, offsetof(ngx_ext_reply_t, line));
            }
        }

        if (*pending == NULL) {
            return NGX_EXT_X_DONE;
        }

        now = ngx_ext_mono_ms();

        if (progress) {
            idle_since = now;

        } else if (now - idle_since >= NGX_EXT_IDLE_TIMEOUT) {
            b->err = NGX_ETIMEDOUT;
            return NGX_EXT_X_LOST;
        }

        pfd.fd = peer->conn.fd;
        pfd.events = POLLIN | (out ? POLLOUT : 0);
        pfd.revents = 0;

        rc = poll(&pfd, 1, NGX_EXT_POLL_SLICE);

        if (rc == -1 && ngx_socket_errno != NGX_EINTR) {
            b->err = ngx_socket_errno;
            return NGX_EXT_X_LOST;
        }
    }

answer_last:

    if (answered == written) {
        return NGX_EXT_X_GARBAGE;
    }

    if (reply.status >= 200 && reply.status < 300) {
        b->acked++;

    } else {
        b->refused++;
        b->status = reply.status;
    }

    (*replies)++;
    *pending = (*pending)->next;

    return *pending ? NGX_EXT_X_CLOSED : NGX_EXT_X_DONE;
}


/* the thread gives up when nginx stops at once, or at the exit bound */

static ngx_uint_t
ngx_ext_delivery_abort(void)
{
    ngx_msec_t  deadline;

    if (ngx_ext_flag(ngx_terminate)) {
        return 1;
    }

    deadline = ngx_ext_exit_deadline.load(std::memory_order_relaxed);

    return deadline && ngx_ext_mono_ms() >= deadline;
}


/* event loop: what became of the batch */

static void
ngx_ext_delivery_completion(ngx_event_t *ev)
{
    u_char           *p;
    ngx_err_t         err;
    ngx_str_t         hp;
    ngx_uint_t        failed, answered;
    const char       *why;
    ngx_ext_note_t   *note;
    ngx_ext_batch_t  *b;
    ngx_peer_node_t  *node;
    char              reason[128];

    b = (ngx_ext_batch_t *) ev->data;
    node = b->node;

    node->posted = 0;

    ngx_ext_count(ngx_ext->log_stats.task_completed);

    failed = b->refused + b->lost + b->garbage;

    if (b->acked) {
        __atomic_fetch_add(&ngx_ext->log_stats.msg_sent, b->acked,
                           __ATOMIC_RELAXED);
    }

    if (failed) {
        __atomic_fetch_add(&ngx_ext->log_stats.logs_send_fail, failed,
                           __ATOMIC_RELAXED);
    }

    ngx_ext_exit_unsent += b->unsent;

    ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_SENT, b->written);
    ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_ACKNOWLEDGED, b->acked);
    ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_FAILED, failed);

    if (b->refused) {
        note = &node->notes[NGX_EXT_NOTE_REFUSED];

        if (ngx_ext_note(note, b->refused)) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                          "collector \"%V\" answered %ui: "
                          "%ui records not delivered",
                          node->endpoint, b->status, note->count);
            note->count = 0;
        }
    }

    if (b->garbage) {
        note = &node->notes[NGX_EXT_NOTE_GARBAGE];

        if (ngx_ext_note(note, b->garbage)) {
            if (b->tls_reply) {
                hp = *node->endpoint;
                (void) ngx_ext_endpoint_scheme(&hp);

                ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                              "collector \"%V\" answered with TLS: use "
                              "\"https://%V\"; %ui records not delivered",
                              node->endpoint, &hp, note->count);

            } else {
                ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                              "collector \"%V\" sent a reply that is not "
                              "HTTP: %ui records not delivered",
                              node->endpoint, note->count);
            }

            note->count = 0;
        }
    }

    if (b->lost && !b->open_failed) {
        note = &node->notes[NGX_EXT_NOTE_LOST];

        if (ngx_ext_note(note, b->lost)) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, b->err,
                          "collector \"%V\" closed the connection: "
                          "%ui records not delivered",
                          node->endpoint, note->count);
            note->count = 0;
        }
    }

    /*
     * A peer that cannot be reached, or that answers nothing at all, is
     * left alone for a while; one that answers anything is up.
     */

    answered = b->acked + b->refused;

    if (answered) {
        node->down = 0;
        node->down_delay = 0;

    } else if (b->open_failed || b->garbage || b->lost) {
        node->down_delay = node->down_delay
                           ? ngx_min(2 * node->down_delay,
                                     (ngx_msec_t) NGX_EXT_DOWN_MAX)
                           : NGX_EXT_DOWN_FIRST;
        node->down_until = ngx_current_msec + node->down_delay;
        node->down = 1;

        err = b->err;

        /* the transport words why a connection could not be set up */
        if (b->open_failed && node->t_peer.why[0]) {
            why = node->t_peer.why;

        } else if (b->garbage && b->tls_reply) {
            why = "it answers with TLS";

        } else if (b->garbage) {
            why = "its reply is not HTTP";

        } else if (err) {
            p = ngx_snprintf((u_char *) reason, sizeof(reason) - 2, "%s(%d: ",
                             b->open_failed ? "connect() failed " : "",
                             (int) err);
            p = ngx_strerror(err, p, (u_char *) reason + sizeof(reason) - 2
                                     - p);
            *p++ = ')';
            *p = '\0';
            why = reason;

        } else {
            why = "no reply";
        }

        note = &node->notes[NGX_EXT_NOTE_DOWN];

        if (ngx_ext_note(note, 1)) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                          "collector \"%V\" is down (%s), next try in %M ms",
                          node->endpoint, why, node->down_delay);
            note->count = 0;
        }
    }

    ngx_ext_status_endpoint(&node->status_index, node->endpoint, b->written,
                            failed, answered ? 1 : (node->down ? 0 : -1));

    ngx_ext_queued_bytes -= b->bytes;
    ngx_ext_outstanding -= b->n;

    ngx_ext_delivery_free(b->records);
    b->records = NULL;
    b->n = 0;

    if (node->queued == 0) {
        return;
    }

    if (node->down && ngx_current_msec < node->down_until) {
        ngx_ext_delivery_drop(node, 0);
        return;
    }

    ngx_ext_delivery_schedule(node);
}


/*
 * While records are queued or under way a timer is armed that nginx does
 * not cancel at a graceful exit, so the worker stays until they are sent
 * or the exit bound has passed; then what is left is counted as unsent.
 */

static void
ngx_ext_delivery_arm(void)
{
    /* short, so that an exit is noticed soon after it begins */
    ngx_ext_delivery_timer_arm(&ngx_ext_drain_event, ngx_ext_delivery_timer,
                               NGX_EXT_POLL_SLICE);
}


/* the module's timers are plain events of their own, armed once */

static void
ngx_ext_delivery_timer_arm(ngx_event_t *ev, ngx_event_handler_pt handler,
    ngx_msec_t ms)
{
    if (ev->timer_set) {
        return;
    }

    ev->handler = handler;
    ev->log = ngx_cycle->log;
    ev->data = ev;

    ngx_add_timer(ev, ms);
}


static void
ngx_ext_delivery_timer(ngx_event_t *ev)
{
    ngx_msec_t        bound;
    ngx_peer_node_t  *node;
    ngx_core_conf_t  *ccf;

    if (ngx_ext_outstanding == 0) {
        return;
    }

    if (ngx_exiting && ngx_ext_exit_at == 0) {
        ccf = (ngx_core_conf_t *) ngx_get_conf(ngx_cycle->conf_ctx,
                                               ngx_core_module);
        bound = NGX_EXT_EXIT_BOUND;

        if (ccf && ccf->shutdown_timeout && ccf->shutdown_timeout < bound) {
            bound = ccf->shutdown_timeout;
        }

        ngx_ext_exit_at = ngx_ext_mono_ms() + bound;
        ngx_ext_exit_deadline.store(ngx_ext_exit_at,
                                    std::memory_order_relaxed);
    }

    if (ngx_ext_exit_at && ngx_ext_mono_ms() >= ngx_ext_exit_at) {
        for (node = ngx_ext_used_nodes; node; node = node->used) {
            ngx_ext_delivery_drop(node, 1);
        }
    }

    if (ngx_ext_outstanding) {
        ngx_add_timer(ev, NGX_EXT_POLL_SLICE);
    }
}


void
ngx_ext_delivery_exit(ngx_cycle_t *cycle)
{
    ngx_uint_t        unsent;
    ngx_peer_node_t  *node;

    /* the pool threads are done: batches still held were never completed */

    unsent = ngx_ext_exit_unsent;

    for (node = ngx_ext_used_nodes; node; node = node->used) {
        unsent += node->queued;

        if (node->posted && node->batch) {
            ngx_ext_tsan_acquire(node->batch);
            unsent += node->batch->unsent;
        }
    }

    if (unsent) {
        ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_SHUTDOWN, unsent);
        ngx_log_error(NGX_LOG_WARN, cycle->log, 0,
                      "%ui records not sent at exit", unsent);
    }
}


static ngx_msec_t
ngx_ext_mono_ms(void)
{
    struct timespec  ts;

    (void) clock_gettime(CLOCK_MONOTONIC, &ts);

    return (ngx_msec_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
