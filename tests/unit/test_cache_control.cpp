/* the authorizer's Cache-Control as the decision cache reads it */

#include "unit_support.h"
#include "gatekin_cache.h"


// Runs a table of header sets through ngx_gatekin_cache_control_parse and compares the no_store
// flag and max_age it leaves. Each case feeds its lines one call at a time into the same struct,
// so results add up: a flag set by a later line joins an age from an earlier one, and of two ages
// the shorter stays. A max_age of -1 means no age was given, while a malformed one reads as 0.
struct CacheControlCase {
    const char   *name;
    /* header lines, in the order received */
    std::vector<std::string>  lines;
    ngx_uint_t    no_store;
    ngx_int_t     max_age;
};


TEST(CacheControl, TableOfHeaders)
{
    const CacheControlCase  cases[] = {
        { "none", {}, 0, -1 },
        { "public", { "public" }, 0, -1 },
        { "max-age", { "max-age=60" }, 0, 60 },
        { "max-age quoted", { "max-age=\"60\"" }, 0, 60 },
        { "spaces and case", { "  Public ,  MAX-AGE = 7 " }, 0, 7 },
        { "no-store", { "no-store" }, 1, -1 },
        { "private with max-age", { "private, max-age=60" }, 1, 60 },
        { "no-cache", { "max-age=5, no-cache" }, 1, 5 },
        { "no-store in a second line", { "max-age=60", "no-store" }, 1,
          60 },
        { "s-maxage wins over max-age", { "max-age=60, s-maxage=5" }, 0,
          5 },
        { "s-maxage wins even when longer", { "max-age=5, s-maxage=60" },
          0, 60 },
        { "shortest of two lines", { "max-age=60", "max-age=2" }, 0, 2 },
        { "malformed max-age is stale", { "max-age=abc" }, 0, 0 },
        { "empty max-age is stale", { "max-age=" }, 0, 0 },
        { "negative max-age is stale", { "max-age=-3" }, 0, 0 },
        { "names that only begin alike", { "no-storex, max-agex=3" }, 0,
          -1 },
        { "unknown with a quoted comma", { "ext=\"a,b\", max-age=9" }, 0,
          9 },
        { "max-age zero", { "max-age=0" }, 0, 0 },
        { "commas only", { ",,, ," }, 0, -1 },
    };

    for (const CacheControlCase &c : cases) {
        ngx_gatekin_cache_control_t  cc;

        // The parser merges into what it finds, so both fields must start at "nothing seen". The
        // case with no lines makes no call and expects exactly these values back; leftovers from
        // the case before would fail it.
        cc.no_store = 0;
        cc.max_age = -1;

        for (const std::string &line : c.lines) {
            ngx_gatekin_cache_control_parse((u_char *) line.data(),
                                            line.size(), &cc);
        }

        EXPECT_EQ(cc.no_store, c.no_store) << c.name;
        EXPECT_EQ(cc.max_age, c.max_age) << c.name;
    }
}
