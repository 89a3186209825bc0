/* bypass policy documents, their installation and request matching */

#include "unit_support.h"
#include "nginx_ext_status.h"

#include <chrono>

#include <malloc.h>

using unit::apply_policy;
using unit::bypass;


// Feeds policy documents to apply_policy and checks what they leave in ngx_ext: the pattern
// arrays, their versions, the counters and the log. Requests then go through bypass, which gives
// NGX_OK when a pattern matched and NGX_DONE when none did. url_doc and header_doc build the
// common documents, while tests of odd syntax spell theirs out. Everything works on the shared
// ngx_ext, so its state is reset before and after each test. The last tests cover memory growth,
// pool teardown, the policy mutex, and compiling on one thread while another matches.
class Policy : public ::testing::Test {
protected:
    void SetUp() override { unit::reset_state(); }
    void TearDown() override { unit::reset_state(); }

    // Returns (size_t) -1 when no array is installed, which keeps that case apart from an
    // installed array with zero patterns.
    static size_t url_count() {
        return ngx_ext->url_bypass_policy.patterns
               ? ngx_ext->url_bypass_policy.patterns->nelts : (size_t) -1;
    }

    static size_t header_count() {
        return ngx_ext->header_bypass_policy.patterns
               ? ngx_ext->header_bypass_policy.patterns->nelts : (size_t) -1;
    }

    // Built from pointer and length, because an ngx_str_t need not end in a NUL.
    static std::string url_version() {
        return std::string((char *) ngx_ext->url_bypass_policy.version.data,
                           ngx_ext->url_bypass_policy.version.len);
    }

    static std::string header_version() {
        return std::string((char *) ngx_ext->header_bypass_policy.version.data,
                           ngx_ext->header_bypass_policy.version.len);
    }
};


// Both arguments are pasted in unescaped. The caller supplies the quotes and commas of the
// patterns, and an empty string gives "Patterns":[].
static std::string
url_doc(const std::string &version, const std::string &patterns)
{
    return R"({"Policies":[{"Type":"urlbypass","Version":")" + version
           + R"(","Patterns":[)" + patterns + "]}]}";
}


// Here the patterns are JSON objects such as {"X-A": "1"}, a header name with the regex for its
// value.
static std::string
header_doc(const std::string &version, const std::string &patterns)
{
    return R"({"Policies":[{"Type":"headerbypass","Version":")" + version
           + R"(","Patterns":[)" + patterns + "]}]}";
}


TEST_F(Policy, NothingInstalledBypassesNothing)
{
    unit::LogCapture  cap;

    EXPECT_EQ(bypass("/anything", {{"User-Agent", "x"}}), NGX_EXT_NOT_BYPASSED);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_pattern_matched, 0u);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_pattern_matched, 0u);
    EXPECT_EQ(cap.count("check_url_match: patterns NULL"), 1u);
    EXPECT_EQ(cap.count("check_url_match: uri /anything"), 1u);
}


TEST_F(Policy, UrlPolicyInstalledOnceByVersion)
{
    std::string  doc = url_doc("1", R"("^/health$", "^/static/")");

    apply_policy(doc);

    EXPECT_EQ(url_count(), 2u);
    EXPECT_EQ(url_version(), "1");
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_policy_updated, 1u);

    ngx_array_t  *installed = ngx_ext->url_bypass_policy.patterns;
    u_char       *version = ngx_ext->url_bypass_policy.version.data;

    apply_policy(doc);

    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_policy_updated, 1u);
    EXPECT_EQ(ngx_ext->url_bypass_policy.patterns, installed);
    EXPECT_EQ(ngx_ext->url_bypass_policy.version.data, version);

    EXPECT_EQ(bypass("/health"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/static/app.js"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/healthz"), NGX_EXT_NOT_BYPASSED);
    EXPECT_EQ(bypass("/x/static/"), NGX_EXT_NOT_BYPASSED);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_pattern_matched, 2u);
}


TEST_F(Policy, BadUrlPatternIsLeftOutTheOthersStay)
{
    unit::LogCapture  cap;

    apply_policy(url_doc("1", R"("^/a", "(", "^/c")"));

    EXPECT_EQ(url_count(), 2u);
    EXPECT_EQ(ngx_ext->log_stats.policy_regex_compile_failed, 1u);
    EXPECT_EQ(cap.count("Regex compilation failed: "), 1u);
    EXPECT_EQ(cap.count("[error]"), 1u);
    EXPECT_EQ(bypass("/a"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/c"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/b"), NGX_EXT_NOT_BYPASSED);
}


TEST_F(Policy, BadHeaderPatternKeepsThePreviousPolicy)
{
    unit::LogCapture  cap;

    apply_policy(header_doc("1", R"({"User-Agent": "^probe"})"));
    ASSERT_EQ(header_count(), 1u);

    apply_policy(header_doc("2", R"({"X-A": "ok"}, {"X-B": "(("})"));

    EXPECT_EQ(header_version(), "1");
    EXPECT_EQ(header_count(), 1u);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_policy_updated, 1u);
    EXPECT_EQ(ngx_ext->log_stats.policy_regex_compile_failed, 1u);
    EXPECT_EQ(cap.count("Failed to compile regex for header X-B: "), 1u);
    EXPECT_EQ(bypass("/", {{"user-agent", "probe/1"}}), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/", {{"X-A", "ok"}}), NGX_EXT_NOT_BYPASSED);
}


struct DocCase {
    // Printed with a failed expectation, since all the rows share the same two checks.
    const char   *name;
    std::string   doc;
    size_t        urls;       /* (size_t) -1: none installed */
    size_t        headers;
};


TEST_F(Policy, DocumentsThatInstallNothingOrSomething)
{
    const size_t  none = (size_t) -1;

    // Documents that do install something here use the key "P", so the array is not found by the
    // name "Patterns". Most rejected rows differ from an installing one in a single detail, such
    // as the case of a key or a missing bracket.
    const DocCase  cases[] = {
        { "type prefix url",
          R"({"Type":"url","Version":"1","P":["a"]})", none, none },
        { "type prefix header",
          R"({"Type":"header","Version":"1","P":[{"A":"b"}]})", none, none },
        { "type with another case",
          R"({"Type":"UrlBypass","Version":"1","P":["a"]})", none, none },
        { "empty version equals the initial one",
          R"({"Type":"urlbypass","Version":"","P":["a"]})", none, none },
        { "version key in another case",
          R"({"Type":"urlbypass","version":"1","P":["a"]})", none, none },
        { "version that is not a string",
          R"({"Type":"urlbypass","Version":1,"P":["a"]})", none, none },
        { "unterminated url array",
          R"({"Type":"urlbypass","Version":"1","P":["a", "b")", none, none },
        { "unterminated header array",
          R"({"Type":"headerbypass","Version":"1","P":[{"A":"b"})",
          none, none },
        { "blanks and tabs before the version",
          "{\"Type\":\"urlbypass\",\"Version\": \t \"1\",\"P\":[\"a\"]}",
          1, none },
        { "both kinds in one document",
          R"({"P":[{"Type":"urlbypass","Version":"1","P":["a","b"]},)"
          R"({"Type":"headerbypass","Version":"1","P":[{"A":"b"}]}]})",
          2, 1 },
        { "the last policy of a kind wins",
          R"([{"Type":"urlbypass","Version":"1","P":["a"]},)"
          R"({"Type":"urlbypass","Version":"2","P":["a","b","c"]}])", 3, none },
        { "numbers and blanks in a url array are skipped",
          R"({"Type":"urlbypass","Version":"1","P":[ 1, "a" , null ,"b"]})",
          2, none },
        { "empty url array installs an empty policy",
          R"({"Type":"urlbypass","Version":"1","P":[]})", 0, none },
    };

    for (const auto &c : cases) {
        // SetUp runs once for the whole table. Without a reset per row, a policy left by an
        // earlier row would still be counted, and a later document that also has version "1" would
        // be taken as already installed.
        unit::reset_state();
        apply_policy(c.doc);

        EXPECT_EQ(url_count(), c.urls) << c.name;
        EXPECT_EQ(header_count(), c.headers) << c.name;
    }
}


// The counters add up across the three documents, so each must raise its own: an unterminated url
// array, an unterminated header array, and a policy without a version.
TEST_F(Policy, ParseErrorsAreCounted)
{
    apply_policy(R"({"Type":"urlbypass","Version":"1","P":["a")");
    EXPECT_EQ(ngx_ext->log_stats.url_policy_parse_errors, 1u);

    apply_policy(R"({"Type":"headerbypass","Version":"1","P":[{"A":"b")");
    EXPECT_EQ(ngx_ext->log_stats.header_policy_parse_errors, 1u);

    apply_policy(R"({"Type":"urlbypass","P":["a"]})");
    EXPECT_EQ(ngx_ext->log_stats.policy_version_extract_errors, 1u);
}


TEST_F(Policy, AnyDifferentVersionReplaces)
{
    apply_policy(url_doc("2", R"("^/two")"));
    apply_policy(url_doc("1", R"("^/one")"));

    EXPECT_EQ(url_version(), "1");
    EXPECT_EQ(bypass("/one"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/two"), NGX_EXT_NOT_BYPASSED);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_policy_updated, 2u);
}


TEST_F(Policy, EmptyArrayClearsAndAbsentPolicyKeeps)
{
    apply_policy(url_doc("1", R"("^/a")"));
    apply_policy(header_doc("1", R"({"X-A": "1"})"));

    /* a document without a policy of a kind keeps that kind */
    apply_policy(url_doc("2", R"("^/b")"));
    EXPECT_EQ(bypass("/", {{"X-A", "1"}}), NGX_EXT_BYPASSED);

    apply_policy(url_doc("3", ""));
    apply_policy(header_doc("2", ""));

    EXPECT_EQ(url_count(), 0u);
    EXPECT_EQ(header_count(), 0u);
    EXPECT_EQ(bypass("/b", {{"X-A", "1"}}), NGX_EXT_NOT_BYPASSED);
}


TEST_F(Policy, EmptyPatternBypassesEverything)
{
    apply_policy(url_doc("1", R"("")"));

    EXPECT_EQ(bypass("/"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/any/thing"), NGX_EXT_BYPASSED);
}


TEST_F(Policy, EscapesInPatterns)
{
    /* one backslash before d is dropped: the letter d */
    apply_policy(url_doc("1", R"("^/\d$")"));
    EXPECT_EQ(bypass("/d"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/5"), NGX_EXT_NOT_BYPASSED);

    /* a doubled backslash keeps it: a digit */
    apply_policy(url_doc("2", R"("^/\\d$")"));
    EXPECT_EQ(bypass("/5"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/d"), NGX_EXT_NOT_BYPASSED);

    /* \/ and \" decode; the string does not end at an escaped quote */
    apply_policy(url_doc("3", R"("^\/q\"x$")"));
    EXPECT_EQ(bypass("/q\"x"), NGX_EXT_BYPASSED);

    /* \t and \n decode to their characters */
    apply_policy(url_doc("4", R"("^/a\tb$")"));
    EXPECT_EQ(bypass("/a\tb"), NGX_EXT_BYPASSED);
}


TEST_F(Policy, EscapedBackslashEndsAString)
{
    /* x and two escaped backslashes: the quote after them ends it */
    apply_policy(url_doc("1", R"("x\\\\", "^/y")"));
    EXPECT_EQ(ngx_ext->log_stats.url_policy_parse_errors, 0u);
    EXPECT_EQ(url_count(), 2u);
    EXPECT_EQ(bypass("/x\\"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/y"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/x"), NGX_EXT_NOT_BYPASSED);

    /* an odd run still escapes the quote */
    apply_policy(url_doc("2", R"("a\\\"b", "^/z")"));
    EXPECT_EQ(url_count(), 2u);
    EXPECT_EQ(bypass("/a\"b"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/z"), NGX_EXT_BYPASSED);

    /* a version ending in a backslash */
    apply_policy(url_doc(R"(v\\)", R"("^/v")"));
    EXPECT_EQ(url_version(), R"(v\\)");
    EXPECT_EQ(bypass("/v"), NGX_EXT_BYPASSED);

    /* a header value ending in a backslash, then a further member */
    apply_policy(header_doc("1", R"({"X-A": "v\\\\", "X-B": "w"})"));
    EXPECT_EQ(ngx_ext->log_stats.header_policy_parse_errors, 0u);
    EXPECT_EQ(header_count(), 1u);
    EXPECT_EQ(bypass("/", {{"X-A", "v\\"}}), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/", {{"X-B", "w"}}), NGX_EXT_NOT_BYPASSED);
}


TEST_F(Policy, PatternsAreCaseSensitiveAndUnanchored)
{
    apply_policy(url_doc("1", R"("admin")"));

    EXPECT_EQ(bypass("/x/admin/y"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/ADMIN"), NGX_EXT_NOT_BYPASSED);
}


TEST_F(Policy, HeaderNamesMatchWithoutCaseAndByLength)
{
    apply_policy(header_doc("1", R"({"user-agent": "^probe"}, {"X-A": "v"})"));

    EXPECT_EQ(bypass("/", {{"User-Agent", "probe/2"}}), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/", {{"User-Agent", "browser"}}), NGX_EXT_NOT_BYPASSED);
    EXPECT_EQ(bypass("/", {{"X-AB", "v"}}), NGX_EXT_NOT_BYPASSED);
    EXPECT_EQ(bypass("/", {{"X", "v"}}), NGX_EXT_NOT_BYPASSED);
    EXPECT_EQ(bypass("/", {{"x-a", "v"}}), NGX_EXT_BYPASSED);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_pattern_matched, 2u);
}


TEST_F(Policy, EveryHeaderOfEveryListPartIsTested)
{
    apply_policy(header_doc("1", R"({"X-Tag": "^deep$"})"));

    /* two headers per list part: the match sits in the third part */
    EXPECT_EQ(bypass("/", {{"X-Tag", "a"}, {"Accept", "*/*"},
                           {"X-Tag", "b"}, {"Host", "h"},
                           {"X-Tag", "deep"}}), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/", {{"X-Tag", "a"}, {"Accept", "*/*"},
                           {"X-Tag", "b"}}), NGX_EXT_NOT_BYPASSED);
}


TEST_F(Policy, UrlMatchIsCountedBeforeHeaders)
{
    apply_policy(url_doc("1", R"("^/both")"));
    apply_policy(header_doc("1", R"({"X-A": "1"})"));

    EXPECT_EQ(bypass("/both", {{"X-A", "1"}}), NGX_EXT_BYPASSED);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_pattern_matched, 1u);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_pattern_matched, 0u);
}


TEST_F(Policy, ScanDetails)
{
    /* the settings headers and no blank line: no document at all */
    ngx_str_t  s = unit::str("HTTP/1.1 200 OK\r\n"
                             R"({"Type":"urlbypass","Version":"1","P":["a"]})");
    ASSERT_EQ(process_policy_update(&s, unit::log()), NGX_OK);
    EXPECT_EQ(ngx_ext->url_bypass_policy.patterns, nullptr);

    /* "Type" in a header name of a skipped array starts no policy */
    std::string  doc = header_doc("1", R"({"Content-Type": "^text/x$"})");
    apply_policy(doc);
    apply_policy(doc);
    EXPECT_EQ(header_count(), 1u);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_policy_updated, 1u);
    EXPECT_EQ(bypass("/", {{"content-type", "text/x"}}), NGX_EXT_BYPASSED);

    /* a header object's further members are not patterns */
    apply_policy(header_doc("2", R"({"X-A": "1", "X-B": "2"})"));
    EXPECT_EQ(header_count(), 1u);
    EXPECT_EQ(bypass("/", {{"X-B", "2"}}), NGX_EXT_NOT_BYPASSED);
}


/*
 * A controller that repeats its document every heartbeat must not make a
 * worker grow, and replaced policies must be given back.
 */

TEST_F(Policy, RepeatedDocumentAllocatesNothing)
{
    std::string  doc = url_doc("v1", R"("^/a", "^/b")")
                       + header_doc("v1", R"({"X-A": "^1$"})");

    // The first call installs the policies and the second takes the path for a repeated document,
    // so one-time allocations of either are already part of the baseline.
    apply_policy(doc);
    apply_policy(doc);

    size_t  before = mallinfo2().uordblks;

    for (int i = 0; i < 20000; i++) {
        apply_policy(doc);
    }

    // An exact comparison: over 20000 rounds even a small block left behind per round would show
    // up.
    EXPECT_EQ(mallinfo2().uordblks, before);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_policy_updated, 1u);
}


TEST_F(Policy, ReplacedPoliciesAreReclaimed)
{
    auto  doc = [](int i) {
        std::string  v = std::to_string(i);
        return url_doc(v, R"("^/a[0-9]+", "^/static/.*\\.css$")")
               + header_doc(v, R"({"User-Agent": "^(probe|check)/[0-9]"})");
    };

    for (int i = 0; i < 200; i++) {
        apply_policy(doc(i));
    }

    size_t  before = mallinfo2().uordblks;

    for (int i = 200; i < 3200; i++) {
        apply_policy(doc(i));
    }

    size_t  after = mallinfo2().uordblks;

    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_policy_updated, 3200u);
    /* 3000 replacements of two pools with compiled patterns each */
    EXPECT_LT(after, before + 64 * 1024) << "before " << before
                                          << " after " << after;
    EXPECT_EQ(bypass("/a12"), NGX_EXT_BYPASSED);
}


TEST_F(Policy, PoolDestroyIsRepeatable)
{
    apply_policy(url_doc("1", R"("^/a")"));

    policy_pool_destroy(unit::cycle());
    EXPECT_EQ(ngx_ext->policy_pool, nullptr);
    EXPECT_EQ(ngx_ext->url_bypass_policy.patterns, nullptr);
    EXPECT_EQ(bypass("/a"), NGX_EXT_NOT_BYPASSED);

    policy_pool_destroy(unit::cycle());

    /* the pool comes back with the next document */
    apply_policy(url_doc("1", R"("^/a")"));
    EXPECT_NE(ngx_ext->policy_pool, nullptr);
    EXPECT_EQ(bypass("/a"), NGX_EXT_BYPASSED);
}


TEST_F(Policy, MutexIsCreatedOncePerProcess)
{
    ngx_conf_t  cf;

    ngx_memzero(&cf, sizeof(cf));
    cf.log = unit::log();

    /* a configuration read again: the mutex in use is left alone */
    EXPECT_EQ(init_policy_mutex(&cf), NGX_OK);

    {
        ngx_ext_mutex_guard_t  guard(&ngx_ext->policy_mutex, unit::log());
        EXPECT_TRUE(guard.locked());
        EXPECT_EQ(init_policy_mutex(&cf), NGX_OK);
        EXPECT_EQ(pthread_mutex_trylock(&ngx_ext->policy_mutex), EBUSY);
    }

    EXPECT_EQ(bypass("/"), NGX_EXT_NOT_BYPASSED);
}


/*
 * Patterns compiled on the heartbeat thread while the event loop matches,
 * also with nginx's own regex calls: neither may disturb the other.
 */

TEST_F(Policy, CompilingWhileMatching)
{
    std::atomic<bool>  stop(false);
    std::atomic<long>  matches(0);
    ngx_regex_compile_t rc;
    u_char              errstr[NGX_MAX_CONF_ERRSTR];
    ngx_pool_t         *pool = ngx_create_pool(4096, unit::log());

    ngx_memzero(&rc, sizeof(rc));
    rc.pattern = unit::str("^/loc/(a|b)+c$");
    rc.pool = pool;
    rc.err.len = sizeof(errstr);
    rc.err.data = errstr;
    ASSERT_EQ(ngx_regex_compile(&rc), NGX_OK);

    apply_policy(url_doc("0", R"("^/p0$")"));

    std::thread  loop([&] {
        ngx_str_t  s = unit::str("/loc/ababababababababababc");

        while (!stop) {
            /* a location match, as nginx runs it */
            if (ngx_regex_exec(rc.regex, &s, NULL, 0) >= 0) {
                matches++;
            }
            (void) bypass("/p1");
        }
    });

    for (int i = 0; i < 5000 && matches.load() == 0; i++) {
        usleep(1000);
    }

    long  before = matches.load();

    /*
     * At least 2000 swaps, and on until the matcher has run during them:
     * on a loaded machine the two threads may not meet in the first ones.
     */
    auto  give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);

    std::string  last;

    for (int i = 1; i < 2000 || (matches.load() == before
                                 && std::chrono::steady_clock::now()
                                    < give_up);
         i++)
    {
        std::string  v = std::to_string(i);
        last = v;
        apply_policy(url_doc(v, "\"^/p" + v + "$\", \"(x|y)*z{2,5}\""));
        apply_policy(header_doc(v, R"({"A": "^(q|r)+$"})"));
    }

    long  during = matches.load() - before;

    stop = true;
    loop.join();

    EXPECT_GT(before, 0);
    EXPECT_GT(during, 0) << "the two threads did not overlap";
    EXPECT_EQ(url_count(), 2u);
    EXPECT_EQ(bypass(("/p" + last).c_str()), NGX_EXT_BYPASSED);

    ngx_destroy_pool(pool);
}


/*
 * What a policy may hold and what a request's matching may cost: the
 * counters are read from a status slot of the test's own.
 */

class PolicyBounds : public Policy {
protected:
    void SetUp() override {
        Policy::SetUp();
        ngx_memzero(&slot_, sizeof(slot_));
        saved_ = ngx_ext->status_slot;
        ngx_ext->status_slot = &slot_;
        ngx_memzero(&ngx_ext->policy_refused_note, sizeof(ngx_ext_note_t));
        ngx_memzero(&ngx_ext->match_budget_note, sizeof(ngx_ext_note_t));
        ngx_memzero(&ngx_ext->match_limit_note, sizeof(ngx_ext_note_t));
    }

    void TearDown() override {
        ngx_ext->status_slot = saved_;
        Policy::TearDown();
    }

    ngx_atomic_uint_t count(ngx_ext_status_counter_e id) const {
        return slot_.counter[id];
    }

    ngx_ext_status_slot_t   slot_;
    ngx_ext_status_slot_t  *saved_;
};


/* n entries of the kind, only the last of which matches "/hit", X-T: hit */

static std::string
bound_doc(bool header, const std::string &version, size_t n,
          const std::string &entry)
{
    std::string  list;

    for (size_t i = 0; i + 1 < n; i++) {
        list += entry + ",";
    }

    if (header) {
        return header_doc(version, list + R"({"X-T": "^hit$"})");
    }

    return url_doc(version, list + R"("^/hit$")");
}


struct BoundCase {
    const char  *name;
    bool         header;
    size_t       n;
    const char  *entry;
    /* 0 installed, else the counter of its refusal */
    int          refused;
};


TEST_F(PolicyBounds, PoliciesPastABoundAreRefusedWhole)
{
    static const BoundCase  cases[] = {
        { "url at the count", false, 2048, R"("^/n$")", 0 },
        { "url past the count", false, 2049, R"("^/n$")", 1 },
        { "header at the count", true, 2048, R"({"N": "^n$"})", 0 },
        { "header past the count", true, 2049, R"({"N": "^n$"})", 1 },
        /* 40 KiB and more of code each */
        { "url past the size", false, 100, R"("(?:abcdefgh){1500}")", 2 },
        { "header past the size", true, 100,
          R"({"N": "(?:abcdefgh){1500}"})", 2 },
        { "url within the size", false, 40, R"("(?:abcdefgh){1500}")", 0 },
    };

    for (const BoundCase &c : cases) {
        SCOPED_TRACE(c.name);
        unit::reset_state();
        ngx_memzero(&slot_, sizeof(slot_));
        ngx_memzero(&ngx_ext->policy_refused_note, sizeof(ngx_ext_note_t));

        unit::LogCapture  cap;
        std::string       hdr = c.header ? "X-T" : "X-Other";

        apply_policy(c.header ? header_doc("1", R"({"X-T": "^old$"})")
                              : url_doc("1", R"("^/old$")"));
        apply_policy(bound_doc(c.header, "2", c.n, c.entry));

        std::string  version = c.header ? header_version() : url_version();
        ngx_int_t    hit = c.header ? bypass("/", {{"X-T", "hit"}})
                                    : bypass("/hit");
        ngx_int_t    old = c.header ? bypass("/", {{"X-T", "old"}})
                                    : bypass("/old");

        if (c.refused == 0) {
            EXPECT_EQ(version, "2");
            EXPECT_EQ(c.header ? header_count() : url_count(), c.n);
            EXPECT_EQ(hit, NGX_EXT_BYPASSED);
            EXPECT_EQ(old, NGX_EXT_NOT_BYPASSED);
            EXPECT_EQ(cap.count("bypass policy refused"), 0u);
            continue;
        }

        EXPECT_EQ(version, "1");
        EXPECT_EQ(c.header ? header_count() : url_count(), 1u);
        EXPECT_EQ(hit, NGX_EXT_NOT_BYPASSED);
        EXPECT_EQ(old, NGX_EXT_BYPASSED);
        EXPECT_EQ(count(NGX_EXT_STATUS_POLICY_REFUSED_PATTERNS),
                  c.refused == 1 ? 1u : 0u);
        EXPECT_EQ(count(NGX_EXT_STATUS_POLICY_REFUSED_SIZE),
                  c.refused == 2 ? 1u : 0u);
        EXPECT_EQ(cap.count("[error]"), 1u);
        EXPECT_EQ(cap.count(c.refused == 1 ? "2049 patterns, more than 2048"
                                           : "compile to more than 2097152"),
                  1u);

        /* the same refusal again at once: counted, not logged */
        apply_policy(bound_doc(c.header, "3", c.n, c.entry));
        EXPECT_EQ(count(NGX_EXT_STATUS_POLICY_REFUSED_PATTERNS)
                  + count(NGX_EXT_STATUS_POLICY_REFUSED_SIZE), 2u);
        EXPECT_EQ(cap.count("bypass policy refused"), 1u);
    }
}


TEST_F(PolicyBounds, RefusedPoliciesLeaveNothingBehind)
{
    apply_policy(url_doc("1", R"("^/old$")"));
    apply_policy(bound_doc(false, "2", 2049, R"("^/n$")"));
    apply_policy(bound_doc(false, "3", 100, R"("(?:abcdefgh){1500}")"));

    size_t  before = mallinfo2().uordblks;

    for (int i = 0; i < 20; i++) {
        apply_policy(bound_doc(false, std::to_string(4 + 2 * i), 5000,
                               R"("^/n$")"));
        apply_policy(bound_doc(false, std::to_string(5 + 2 * i), 100,
                               R"("(?:abcdefgh){1500}")"));
    }

    EXPECT_LT(mallinfo2().uordblks, before + 16 * 1024);
    EXPECT_EQ(url_version(), "1");
}


/* 1,500 patterns that each backtrack to their limit on the subject */

TEST_F(PolicyBounds, OneRequestsMatchingIsBudgeted)
{
    std::string  url, header;

    for (int i = 0; i < 1500; i++) {
        url += std::string(i ? "," : "") + R"("^/(a+)+$")";
        header += std::string(i ? "," : "") + R"({"X-E": "^(a|aa)+$"})";
    }

    apply_policy(url_doc("1", url) + header_doc("1", header));
    ASSERT_EQ(url_count(), 1500u);
    ASSERT_EQ(header_count(), 1500u);

    std::string        evil_uri = "/" + std::string(27, 'a') + "b";
    std::string        evil_value = std::string(40, 'a') + "b";
    ngx_str_t          uri = unit::str(evil_uri);
    ngx_uint_t         spent;
    unit::LogCapture   cap;

    auto  began = std::chrono::steady_clock::now();

    spent = 0;
    EXPECT_EQ(should_bypass_request(&uri, NULL, &spent, unit::log()),
              NGX_EXT_NOT_BYPASSED);

    /* the request's later calls match nothing and count nothing more */
    EXPECT_EQ(should_bypass_request(&uri, NULL, &spent, unit::log()),
              NGX_EXT_NOT_BYPASSED);

    /* a request of its own: the header repeated */
    std::vector<std::pair<std::string, std::string>>  headers(
        50, {"X-E", evil_value});
    EXPECT_EQ(bypass("/x", headers), NGX_EXT_NOT_BYPASSED);

    auto  took = std::chrono::steady_clock::now() - began;

    EXPECT_EQ(count(NGX_EXT_STATUS_MATCH_LIMITED_REQUEST), 2u);
    /* a budget of ten matches at their limit, per request */
    EXPECT_GE(count(NGX_EXT_STATUS_MATCH_LIMITED_PATTERN), 2u);
    EXPECT_LE(count(NGX_EXT_STATUS_MATCH_LIMITED_PATTERN), 20u);
    EXPECT_EQ(ngx_ext->log_stats.bypass_match_limited,
              count(NGX_EXT_STATUS_MATCH_LIMITED_PATTERN));
    EXPECT_EQ(cap.count("matching budget of 1000000 steps"), 1u);
    /* before: each of 1,500 patterns, and of 75,000 header matches */
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took)
                  .count(), 200);
}


TEST_F(PolicyBounds, OrdinaryPatternsAtTheBoundFitTheBudget)
{
    std::string  value(200, 'v');

    apply_policy(bound_doc(false, "1", 2048, R"("^/static/[a-z]+\\.css$")")
                 + bound_doc(true, "1", 2048, R"({"X-T": "^probe/[0-9]+$"})"));

    ASSERT_EQ(url_count(), 2048u);
    ASSERT_EQ(header_count(), 2048u);

    /* every pattern of both kinds matched, the last one of each */
    EXPECT_EQ(bypass("/hit"), NGX_EXT_BYPASSED);
    EXPECT_EQ(bypass("/x", {{"X-T", value}, {"X-T", "hit"}}),
              NGX_EXT_BYPASSED);
    EXPECT_EQ(count(NGX_EXT_STATUS_MATCH_LIMITED_REQUEST), 0u);
}
