/*
 * Directive values as nginx's configuration parser hands them over: any
 * of tapwell's and gatekin's directives, through the modules' own
 * directive tables, with the arguments the input gives, several per input.
 * Every endpoint a directive accepts is resolved to addresses a link can
 * connect to, and read as the run-time reading of a literal address reads
 * it; a configuration that was accepted whole has every setting in its
 * range.  As in nginx, a directive that fails ends the reading.
 *
 * Names are resolved here by a stand-in for the system's resolver, so that
 * no input asks the network: every name made of letters, digits, dots and
 * hyphens is 127.0.0.1, any other is not found.
 *
 * Input: per directive a selector byte, then its arguments separated by
 * "\n--\n".  The main configuration is made here rather than by the
 * module's hook, which looks for gatekin among the loaded modules.
 */

#include "fuzz.h"
#include "nginx_ext_transport.h"
#include "tapwell.h"

#include <netdb.h>
#include <stdlib.h>

#include <vector>


typedef struct {
    struct addrinfo     ai;
    struct sockaddr_in  sin;
} ngx_ext_fuzz_addrinfo_t;


extern "C" int
getaddrinfo(const char *node, const char *service,
    const struct addrinfo *hints, struct addrinfo **res)
{
    const char               *p;
    ngx_ext_fuzz_addrinfo_t  *a;

    if (node == NULL || *node == '\0') {
        return EAI_NONAME;
    }

    for (p = node; *p; p++) {
        if (!isalnum((u_char) *p) && *p != '.' && *p != '-') {
            return EAI_NONAME;
        }
    }

    a = (ngx_ext_fuzz_addrinfo_t *) calloc(1, sizeof(ngx_ext_fuzz_addrinfo_t));
    if (a == NULL) {
        return EAI_MEMORY;
    }

    a->sin.sin_family = AF_INET;
    a->sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    a->ai.ai_family = AF_INET;
    a->ai.ai_socktype = SOCK_STREAM;
    a->ai.ai_addrlen = sizeof(struct sockaddr_in);
    a->ai.ai_addr = (struct sockaddr *) &a->sin;

    *res = &a->ai;

    return 0;
}


extern "C" void
freeaddrinfo(struct addrinfo *res) noexcept
{
    struct addrinfo  *next;

    for ( /* void */ ; res; res = next) {
        next = res->ai_next;
        free(res);
    }
}


extern "C" {
extern ngx_module_t  tapwell;
extern ngx_module_t  gatekin;
}


namespace {

ngx_ext_access_log_stats_conf_t *
main_conf(ngx_conf_t *cf)
{
    ngx_ext_access_log_stats_conf_t  *tcf;

    tcf = (ngx_ext_access_log_stats_conf_t *)
          ngx_pcalloc(cf->pool, sizeof(ngx_ext_access_log_stats_conf_t));
    NGX_EXT_FUZZ_CHECK(tcf != NULL);

    tcf->stats_period = NGX_CONF_UNSET_MSEC;
    tcf->hb_period = NGX_CONF_UNSET_MSEC;
    ngx_str_set(&tcf->settings.auth_log_api, "/auth");
    tcf->settings.log_mode = DefaultLogMode;
    tcf->settings.num_socket_conns = 1;
    tcf->settings.queue_size = NGX_CONF_UNSET_SIZE;

    NGX_EXT_FUZZ_CHECK(ngx_array_init(&tcf->peer_groups, cf->pool, 2,
                                      sizeof(ngx_ext_peer_group_t *))
                       == NGX_OK);
    NGX_EXT_FUZZ_CHECK(ngx_array_init(&tcf->trusted, cf->pool, 1,
                                      sizeof(ngx_ext_trusted_t *))
                       == NGX_OK);

    return tcf;
}


/*
 * An endpoint the configuration took: addresses a connection can use, a
 * host to verify when it is TLS, and, when it is a literal address, the
 * endpoint the run-time reading makes of the same text.
 */
void
check_endpoint(ngx_pool_t *pool, ngx_str_t *value, ngx_ext_endpoint_t *ep)
{
    ngx_uint_t          i;
    ngx_addr_t         *a;
    ngx_ext_endpoint_t  lit;

    NGX_EXT_FUZZ_CHECK(ep != NULL);
    NGX_EXT_FUZZ_CHECK(ep->name.data == value->data
                       && ep->name.len == value->len);
    NGX_EXT_FUZZ_CHECK(ep->naddrs > 0 && ep->addrs != NULL);

    for (i = 0; i < ep->naddrs; i++) {
        a = &ep->addrs[i];
        NGX_EXT_FUZZ_CHECK(a->sockaddr != NULL);
        NGX_EXT_FUZZ_CHECK(a->socklen > 0
                           && a->socklen <= sizeof(ngx_sockaddr_t));
        NGX_EXT_FUZZ_CHECK(a->sockaddr->sa_family == AF_INET
                           || a->sockaddr->sa_family == AF_INET6
                           || a->sockaddr->sa_family == AF_UNIX);
    }

    if (ep->tls) {
        NGX_EXT_FUZZ_CHECK(ep->host.len > 0);
        NGX_EXT_FUZZ_CHECK(ep->addrs[0].sockaddr->sa_family != AF_UNIX);
    }

    ngx_memzero(&lit, sizeof(ngx_ext_endpoint_t));

    if (ngx_ext_endpoint_literal(pool, value, &lit) != NGX_OK) {
        return;
    }

    NGX_EXT_FUZZ_CHECK(lit.tls == ep->tls);
    NGX_EXT_FUZZ_CHECK(lit.host.len == ep->host.len
                       && ngx_memcmp(lit.host.data, ep->host.data,
                                     ep->host.len) == 0);
    NGX_EXT_FUZZ_CHECK(lit.naddrs == ep->naddrs);
    NGX_EXT_FUZZ_CHECK(ngx_cmp_sockaddr(lit.addrs[0].sockaddr,
                                        lit.addrs[0].socklen,
                                        ep->addrs[0].sockaddr,
                                        ep->addrs[0].socklen, 1)
                       == NGX_OK);
}

}  // namespace


NGX_EXT_FUZZ_TARGET(directives)
{
    char                               *rv;
    ngx_str_t                          *arg, piece, before;
    ngx_uint_t                          i, n, nargs, saved_core, saved_tapwell;
    ngx_uint_t                          saved_gatekin;
    ngx_conf_t                          cf;
    ngx_conf_file_t                     conf_file;
    ngx_cycle_t                         cycle;
    ngx_pool_t                         *pool, *temp;
    ngx_array_t                         args;
    ngx_command_t                      *cmd;
    ngx_http_module_t                  *core_ctx, *tw_ctx, *gk_ctx;
    ngx_http_conf_ctx_t                 ctx;
    NgxExtFuzzInput                     in(data, size);
    ngx_module_t                       *module;
    std::vector<std::pair<ngx_command_t *, ngx_module_t *>>  cmds;
    void                               *mconf[3], *sconf[1], *lconf[2];
    void                               *tw_loc, *gk_loc;
    void                               *parent;
    ngx_ext_access_log_stats_conf_t    *tcf;
    ngx_http_response_body_loc_conf_t  *lcf;
    ngx_ext_peer_group_t               *group;

    for (cmd = tapwell.commands; cmd->name.len; cmd++) {
        cmds.emplace_back(cmd, &tapwell);
    }

    for (cmd = gatekin.commands; cmd->name.len; cmd++) {
        cmds.emplace_back(cmd, &gatekin);
    }

    pool = ngx_create_pool(16384, ngx_ext_fuzz_log());
    temp = ngx_create_pool(16384, ngx_ext_fuzz_log());
    NGX_EXT_FUZZ_CHECK(pool != NULL && temp != NULL);

    ngx_memzero(&cf, sizeof(ngx_conf_t));
    cf.pool = pool;
    cf.temp_pool = temp;
    cf.log = ngx_ext_fuzz_log();
    /* a cycle of this input's own, for the zones its directives add */
    cycle = *(ngx_cycle_t *) ngx_cycle;
    NGX_EXT_FUZZ_CHECK(ngx_list_init(&cycle.shared_memory, pool, 1,
                                     sizeof(ngx_shm_zone_t))
                       == NGX_OK);
    cf.cycle = &cycle;
    cf.ctx = &ctx;
    cf.module_type = NGX_HTTP_MODULE;
    cf.cmd_type = NGX_HTTP_MAIN_CONF;
    cf.args = &args;

    /* where the directives stand, for the lines that name it */
    ngx_memzero(&conf_file, sizeof(ngx_conf_file_t));
    ngx_str_set(&conf_file.file.name, "fuzz.conf");
    conf_file.line = 1;
    cf.conf_file = &conf_file;

    NGX_EXT_FUZZ_CHECK(ngx_array_init(&args, pool, 4, sizeof(ngx_str_t))
                       == NGX_OK);

    /* the http block's contexts, with the core module's variables */
    saved_core = ngx_http_core_module.ctx_index;
    saved_tapwell = tapwell.ctx_index;
    saved_gatekin = gatekin.ctx_index;
    ngx_http_core_module.ctx_index = 0;
    tapwell.ctx_index = 1;
    gatekin.ctx_index = 2;

    core_ctx = (ngx_http_module_t *) ngx_http_core_module.ctx;
    tw_ctx = (ngx_http_module_t *) tapwell.ctx;
    gk_ctx = (ngx_http_module_t *) gatekin.ctx;

    ngx_memzero(&ctx, sizeof(ctx));
    ctx.main_conf = mconf;
    mconf[0] = core_ctx->create_main_conf(&cf);
    NGX_EXT_FUZZ_CHECK(mconf[0] != NULL);
    NGX_EXT_FUZZ_CHECK(ngx_http_variables_add_core_vars(&cf) == NGX_OK);

    /* the server the location merges in; gatekin's list of URIs to check */
    ctx.srv_conf = sconf;
    sconf[0] = core_ctx->create_srv_conf(&cf);
    mconf[2] = gk_ctx->create_main_conf(&cf);
    NGX_EXT_FUZZ_CHECK(sconf[0] != NULL && mconf[2] != NULL);

    /* ext_status sets the core module's content handler */
    ngx_memzero(lconf, sizeof(lconf));
    ctx.loc_conf = lconf;
    lconf[0] = core_ctx->create_loc_conf(&cf);
    NGX_EXT_FUZZ_CHECK(lconf[0] != NULL);

    tcf = main_conf(&cf);
    mconf[1] = tcf;

    tw_loc = tw_ctx->create_loc_conf(&cf);
    gk_loc = gk_ctx->create_loc_conf(&cf);
    NGX_EXT_FUZZ_CHECK(tw_loc != NULL && gk_loc != NULL);

    lcf = (ngx_http_response_body_loc_conf_t *) tw_loc;

    /* the block the directives stand in, as ext_stats_server notes it */
    lconf[1] = tw_loc;

    while (!in.done()) {
        i = in.byte() % cmds.size();
        cmd = cmds[i].first;
        module = cmds[i].second;

        nargs = (cmd->type & NGX_CONF_TAKE2) ? 2 : 1;

        args.nelts = 0;
        arg = (ngx_str_t *) ngx_array_push(&args);
        *arg = cmd->name;

        for (n = 0; n < nargs; n++) {
            piece = in.next();

            /* the parser's words are NUL-terminated copies */
            arg = (ngx_str_t *) ngx_array_push(&args);
            arg->len = piece.len;
            arg->data = (u_char *) ngx_pnalloc(pool, piece.len + 1);
            NGX_EXT_FUZZ_CHECK(arg->data != NULL);
            ngx_memcpy(arg->data, piece.data, piece.len);
            arg->data[piece.len] = '\0';
        }

        before = lcf->remote_auth_log_server;

        if (module == &gatekin) {
            rv = cmd->set(&cf, cmd, gk_loc);

        } else {
            rv = cmd->set(&cf, cmd, cmd->conf == NGX_HTTP_MAIN_CONF_OFFSET
                                    ? (void *) tcf : tw_loc);
        }

        /* nginx reads no further: the configuration is refused */
        if (rv != NGX_CONF_OK) {
            goto done;
        }

        arg = (ngx_str_t *) args.elts;

        /* an endpoint nginx -t took is one a link can use */
        if (ngx_strcmp(cmd->name.data, "ext_stats_server") == 0) {
            check_endpoint(pool, &arg[1], tcf->stats_ep);

        } else if (ngx_strcmp(cmd->name.data, "ext_auth_log_server") == 0
                   && before.data == NULL && lcf->records_off != 1)
        {
            check_endpoint(pool, &arg[1], lcf->log_server_ep);
        }
    }

    NGX_EXT_FUZZ_CHECK(tw_ctx->init_main_conf(&cf, tcf) == NGX_CONF_OK);

    parent = tw_ctx->create_loc_conf(&cf);
    NGX_EXT_FUZZ_CHECK(tw_ctx->merge_loc_conf(&cf, parent, tw_loc)
                       == NGX_CONF_OK);
    /* a location may name a decision cache zone nothing declared: refused */
    parent = gk_ctx->create_loc_conf(&cf);
    if (gk_ctx->merge_loc_conf(&cf, parent, gk_loc) != NGX_CONF_OK) {
        goto done;
    }

    NGX_EXT_FUZZ_CHECK(tcf->settings.num_socket_conns >= 1
                       && tcf->settings.num_socket_conns
                          <= NGX_EXT_MAX_SOCKET_CONNS);
    NGX_EXT_FUZZ_CHECK(tcf->settings.sampling_rate <= 100);
    NGX_EXT_FUZZ_CHECK(tcf->settings.backoff_duration >= 0
                       && tcf->settings.backoff_duration
                          <= NGX_EXT_MAX_BACKOFF_MS);
    NGX_EXT_FUZZ_CHECK((ngx_uint_t) tcf->settings.log_mode
                       <= (ngx_uint_t) NoLogMode);
    NGX_EXT_FUZZ_CHECK(tcf->settings.queue_size > 0);
    NGX_EXT_FUZZ_CHECK(tcf->settings.stats_api.len < NGX_EXT_API_PATH_SIZE);

    for (i = 0; i < tcf->peer_groups.nelts; i++) {
        group = ((ngx_ext_peer_group_t **) tcf->peer_groups.elts)[i];
        check_endpoint(pool, &group->endpoint, group->ep);
    }

done:

    ngx_http_core_module.ctx_index = saved_core;
    tapwell.ctx_index = saved_tapwell;
    gatekin.ctx_index = saved_gatekin;

    ngx_destroy_pool(temp);
    ngx_destroy_pool(pool);

    return 0;
}
