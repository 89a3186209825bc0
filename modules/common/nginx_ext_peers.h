
/*
 * Peers: the collector connections of each endpoint with their queues and
 * health, the endpoint list, and the backoff window.
 */


#ifndef _NGINX_EXT_PEERS_H_INCLUDED_
#define _NGINX_EXT_PEERS_H_INCLUDED_


#include "ngx_ext_nginx.h"
#include "nginx_ext_transport.h"


typedef struct ngx_ext_record_s  ngx_ext_record_t;


#define NGX_EXT_NOTES  7


/* how often a cause was met since its line was last logged */
typedef struct {
    ngx_msec_t            logged;
    ngx_uint_t            count;
} ngx_ext_note_t;


/*
 * Whether a line that can repeat per request or per record is due: n more
 * occurrences are added to the cause's count, which the caller logs and
 * clears when this says so, at most once a second.  Event loop only.
 */

static inline ngx_uint_t
ngx_ext_note(ngx_ext_note_t *note, ngx_uint_t n)
{
    note->count += n;

    if (note->logged && ngx_current_msec - note->logged < 1000) {
        return 0;
    }

    /* 0 means never */
    note->logged = ngx_current_msec ? ngx_current_msec : 1;

    return 1;
}


/*
 * One collector connection and its delivery queue, the event loop's alone.
 * From head on the queue holds the records written whole and waiting for
 * their replies, in the order they were written; from out on, those still
 * to write (out_off bytes of out are written already).
 */
typedef struct ngx_peer_node_s  ngx_peer_node_t;

struct ngx_peer_node_s {
    ngx_ext_link_t        link;
    ngx_str_t            *endpoint;
    ngx_ext_endpoint_t    ep;
    /* the peers this worker has sent to */
    ngx_peer_node_t      *used;
    ngx_ext_record_t     *head;
    ngx_ext_record_t    **tail;
    ngx_ext_record_t     *out;
    size_t                out_off;
    ngx_uint_t            queued;
    /* records from head to out: written whole, not answered */
    ngx_uint_t            written;
    /* how many may be begun and unanswered on this connection */
    ngx_uint_t            window;
    /* replies after which the collector closed the last connection, when
     * more was waiting (0: it keeps them), and the connections ended so */
    ngx_uint_t            closes_after;
    ngx_uint_t            ends;
    /* the reply being read, and the replies read on this connection */
    ngx_ext_reply_t       reply;
    ngx_uint_t            answered;
    /* connections in a row the collector closed without answering */
    ngx_uint_t            idle_opens;
    /* writes at the end of the event loop's turn, for all records queued */
    ngx_event_t           flush;
    /* down until then (ngx_current_msec), and the delay of the next turn */
    ngx_msec_t            down_until;
    ngx_msec_t            down_delay;
    unsigned              down:1;
    /* written on a kept connection, no reply since */
    unsigned              reused:1;
    /* answered since it was last late or down: a late reply is forgiven */
    unsigned              alive:1;
    /* the endpoint's row on the status page, plus one; 0 before lookup */
    ngx_uint_t            status_index;
    /* the endpoint's lines: all connections of a group share them */
    ngx_ext_note_t       *notes;
    ngx_ext_note_t        own_notes[NGX_EXT_NOTES];
};


/*
 * The request-number slots of one merged-record collector.  Each endpoint
 * named by ext_auth_log_server gets its own slots, so that a connection
 * only ever carries records to the endpoint it was opened to; and each CA
 * it is verified with (ext_ssl_trusted_certificate, NULL for the system's)
 * too, so that a location never reaches a collector through another's.
 */
typedef struct {
    ngx_str_t             endpoint;
    ngx_ext_endpoint_t   *ep;
    ngx_ext_trusted_t    *trusted;
    ngx_uint_t            n;
    ngx_peer_node_t      *nodes;
    ngx_ext_note_t        notes[NGX_EXT_NOTES];
} ngx_ext_peer_group_t;


/* peer pools and backoff */

ngx_int_t ngx_ext_init_request_peers(ngx_pool_t *mem_pool, ngx_conf_t *cf,
    ngx_array_t *groups);
ngx_peer_node_t *ngx_ext_access_log_get_peer(ngx_str_t *remote_server,
    ngx_ext_trusted_t *trusted, ngx_log_t *log);
void ngx_handle_enqueue_failure(void);

/* ngx_check_backoff_on(): whether a pause started by a refused record holds */
enum {
    NGX_EXT_BACKOFF_ON = -1,
    NGX_EXT_BACKOFF_OFF = 1
};

ngx_int_t ngx_check_backoff_on(void);


#endif /* _NGINX_EXT_PEERS_H_INCLUDED_ */
