/*
 * A policy document from the controller, then a request matched against
 * what it installed.  The input is the controller's reply, then the URI,
 * then header names and values, separated by "\n--\n".
 */

#include "fuzz.h"
#include "nginx_ext_policy.h"

#include <vector>


NGX_EXT_FUZZ_TARGET(policy)
{
    ngx_int_t                         rc;
    ngx_str_t                         doc, uri, name, value;
    ngx_log_t                        *log = ngx_ext_fuzz_log();
    ngx_list_t                        list;
    ngx_pool_t                       *pool;
    ngx_table_elt_t                  *h;
    NgxExtFuzzInput                   in(data, size);
    std::vector<std::vector<u_char>>  copies;

    /* each piece in a buffer of its own length, so that ASan sees its end */
    auto  own = [&copies](ngx_str_t s) {
        copies.emplace_back(s.data, s.data + s.len);
        s.data = copies.back().empty() ? (u_char *) "" : copies.back().data();
        return s;
    };

    copies.reserve(size / 4 + 4);

    doc = own(in.next());
    uri = own(in.next());

    NGX_EXT_FUZZ_CHECK(process_policy_update(&doc, log) == NGX_OK);

    pool = ngx_create_pool(4096, log);
    NGX_EXT_FUZZ_CHECK(pool != NULL);

    /* two per part, so that longer lists span parts */
    NGX_EXT_FUZZ_CHECK(ngx_list_init(&list, pool, 2, sizeof(ngx_table_elt_t))
                       == NGX_OK);

    while (!in.done()) {
        name = own(in.next());
        value = own(in.next());

        h = (ngx_table_elt_t *) ngx_list_push(&list);
        NGX_EXT_FUZZ_CHECK(h != NULL);

        ngx_memzero(h, sizeof(ngx_table_elt_t));
        h->hash = 1;
        h->key = name;
        h->value = value;
    }

    rc = should_bypass_request(&uri, &list, NULL, log);
    NGX_EXT_FUZZ_CHECK(rc == NGX_EXT_BYPASSED || rc == NGX_EXT_NOT_BYPASSED);

    rc = should_bypass_request(NULL, NULL, NULL, log);
    NGX_EXT_FUZZ_CHECK(rc == NGX_EXT_NOT_BYPASSED);

    ngx_destroy_pool(pool);

    return 0;
}
