
/*
 * URL and header bypass policies.  The heartbeat exchange reads them from
 * the controller's reply, compiles and installs them, and requests are
 * matched against them, all on the worker's event loop.  policy_mutex
 * guards the installed policies.
 *
 * Memory: each installed policy lives in a pool of its own, which holds its
 * version, its pattern array and its patterns; the pool of a replaced
 * policy is destroyed once the new one is in place.  A reply that repeats
 * the installed versions allocates nothing.
 *
 * Compiling: nginx's regex layer keeps process-wide allocator state that
 * both ngx_regex_compile() and ngx_regex_exec() switch, and nginx itself
 * runs ngx_regex_exec() for locations, server names, maps and rewrites.
 * Patterns are compiled here with a compile context of our own that
 * touches none of that state; the compiled code is freed by a cleanup of
 * its policy's pool.
 */


#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_policy.h"
#include "nginx_ext_status.h"


#define NGX_EXT_POLICY_POOL_SIZE      16384
#define NGX_EXT_POLICY_SET_POOL_SIZE  4096
#define NGX_EXT_REGEX_ERR_LEN         1024

/*
 * What one policy may hold, so that a controller cannot make a worker
 * grow without end or stall its event loop compiling.  A pattern takes
 * about 600 bytes of compiled code, 1.5 KiB of a worker with its share
 * of the pool, and nearly any 20-byte pattern may compile to 40 KiB and
 * more: 2048 entries leave room for ten times the policies seen in use,
 * and 2 MiB of compiled code (PCRE2's own and its JIT's) lets the
 * entries be ordinary patterns but only some fifty of the expanding
 * kind, compiled in about 10 ms.  Past either the policy is refused
 * whole; a count past the first is found before anything is compiled.
 */
#define NGX_EXT_POLICY_MAX_PATTERNS   2048
#define NGX_EXT_POLICY_MAX_CODE       (2 * 1024 * 1024)

/* parse_*_policy_array(): the policy passed a limit of the two above */
#define NGX_EXT_POLICY_TOO_LARGE      NGX_DECLINED

/*
 * The matching work of all the patterns one request is matched against,
 * in JIT steps (see ngx_ext_regex_match()): without it a request's cost
 * grows with the patterns and with the headers the client repeats.  Ten
 * patterns at their limit, about 5 ms of the worst backtracking; a
 * thousand ordinary patterns take a tenth of it.  Past it the rest count
 * as no match.
 */
#define NGX_EXT_MATCH_BUDGET          1000000

/* the matchers: the request's budget ran out */
#define NGX_EXT_MATCH_SPENT           NGX_DECLINED


typedef struct {
    ngx_pool_t   *pool;
    ngx_array_t  *patterns;
    ngx_str_t     version;
    /* the entries of its array, and the bytes of its compiled code */
    ngx_uint_t    count;
    size_t        code;
} ngx_ext_policy_draft_t;


static void extract_json_payload(ngx_str_t *http_response,
    ngx_str_t *json_payload);
static ngx_str_t *unescape_json_string(ngx_pool_t *pool, u_char *src,
    size_t len);
static url_pattern_t *compile_regex(ngx_pool_t *pool, ngx_str_t *pattern,
    size_t *code);
static ngx_int_t parse_url_policy_array(ngx_ext_policy_draft_t *draft,
    u_char *start, u_char *end, u_char **array_end, ngx_uint_t dry);
static ngx_int_t parse_header_policy_array(ngx_ext_policy_draft_t *draft,
    u_char *start, u_char *end, u_char **array_end, ngx_uint_t dry);
static void ngx_ext_policy_refused(ngx_ext_policy_draft_t *draft,
    ngx_uint_t header, ngx_log_t *log);
static ngx_int_t extract_version(u_char *start, u_char *end,
    ngx_str_t *version);
static u_char *ngx_ext_policy_install(policy_set_t *policy,
    ngx_ext_policy_draft_t *draft, u_char *pos, u_char *end,
    ngx_uint_t header, ngx_log_t *log);
static ngx_int_t update_policy(policy_set_t *policy,
    ngx_ext_policy_draft_t *draft, ngx_log_t *log);
/*
 * both matchers: NGX_EXT_BYPASSED when a pattern matches,
 * NGX_EXT_MATCH_SPENT when the request's budget ran out first
 */
static ngx_int_t check_url_match(ngx_array_t *patterns, ngx_str_t *str,
    ngx_uint_t *spent, ngx_log_t *log);
static ngx_int_t check_header_match(ngx_array_t *patterns,
    ngx_table_elt_t *header, ngx_uint_t *spent, ngx_log_t *log);

static void ngx_ext_policy_take(ngx_array_t **url, ngx_array_t **header);
static ngx_int_t ngx_ext_regex_compile(ngx_regex_compile_t *rc,
    size_t *code);
static ngx_int_t ngx_ext_regex_match(ngx_regex_t *re, ngx_str_t *s,
    ngx_str_t *pattern, ngx_uint_t *spent, ngx_log_t *log);
static u_char *ngx_ext_find(u_char *p, u_char *end, const char *s, size_t n);
static u_char *ngx_ext_find_byte(u_char *p, u_char *end, u_char c);
static u_char *ngx_ext_string_end(u_char *p, u_char *end);

#if (NGX_PCRE2)
static void *ngx_ext_pcre2_malloc(size_t size, void *data);
static void ngx_ext_pcre2_free(void *p, void *data);
static void ngx_ext_regex_cleanup(void *data);
static void ngx_ext_compile_context_cleanup(void *data);
#endif


ngx_int_t
init_policy_mutex(ngx_conf_t *cf)
{
    if (ngx_ext->policy_mutex_ready) {
        return NGX_OK;
    }

    if (ngx_thread_mutex_create(&ngx_ext->policy_mutex, cf->log) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, cf->log, 0, "Failed to init mutex");
        return NGX_ERROR;
    }

    ngx_ext->policy_mutex_ready = 1;

    return NGX_OK;
}


void
cleanup_policy_mutex(ngx_cycle_t *cycle)
{
    if (!ngx_ext->policy_mutex_ready) {
        return;
    }

    (void) ngx_thread_mutex_destroy(&ngx_ext->policy_mutex, cycle->log);

    ngx_ext->policy_mutex_ready = 0;
}


void
policy_pool_destroy(ngx_cycle_t *cycle)
{
    ngx_array_t  *url, *header;

    /* an exiting master may have destroyed the mutex; it has no threads */

    if (ngx_ext->policy_mutex_ready) {
        ngx_ext_mutex_guard_t  guard(&ngx_ext->policy_mutex, cycle->log);

        ngx_ext_policy_take(&url, &header);

    } else {
        ngx_ext_policy_take(&url, &header);
    }

    if (url) {
        ngx_destroy_pool(url->pool);
    }

    if (header) {
        ngx_destroy_pool(header->pool);
    }

    if (ngx_ext->policy_pool) {
        ngx_destroy_pool(ngx_ext->policy_pool);
        ngx_ext->policy_pool = NULL;
    }
}


static void
ngx_ext_policy_take(ngx_array_t **url, ngx_array_t **header)
{
    *url = ngx_ext->url_bypass_policy.patterns;
    *header = ngx_ext->header_bypass_policy.patterns;

    ngx_memzero(&ngx_ext->url_bypass_policy, sizeof(policy_set_t));
    ngx_memzero(&ngx_ext->header_bypass_policy, sizeof(policy_set_t));
}


ngx_int_t
process_policy_update(ngx_str_t *response, ngx_log_t *log)
{
    u_char                  *pos, *end, *type, *type_end;
    size_t                   type_len;
    ngx_str_t                doc, version;
    ngx_uint_t               header;
    policy_set_t            *policy;
    ngx_ext_policy_draft_t   draft;

    if (ngx_ext->policy_pool == NULL) {
        ngx_ext->policy_pool = ngx_create_pool(NGX_EXT_POLICY_POOL_SIZE,
                                      ngx_cycle->log);
        if (ngx_ext->policy_pool == NULL) {
            ngx_log_error(NGX_LOG_INFO, log, 0,
                          "Failed to create pool for policy");
            ngx_ext_count(ngx_ext->log_stats.policy_pool_create_failed);
            return NGX_ERROR;
        }
    }

    if (response == NULL || response->data == NULL || response->len == 0) {
        return NGX_OK;
    }

    extract_json_payload(response, &doc);

    pos = doc.data;
    end = doc.data + doc.len;

    while (pos < end) {

        if (end - pos < 4 || ngx_memcmp(pos, "Type", 4) != 0) {
            pos++;
            continue;
        }

        /* the type is the string after the next colon */

        type = NULL;
        type_len = 0;

        pos = ngx_ext_find_byte(pos, end, ':');
        if (pos) {
            pos = ngx_ext_find_byte(pos + 1, end, '"');
        }

        if (pos) {
            type = pos + 1;
            for (type_end = type;
                 type_end < end && *type_end != '"' && *type_end != '\\';
                 type_end++)
            {
                /* void */
            }

            type_len = type_end - type;
            pos = type_end;

        } else {
            pos = end;
        }

        if (extract_version(pos, end, &version) != NGX_OK) {
            ngx_ext_count(ngx_ext->log_stats.policy_version_extract_errors);
            continue;
        }

        /* the policy's array is the first one after its version */

        pos = ngx_ext_find_byte(version.data + version.len, end, '[');
        if (pos == NULL) {
            pos = end;
        }

        if (type_len == sizeof("urlbypass") - 1
            && ngx_memcmp(type, "urlbypass", type_len) == 0)
        {
            header = 0;
            policy = &ngx_ext->url_bypass_policy;

        } else if (type_len == sizeof("headerbypass") - 1
                   && ngx_memcmp(type, "headerbypass", type_len) == 0)
        {
            header = 1;
            policy = &ngx_ext->header_bypass_policy;

        } else {
            if (pos < end) {
                pos++;
            }

            continue;
        }

        /* only the event loop writes the versions: no lock to read them */

        if (ngx_ext_str_eq(&policy->version, &version)) {
            if (pos < end) {
                pos++;
            }

            continue;
        }

        draft.pool = NULL;
        draft.version = version;

        pos = ngx_ext_policy_install(policy, &draft, pos, end, header, log);

        if (pos < end) {
            pos++;
        }
    }

    return NGX_OK;
}


/*
 * Builds a policy of a new version in a pool of its own and installs it;
 * the pool is destroyed when the policy is not installed.  Returns where
 * the scan goes on: just after the array, or at its "[" when not installed.
 */

static u_char *
ngx_ext_policy_install(policy_set_t *policy, ngx_ext_policy_draft_t *draft,
    u_char *pos, u_char *end, ngx_uint_t header, ngx_log_t *log)
{
    u_char     *array_end, *v;
    ngx_int_t   rc;

    rc = NGX_ERROR;

    draft->pool = ngx_create_pool(NGX_EXT_POLICY_SET_POOL_SIZE,
                                  ngx_cycle->log);
    if (draft->pool == NULL) {
        ngx_ext_count(ngx_ext->log_stats.policy_pool_create_failed);
        return pos;
    }

    v = (u_char *) ngx_pnalloc(draft->pool, draft->version.len + 1);
    if (v == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
        goto failed;
    }

    ngx_memcpy(v, draft->version.data, draft->version.len);
    v[draft->version.len] = '\0';
    draft->version.data = v;

    /* the entries are counted before any is compiled */

    draft->count = 0;
    draft->code = 0;

    if (header) {
        rc = parse_header_policy_array(draft, pos, end, &array_end, 1);
    } else {
        rc = parse_url_policy_array(draft, pos, end, &array_end, 1);
    }

    if (rc != NGX_OK) {
        goto failed;
    }

    draft->patterns = ngx_array_create(draft->pool,
                                       ngx_max(draft->count, 1),
                                       sizeof(void *));
    if (draft->patterns == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
        goto failed;
    }

    if (header) {
        rc = parse_header_policy_array(draft, pos, end, &array_end, 0);
    } else {
        rc = parse_url_policy_array(draft, pos, end, &array_end, 0);
    }

    if (rc != NGX_OK || update_policy(policy, draft, log) != NGX_OK) {
        goto failed;
    }

    if (header) {
        ngx_ext_count(ngx_ext->log_stats.header_bypass_policy_updated);
    } else {
        ngx_ext_count(ngx_ext->log_stats.uri_bypass_policy_updated);
    }

    return array_end;

failed:

    if (rc == NGX_EXT_POLICY_TOO_LARGE) {
        ngx_ext_policy_refused(draft, header, log);
    }

    ngx_destroy_pool(draft->pool);
    draft->pool = NULL;

    return pos;
}


static void
ngx_ext_policy_refused(ngx_ext_policy_draft_t *draft, ngx_uint_t header,
    ngx_log_t *log)
{
    const char  *kind;

    kind = header ? "header" : "url";

    if (draft->count > NGX_EXT_POLICY_MAX_PATTERNS) {
        ngx_ext_status_add(NGX_EXT_STATUS_POLICY_REFUSED_PATTERNS, 1);

    } else {
        ngx_ext_status_add(NGX_EXT_STATUS_POLICY_REFUSED_SIZE, 1);
    }

    if (!ngx_ext_note(&ngx_ext->policy_refused_note, 1)) {
        return;
    }

    if (draft->count > NGX_EXT_POLICY_MAX_PATTERNS) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "%s bypass policy refused: %ui patterns, more than "
                      "%d; the installed policy stays, %ui refused since "
                      "the last line", kind, draft->count,
                      NGX_EXT_POLICY_MAX_PATTERNS,
                      ngx_ext->policy_refused_note.count);

    } else {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "%s bypass policy refused: its patterns compile to "
                      "more than %d bytes; the installed policy stays, %ui "
                      "refused since the last line", kind,
                      NGX_EXT_POLICY_MAX_CODE,
                      ngx_ext->policy_refused_note.count);
    }

    ngx_ext->policy_refused_note.count = 0;
}


static ngx_int_t
update_policy(policy_set_t *policy, ngx_ext_policy_draft_t *draft,
    ngx_log_t *log)
{
    ngx_array_t  *old;

    {
        ngx_ext_mutex_guard_t  guard(&ngx_ext->policy_mutex, log);

        if (!guard.locked()) {
            return NGX_ERROR;
        }

        old = policy->patterns;
        policy->patterns = draft->patterns;
        policy->version = draft->version;

        ngx_ext->policy_generation.fetch_add(1, std::memory_order_relaxed);
    }

    /*
     * Matching holds the mutex for its whole decision and finds patterns
     * only through the policy, so nothing can still use the old ones.
     */

    if (old) {
        ngx_destroy_pool(old->pool);
    }

    return NGX_OK;
}


/*
 * The document is what follows the first CR LF CR LF, trimmed; without one
 * it is the last three bytes, which hold no policy.
 */

static void
extract_json_payload(ngx_str_t *http_response, ngx_str_t *json_payload)
{
    u_char  *p, *start, *end;

    start = http_response->data;
    end = http_response->data + http_response->len;

    p = ngx_ext_find(start, end, "\r\n\r\n", 4);

    if (p) {
        start = p + 4;

    } else if (end - start > 3) {
        start = end - 3;
    }

    while (start < end
           && (*start == ' ' || *start == '\t' || *start == CR
               || *start == LF))
    {
        start++;
    }

    while (end > start
           && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == CR
               || end[-1] == LF))
    {
        end--;
    }

    json_payload->data = start;
    json_payload->len = end - start;
}


/*
 * Reads the version text after start without copying it: the caller
 * compares it with the installed one first.
 */

static ngx_int_t
extract_version(u_char *start, u_char *end, ngx_str_t *version)
{
    u_char  *p, *q;

    if (start >= end) {
        return NGX_ERROR;
    }

    p = ngx_ext_find(start, end, "Version", 7);

    if (p == NULL || p + 7 >= end) {
        return NGX_ERROR;
    }

    p = ngx_ext_find_byte(p + 7, end, ':');
    if (p == NULL) {
        return NGX_ERROR;
    }

    for (p++; p < end && (*p == ' ' || *p == '\t'); p++) {
        /* void */
    }

    if (p >= end - 1 || *p != '"') {
        return NGX_ERROR;
    }

    q = ngx_ext_string_end(p + 1, end);
    if (q == NULL) {
        return NGX_ERROR;
    }

    version->data = p + 1;
    version->len = q - (p + 1);

    return NGX_OK;
}


/*
 * Both array parsers scan twice: dry, counting the entries only (and the
 * errors of the array), then compiling them into the draft.
 */

static ngx_int_t
parse_url_policy_array(ngx_ext_policy_draft_t *draft, u_char *start,
    u_char *end, u_char **array_end, ngx_uint_t dry)
{
    u_char         *p, *q;
    ngx_str_t      *pattern;
    ngx_pool_t     *pool;
    url_pattern_t  *up, **slot;

    pool = draft->pool;

    p = ngx_ext_find_byte(start, end, '[');

    if (p) {
        for (p++; p < end; p++) {

            if (*p == ']') {
                *array_end = p + 1;

                return (dry && draft->count > NGX_EXT_POLICY_MAX_PATTERNS)
                       ? NGX_EXT_POLICY_TOO_LARGE : NGX_OK;
            }

            if (*p != '"') {
                continue;
            }

            q = ngx_ext_string_end(p + 1, end);
            if (q == NULL) {
                break;
            }

            if (dry) {
                draft->count++;
                p = q;
                continue;
            }

            /* a pattern that cannot be used is left out, the rest stay */

            pattern = unescape_json_string(pool, p + 1, q - (p + 1));

            if (pattern) {
                up = compile_regex(pool, pattern, &draft->code);

                if (draft->code > NGX_EXT_POLICY_MAX_CODE) {
                    return NGX_EXT_POLICY_TOO_LARGE;
                }

                if (up) {
                    slot = (url_pattern_t **) ngx_array_push(draft->patterns);
                    if (slot) {
                        *slot = up;

                    } else {
                        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
                    }
                }
            }

            p = q;
        }
    }

    ngx_ext_count(ngx_ext->log_stats.url_policy_parse_errors);

    return NGX_ERROR;
}


static ngx_int_t
parse_header_policy_array(ngx_ext_policy_draft_t *draft, u_char *start,
    u_char *end, u_char **array_end, ngx_uint_t dry)
{
    u_char             *p, *name, *name_end, *v, *v_end;
    u_char              errstr[NGX_EXT_REGEX_ERR_LEN];
    ngx_str_t          *value;
    ngx_pool_t         *pool;
    header_pattern_t   *hp, **slot;

    pool = draft->pool;

    p = ngx_ext_find_byte(start, end, '[');
    if (p == NULL) {
        goto unterminated;
    }

    for (p++; /* void */ ; p++) {

        if (p >= end) {
            goto unterminated;
        }

        if (*p == ']') {
            *array_end = p + 1;

            return (dry && draft->count > NGX_EXT_POLICY_MAX_PATTERNS)
                   ? NGX_EXT_POLICY_TOO_LARGE : NGX_OK;
        }

        if (*p != '{') {
            continue;
        }

        /* the member's name is the header name, taken as written */

        name = ngx_ext_find_byte(p + 1, end, '"');
        if (name == NULL) {
            goto unterminated;
        }

        name++;

        name_end = ngx_ext_find_byte(name, end, '"');
        if (name_end == NULL) {
            goto unterminated;
        }

        v = ngx_ext_find_byte(name_end + 1, end, ':');
        if (v) {
            v = ngx_ext_find_byte(v + 1, end, '"');
        }

        if (v == NULL) {
            goto unterminated;
        }

        v++;

        v_end = ngx_ext_string_end(v, end);
        if (v_end == NULL) {
            goto unterminated;
        }

        if (dry) {
            draft->count++;
            p = v_end + 1;
            continue;
        }

        hp = (header_pattern_t *) ngx_pcalloc(pool, sizeof(header_pattern_t));
        if (hp == NULL) {
            ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
            return NGX_ERROR;
        }

        hp->header_name.len = name_end - name;
        hp->header_name.data = (u_char *) ngx_pnalloc(pool,
                                                      hp->header_name.len + 1);
        if (hp->header_name.data == NULL) {
            ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
            return NGX_ERROR;
        }

        ngx_memcpy(hp->header_name.data, name, hp->header_name.len);
        hp->header_name.data[hp->header_name.len] = '\0';

        value = unescape_json_string(pool, v, v_end - v);

        if (value) {
            hp->rc.pattern = *value;
            hp->rc.pool = pool;
            hp->rc.err.len = NGX_EXT_REGEX_ERR_LEN;
            hp->rc.err.data = errstr;

            if (ngx_ext_regex_compile(&hp->rc, &draft->code) != NGX_OK) {
                ngx_log_error(NGX_LOG_ERR, pool->log, 0,
                              "Failed to compile regex for header %V: %V",
                              &hp->header_name, &hp->rc.err);
                ngx_ext_count(ngx_ext->log_stats.policy_regex_compile_failed);
                return NGX_ERROR;
            }

            if (draft->code > NGX_EXT_POLICY_MAX_CODE) {
                return NGX_EXT_POLICY_TOO_LARGE;
            }

            ngx_str_null(&hp->rc.err);
            hp->regex = hp->rc.regex;

            slot = (header_pattern_t **) ngx_array_push(draft->patterns);
            if (slot) {
                *slot = hp;

            } else {
                ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
            }
        }

        /* further members of the object are scanned as plain bytes */
        p = v_end + 1;
    }

unterminated:

    ngx_ext_count(ngx_ext->log_stats.header_policy_parse_errors);

    return NGX_ERROR;
}


/*
 * Decodes the escapes of a JSON string: \" \\ \/ \b \f \n \r \t; any other
 * escaped character is kept without its backslash, and a backslash as the
 * last byte stays.  The result is NUL-terminated.
 */

static ngx_str_t *
unescape_json_string(ngx_pool_t *pool, u_char *src, size_t len)
{
    u_char     *d, c;
    size_t      i;
    ngx_str_t  *s;

    s = (ngx_str_t *) ngx_palloc(pool, sizeof(ngx_str_t));
    if (s == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
        return NULL;
    }

    s->data = (u_char *) ngx_pnalloc(pool, len + 1);
    if (s->data == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
        return NULL;
    }

    d = s->data;

    for (i = 0; i < len; i++) {
        c = src[i];

        if (c == '\\' && i + 1 < len) {
            c = src[++i];

            switch (c) {
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            default:
                /* \" \\ \/ and any other character: the character itself */
                break;
            }
        }

        *d++ = c;
    }

    *d = '\0';
    s->len = d - s->data;

    return s;
}


static url_pattern_t *
compile_regex(ngx_pool_t *pool, ngx_str_t *pattern, size_t *code)
{
    u_char          errstr[NGX_EXT_REGEX_ERR_LEN];
    url_pattern_t  *up;

    up = (url_pattern_t *) ngx_pcalloc(pool, sizeof(url_pattern_t));
    if (up == NULL) {
        ngx_ext_count(ngx_ext->log_stats.pool_alloc_failed);
        return NULL;
    }

    up->rc.pattern = *pattern;
    up->rc.pool = pool;
    up->rc.options = 0;
    up->rc.err.len = NGX_EXT_REGEX_ERR_LEN;
    up->rc.err.data = errstr;

    if (ngx_ext_regex_compile(&up->rc, code) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, pool->log, 0,
                      "Regex compilation failed: %V", &up->rc.err);
        ngx_ext_count(ngx_ext->log_stats.policy_regex_compile_failed);
        return NULL;
    }

    /* the error buffer was on this stack */
    ngx_str_null(&up->rc.err);

    up->regex = up->rc.regex;

    return up;
}


#if (NGX_PCRE2)

/*
 * ngx_regex_compile() without its process-wide state: the compile context
 * allocates straight from the heap, and the code is freed with its pool.
 * The bytes of the compiled code, the JIT's included, are added to *code.
 */

static ngx_int_t
ngx_ext_regex_compile(ngx_regex_compile_t *rc, size_t *code)
{
    int                     errcode;
    size_t                  erroff, size;
    u_char                  errstr[128];
    pcre2_code             *re;
    ngx_pool_cleanup_t     *cln;
    pcre2_general_context  *gctx;

    if (ngx_ext->compile_context == NULL) {
        cln = ngx_pool_cleanup_add(ngx_ext->policy_pool, 0);
        if (cln == NULL) {
            goto nomem;
        }

        gctx = pcre2_general_context_create(ngx_ext_pcre2_malloc,
                                            ngx_ext_pcre2_free, NULL);
        if (gctx == NULL) {
            goto nomem;
        }

        ngx_ext->compile_context = pcre2_compile_context_create(gctx);
        pcre2_general_context_free(gctx);

        if (ngx_ext->compile_context == NULL) {
            goto nomem;
        }

        cln->handler = ngx_ext_compile_context_cleanup;
        cln->data = ngx_ext->compile_context;
    }

    /* registered first, so that a compiled code is never left unowned */
    cln = ngx_pool_cleanup_add(rc->pool, 0);
    if (cln == NULL) {
        goto nomem;
    }

    re = pcre2_compile(rc->pattern.data, rc->pattern.len, 0, &errcode,
                       &erroff,
                       (pcre2_compile_context *) ngx_ext->compile_context);

    if (re == NULL) {
        pcre2_get_error_message(errcode, errstr, sizeof(errstr));

        if ((size_t) erroff == rc->pattern.len) {
            rc->err.len = ngx_snprintf(rc->err.data, rc->err.len,
                              "pcre2_compile() failed: %s in \"%V\"",
                               errstr, &rc->pattern)
                          - rc->err.data;

        } else {
            rc->err.len = ngx_snprintf(rc->err.data, rc->err.len,
                              "pcre2_compile() failed: %s in \"%V\" at \"%s\"",
                               errstr, &rc->pattern, rc->pattern.data + erroff)
                          - rc->err.data;
        }

        return NGX_ERROR;
    }

    cln->handler = ngx_ext_regex_cleanup;
    cln->data = re;

    /* a pattern that JIT cannot take is matched by the interpreter */
    (void) pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);

    rc->regex = re;

    if (pcre2_pattern_info(re, PCRE2_INFO_SIZE, &size) == 0) {
        *code += size;
    }

    if (pcre2_pattern_info(re, PCRE2_INFO_JITSIZE, &size) == 0) {
        *code += size;
    }

    if (pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &rc->captures) < 0) {
        rc->captures = 0;
    }

    return NGX_OK;

nomem:

    rc->err.len = ngx_snprintf(rc->err.data, rc->err.len,
                               "regex \"%V\" compilation failed: no memory",
                               &rc->pattern)
                  - rc->err.data;

    return NGX_ERROR;
}


static void *
ngx_ext_pcre2_malloc(size_t size, void *data)
{
    return ngx_alloc(size, ngx_cycle->log);
}


static void
ngx_ext_pcre2_free(void *p, void *data)
{
    ngx_free(p);
}


static void
ngx_ext_regex_cleanup(void *data)
{
    if (data) {
        pcre2_code_free((pcre2_code *) data);
    }
}


static void
ngx_ext_compile_context_cleanup(void *data)
{
    pcre2_compile_context_free((pcre2_compile_context *) data);
    ngx_ext->compile_context = NULL;
}


/*
 * Patterns come from the controller and are matched on the event loop
 * against what clients send, so a match may not cost more than about a
 * millisecond: past its limits it gives up and counts as no match.  The
 * limits are steps of the JIT or of the interpreter (which also has a
 * depth limit), each about 0.5 ms of the worst backtracking.
 */

#define NGX_EXT_JIT_MATCH_LIMIT     100000
#define NGX_EXT_MATCH_LIMIT         20000
#define NGX_EXT_MATCH_DEPTH_LIMIT   5000

/*
 * PCRE2 does not tell the steps a match took, so a match is run with a
 * small limit first, then ten times more up to the pattern's limit, and
 * is charged every limit it was given: never less than it took, and at
 * most 11% more.  A step for each 16 bytes of the subject is charged too,
 * for the scanning that takes no step.  Charges are in JIT steps; an
 * interpreter's step counts as the JIT's limit over the interpreter's.
 */

#define NGX_EXT_MATCH_FIRST_STEPS   100


static ngx_int_t
ngx_ext_regex_match(ngx_regex_t *re, ngx_str_t *s, ngx_str_t *pattern,
    ngx_uint_t *spent, ngx_log_t *log)
{
    int                     rc;
    size_t                  jit;
    ngx_uint_t              steps, give;
    pcre2_general_context  *gctx;
    pcre2_match_context    *mctx;

    /* event loop only: one worker's contexts and match data */

    if (ngx_ext->match_data == NULL) {
        gctx = pcre2_general_context_create(ngx_ext_pcre2_malloc,
                                            ngx_ext_pcre2_free, NULL);
        if (gctx == NULL) {
            return NGX_EXT_NOT_BYPASSED;
        }

        ngx_ext->jit_match_context = pcre2_match_context_create(gctx);
        ngx_ext->match_context = pcre2_match_context_create(gctx);
        ngx_ext->match_data = pcre2_match_data_create(1, gctx);
        pcre2_general_context_free(gctx);

        if (ngx_ext->jit_match_context == NULL
            || ngx_ext->match_context == NULL
            || ngx_ext->match_data == NULL)
        {
            return NGX_EXT_NOT_BYPASSED;
        }

        mctx = (pcre2_match_context *) ngx_ext->match_context;
        (void) pcre2_set_depth_limit(mctx, NGX_EXT_MATCH_DEPTH_LIMIT);
    }

    if (pcre2_pattern_info(re, PCRE2_INFO_JITSIZE, &jit) != 0) {
        jit = 0;
    }

    mctx = (pcre2_match_context *) (jit ? ngx_ext->jit_match_context
                                        : ngx_ext->match_context);

    rc = PCRE2_ERROR_NOMATCH;
    give = 0;

    /* the scan first: a budget it takes whole leaves no step */

    if (*spent + s->len / 16 >= NGX_EXT_MATCH_BUDGET) {
        *spent = NGX_EXT_MATCH_BUDGET;
        return NGX_EXT_MATCH_SPENT;
    }

    *spent += s->len / 16;

    for (steps = NGX_EXT_MATCH_FIRST_STEPS; /* void */ ; steps *= 10) {

        steps = ngx_min(steps, NGX_EXT_JIT_MATCH_LIMIT);
        give = ngx_min(steps, NGX_EXT_MATCH_BUDGET - *spent);

        if (give == 0) {
            return NGX_EXT_MATCH_SPENT;
        }

        (void) pcre2_set_match_limit(mctx,
                   jit ? give
                       : ngx_max(give * NGX_EXT_MATCH_LIMIT
                                 / NGX_EXT_JIT_MATCH_LIMIT, 1));

        rc = pcre2_match(re, s->data, s->len, 0, 0,
                         (pcre2_match_data *) ngx_ext->match_data, mctx);

        *spent += give;

        if (rc != PCRE2_ERROR_MATCHLIMIT || steps == NGX_EXT_JIT_MATCH_LIMIT)
        {
            break;
        }

        if (give < steps) {
            return NGX_EXT_MATCH_SPENT;
        }
    }

    /* 0: a match, with no room for its captures */
    if (rc >= 0) {
        return NGX_EXT_BYPASSED;
    }

    switch (rc) {

    case PCRE2_ERROR_MATCHLIMIT:
        if (give < steps) {
            /* the budget, not the pattern's own limit, ran out */
            return NGX_EXT_MATCH_SPENT;
        }

        /* fall through */

    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
        ngx_ext_count(ngx_ext->log_stats.bypass_match_limited);
        ngx_ext_status_add(NGX_EXT_STATUS_MATCH_LIMITED_PATTERN, 1);

        if (ngx_ext_note(&ngx_ext->match_limit_note, 1)) {
            ngx_log_error(NGX_LOG_WARN, log, 0,
                          "bypass pattern \"%V\" gave up at its match limit "
                          "and counts as no match, %ui times since the "
                          "last line", pattern,
                          ngx_ext->match_limit_note.count);
            ngx_ext->match_limit_note.count = 0;
        }

        break;

    default:
        break;
    }

    return NGX_EXT_NOT_BYPASSED;
}

#else

/*
 * With the old PCRE library the allocator is one global hook; matching
 * holds policy_mutex, so compiling under it keeps at least our own
 * matching apart.
 */

/* nor does it tell the size of its code: only the count bounds a policy */

static ngx_int_t
ngx_ext_regex_compile(ngx_regex_compile_t *rc, size_t *code)
{
    ngx_ext_mutex_guard_t  guard(&ngx_ext->policy_mutex, ngx_cycle->log);

    return ngx_regex_compile(rc);
}


/* the old library takes no limits from us */

static ngx_int_t
ngx_ext_regex_match(ngx_regex_t *re, ngx_str_t *s, ngx_str_t *pattern,
    ngx_uint_t *spent, ngx_log_t *log)
{
    return ngx_regex_exec(re, s, NULL, 0) >= 0 ? NGX_EXT_BYPASSED
                                               : NGX_EXT_NOT_BYPASSED;
}

#endif


ngx_int_t
should_bypass_request(ngx_str_t *uri, ngx_list_t *headers,
    ngx_uint_t *spent, ngx_log_t *log)
{
    ngx_int_t         rc;
    ngx_uint_t        i, own;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    ngx_ext_mutex_guard_t  guard(&ngx_ext->policy_mutex, log);

    if (!guard.locked()) {
        return NGX_EXT_NOT_BYPASSED;
    }

    /* a caller without a request of its own: a budget for this call */

    if (spent == NULL) {
        own = 0;
        spent = &own;
    }

    /* past the budget; counted when it ran out */

    if (*spent > NGX_EXT_MATCH_BUDGET) {
        return NGX_EXT_NOT_BYPASSED;
    }

    rc = NGX_EXT_NOT_BYPASSED;

    if (uri) {
        rc = check_url_match(ngx_ext->url_bypass_policy.patterns, uri, spent,
                             log);

        if (rc == NGX_EXT_BYPASSED) {
            ngx_ext_count(ngx_ext->log_stats.uri_bypass_pattern_matched);
            return NGX_EXT_BYPASSED;
        }
    }

    if (rc == NGX_EXT_MATCH_SPENT
        || headers == NULL || ngx_ext->header_bypass_policy.patterns == NULL)
    {
        goto done;
    }

    part = &headers->part;
    h = (ngx_table_elt_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (ngx_table_elt_t *) part->elts;
            i = 0;
        }

        rc = check_header_match(ngx_ext->header_bypass_policy.patterns, &h[i],
                                spent, log);

        if (rc == NGX_EXT_BYPASSED) {
            ngx_ext_count(ngx_ext->log_stats.header_bypass_pattern_matched);
            return NGX_EXT_BYPASSED;
        }

        if (rc == NGX_EXT_MATCH_SPENT) {
            break;
        }
    }

done:

    if (rc == NGX_EXT_MATCH_SPENT) {

        /* once per request: later calls return above */
        *spent = NGX_EXT_MATCH_BUDGET + 1;

        ngx_ext_status_add(NGX_EXT_STATUS_MATCH_LIMITED_REQUEST, 1);

        if (ngx_ext_note(&ngx_ext->match_budget_note, 1)) {
            ngx_log_error(NGX_LOG_WARN, log, 0,
                          "bypass patterns gave up at the request's matching "
                          "budget of %d steps and the rest count as no "
                          "match, %ui requests since the last line",
                          NGX_EXT_MATCH_BUDGET,
                          ngx_ext->match_budget_note.count);
            ngx_ext->match_budget_note.count = 0;
        }
    }

    return NGX_EXT_NOT_BYPASSED;
}


static ngx_int_t
check_url_match(ngx_array_t *patterns, ngx_str_t *str, ngx_uint_t *spent,
    ngx_log_t *log)
{
    ngx_int_t        rc;
    ngx_uint_t       i;
    url_pattern_t  **up;

    ngx_log_error(NGX_LOG_DEBUG, log, 0, "check_url_match: uri %V", str);

    if (patterns == NULL) {
        ngx_log_error(NGX_LOG_DEBUG, log, 0,
                      "check_url_match: patterns NULL");
        return NGX_EXT_NOT_BYPASSED;
    }

    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                  "check_url_match: patterns nelts %ui", patterns->nelts);

    up = (url_pattern_t **) patterns->elts;

    for (i = 0; i < patterns->nelts; i++) {
        if (up[i] == NULL || up[i]->regex == NULL) {
            continue;
        }

        /* matcher errors and limits count as no match */
        rc = ngx_ext_regex_match(up[i]->regex, str, &up[i]->rc.pattern, spent,
                                 log);

        if (rc != NGX_EXT_NOT_BYPASSED) {
            return rc;
        }
    }

    return NGX_EXT_NOT_BYPASSED;
}


static ngx_int_t
check_header_match(ngx_array_t *patterns, ngx_table_elt_t *header,
    ngx_uint_t *spent, ngx_log_t *log)
{
    ngx_int_t           rc;
    ngx_uint_t          i;
    header_pattern_t  **hp;

    if (patterns == NULL) {
        return NGX_EXT_NOT_BYPASSED;
    }

    hp = (header_pattern_t **) patterns->elts;

    for (i = 0; i < patterns->nelts; i++) {
        if (hp[i] == NULL || hp[i]->regex == NULL) {
            continue;
        }

        if (hp[i]->header_name.len != header->key.len
            || ngx_strncasecmp(hp[i]->header_name.data, header->key.data,
                               header->key.len)
               != 0)
        {
            continue;
        }

        rc = ngx_ext_regex_match(hp[i]->regex, &header->value,
                                 &hp[i]->rc.pattern, spent, log);

        if (rc != NGX_EXT_NOT_BYPASSED) {
            return rc;
        }
    }

    return NGX_EXT_NOT_BYPASSED;
}


/* bounded searches that, unlike ngx_strnstr(), go on past NUL bytes */

static u_char *
ngx_ext_find(u_char *p, u_char *end, const char *s, size_t n)
{
    for ( /* void */ ; p && end - p >= (ssize_t) n; p++) {
        if (*p == (u_char) s[0] && ngx_memcmp(p, s, n) == 0) {
            return p;
        }
    }

    return NULL;
}


static u_char *
ngx_ext_find_byte(u_char *p, u_char *end, u_char c)
{
    if (p == NULL || p >= end) {
        return NULL;
    }

    return (u_char *) ngx_strlchr(p, end, c);
}


/*
 * A string ends at the first quote that no escape takes: a backslash
 * escapes the byte after it, so "\\" before a quote does not.
 */

static u_char *
ngx_ext_string_end(u_char *p, u_char *end)
{
    for ( /* void */ ; p < end; p++) {

        if (*p == '\\') {
            p++;
            continue;
        }

        if (*p == '"') {
            return p;
        }
    }

    return NULL;
}
