/*
 * Bad controller replies never crash a worker or push a setting out of its
 * range: deterministic pseudo-random and hand-made hostile replies through
 * the reply check, the settings and the policy scanner.
 */

#include "unit_support.h"

#include <chrono>
#include <random>


namespace {

// Replies built from these fragments, from random bytes and by hand all go through feed(), which
// follows the path of the exchange and then calls the parsers directly as well. check_invariants()
// then examines the shared ngx_ext settings. State is reset between tests but not between replies,
// so each reply meets the settings and policy left by those before it. A fatal assertion inside a
// helper just leaves that helper, which is why the loops ask HasFatalFailure() and stop
// themselves.
const char  *fragments[] = {
    "HTTP/1.1 200 OK\r\n", "HTTP/1.1 500 X\r\n", "\r\n", "\r\n\r\n",
    "Content-Length: ", "Content-Length: 99999999999999999999\r\n",
    "Content-Length: -1\r\n", "X-Qv-Logging-Level: ", "minimum",
    "nologging", "X-Qv-Backoff-Duration: ", "X-Qv-Sampling-Rate: ",
    "99999", "-", "+", "abc", "Type", "\"Type\":", "\"urlbypass\"",
    "\"headerbypass\"", "\"Version\":", "\"Version\": \"", "\"", "\\",
    "\\\"", "[", "]", "{", "}", ":", ",", "\"(\"", "\"((((\"", "\".*\"",
    "\"^/a\"", "{\"A\":\"", "\"[\"", "\"\\\\\"", "\x00", "\xff",
    "{\"Type\":\"urlbypass\",\"Version\":\"",
    "{\"Type\":\"headerbypass\",\"Version\":\"",
};


void
check_invariants()
{
    ngx_msec_int_t  b = ngx_ext->backoff_duration.load();
    ngx_uint_t      s = ngx_ext->sampling_rate.load();
    ngx_uint_t      m = (ngx_uint_t) ngx_ext->sensor_log_mode.load();

    // The backoff is signed, so a negative value is possible and needs its own check. The other
    // two are unsigned: a negative number stored there would appear as a huge one and fail the
    // upper limit.
    ASSERT_GE(b, 0);
    ASSERT_LE(b, 15000);
    ASSERT_LE(s, 100u);
    ASSERT_LE(m, (ngx_uint_t) NoLogMode);

    // Compiled patterns must come with the pool that owns them, or replacing the policy later
    // could not release them.
    if (ngx_ext->url_bypass_policy.patterns) {
        ASSERT_NE(ngx_ext->url_bypass_policy.patterns->pool, nullptr);
    }
}


/* what the exchange does with one read of a reply */
void
feed(const std::string &reply)
{
    // A heap copy of the exact size has no terminator after it, unlike the string, so a memory
    // checker can catch a parser that reads one byte too far.
    std::vector<u_char>  copy(reply.begin(), reply.end());
    u_char              *p = copy.empty() ? NULL : copy.data();

    /* at most a reply buffer's worth is judged */
    ssize_t  n = std::min<size_t>(copy.size(), NGX_EXT_CFG_SYNC_BUFFER_SIZE);

    // Zero means complete, as with strcmp, so this branch is the accepted reply.
    if (_is_http_response_complete(p, n) == 0) {
        parse_cfg_sync_response(p, n, unit::log());
    }

    /* the parsers must also survive what the check would refuse */
    update_logging_level(p, n, unit::log());
    update_backoff_duration(p, n, unit::log());
    update_sampling_rate(p, n, unit::log());

    ngx_str_t  s;
    s.data = p;
    s.len = n;
    if (p) {
        // Malformed policy text is not an error for the caller: whatever the scanner skips, it
        // must still return NGX_OK.
        ASSERT_EQ(process_policy_update(&s, unit::log()), NGX_OK);
    }

    check_invariants();

    (void) unit::bypass("/a", {{"A", "b"}, {"Content-Type", "x"}});
}

}  // namespace


class Fuzz : public ::testing::Test {
protected:
    void SetUp() override { unit::reset_state(); }
    void TearDown() override { unit::reset_state(); }
};


TEST_F(Fuzz, RandomRepliesFromFragments)
{
    std::mt19937  rng(20260101);
    // The loop ends at 20000 replies or after ten seconds, whichever comes first. Running out of
    // time is not a failure, so a slow instrumented build just tests fewer replies of the same
    // sequence.
    auto          deadline = std::chrono::steady_clock::now()
                             + std::chrono::seconds(10);
    const size_t  nfrag = sizeof(fragments) / sizeof(fragments[0]);

    for (int i = 0; i < 20000; i++) {
        std::string  r;
        int          parts = rng() % 40;

        for (int j = 0; j < parts; j++) {
            const char  *f = fragments[rng() % nfrag];

            // One fragment is a lone null byte, for which strlen gives 0. It is added with length
            // 1, or replies would never contain a null byte from this list.
            r.append(f, f[0] == '\0' ? 1 : strlen(f));

            if (rng() % 4 == 0) {
                r += std::to_string(rng() % 100000);
            }
        }

        if (rng() % 3 == 0 && !r.empty()) {
            // The new size is between 0 and one less than the old, so the cut removes at least one
            // byte and may fall inside a name, a number or an escape.
            r.resize(rng() % r.size());          /* truncated */
        }

        feed(r);

        if (HasFatalFailure()) {
            FAIL() << "reply #" << i;
        }

        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
}


TEST_F(Fuzz, RandomBinaryReplies)
{
    std::mt19937  rng(7);

    for (int i = 0; i < 3000; i++) {
        // The random bytes follow a good status line and a blank line, so they are not turned away
        // for a bad status.
        std::string  r = "HTTP/1.1 200 OK\r\n\r\n";
        size_t       n = rng() % 9000;

        for (size_t j = 0; j < n; j++) {
            r.push_back((char) (rng() & 0xff));
        }

        feed(r);
        ASSERT_FALSE(HasFatalFailure()) << "reply #" << i;
    }
}


TEST_F(Fuzz, HostileReplies)
{
    const std::string  ok = "HTTP/1.1 200 OK\r\n\r\n";
    std::string        storm, nested, versions, headers, patterns;

    for (int i = 0; i < 2000; i++) {
        storm += "Type";
    }

    // None of these objects is closed, so each new "Type" starts while a thousand others may still
    // be open.
    for (int i = 0; i < 1000; i++) {
        nested += "{\"Type\":\"headerbypass\",\"Version\":\""
                  + std::to_string(i) + "\",\"P\":[{\"Content-Type\":\"a\"";
    }

    // Each entry has a new version and its own pattern, so one reply asks for the policy to be
    // replaced up to 300 times.
    for (int i = 0; i < 300; i++) {
        versions += "{\"Type\":\"urlbypass\",\"Version\":\""
                    + std::to_string(i) + "\",\"P\":[\"^/v" + std::to_string(i)
                    + "\"]}";
    }

    for (int i = 0; i < 200; i++) {
        headers += "{\"X-" + std::to_string(i) + "\":\"" + std::string(20, 'a')
                   + "\"},";
    }

    // A repeat inside a repeat can make a backtracking regex engine take exponential time on a
    // near match, and there are 300 of them.
    for (int i = 0; i < 300; i++) {
        patterns += "\"(a+)+$\",";
    }

    const std::string  replies[] = {
        "",
        "H",
        "HTTP/1.1 200 OK\r\n",
        ok,
        ok + storm,
        ok + "{\"Type\":\"urlbypass\",\"Version\":\"" + std::string(7000, '9')
            + "\",\"P\":[\"^/huge\"]}",
        ok + "{\"Type\":\"urlbypass\",\"Version\":\"" + std::string(9000, '9'),
        ok + "{\"Type\":\"urlbypass\",\"Version\":\"1\",\"P\":[\"unterminated",
        ok + "{\"Type\":\"headerbypass\",\"Version\":\"1\",\"P\":[{\"A",
        ok + "{\"Type\":\"headerbypass\",\"Version\":\"1\",\"P\":[{\"A\":",
        ok + "{\"Type\":\"headerbypass\",\"Version\":\"1\",\"P\":[{\"A\":\"x\\",
        ok + "{\"Type\":\"urlbypass\",\"Version\":\"1\\\"",
        ok + "{\"Type\":\"urlbypass\",\"Version\":\"1\",\"P\":[\"\\",
        ok + "{\"Type\":\"urlbypass\\\",\"Version\":\"1\",\"P\":[\"a\"]}",
        ok + "{\"Type\"\"Version\"",
        ok + nested,
        ok + versions,
        ok + "{\"Type\":\"headerbypass\",\"Version\":\"h\",\"P\":[" + headers
            + "]}",
        ok + "{\"Type\":\"urlbypass\",\"Version\":\"p\",\"P\":[" + patterns
            + "]}",
        ok + "X-Qv-Logging-Level: " + std::string(10000, 'z'),
        ok + "X-Qv-Sampling-Rate: \r\nX-Qv-Backoff-Duration: -0\r\n",
        std::string(8192, '\r'),
        std::string(8192, '\0'),
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + std::string(8200, 'x'),
    };

    auto  start = std::chrono::steady_clock::now();

    for (const auto &r : replies) {
        feed(r);
        ASSERT_FALSE(HasFatalFailure()) << r.substr(0, 80);
    }

    // The limit covers the whole list, so a scan whose cost grows far faster than the reply fails
    // here even if its result is right.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(10));

    /* hostile replies left a matcher that still answers */
    EXPECT_EQ(unit::bypass("/v0"), NGX_DONE);
}
