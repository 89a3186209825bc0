
/*
 * Peers: the connection slots of each collector endpoint, the endpoint
 * list of response records, and the backoff window.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"


static ngx_msec_int_t ngx_ext_now_ms(void);


/*
 * Peer pools and backoff.  The pools belong to the configuration being
 * read: they are handed back, never stored in the process globals, which
 * each worker sets at start from the configuration it runs.
 */

ngx_int_t
ngx_ext_init_request_peers(ngx_pool_t *mem_pool, ngx_conf_t *cf,
    ngx_array_t *groups, ngx_peer_node_t **first)
{
    ngx_uint_t             i, j;
    ngx_ext_peer_group_t **group;

    group = (ngx_ext_peer_group_t **) groups->elts;

    *first = NULL;

    for (i = 0; i < groups->nelts; i++) {

        group[i]->nodes = (ngx_peer_node_t *)
            ngx_pcalloc(mem_pool, group[i]->n * sizeof(ngx_peer_node_t));

        if (group[i]->nodes == NULL) {
            ngx_conf_log_error(NGX_LOG_ALERT, cf, 0,
                         "request_peer_node array could not be allocated");
            return NGX_ERROR;
        }

        for (j = 0; j < group[i]->n; j++) {
            if (ngx_ext_peer_init(&group[i]->nodes[j].t_peer, cf->log)
                != NGX_OK)
            {
                return NGX_ERROR;
            }

            /* the context is in the same pool as the nodes */
            ngx_ext_peer_trust(&group[i]->nodes[j].t_peer,
                               group[i]->trusted, 0);
        }

        if (*first == NULL) {
            *first = group[i]->nodes;
        }
    }

    return NGX_OK;
}


ngx_int_t
ngx_ext_init_response_peers(ngx_pool_t *mem_pool, ngx_conf_t *cf,
    ngx_uint_t n, ngx_peer_node_t **nodes)
{
    ngx_uint_t        i;
    ngx_peer_node_t  *node;

    node = (ngx_peer_node_t *)
           ngx_pcalloc(mem_pool, n * sizeof(ngx_peer_node_t));

    if (node == NULL) {
        ngx_conf_log_error(NGX_LOG_ALERT, cf, 0,
                           "response_peer_node array could not be allocated");
        return NGX_ERROR;
    }

    for (i = 0; i < n; i++) {
        node[i].t_peer.conn.fd = (ngx_socket_t) -1;
    }

    *nodes = node;

    return NGX_OK;
}


/*
 * The connection kept for an endpoint and the CA it is verified with, made
 * on first use.  The event loop alone looks it up and adds to it; the list
 * lives in a pool of its own for the life of the worker, so its nodes never
 * move, and each holds a reference on its context, so that the context
 * outlives the configuration that made it, as the node does.
 */

ngx_peer_node_t *
ngx_ext_access_log_get_peer(ngx_str_t *remote_server,
    ngx_ext_trusted_t *trusted, ngx_log_t *log)
{
    SSL_CTX          *ctx;
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_peer_node_t  *node;

    /* a held context is never freed, so its address names it */
    ctx = trusted ? trusted->ctx : NULL;

    if (ngx_ext->peer_node_head == NULL) {

        if (ngx_ext->peer_list_pool == NULL) {
            ngx_ext->peer_list_pool = ngx_create_pool(NGX_DEFAULT_POOL_SIZE,
                                                     ngx_cycle->log);
            if (ngx_ext->peer_list_pool == NULL) {
                return NULL;
            }
        }

        ngx_ext->peer_node_head = ngx_list_create(ngx_ext->peer_list_pool, 10,
                                         sizeof(ngx_peer_node_t));
        if (ngx_ext->peer_node_head == NULL) {
            return NULL;
        }
    }

    part = &ngx_ext->peer_node_head->part;
    node = (ngx_peer_node_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            node = (ngx_peer_node_t *) part->elts;
            i = 0;
        }

        if (ngx_ext_str_eq(&node[i].t_peer.server.name, remote_server)
            && node[i].trusted_ctx == ctx)
        {
            return &node[i];
        }
    }

    node = (ngx_peer_node_t *) ngx_list_push(ngx_ext->peer_node_head);
    if (node == NULL) {
        return NULL;
    }

    ngx_memzero(node, sizeof(ngx_peer_node_t));

    node->t_peer.server.name.data = (u_char *)
        ngx_pnalloc(ngx_ext->peer_list_pool, remote_server->len + 1);

    if (node->t_peer.server.name.data == NULL) {
        ngx_ext->peer_node_head->last->nelts--;
        return NULL;
    }

    ngx_memcpy(node->t_peer.server.name.data, remote_server->data,
               remote_server->len);
    node->t_peer.server.name.data[remote_server->len] = '\0';
    node->t_peer.server.name.len = remote_server->len;

    if (ngx_ext_peer_init(&node->t_peer, log) != NGX_OK) {
        ngx_ext->peer_node_head->last->nelts--;
        return NULL;
    }

    ngx_ext_peer_trust(&node->t_peer, trusted, 1);

    node->trusted_ctx = ctx;
    node->endpoint = &node->t_peer.server.name;

    return node;
}


static ngx_msec_int_t
ngx_ext_now_ms(void)
{
    ngx_time_t  *tp;

    tp = ngx_timeofday();

    return (ngx_msec_int_t) tp->sec * 1000 + tp->msec;
}


void
ngx_handle_enqueue_failure(void)
{
    ngx_ext->backoff_end_ts.store(ngx_ext_now_ms()
                             + ngx_ext->backoff_duration.load(
                                   std::memory_order_relaxed),
                             std::memory_order_relaxed);
}


ngx_int_t
ngx_check_backoff_on(void)
{
    ngx_msec_int_t  end;

    end = ngx_ext->backoff_end_ts.load(std::memory_order_relaxed);

    if (end <= 0) {
        return NGX_EXT_BACKOFF_OFF;
    }

    if (ngx_ext_now_ms() <= end) {
        return NGX_EXT_BACKOFF_ON;
    }

    /* over; a pause started meanwhile stays */
    (void) ngx_ext->backoff_end_ts.compare_exchange_strong(end, 0,
                                                 std::memory_order_relaxed);

    return NGX_EXT_BACKOFF_OFF;
}
