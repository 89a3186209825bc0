
/*
 * Redaction: the ext_redact_headers directive, the table of names it makes
 * and the lookups both record forms mask values by, with the tables of
 * header names they share.
 */


#include "ngx_ext_nginx.h"
#include "tapwell_record.h"


static ngx_int_t ngx_ext_redact_cmp(const void *one, const void *two);
static ngx_uint_t ngx_ext_token_char(u_char c);


/*
 * What a redacted value becomes in both record forms: nothing to escape
 * in JSON, nothing a header line refuses.
 */
ngx_str_t  ngx_ext_redact_mask = ngx_string("[redacted]");


/*
 * The well-known response headers nginx may hold outside its header list,
 * in the order of their mask bits.  They are the response's own: a record
 * writes them from nginx's fields when the list has no line of the name.
 */

static constexpr ngx_ext_hdr_name_t  ngx_ext_held_apart_names[] = {
    ngx_ext_hdr_name("Content-Type"),
    ngx_ext_hdr_name("Content-Length"),
    ngx_ext_hdr_name("Date"),
    ngx_ext_hdr_name("Server"),
    ngx_ext_hdr_name("Content-Encoding"),
    ngx_ext_hdr_name("Location"),
    ngx_ext_hdr_name("Refresh"),
    ngx_ext_hdr_name("Last-Modified"),
    ngx_ext_hdr_name("WWW-Authenticate"),
    ngx_ext_hdr_name("Expires"),
    ngx_ext_hdr_name("ETag")
};


/* the index of the name in the table, or NGX_ERROR */

ngx_int_t
ngx_ext_hdr_index(const ngx_ext_hdr_name_t *names, ngx_uint_t n,
    ngx_uint_t hash, ngx_str_t *key)
{
    ngx_uint_t  i;

    for (i = 0; i < n; i++) {
        if (names[i].hash == hash && names[i].len == key->len
            && ngx_strncasecmp((u_char *) names[i].name, key->data,
                               key->len) == 0)
        {
            return (ngx_int_t) i;
        }
    }

    return NGX_ERROR;
}


/* the mask bit of a well-known header's name, or 0 */

ngx_uint_t
ngx_ext_held_apart(ngx_uint_t hash, ngx_str_t *key)
{
    ngx_int_t  i;

    i = ngx_ext_hdr_index(ngx_ext_held_apart_names,
                          ngx_ext_nelts(ngx_ext_held_apart_names), hash, key);

    return i == NGX_ERROR ? 0 : (ngx_uint_t) 1 << i;
}


/* ext_redact_headers name ... | off */

char *
ngx_ext_set_redact_headers(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    u_char             *p, *last;
    ngx_str_t          *value;
    ngx_uint_t          i, n;
    ngx_ext_redact_t  **rp, *redact;

    rp = (ngx_ext_redact_t **) ((char *) conf + cmd->offset);

    if (*rp != NGX_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;
    n = cf->args->nelts - 1;

    if (n == 1 && value[1].len == 3
        && ngx_strncasecmp(value[1].data, (u_char *) "off", 3) == 0)
    {
        *rp = NULL;
        return NGX_CONF_OK;
    }

    for (i = 1; i <= n; i++) {

        if (value[i].len == 3
            && ngx_strncasecmp(value[i].data, (u_char *) "off", 3) == 0)
        {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "invalid value \"%V\" in \"%V\" directive, "
                               "\"off\" cannot be combined with header "
                               "names", &value[i], &cmd->name);
            return (char *) NGX_CONF_ERROR;
        }

        /* a field name is a token (RFC 9110): "Cookie:" is a typo */

        for (p = value[i].data, last = p + value[i].len; p < last; p++) {
            if (!ngx_ext_token_char(*p)) {
                break;
            }
        }

        if (value[i].len == 0 || p != last) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "invalid header name \"%V\" in \"%V\" "
                               "directive", &value[i], &cmd->name);
            return (char *) NGX_CONF_ERROR;
        }

        /* records frame their bodies by it, and the body tells it anyway */

        if (value[i].len == sizeof("content-length") - 1
            && ngx_strncasecmp(value[i].data, (u_char *) "content-length",
                               value[i].len) == 0)
        {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "header \"%V\" cannot be redacted in \"%V\" "
                               "directive, records carry the body length",
                               &value[i], &cmd->name);
            return (char *) NGX_CONF_ERROR;
        }
    }

    redact = ngx_ext_redact_create(cf->pool, &value[1], n);
    if (redact == NULL) {
        return (char *) NGX_CONF_ERROR;
    }

    *rp = redact;

    return NGX_CONF_OK;
}


/* lowercased, without repeats, sorted by hash; NULL for want of memory */

ngx_ext_redact_t *
ngx_ext_redact_create(ngx_pool_t *pool, ngx_str_t *names, ngx_uint_t n)
{
    u_char                 *lc;
    ngx_uint_t              i, j, hash;
    ngx_ext_redact_t       *redact;
    ngx_ext_redact_name_t  *rn;

    redact = (ngx_ext_redact_t *) ngx_pcalloc(pool, sizeof(ngx_ext_redact_t));
    if (redact == NULL) {
        return NULL;
    }

    redact->names = (ngx_ext_redact_name_t *)
                    ngx_palloc(pool, n * sizeof(ngx_ext_redact_name_t));
    if (redact->names == NULL) {
        return NULL;
    }

    for (i = 0; i < n; i++) {
        lc = (u_char *) ngx_pnalloc(pool, names[i].len);
        if (lc == NULL) {
            return NULL;
        }

        ngx_strlow(lc, names[i].data, names[i].len);
        hash = ngx_http_hash_key(lc, names[i].len);

        for (j = 0; j < redact->nelts; j++) {
            rn = &redact->names[j];

            if (rn->hash == hash && rn->name.len == names[i].len
                && ngx_memcmp(rn->name.data, lc, rn->name.len) == 0)
            {
                break;
            }
        }

        if (j < redact->nelts) {
            continue;
        }

        rn = &redact->names[redact->nelts++];
        rn->hash = hash;
        rn->name.data = lc;
        rn->name.len = names[i].len;

        redact->builtin |= ngx_ext_held_apart(hash, &rn->name);

        if (rn->name.len == 4 && ngx_memcmp(rn->name.data, "host", 4) == 0) {
            redact->host = 1;
        }
    }

    ngx_sort(redact->names, redact->nelts, sizeof(ngx_ext_redact_name_t),
             ngx_ext_redact_cmp);

    return redact;
}


static ngx_int_t
ngx_ext_redact_cmp(const void *one, const void *two)
{
    ngx_uint_t  a = ((const ngx_ext_redact_name_t *) one)->hash;
    ngx_uint_t  b = ((const ngx_ext_redact_name_t *) two)->hash;

    return (a > b) - (a < b);
}


/* whether the value of the header of this name (and hash) is masked */

ngx_uint_t
ngx_ext_redacted(const ngx_ext_redact_t *redact, ngx_uint_t hash,
    ngx_str_t *name)
{
    ngx_uint_t              lo, hi, mid;
    ngx_ext_redact_name_t  *rn;

    if (redact == NULL) {
        return 0;
    }

    lo = 0;
    hi = redact->nelts;

    while (lo < hi) {
        mid = lo + (hi - lo) / 2;

        if (redact->names[mid].hash < hash) {
            lo = mid + 1;

        } else {
            hi = mid;
        }
    }

    /* names of one hash sit together; collisions are told apart by name */

    for ( /* void */ ; lo < redact->nelts; lo++) {
        rn = &redact->names[lo];

        if (rn->hash != hash) {
            break;
        }

        if (rn->name.len == name->len
            && ngx_strncasecmp(rn->name.data, name->data, name->len) == 0)
        {
            return 1;
        }
    }

    return 0;
}


/* a well-known response header, by its bit */

ngx_uint_t
ngx_ext_redacted_builtin(const ngx_ext_redact_t *redact, ngx_uint_t bit)
{
    return redact != NULL && (redact->builtin & bit);
}


static ngx_uint_t
ngx_ext_token_char(u_char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')
        || (c >= 'A' && c <= 'Z'))
    {
        return 1;
    }

    return c != '\0' && ngx_strchr("!#$%&'*+-.^_`|~", c) != NULL;
}

