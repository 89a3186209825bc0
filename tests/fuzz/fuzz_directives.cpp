/*
 * Directive values as nginx's configuration parser hands them over: any
 * of tapwell's and gatekin's directives, through the modules' own
 * directive tables, with the arguments the input gives, several per input.
 * Every endpoint a directive accepts must be one the transport reads alike
 * (scheme, host, port), and a configuration that was accepted whole has
 * every setting in its range.  As in nginx, a directive that fails ends
 * the reading.
 *
 * Input: per directive a selector byte, then its arguments separated by
 * "\n--\n".  The main configuration is made here rather than by the
 * module's hook, which looks for gatekin among the loaded modules.
 */

#include "fuzz.h"
#include "nginx_ext_transport.h"
#include "tapwell.h"

#include <vector>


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
    tcf->settings.thread_priority = NGX_EXT_MAX_THREAD_PRIORITY;
    tcf->settings.queue_size = NGX_CONF_UNSET_SIZE;

    NGX_EXT_FUZZ_CHECK(ngx_array_init(&tcf->peer_groups, cf->pool, 2,
                                      sizeof(ngx_ext_peer_group_t *))
                       == NGX_OK);
    NGX_EXT_FUZZ_CHECK(ngx_array_init(&tcf->trusted, cf->pool, 1,
                                      sizeof(ngx_ext_trusted_t *))
                       == NGX_OK);

    return tcf;
}


/* what the transport makes of an endpoint the configuration took */
void
check_endpoint(ngx_pool_t *pool, ngx_str_t *value)
{
    ngx_url_t  u;

    ngx_memzero(&u, sizeof(ngx_url_t));
    u.url = *value;
    u.no_resolve = 1;

    (void) ngx_ext_endpoint_scheme(&u.url);

    NGX_EXT_FUZZ_CHECK(u.url.data >= value->data
                       && u.url.data + u.url.len == value->data + value->len);
    NGX_EXT_FUZZ_CHECK(ngx_parse_url(pool, &u) == NGX_OK);
    NGX_EXT_FUZZ_CHECK(!u.no_port);
    NGX_EXT_FUZZ_CHECK(u.host.len > 0);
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

        /* an endpoint nginx -t took is one the transport can use */
        if (ngx_strcmp(cmd->name.data, "ext_stats_server") == 0
            || (ngx_strcmp(cmd->name.data, "ext_auth_log_server") == 0
                && before.data == NULL && lcf->records_off != 1))
        {
            check_endpoint(pool, &arg[1]);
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
    NGX_EXT_FUZZ_CHECK(tcf->settings.thread_priority
                       <= NGX_EXT_MAX_THREAD_PRIORITY);
    NGX_EXT_FUZZ_CHECK(tcf->settings.sampling_rate <= 100);
    NGX_EXT_FUZZ_CHECK(tcf->settings.backoff_duration >= 0
                       && tcf->settings.backoff_duration
                          <= NGX_EXT_MAX_BACKOFF_MS);
    NGX_EXT_FUZZ_CHECK((ngx_uint_t) tcf->settings.log_mode
                       <= (ngx_uint_t) NoLogMode);
    NGX_EXT_FUZZ_CHECK(tcf->settings.queue_size > 0);
    NGX_EXT_FUZZ_CHECK(tcf->settings.stats_api.len < NGX_EXT_API_PATH_SIZE);

    for (i = 0; i < tcf->peer_groups.nelts; i++) {
        check_endpoint(pool,
                       &((ngx_ext_peer_group_t **) tcf->peer_groups.elts)[i]
                            ->endpoint);
    }

done:

    ngx_http_core_module.ctx_index = saved_core;
    tapwell.ctx_index = saved_tapwell;
    gatekin.ctx_index = saved_gatekin;

    ngx_destroy_pool(temp);
    ngx_destroy_pool(pool);

    return 0;
}
