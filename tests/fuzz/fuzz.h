/*
 * What every fuzz target shares.  A target is written once, as
 *
 *     NGX_EXT_FUZZ_TARGET(name) { ...; return 0; }
 *
 * and built two ways: with clang and libFuzzer, where it is the binary's
 * LLVMFuzzerTestOneInput(); and into the unit suite (NGX_EXT_FUZZ_REPLAY),
 * where every target registers under its name so that the suite replays
 * the seed corpora and every crash input kept in tests/fuzz/.  A target
 * aborts on a broken invariant, so that both builds report it.
 */

#ifndef _NGX_EXT_FUZZ_H_INCLUDED_
#define _NGX_EXT_FUZZ_H_INCLUDED_

#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>


typedef int (*ngx_ext_fuzz_run_pt)(const uint8_t *data, size_t size);

#ifdef NGX_EXT_FUZZ_REPLAY

int ngx_ext_fuzz_register(const char *name, ngx_ext_fuzz_run_pt run);

#define NGX_EXT_FUZZ_TARGET(name)                                             \
    static int ngx_ext_fuzz_##name(const uint8_t *data, size_t size);        \
    static int ngx_ext_fuzz_reg_##name =                                     \
        ngx_ext_fuzz_register(#name, ngx_ext_fuzz_##name);                   \
    static int ngx_ext_fuzz_##name(const uint8_t *data, size_t size)

#else

#define NGX_EXT_FUZZ_TARGET(name)                                             \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)

#endif


/* the log of the runtime set up by the fuzzer's or the unit suite's main */
static inline ngx_log_t *
ngx_ext_fuzz_log()
{
    return ngx_cycle->log;
}


#define NGX_EXT_FUZZ_CHECK(cond)                                              \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: invariant broken: %s\n",                  \
                    __FILE__, __LINE__, #cond);                               \
            abort();                                                          \
        }                                                                     \
    } while (0)


/*
 * Splits an input into pieces at a separator byte sequence, so that one
 * input can carry several strings (a document, a URI, headers).
 */
class NgxExtFuzzInput {
public:
    NgxExtFuzzInput(const uint8_t *data, size_t size)
        : p_(data), last_(data + size) {}

    bool done() const { return p_ >= last_; }

    /* the bytes up to the next "\n--\n", or up to the end */
    ngx_str_t next() {
        ngx_str_t       s;
        const uint8_t  *q;

        s.data = (u_char *) p_;

        for (q = p_; q + 4 <= last_; q++) {
            if (q[0] == '\n' && q[1] == '-' && q[2] == '-' && q[3] == '\n') {
                s.len = q - p_;
                p_ = q + 4;
                return s;
            }
        }

        s.len = last_ - p_;
        p_ = last_;
        return s;
    }

    /* one byte, 0 at the end */
    u_char byte() {
        return p_ < last_ ? *p_++ : 0;
    }

private:
    const uint8_t  *p_;
    const uint8_t  *last_;
};

#endif
