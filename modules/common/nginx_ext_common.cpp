
/*
 * The shared state's binding and the request accessors both modules use.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"


/* each module's own way to the one state; set before any other use */
ngx_ext_shared_t  *ngx_ext;


static const ngx_str_t  ngx_ext_opc_endpoint_name = ngx_string("opc_endpoint");




ngx_int_t
ngx_ext_bind_shared(ngx_conf_t *cf, const char *module)
{
    void        *state, *handle;
    Dl_info      info;
    ngx_uint_t   i;

    for (i = 0; cf->cycle->modules[i]; i++) {
        if (ngx_strcmp(cf->cycle->modules[i]->name, "gatekin") == 0) {
            break;
        }
    }

    /*
     * The state of the gatekin this configuration loads: during a reload
     * the previous configuration's may still be loaded from another path.
     */

    state = NULL;

    if (cf->cycle->modules[i]
        && dladdr(cf->cycle->modules[i], &info) && info.dli_fname)
    {
        handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);

        if (handle) {
            state = dlsym(handle, NGX_EXT_SHARED_SYMBOL);
            (void) dlclose(handle);
        }

        /* gatekin built into the nginx binary */
        if (state == NULL) {
            state = dlsym(RTLD_DEFAULT, NGX_EXT_SHARED_SYMBOL);
        }
    }

    if (state == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "%s needs gatekin: add \"load_module "
                           "modules/gatekin.so;\" before the line that "
                           "loads %s.so", module, module);
        return NGX_ERROR;
    }

    ngx_ext = (ngx_ext_shared_t *) state;

    return NGX_OK;
}


/* request accessors */

/*
 * Random bytes for $request_id, taken from the generator nginx uses for it
 * a batch at a time: one RAND_bytes() call costs more than the rest of a
 * record, and most of it is per call.  The id is set as nginx sets it (32
 * hex digits of 16 random bytes) unless the request has it already; if the
 * generator fails, nginx's own handler makes it and says so.
 */



void
ngx_ext_request_ids_reset(void)
{
    ngx_ext->id_next = NGX_EXT_ID_BATCH;
    ngx_ext->id_prefix_pid = 0;
}


static void
ngx_ext_prime_request_id(ngx_http_request_t *r)
{
    u_char                     *id;
    ngx_http_variable_value_t  *v;

    v = &r->variables[ngx_ext->request_id_var_index];

    if (v->valid || v->not_found) {
        return;
    }

    if (ngx_ext->id_next == NGX_EXT_ID_BATCH) {
        if (RAND_bytes(ngx_ext->id_random, sizeof(ngx_ext->id_random)) != 1) {
            ERR_clear_error();
            return;
        }

        ngx_ext->id_next = 0;
    }

    id = (u_char *) ngx_pnalloc(r->pool, 2 * NGX_EXT_ID_BYTES);
    if (id == NULL) {
        return;
    }

    ngx_hex_dump(id, ngx_ext->id_random + ngx_ext->id_next * NGX_EXT_ID_BYTES,
                 NGX_EXT_ID_BYTES);

    ngx_ext->id_next++;

    v->len = 2 * NGX_EXT_ID_BYTES;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = id;
}


ngx_int_t
ngx_get_request_id(ngx_http_request_t *r, u_char *buff)
{
    size_t                      len, n;
    ngx_http_variable_value_t  *v;

    ngx_ext_prime_request_id(r);

    v = ngx_http_get_indexed_variable(r, ngx_ext->request_id_var_index);

    if (v == NULL || v->not_found) {
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "Couldnt get request_id var index");
        return NGX_ERROR;
    }

    if (ngx_ext->id_prefix_pid != ngx_pid) {
        ngx_ext->id_prefix_len = ngx_sprintf(ngx_ext->id_prefix, "%xd-",
                                            (int) ngx_pid)
                                - ngx_ext->id_prefix;
        ngx_ext->id_prefix_pid = ngx_pid;
    }

    /* the id keeps the variable's length: the pid prefix displaces its tail */
    len = ngx_min((size_t) v->len, (size_t) NGX_EXT_REQUEST_ID_LEN - 1);

    n = ngx_min(len, ngx_ext->id_prefix_len);
    ngx_memcpy(buff, ngx_ext->id_prefix, n);
    ngx_memcpy(buff + n, v->data, len - n);
    buff[len] = '\0';

    return NGX_OK;
}


ngx_http_variable_value_t *
ngx_get_request_variable(ngx_http_request_t *r, ngx_uint_t variable_index)
{
    ngx_http_variable_value_t  *v;

    v = ngx_http_get_flushed_variable(r, variable_index);

    if (v == NULL || v->not_found) {
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "Couldnt get x_request_uri var index");
        return NULL;
    }

    return v;
}


ngx_int_t
ngx_get_client_addr(ngx_http_request_t *r, u_char *buff)
{
    u_char                     *p;
    ngx_http_variable_value_t  *addr, *port;

    addr = ngx_http_get_indexed_variable(r, ngx_ext->x_remote_addr_var_index);

    if (addr == NULL || addr->not_found) {
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "Couldnt get x_remote_addr var index");
        return NGX_ERROR;
    }

    port = ngx_http_get_indexed_variable(r, ngx_ext->x_remote_port_var_index);

    if (port == NULL || port->not_found) {
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                      "Couldnt get x_remote_port var index");
        return NGX_ERROR;
    }

    p = ngx_cpymem(buff, addr->data, addr->len);
    *p++ = ':';
    p = ngx_cpymem(p, port->data, port->len);
    *p = '\0';

    ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0,
                  "x_client_addr %s len %d", buff,
                  (int) (addr->len + port->len));

    return NGX_OK;
}


ngx_int_t
ngx_get_opc_lb_endpoint(ngx_http_request_t *r, ngx_str_t *opc_endpoint)
{
    ngx_uint_t                  key;
    ngx_http_variable_value_t  *v;

    key = ngx_hash_key(ngx_ext_opc_endpoint_name.data,
                       ngx_ext_opc_endpoint_name.len);

    /* nginx takes the name as not const; it only reads it */
    v = ngx_http_get_variable(r, (ngx_str_t *) &ngx_ext_opc_endpoint_name,
                              key);

    if (v == NULL || !v->valid || v->not_found) {
        return NGX_ERROR;
    }

    opc_endpoint->len = v->len;
    opc_endpoint->data = v->data;

    return NGX_OK;
}
