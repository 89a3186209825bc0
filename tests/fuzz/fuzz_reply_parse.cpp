/*
 * The collector's replies as the record sender reads them, in reads of
 * sizes the input chooses: the parser never reads outside what it is
 * given and always moves forward.
 * The first byte picks the read size.
 */

#include "fuzz.h"
#include "nginx_ext_transport.h"

#include <vector>


NGX_EXT_FUZZ_TARGET(reply_parse)
{
    size_t           step, off, n;
    u_char          *pos, *last, *before;
    ngx_int_t        rc;
    ngx_ext_reply_t  p;

    if (size == 0) {
        return 0;
    }

    step = (size_t) (data[0] % 32) + 1;
    data++;
    size--;

    ngx_memzero(&p, sizeof(ngx_ext_reply_t));

    for (off = 0; off < size; off += n) {
        n = ngx_min(step, size - off);

        /* each read in a buffer of its own, so that ASan sees its edges */
        std::vector<u_char>  read(data + off, data + off + n);

        pos = read.data();
        last = pos + n;

        while (pos < last) {
            before = pos;
            rc = ngx_ext_reply_parse(&p, &pos, last);

            NGX_EXT_FUZZ_CHECK(pos >= before && pos <= last);

            if (rc == NGX_ERROR) {
                return 0;
            }

            if (rc == NGX_AGAIN) {
                NGX_EXT_FUZZ_CHECK(pos == last);
                break;
            }

            NGX_EXT_FUZZ_CHECK(rc == NGX_OK);
            NGX_EXT_FUZZ_CHECK(p.status >= 100 && p.status <= 999);

            ngx_memzero(&p, offsetof(ngx_ext_reply_t, line));
        }
    }

    return 0;
}
