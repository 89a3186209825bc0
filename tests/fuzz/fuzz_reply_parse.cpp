/*
 * The collector's replies as the record sender reads them.  The first
 * byte picks a read size; the replies are parsed in reads of that size and
 * again in one read, and both must find the same replies (status, whether
 * the connection closes after each) and end the same way: how TCP splits
 * the bytes never changes what the sender makes of them.  The parser
 * never reads outside what it is given and always moves forward.
 */

#include "fuzz.h"
#include "nginx_ext_transport.h"

#include <vector>


namespace {

struct Outcome {
    std::vector<ngx_uint_t>  replies;      /* status * 2 + close */
    ngx_int_t                last = NGX_AGAIN;
    ngx_uint_t               state = 0;
};


Outcome
parse(const uint8_t *data, size_t size, size_t step)
{
    size_t           off, n;
    u_char          *pos, *last, *before;
    Outcome          out;
    ngx_int_t        rc;
    ngx_ext_reply_t  p;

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
                out.last = NGX_ERROR;
                return out;
            }

            if (rc == NGX_AGAIN) {
                NGX_EXT_FUZZ_CHECK(pos == last);
                break;
            }

            NGX_EXT_FUZZ_CHECK(rc == NGX_OK);
            NGX_EXT_FUZZ_CHECK(p.status >= 100 && p.status <= 599);

            out.replies.push_back(p.status * 2 + p.close);
            ngx_memzero(&p, offsetof(ngx_ext_reply_t, line));
        }
    }

    out.state = p.state;

    return out;
}

}  // namespace


NGX_EXT_FUZZ_TARGET(reply_parse)
{
    size_t   step;
    Outcome  split, whole;

    if (size == 0) {
        return 0;
    }

    step = (size_t) (data[0] % 32) + 1;
    data++;
    size--;

    split = parse(data, size, step);
    whole = parse(data, size, size ? size : 1);

    NGX_EXT_FUZZ_CHECK(split.replies == whole.replies);
    NGX_EXT_FUZZ_CHECK(split.last == whole.last);
    NGX_EXT_FUZZ_CHECK(split.last == NGX_ERROR || split.state == whole.state);

    return 0;
}
