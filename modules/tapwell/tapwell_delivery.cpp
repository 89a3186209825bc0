
/*
 * tapwell's delivery: records queued per peer and carried to the
 * collectors on the worker's event loop.  Each peer writes what is queued
 * in batches at the end of the loop's turn and reads one reply per record;
 * the queues, the byte budget and the peers' health are the event loop's
 * alone, so nothing here takes a lock.
 */


#include "ngx_ext_nginx.h"
#include "tapwell.h"


#define NGX_EXT_POLL_SLICE       100       /* ms between exit checks */
#define NGX_EXT_EXIT_BOUND       3000      /* ms to send what is queued */
#define NGX_EXT_DOWN_FIRST       1000
#define NGX_EXT_DOWN_MAX         30000
#define NGX_EXT_MAX_BUFS         64        /* records per write, and in flight */
#define NGX_EXT_WRITE_LIMIT      262144    /* bytes per write */
#define NGX_EXT_READ_SIZE        16384
#define NGX_EXT_READS_PER_TURN   16


struct ngx_ext_record_s {
    ngx_ext_record_t    *next;
    size_t               len;
    /* its reply did not come in time, and it went again */
    ngx_uint_t           late;
    /* the bytes follow */
};


/* the causes a peer notes, one line a second each */
enum {
    NGX_EXT_NOTE_REFUSED = 0,
    NGX_EXT_NOTE_LOST,
    NGX_EXT_NOTE_GARBAGE,
    NGX_EXT_NOTE_DROPPED,
    NGX_EXT_NOTE_DOWN,
    NGX_EXT_NOTE_LATE,
    NGX_EXT_NOTE_AGAIN,
    NGX_EXT_NOTE_CAUSES
};

static_assert(NGX_EXT_NOTE_CAUSES == NGX_EXT_NOTES,
              "a peer keeps one note per cause");


/* how a connection failed */
enum {
    NGX_EXT_FAIL_OPEN = 0,
    NGX_EXT_FAIL_LOST,
    NGX_EXT_FAIL_GARBAGE,
    NGX_EXT_FAIL_TLS_REPLY,
    NGX_EXT_FAIL_LATE
};


static ngx_peer_node_t *ngx_ext_delivery_node(ngx_str_t *endpoint,
    ngx_ext_peer_group_t *group, ngx_uint_t request_id,
    ngx_ext_trusted_t *trusted);
static ngx_int_t ngx_ext_delivery_down(ngx_peer_node_t *node);
static void ngx_ext_delivery_over_budget(void);
static void ngx_ext_delivery_dropped(ngx_peer_node_t *node, ngx_uint_t n);
static void ngx_ext_delivery_kick(ngx_peer_node_t *node);
static void ngx_ext_delivery_flush(ngx_event_t *ev);
static void ngx_ext_delivery_go(ngx_peer_node_t *node);
static void ngx_ext_delivery_link(ngx_ext_link_t *link, ngx_uint_t what);
static void ngx_ext_delivery_write(ngx_peer_node_t *node);
static void ngx_ext_delivery_read(ngx_peer_node_t *node);
static void ngx_ext_delivery_answer(ngx_peer_node_t *node);
static void ngx_ext_delivery_broken(ngx_peer_node_t *node);
static void ngx_ext_delivery_closed(ngx_peer_node_t *node);
static void ngx_ext_delivery_late(ngx_peer_node_t *node);
static void ngx_ext_delivery_late_line(ngx_peer_node_t *node, ngx_uint_t n);
static void ngx_ext_delivery_rewind(ngx_peer_node_t *node);
static void ngx_ext_delivery_settled(ngx_uint_t n);
static void ngx_ext_delivery_unsent(ngx_peer_node_t *node);
static u_char *ngx_ext_delivery_bound(u_char *buf, size_t size);
static void ngx_ext_delivery_failed(ngx_peer_node_t *node, ngx_uint_t how);
static void ngx_ext_delivery_lost(ngx_peer_node_t *node, ngx_uint_t n,
    ngx_int_t up);
static void ngx_ext_delivery_shift(ngx_peer_node_t *node);
static ngx_uint_t ngx_ext_delivery_cut(ngx_peer_node_t *node);
static void ngx_ext_delivery_down_line(ngx_peer_node_t *node,
    ngx_uint_t how);
static void ngx_ext_delivery_silenced(ngx_peer_node_t *node);
static void ngx_ext_delivery_timer(ngx_event_t *ev);
static void ngx_ext_delivery_arm(void);
static ngx_msec_t ngx_ext_mono_ms(void);


size_t      ngx_ext_queue_size = NGX_EXT_DEFAULT_QUEUE_SIZE;
ngx_msec_t  ngx_ext_collector_timeout = NGX_EXT_DEFAULT_COLLECTOR_TIMEOUT;

static size_t            ngx_ext_queued_bytes;
static ngx_uint_t        ngx_ext_outstanding;
static ngx_uint_t        ngx_ext_exit_unsent;
static ngx_msec_t        ngx_ext_exit_at;
static ngx_peer_node_t  *ngx_ext_used_nodes;
static ngx_ext_note_t    ngx_ext_budget_note;
static ngx_event_t       ngx_ext_drain_event;
static u_char            ngx_ext_read_buf[NGX_EXT_READ_SIZE];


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

    /* from here on each record is acknowledged, failed or dropped once */
    ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_DECIDED, 1);

    node = ngx_ext_delivery_node(endpoint, group, request_id, trusted);
    if (node == NULL) {
        ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_BUILD_FAILED, 1);
        return NULL;
    }

    if (ngx_ext_delivery_down(node)) {
        return NULL;
    }

    if (ngx_ext_exit_at && ngx_ext_mono_ms() >= ngx_ext_exit_at) {
        ngx_ext_exit_unsent++;
        ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_SHUTDOWN, 1);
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
    rec->late = 0;

    *node->tail = rec;
    node->tail = &rec->next;
    node->queued++;

    ngx_ext_queued_bytes += len;
    ngx_ext_outstanding++;

    ngx_ext_count(ngx_ext->log_stats.tasks_enqueued);
    ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_BUILT, 1);
    ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_IN_FLIGHT, 1);

    if (node->out == NULL) {
        node->out = rec;
        node->out_off = 0;
    }

    ngx_ext_delivery_kick(node);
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

        node->flush.handler = ngx_ext_delivery_flush;
        node->flush.data = node;
        node->flush.log = ngx_cycle->log;

        node->link.handler = ngx_ext_delivery_link;
        node->link.data = node;
        node->link.setup_timeout = ngx_ext_collector_timeout;
    }

    return node;
}


/* a record for a peer that is down is dropped, counted, and noted */

static ngx_int_t
ngx_ext_delivery_down(ngx_peer_node_t *node)
{
    ngx_ext_note_t  *note;

    /* an authorizer's name, not an address: never looked up here */
    if (node->ep.naddrs == 0) {
        __atomic_fetch_add(&ngx_ext->log_stats.logs_send_fail, 1,
                           __ATOMIC_RELAXED);
        ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_DOWN, 1);

        note = &node->notes[NGX_EXT_NOTE_DROPPED];

        if (ngx_ext_note(note, 1)) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                          "collector \"%V\" is not an address: %ui records "
                          "dropped; name the collector with "
                          "\"ext_auth_log_server\"", node->endpoint,
                          note->count);
            note->count = 0;
        }

        return 1;
    }

    if (!node->down || ngx_current_msec >= node->down_until) {
        return 0;
    }

    ngx_ext_delivery_dropped(node, 1);

    return 1;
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


/* the peer writes at the end of this turn of the event loop */

static void
ngx_ext_delivery_kick(ngx_peer_node_t *node)
{
    if (!node->flush.posted) {
        ngx_post_event(&node->flush, &ngx_posted_events);
    }
}


static void
ngx_ext_delivery_flush(ngx_event_t *ev)
{
    ngx_ext_delivery_go((ngx_peer_node_t *) ev->data);
}


static void
ngx_ext_delivery_go(ngx_peer_node_t *node)
{
    ngx_int_t  rc;

    if (node->out == NULL) {
        return;
    }

    if (node->link.c == NULL) {
        node->answered = 0;
        node->reused = 0;

        /*
         * one record until the collector has shown it answers on this
         * connection; a collector that closes after each reply then never
         * sees (and drops, or takes twice) more than that one
         */
        node->window = 1;
        ngx_memzero(&node->reply, offsetof(ngx_ext_reply_t, line));

        rc = ngx_ext_link_open(&node->link);

        if (rc == NGX_ERROR) {
            ngx_ext_delivery_failed(node, NGX_EXT_FAIL_OPEN);
            return;
        }

        if (rc == NGX_AGAIN) {
            return;
        }
    }

    if (node->link.ready) {
        ngx_ext_delivery_write(node);
    }
}


static void
ngx_ext_delivery_link(ngx_ext_link_t *link, ngx_uint_t what)
{
    ngx_peer_node_t  *node;

    node = (ngx_peer_node_t *) link->data;

    switch (what) {

    case NGX_EXT_LINK_READY:
    case NGX_EXT_LINK_WRITE:
        ngx_ext_delivery_write(node);
        break;

    case NGX_EXT_LINK_READ:
        ngx_ext_delivery_read(node);
        break;

    case NGX_EXT_LINK_FAILED:
        ngx_ext_delivery_failed(node, NGX_EXT_FAIL_OPEN);
        break;

    default: /* NGX_EXT_LINK_TIMEOUT */
        ngx_ext_delivery_late(node);
        break;
    }
}


/*
 * Writes from out on, a bounded batch at a time and no more than the
 * connection's window: what the socket does not take waits for the write
 * event, a batch the socket took whole is followed by the next one on the
 * loop's next turn, so that one peer never holds the loop, and a full
 * window waits for replies.
 */

static void
ngx_ext_delivery_write(ngx_peer_node_t *node)
{
    size_t             n, off;
    ngx_buf_t          bufs[NGX_EXT_MAX_BUFS];
    ngx_uint_t         i, nbufs, whole, room;
    ngx_chain_t        chain[NGX_EXT_MAX_BUFS], *last;
    ngx_ext_record_t  *rec, *next;

    if (!node->link.ready) {
        return;
    }

    if (node->out == NULL) {
        /* what TLS holds of the records written goes on */
        if (ngx_ext_link_buffered(&node->link)
            && ngx_ext_link_send(&node->link, NULL, 0) == NGX_ERROR)
        {
            ngx_ext_delivery_broken(node);
        }

        return;
    }

    /* the partly written record is in the window already */
    room = node->window > node->written ? node->window - node->written : 0;

    /* no more than the collector answers on a connection */
    if (node->closes_after > node->answered) {
        room = ngx_min(room, node->closes_after - node->answered
                             - node->written);
    }

    if (room == 0) {
        return;
    }

    /*
     * a kept connection the collector may have closed meanwhile: what is
     * written on it now goes again on a new one if it ends before a reply
     */
    if (node->head == node->out && node->out_off == 0 && node->answered) {
        node->reused = 1;
    }

    /* built before "nologging" came, and not begun since */
    if (should_log_thread() == NGX_EXT_LOG_SKIP) {
        ngx_ext_delivery_silenced(node);

        if (node->out == NULL) {
            return;
        }
    }

    nbufs = 0;
    off = node->out_off;
    last = NULL;
    room = ngx_min(room, (ngx_uint_t) NGX_EXT_MAX_BUFS);

    for (rec = node->out; rec && nbufs < room; rec = rec->next) {
        ngx_memzero(&bufs[nbufs], sizeof(ngx_buf_t));

        bufs[nbufs].pos = (u_char *) (rec + 1) + off;
        bufs[nbufs].last = (u_char *) (rec + 1) + rec->len;
        bufs[nbufs].start = bufs[nbufs].pos;
        bufs[nbufs].end = bufs[nbufs].last;
        bufs[nbufs].memory = 1;

        chain[nbufs].buf = &bufs[nbufs];
        chain[nbufs].next = NULL;

        if (last) {
            last->next = &chain[nbufs];
        }

        last = &chain[nbufs];
        nbufs++;
        off = 0;
    }

    bufs[nbufs - 1].flush = 1;

    if (ngx_ext_link_send(&node->link, chain, NGX_EXT_WRITE_LIMIT)
        == NGX_ERROR)
    {
        ngx_ext_delivery_broken(node);
        return;
    }

    n = 0;

    for (i = 0; i < nbufs; i++) {
        n += bufs[i].pos - bufs[i].start;
    }

    whole = 0;

    for (i = 0; i < nbufs && node->out; i++) {
        rec = node->out;

        if (n < rec->len - node->out_off) {
            node->out_off += n;
            break;
        }

        n -= rec->len - node->out_off;
        next = rec->next;
        node->out = next;
        node->out_off = 0;
        whole++;
    }

    if (whole) {
        node->written += whole;
        ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_SENT, whole);
        ngx_ext_status_endpoint(&node->status_index, node->endpoint, whole,
                                0, -1);
    }

    /*
     * The oldest reply due has its whole time from the first byte written
     * (or from the reply before it): neither later writes nor a reply that
     * trickles in make it longer.
     */
    if (!node->link.c->read->timer_set && (node->written || node->out_off)) {
        ngx_ext_link_timer(&node->link, ngx_ext_collector_timeout);
    }

    /* the rest on the loop's next turn, after the other events */
    if (node->out && node->written < node->window
        && node->link.c->write->ready && !node->flush.posted)
    {
        ngx_post_event(&node->flush, &ngx_posted_next_events);
    }
}


static void
ngx_ext_delivery_read(ngx_peer_node_t *node)
{
    u_char     *pos, *last;
    ssize_t     n;
    ngx_int_t   rc;
    ngx_uint_t  answered, reads;

    answered = node->answered;

    for (reads = 0; /* void */ ; reads++) {

        /* a collector that never stops sending does not hold the loop */
        if (reads == NGX_EXT_READS_PER_TURN) {
            ngx_post_event(node->link.c->read, &ngx_posted_next_events);
            break;
        }

        n = ngx_ext_link_recv(&node->link, ngx_ext_read_buf,
                              NGX_EXT_READ_SIZE);

        if (n == NGX_AGAIN) {
            break;
        }

        if (n == NGX_ERROR) {
            ngx_ext_delivery_broken(node);
            return;
        }

        if (n == 0) {
            if (node->reply.state == NGX_EXT_REPLY_UNTIL_CLOSE) {
                /* the reply ended with the connection */
                if (node->written == 0) {
                    ngx_ext_delivery_failed(node, NGX_EXT_FAIL_GARBAGE);
                    return;
                }

                ngx_ext_delivery_answer(node);
                ngx_ext_delivery_closed(node);
                return;
            }

            if (node->reply.state == NGX_EXT_REPLY_STATUS
                && node->reply.line_len == 0)
            {
                ngx_ext_delivery_closed(node);
                return;
            }

            node->link.err = 0;
            ngx_ext_delivery_failed(node, NGX_EXT_FAIL_LOST);
            return;
        }

        /* the first bytes of the connection tell a TLS server */
        if (!node->ep.tls && node->answered == 0
            && node->reply.state == NGX_EXT_REPLY_STATUS
            && node->reply.line_len == 0
            && ngx_ext_looks_like_tls(ngx_ext_read_buf, n))
        {
            ngx_ext_delivery_failed(node, NGX_EXT_FAIL_TLS_REPLY);
            return;
        }

        pos = ngx_ext_read_buf;
        last = ngx_ext_read_buf + n;

        while (pos < last) {
            rc = ngx_ext_reply_parse(&node->reply, &pos, last);

            if (rc == NGX_AGAIN) {
                break;
            }

            /* not HTTP, or an answer to nothing that was asked */
            if (rc == NGX_ERROR || node->written == 0) {
                ngx_ext_delivery_failed(node, NGX_EXT_FAIL_GARBAGE);
                return;
            }

            ngx_ext_delivery_answer(node);

            if (node->reply.close) {
                ngx_ext_delivery_closed(node);
                return;
            }

            ngx_memzero(&node->reply, offsetof(ngx_ext_reply_t, line));
        }
    }

    if (node->answered == answered) {
        return;
    }

    /*
     * The collector answered as many as it does on a connection: this one
     * ends, as the collector would end it, and what is left goes on a new
     * one.  Every 16th stays, to see whether the collector still closes.
     */
    if (node->closes_after && node->answered == node->closes_after
        && node->written == 0 && node->out_off == 0 && node->head
        && ++node->ends % 16)
    {
        ngx_ext_link_close(&node->link);
        ngx_ext_delivery_kick(node);
        return;
    }

    if (node->written || node->out_off) {
        /* the next reply has its whole time */
        ngx_ext_link_timer(&node->link, ngx_ext_collector_timeout);

    } else {
        ngx_ext_link_timer(&node->link, 0);

        /* nothing is left for an exiting worker to wait for here */
        if (node->head == NULL && ngx_exiting) {
            ngx_ext_link_close(&node->link);
            return;
        }
    }

    /* the window has room again */
    if (node->out) {
        ngx_ext_delivery_kick(node);
    }
}


/* a reply answers the oldest record written that has none yet */

static void
ngx_ext_delivery_answer(ngx_peer_node_t *node)
{
    ngx_uint_t       status;
    ngx_ext_note_t  *note;

    status = node->reply.status;

    ngx_ext_delivery_shift(node);

    node->answered++;
    node->reused = 0;
    node->idle_opens = 0;
    node->down = 0;
    node->down_delay = 0;
    node->alive = 1;

    /* one more for each reply: the window doubles in a round trip */
    if (node->window < NGX_EXT_MAX_BUFS) {
        node->window++;
    }

    /* it keeps connections open longer than it did */
    if (node->closes_after && node->answered > node->closes_after) {
        node->closes_after = 0;
    }

    if (status >= 200 && status < 300) {
        __atomic_fetch_add(&ngx_ext->log_stats.msg_sent, 1,
                           __ATOMIC_RELAXED);
        ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_ACKNOWLEDGED, 1);
        ngx_ext_status_endpoint(&node->status_index, node->endpoint, 0, 0,
                                1);
        return;
    }

    ngx_ext_delivery_lost(node, 1, 1);

    note = &node->notes[NGX_EXT_NOTE_REFUSED];

    if (ngx_ext_note(note, 1)) {
        ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                      "collector \"%V\" answered %ui: "
                      "%ui records not delivered",
                      node->endpoint, status, note->count);
        note->count = 0;
    }
}


/*
 * A reset between two replies is a collector that closed after its last
 * answer while more was under way, as HTTP/1.1 lets it; any other error
 * loses what the connection carried.
 */

static void
ngx_ext_delivery_broken(ngx_peer_node_t *node)
{
    ngx_err_t  err;

    err = node->link.err;

    if ((err == NGX_ECONNRESET || err == NGX_EPIPE)
        && node->reply.state == NGX_EXT_REPLY_STATUS
        && node->reply.line_len == 0)
    {
        ngx_ext_delivery_closed(node);
        return;
    }

    ngx_ext_delivery_failed(node, NGX_EXT_FAIL_LOST);
}


/*
 * No reply came within ext_collector_timeout of its record's first byte
 * (or of the reply before it).  A collector that answered since it was
 * last late is not dead for one late reply: what the connection carried
 * goes again on a new one.  The record waited for fails if it is late a
 * second time, and the others go again.  A collector late without having
 * answered since fails the connection as a lost one does.
 */

static void
ngx_ext_delivery_late(ngx_peer_node_t *node)
{
    ngx_uint_t        n;
    ngx_ext_note_t   *note;
    u_char            bound[NGX_INT_T_LEN + 8];

    if (node->written == 0 && node->out_off == 0) {
        return;
    }

    node->link.err = 0;

    if (!node->head->late && !node->alive) {
        ngx_ext_delivery_failed(node, NGX_EXT_FAIL_LATE);
        return;
    }

    ngx_ext_link_close(&node->link);

    if (node->head->late) {
        ngx_ext_delivery_shift(node);
        ngx_ext_delivery_lost(node, 1, -1);
        ngx_ext_delivery_late_line(node, 1);

    } else {
        node->head->late = 1;
        node->alive = 0;
    }

    ngx_ext_delivery_rewind(node);

    n = node->queued ? ngx_min(node->queued, node->window) : 0;
    note = &node->notes[NGX_EXT_NOTE_AGAIN];

    if (n && ngx_ext_note(note, n)) {
        (void) ngx_ext_delivery_bound(bound, sizeof(bound));

        ngx_log_error(NGX_LOG_WARN, ngx_cycle->log, 0,
                      "collector \"%V\" did not answer within %s: %ui "
                      "records go again on a new connection",
                      node->endpoint, bound, note->count);
        note->count = 0;
    }

    if (node->out) {
        ngx_ext_delivery_kick(node);
    }
}


/* n records whose replies were late are not delivered */

static void
ngx_ext_delivery_late_line(ngx_peer_node_t *node, ngx_uint_t n)
{
    ngx_ext_note_t  *note;
    u_char           bound[NGX_INT_T_LEN + 8];

    note = &node->notes[NGX_EXT_NOTE_LATE];

    if (n && ngx_ext_note(note, n)) {
        (void) ngx_ext_delivery_bound(bound, sizeof(bound));

        ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0,
                      "collector \"%V\" did not answer within %s: "
                      "%ui records not delivered",
                      node->endpoint, bound, note->count);
        note->count = 0;
    }
}


/* what was written on a connection that ended goes again from head */

static void
ngx_ext_delivery_rewind(ngx_peer_node_t *node)
{
    node->out = node->head;
    node->out_off = 0;
    node->written = 0;
}


/* n records left the queue, to be counted as acknowledged, failed or dropped */

static void
ngx_ext_delivery_settled(ngx_uint_t n)
{
    ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_IN_FLIGHT, (ngx_uint_t) -n);
}


/* ext_collector_timeout as the lines write it */

static u_char *
ngx_ext_delivery_bound(u_char *buf, size_t size)
{
    ngx_msec_t  t;
    u_char     *p;

    t = ngx_ext_collector_timeout;

    if (t % 1000 == 0) {
        p = ngx_snprintf(buf, size - 1, "%M s", t / 1000);

    } else {
        p = ngx_snprintf(buf, size - 1, "%M ms", t);
    }

    *p = '\0';

    return buf;
}


/*
 * The collector closed the connection between two replies (keep-alive
 * ending, "Connection: close"): the records it did not answer go again on
 * a new one, as long as each connection answers something.
 */

static void
ngx_ext_delivery_closed(ngx_peer_node_t *node)
{
    ngx_ext_link_close(&node->link);

    /*
     * A collector that closed after its k-th reply with more records
     * waiting is taken to close after k: the next connections carry no
     * more than k, and end after them.  An idle close teaches nothing.
     */
    node->closes_after = node->head ? node->answered : 0;

    if (node->head == NULL) {
        return;
    }

    if (node->answered == 0 && ++node->idle_opens > 1) {
        node->link.err = 0;
        ngx_ext_delivery_failed(node, NGX_EXT_FAIL_LOST);
        return;
    }

    ngx_ext_delivery_rewind(node);
    ngx_ext_delivery_kick(node);
}


/*
 * The connection failed.  The records written on it are not delivered.  A
 * connection that answered something leaves its peer up, and the records
 * not yet written go on a new one; a peer that cannot be reached, or that
 * answers nothing at all, is left alone for a while, and everything queued
 * for it fails with the connection.
 */

static void
ngx_ext_delivery_failed(ngx_peer_node_t *node, ngx_uint_t how)
{
    ngx_str_t          hp;
    ngx_uint_t         failed, up;
    ngx_ext_note_t    *note;
    ngx_ext_record_t  *keep;

    if (how == NGX_EXT_FAIL_LOST && node->reused) {
        node->reused = 0;
        node->answered = 0;
        node->idle_opens = 0;
        ngx_ext_delivery_closed(node);
        return;
    }

    ngx_ext_link_close(&node->link);

    up = (node->answered != 0);

    /*
     * the records begun on the connection are lost with it; a connection
     * that could not be made fails all it was made for
     */
    if (how == NGX_EXT_FAIL_OPEN) {
        ngx_ext_count(ngx_ext->log_stats.transport_init_failed);
        keep = NULL;

    } else {
        keep = node->out_off ? node->out->next : node->out;
    }

    failed = 0;

    while (node->head && node->head != keep) {
        ngx_ext_delivery_shift(node);
        failed++;
    }

    ngx_ext_delivery_rewind(node);
    node->idle_opens = 0;

    ngx_ext_delivery_lost(node, failed, up ? -1 : 0);

    switch (how) {

    case NGX_EXT_FAIL_GARBAGE:
    case NGX_EXT_FAIL_TLS_REPLY:
        note = &node->notes[NGX_EXT_NOTE_GARBAGE];

        if (failed && ngx_ext_note(note, failed)) {
            if (how == NGX_EXT_FAIL_TLS_REPLY) {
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

        break;

    case NGX_EXT_FAIL_LATE:
        ngx_ext_delivery_late_line(node, failed);
        break;

    case NGX_EXT_FAIL_LOST:
        note = &node->notes[NGX_EXT_NOTE_LOST];

        if (failed && ngx_ext_note(note, failed)) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, node->link.err,
                          "collector \"%V\" closed the connection: "
                          "%ui records not delivered",
                          node->endpoint, note->count);
            note->count = 0;
        }

        break;

    default:
        break;
    }

    /* the others wait for a new connection, or go with a peer that is down */
    if (!up) {
        ngx_ext_delivery_down_line(node, how);

        if (node->queued) {
            ngx_ext_delivery_dropped(node, ngx_ext_delivery_cut(node));
        }
    }

    if (node->out) {
        ngx_ext_delivery_kick(node);
    }
}


/* n records written are not delivered; up as for ngx_ext_status_endpoint() */

static void
ngx_ext_delivery_lost(ngx_peer_node_t *node, ngx_uint_t n, ngx_int_t up)
{
    if (n) {
        __atomic_fetch_add(&ngx_ext->log_stats.logs_send_fail, n,
                           __ATOMIC_RELAXED);
        ngx_ext_status_add(NGX_EXT_STATUS_RECORDS_FAILED, n);
    }

    ngx_ext_status_endpoint(&node->status_index, node->endpoint, 0, n, up);
}


/* the oldest record leaves the queue */

static void
ngx_ext_delivery_shift(ngx_peer_node_t *node)
{
    ngx_ext_record_t  *rec;

    rec = node->head;

    if (node->out == rec) {
        node->out = rec->next;
        node->out_off = 0;

    } else {
        node->written--;
    }

    node->head = rec->next;

    if (node->head == NULL) {
        node->tail = &node->head;
    }

    node->queued--;
    ngx_ext_queued_bytes -= rec->len;
    ngx_ext_outstanding--;
    ngx_ext_delivery_settled(1);

    ngx_free(rec);
}


/* the records not begun leave the queue; how many did */

static ngx_uint_t
ngx_ext_delivery_cut(ngx_peer_node_t *node)
{
    ngx_uint_t          n;
    ngx_ext_record_t   *rec, *next, **from;

    if (node->out == NULL) {
        return 0;
    }

    if (node->out_off) {
        from = &node->out->next;

    } else {
        /* the record before out, or the head */
        from = &node->head;

        while (*from != node->out) {
            from = &(*from)->next;
        }

        node->out = NULL;
    }

    n = 0;

    for (rec = *from; rec; rec = next) {
        next = rec->next;

        node->queued--;
        ngx_ext_queued_bytes -= rec->len;
        ngx_ext_outstanding--;
        n++;

        ngx_free(rec);
    }

    *from = NULL;
    node->tail = from;

    ngx_ext_delivery_settled(n);

    return n;
}


/*
 * "nologging" from the controller: the records queued and not begun are
 * dropped at once.  A backoff window stops new records at the filters
 * instead, as those queued here are built already.
 */

void
ngx_ext_delivery_nologging(void)
{
    ngx_peer_node_t  *node;

    for (node = ngx_ext_used_nodes; node; node = node->used) {
        ngx_ext_delivery_silenced(node);
    }
}


static void
ngx_ext_delivery_silenced(ngx_peer_node_t *node)
{
    ngx_uint_t  dropped;

    dropped = ngx_ext_delivery_cut(node);

    if (dropped) {
        __atomic_fetch_add(&ngx_ext->log_stats.log_dropped_thread, dropped,
                           __ATOMIC_RELAXED);
        ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_BACKOFF, dropped);
    }
}


/* a peer that failed without answering anything is down for a while */

static void
ngx_ext_delivery_down_line(ngx_peer_node_t *node, ngx_uint_t how)
{
    u_char          *p;
    ngx_err_t        err;
    const char      *why;
    ngx_ext_note_t  *note;
    char             reason[128];

    node->down_delay = node->down_delay
                       ? ngx_min(2 * node->down_delay,
                                 (ngx_msec_t) NGX_EXT_DOWN_MAX)
                       : NGX_EXT_DOWN_FIRST;
    node->down_until = ngx_current_msec + node->down_delay;
    node->down = 1;
    node->alive = 0;

    err = node->link.err;

    /* the link words why a connection could not be set up */
    if (how == NGX_EXT_FAIL_OPEN && node->link.why[0]) {
        why = node->link.why;

    } else if (how == NGX_EXT_FAIL_TLS_REPLY) {
        why = "it answers with TLS";

    } else if (how == NGX_EXT_FAIL_GARBAGE) {
        why = "its reply is not HTTP";

    } else if (how == NGX_EXT_FAIL_LATE) {
        p = ngx_cpymem((u_char *) reason, "it did not answer within ",
                       sizeof("it did not answer within ") - 1);
        (void) ngx_ext_delivery_bound(p, (u_char *) reason + sizeof(reason)
                                         - p);
        why = reason;

    } else if (err) {
        p = ngx_snprintf((u_char *) reason, sizeof(reason) - 2, "(%d: ",
                         (int) err);
        p = ngx_strerror(err, p, (u_char *) reason + sizeof(reason) - 2 - p);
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


/*
 * While records are queued a timer is armed that nginx does not cancel at
 * a graceful exit, so the worker stays until they are answered or the exit
 * bound has passed; then what is left is counted as unsent.
 */

static void
ngx_ext_delivery_arm(void)
{
    ngx_event_t  *ev;

    ev = &ngx_ext_drain_event;

    if (ev->timer_set) {
        return;
    }

    ev->handler = ngx_ext_delivery_timer;
    ev->log = ngx_cycle->log;
    ev->data = ev;

    /* short, so that an exit is noticed soon after it begins */
    ngx_add_timer(ev, NGX_EXT_POLL_SLICE);
}


static void
ngx_ext_delivery_timer(ngx_event_t *ev)
{
    ngx_peer_node_t  *node;

    if (ngx_exiting) {
        for (node = ngx_ext_used_nodes; node; node = node->used) {
            if (node->queued == 0) {
                ngx_ext_link_close(&node->link);
            }
        }
    }

    if (ngx_ext_outstanding == 0) {
        return;
    }

    if (ngx_exiting && ngx_ext_exit_at == 0) {
        ngx_ext_exit_at = ngx_ext_mono_ms() + ngx_ext_exit_bound();
    }

    if (ngx_ext_exit_at && ngx_ext_mono_ms() >= ngx_ext_exit_at) {
        for (node = ngx_ext_used_nodes; node; node = node->used) {

            /* replies that came meanwhile still count */
            if (node->link.c && node->link.ready && node->written) {
                ngx_ext_delivery_read(node);
            }

            ngx_ext_delivery_unsent(node);
        }
    }

    if (ngx_ext_outstanding) {
        ngx_add_timer(ev, NGX_EXT_POLL_SLICE);
    }
}


/* how long an exiting worker finishes its work: 3 s, or less */

ngx_msec_t
ngx_ext_exit_bound(void)
{
    ngx_core_conf_t  *ccf;

    ccf = (ngx_core_conf_t *) ngx_get_conf(ngx_cycle->conf_ctx,
                                           ngx_core_module);

    if (ccf && ccf->shutdown_timeout
        && ccf->shutdown_timeout < NGX_EXT_EXIT_BOUND)
    {
        return ccf->shutdown_timeout;
    }

    return NGX_EXT_EXIT_BOUND;
}


void
ngx_ext_delivery_exit(ngx_cycle_t *cycle)
{
    ngx_uint_t        unsent;
    ngx_peer_node_t  *node;

    /* the connections go before nginx counts the sockets left open */

    for (node = ngx_ext_used_nodes; node; node = node->used) {
        ngx_ext_delivery_unsent(node);

        if (node->flush.posted) {
            ngx_delete_posted_event(&node->flush);
        }
    }

    unsent = ngx_ext_exit_unsent;

    if (unsent) {
        ngx_log_error(NGX_LOG_ERR, cycle->log, 0,
                      "%ui records not sent at exit", unsent);
    }
}


/* what is still queued at exit is dropped, and counted at once */

static void
ngx_ext_delivery_unsent(ngx_peer_node_t *node)
{
    ngx_uint_t  n;

    ngx_ext_link_close(&node->link);

    n = node->queued;

    if (n == 0) {
        return;
    }

    ngx_ext_exit_unsent += n;
    ngx_ext_status_add(NGX_EXT_STATUS_DROPPED_SHUTDOWN, n);

    while (node->head) {
        ngx_ext_delivery_shift(node);
    }

    node->out = NULL;
    node->written = 0;
}


static ngx_msec_t
ngx_ext_mono_ms(void)
{
    struct timespec  ts;

    (void) clock_gettime(CLOCK_MONOTONIC, &ts);

    return (ngx_msec_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
