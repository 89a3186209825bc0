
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
    ngx_array_t *groups)
{
    ngx_uint_t             i, j;
    ngx_peer_node_t       *node;
    ngx_ext_peer_group_t **group;

    group = (ngx_ext_peer_group_t **) groups->elts;

    for (i = 0; i < groups->nelts; i++) {

        group[i]->nodes = (ngx_peer_node_t *)
            ngx_pcalloc(mem_pool, group[i]->n * sizeof(ngx_peer_node_t));

        if (group[i]->nodes == NULL) {
            return NGX_ERROR;
        }

        for (j = 0; j < group[i]->n; j++) {
            node = &group[i]->nodes[j];

            node->ep = *group[i]->ep;
            node->endpoint = &group[i]->endpoint;
            node->notes = group[i]->notes;
            node->link.ep = &node->ep;

            /* the context is in the same pool as the nodes */
            ngx_ext_link_trust(&node->link, group[i]->trusted);
        }
    }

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
    ngx_str_t         name;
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

        if (ngx_ext_str_eq(&node[i].ep.name, remote_server)
            && node[i].link.ctx == ctx)
        {
            return &node[i];
        }
    }

    name.data = (u_char *) ngx_pnalloc(ngx_ext->peer_list_pool,
                                       remote_server->len + 1);
    if (name.data == NULL) {
        return NULL;
    }

    ngx_memcpy(name.data, remote_server->data, remote_server->len);
    name.data[remote_server->len] = '\0';
    name.len = remote_server->len;

    node = (ngx_peer_node_t *) ngx_list_push(ngx_ext->peer_node_head);
    if (node == NULL) {
        return NULL;
    }

    ngx_memzero(node, sizeof(ngx_peer_node_t));

    if (ngx_ext_endpoint_literal(ngx_ext->peer_list_pool, &name, &node->ep)
        != NGX_OK)
    {
        /* kept, so that the endpoint's drops are counted and noted */
        node->ep.naddrs = 0;
    }

    if (ctx) {
        (void) SSL_CTX_up_ref(ctx);
    }

    node->link.ep = &node->ep;
    node->link.ctx = ctx;
    node->link.trusted = ctx ? 1 : 0;
    node->endpoint = &node->ep.name;

    return node;
}


static ngx_msec_int_t
ngx_ext_now_ms(void)
{
    ngx_time_t  *tp;

    tp = ngx_timeofday();

    return (ngx_msec_int_t) tp->sec * 1000 + tp->msec;
}


/* a record that did not fit opens a window, unless the duration is 0 */

void
ngx_handle_enqueue_failure(void)
{
    ngx_msec_int_t  d;

    d = ngx_ext->backoff_duration.load(std::memory_order_relaxed);

    if (d <= 0) {
        return;
    }

    ngx_ext->backoff_end_ts.store(ngx_ext_now_ms() + d,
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
