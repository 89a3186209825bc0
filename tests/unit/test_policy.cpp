/* bypass policy documents, their installation and request matching */

#include "unit_support.h"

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

    EXPECT_EQ(bypass("/anything", {{"User-Agent", "x"}}), NGX_DONE);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_pattern_matched, 0u);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_pattern_matched, 0u);
    // With no array installed the check still runs and logs, once for this one call, instead of
    // failing on the null pointer.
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

    // The addresses are kept, not the contents: a policy rebuilt from the same document would have
    // equal contents and slip through a comparison by value.
    ngx_array_t  *installed = ngx_ext->url_bypass_policy.patterns;
    u_char       *version = ngx_ext->url_bypass_policy.version.data;

    apply_policy(doc);

    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_policy_updated, 1u);
    EXPECT_EQ(ngx_ext->url_bypass_policy.patterns, installed);
    EXPECT_EQ(ngx_ext->url_bypass_policy.version.data, version);

    EXPECT_EQ(bypass("/health"), NGX_OK);
    EXPECT_EQ(bypass("/static/app.js"), NGX_OK);
    // The closing $ of the first pattern rejects /healthz, and the ^ of the second rejects a path
    // with /static/ further in. That leaves two matches out of four requests for the counter
    // below.
    EXPECT_EQ(bypass("/healthz"), NGX_DONE);
    EXPECT_EQ(bypass("/x/static/"), NGX_DONE);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_pattern_matched, 2u);
}


// A url pattern that does not compile is dropped alone: of three patterns "(" fails, so two are
// installed and one error is counted and logged. Header policies behave differently, see
// BadHeaderPatternKeepsThePreviousPolicy.
TEST_F(Policy, BadUrlPatternIsLeftOutTheOthersStay)
{
    unit::LogCapture  cap;

    apply_policy(url_doc("1", R"("^/a", "(", "^/c")"));

    EXPECT_EQ(url_count(), 2u);
    EXPECT_EQ(ngx_ext->log_stats.policy_regex_compile_failed, 1u);
    EXPECT_EQ(cap.count("Regex compilation failed: "), 1u);
    EXPECT_EQ(cap.count("[error]"), 1u);
    EXPECT_EQ(bypass("/a"), NGX_OK);
    EXPECT_EQ(bypass("/c"), NGX_OK);
    EXPECT_EQ(bypass("/b"), NGX_DONE);
}


// A header policy is taken whole or not at all. In version 2 the X-A pattern is valid but "((" for
// X-B is not, so version 1 stays with its one pattern, the update counter stays at 1, and X-A
// bypasses nothing.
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
    EXPECT_EQ(bypass("/", {{"user-agent", "probe/1"}}), NGX_OK);
    EXPECT_EQ(bypass("/", {{"X-A", "ok"}}), NGX_DONE);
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


// Versions are compared for being different, not for being newer: "1" arriving after "2" replaces
// it and counts as a second update.
TEST_F(Policy, AnyDifferentVersionReplaces)
{
    apply_policy(url_doc("2", R"("^/two")"));
    apply_policy(url_doc("1", R"("^/one")"));

    EXPECT_EQ(url_version(), "1");
    EXPECT_EQ(bypass("/one"), NGX_OK);
    EXPECT_EQ(bypass("/two"), NGX_DONE);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_policy_updated, 2u);
}


TEST_F(Policy, EmptyArrayClearsAndAbsentPolicyKeeps)
{
    apply_policy(url_doc("1", R"("^/a")"));
    apply_policy(header_doc("1", R"({"X-A": "1"})"));

    /* a document without a policy of a kind keeps that kind */
    apply_policy(url_doc("2", R"("^/b")"));
    EXPECT_EQ(bypass("/", {{"X-A", "1"}}), NGX_OK);

    // An empty array under a new version is a policy of its own and replaces the old patterns. The
    // counts below are therefore 0 and not (size_t) -1.
    apply_policy(url_doc("3", ""));
    apply_policy(header_doc("2", ""));

    EXPECT_EQ(url_count(), 0u);
    EXPECT_EQ(header_count(), 0u);
    // The request carries both the path and the header that matched before, so one call shows that
    // both kinds are cleared.
    EXPECT_EQ(bypass("/b", {{"X-A", "1"}}), NGX_DONE);
}


// An empty regex matches at the start of any subject, so a single "" in the array turns the bypass
// on for every path.
TEST_F(Policy, EmptyPatternBypassesEverything)
{
    apply_policy(url_doc("1", R"("")"));

    EXPECT_EQ(bypass("/"), NGX_OK);
    EXPECT_EQ(bypass("/any/thing"), NGX_OK);
}


// Raw string literals pass backslashes through, so the text between the parentheses is what the
// document contains. Each step uses a new version, because a repeated one would leave the previous
// pattern installed.
TEST_F(Policy, EscapesInPatterns)
{
    /* one backslash before d is dropped: the letter d */
    apply_policy(url_doc("1", R"("^/\d$")"));
    EXPECT_EQ(bypass("/d"), NGX_OK);
    EXPECT_EQ(bypass("/5"), NGX_DONE);

    /* a doubled backslash keeps it: a digit */
    apply_policy(url_doc("2", R"("^/\\d$")"));
    EXPECT_EQ(bypass("/5"), NGX_OK);
    EXPECT_EQ(bypass("/d"), NGX_DONE);

    /* \/ and \" decode; the string does not end at an escaped quote */
    apply_policy(url_doc("3", R"("^\/q\"x$")"));
    EXPECT_EQ(bypass("/q\"x"), NGX_OK);

    /* \t and \n decode to their characters */
    apply_policy(url_doc("4", R"("^/a\tb$")"));
    EXPECT_EQ(bypass("/a\tb"), NGX_OK);
}


TEST_F(Policy, EscapedBackslashEndsAString)
{
    /* x and two escaped backslashes: the quote after them ends it */
    apply_policy(url_doc("1", R"("x\\\\", "^/y")"));
    EXPECT_EQ(ngx_ext->log_stats.url_policy_parse_errors, 0u);
    EXPECT_EQ(url_count(), 2u);
    // The four backslashes of the document decode to two, which the regex reads as one literal
    // backslash. The path is /x followed by one backslash, and /x alone does not match.
    EXPECT_EQ(bypass("/x\\"), NGX_OK);
    EXPECT_EQ(bypass("/y"), NGX_OK);
    EXPECT_EQ(bypass("/x"), NGX_DONE);

    /* an odd run still escapes the quote */
    apply_policy(url_doc("2", R"("a\\\"b", "^/z")"));
    EXPECT_EQ(url_count(), 2u);
    // Three backslashes and a quote decode to one backslash and a quote, which the regex reads as
    // a plain quote.
    EXPECT_EQ(bypass("/a\"b"), NGX_OK);
    EXPECT_EQ(bypass("/z"), NGX_OK);

    /* a version ending in a backslash */
    apply_policy(url_doc(R"(v\\)", R"("^/v")"));
    // The version is stored as it stands in the document, with both backslashes, unlike the
    // patterns, which are decoded.
    EXPECT_EQ(url_version(), R"(v\\)");
    EXPECT_EQ(bypass("/v"), NGX_OK);

    /* a header value ending in a backslash, then a further member */
    apply_policy(header_doc("1", R"({"X-A": "v\\\\", "X-B": "w"})"));
    EXPECT_EQ(ngx_ext->log_stats.header_policy_parse_errors, 0u);
    // One object gives one pattern, from its first member. X-B is passed over, but the scan has to
    // get across it without a parse error.
    EXPECT_EQ(header_count(), 1u);
    EXPECT_EQ(bypass("/", {{"X-A", "v\\"}}), NGX_OK);
    EXPECT_EQ(bypass("/", {{"X-B", "w"}}), NGX_DONE);
}


TEST_F(Policy, PatternsAreCaseSensitiveAndUnanchored)
{
    apply_policy(url_doc("1", R"("admin")"));

    EXPECT_EQ(bypass("/x/admin/y"), NGX_OK);
    EXPECT_EQ(bypass("/ADMIN"), NGX_DONE);
}


// Names are compared without regard to case and over their full length: X-A matches neither the
// longer X-AB nor the shorter X. Two of the five requests match, which is the count checked at the
// end.
TEST_F(Policy, HeaderNamesMatchWithoutCaseAndByLength)
{
    apply_policy(header_doc("1", R"({"user-agent": "^probe"}, {"X-A": "v"})"));

    EXPECT_EQ(bypass("/", {{"User-Agent", "probe/2"}}), NGX_OK);
    EXPECT_EQ(bypass("/", {{"User-Agent", "browser"}}), NGX_DONE);
    EXPECT_EQ(bypass("/", {{"X-AB", "v"}}), NGX_DONE);
    EXPECT_EQ(bypass("/", {{"X", "v"}}), NGX_DONE);
    EXPECT_EQ(bypass("/", {{"x-a", "v"}}), NGX_OK);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_pattern_matched, 2u);
}


// A header with the right name and a value that does not match must not end the search: "a" and
// "b" are tried before "deep" is found. The second request runs out of headers and gives NGX_DONE.
TEST_F(Policy, EveryHeaderOfEveryListPartIsTested)
{
    apply_policy(header_doc("1", R"({"X-Tag": "^deep$"})"));

    /* two headers per list part: the match sits in the third part */
    EXPECT_EQ(bypass("/", {{"X-Tag", "a"}, {"Accept", "*/*"},
                           {"X-Tag", "b"}, {"Host", "h"},
                           {"X-Tag", "deep"}}), NGX_OK);
    EXPECT_EQ(bypass("/", {{"X-Tag", "a"}, {"Accept", "*/*"},
                           {"X-Tag", "b"}}), NGX_DONE);
}


// The request would match both policies. The url match settles it, so the header counter stays at
// 0.
TEST_F(Policy, UrlMatchIsCountedBeforeHeaders)
{
    apply_policy(url_doc("1", R"("^/both")"));
    apply_policy(header_doc("1", R"({"X-A": "1"})"));

    EXPECT_EQ(bypass("/both", {{"X-A", "1"}}), NGX_OK);
    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_pattern_matched, 1u);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_pattern_matched, 0u);
}


TEST_F(Policy, ScanDetails)
{
    /* the settings headers and no blank line: no document at all */
    ngx_str_t  s = unit::str("HTTP/1.1 200 OK\r\n"
                             R"({"Type":"urlbypass","Version":"1","P":["a"]})");
    // Finding no document is not an error: the call returns NGX_OK and leaves the policy
    // uninstalled.
    ASSERT_EQ(process_policy_update(&s, unit::log()), NGX_OK);
    EXPECT_EQ(ngx_ext->url_bypass_policy.patterns, nullptr);

    /* "Type" in a header name of a skipped array starts no policy */
    std::string  doc = header_doc("1", R"({"Content-Type": "^text/x$"})");
    apply_policy(doc);
    // The second pass matters here: the version is already installed, so the array is skipped and
    // the scan runs over the text of "Content-Type".
    apply_policy(doc);
    EXPECT_EQ(header_count(), 1u);
    EXPECT_EQ(ngx_ext->log_stats.header_bypass_policy_updated, 1u);
    EXPECT_EQ(bypass("/", {{"content-type", "text/x"}}), NGX_OK);

    /* a header object's further members are not patterns */
    apply_policy(header_doc("2", R"({"X-A": "1", "X-B": "2"})"));
    EXPECT_EQ(header_count(), 1u);
    EXPECT_EQ(bypass("/", {{"X-B", "2"}}), NGX_DONE);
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
    // Both kinds get the same new version, so each call replaces two policies. The doubled
    // backslash reaches the regex as an escaped dot.
    auto  doc = [](int i) {
        std::string  v = std::to_string(i);
        return url_doc(v, R"("^/a[0-9]+", "^/static/.*\\.css$")")
               + header_doc(v, R"({"User-Agent": "^(probe|check)/[0-9]"})");
    };

    // 200 replacements come before the baseline, so that the heap has settled into the pattern of
    // freeing one policy and building the next.
    for (int i = 0; i < 200; i++) {
        apply_policy(doc(i));
    }

    size_t  before = mallinfo2().uordblks;

    for (int i = 200; i < 3200; i++) {
        apply_policy(doc(i));
    }

    // Growth must stay below 64 KiB. Spread over 3000 rounds that is less than 22 bytes a round,
    // so a pool or compiled pattern kept each time would go far beyond it.
    size_t  after = mallinfo2().uordblks;

    EXPECT_EQ(ngx_ext->log_stats.uri_bypass_policy_updated, 3200u);
    /* 3000 replacements of two pools with compiled patterns each */
    EXPECT_LT(after, before + 64 * 1024) << "before " << before
                                          << " after " << after;
    EXPECT_EQ(bypass("/a12"), NGX_OK);
}


TEST_F(Policy, PoolDestroyIsRepeatable)
{
    apply_policy(url_doc("1", R"("^/a")"));

    policy_pool_destroy(unit::cycle());
    EXPECT_EQ(ngx_ext->policy_pool, nullptr);
    EXPECT_EQ(ngx_ext->url_bypass_policy.patterns, nullptr);
    EXPECT_EQ(bypass("/a"), NGX_DONE);

    // A second destroy finds the pool pointer already null and has to cope with that.
    policy_pool_destroy(unit::cycle());

    /* the pool comes back with the next document */
    apply_policy(url_doc("1", R"("^/a")"));
    // The document has the same version as before the destroy and still takes effect, so the
    // destroy must also have forgotten the installed version.
    EXPECT_NE(ngx_ext->policy_pool, nullptr);
    EXPECT_EQ(bypass("/a"), NGX_OK);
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
        // EBUSY shows that the lock taken by the guard is still held. Had the mutex been
        // initialised again, trylock could have taken it.
        EXPECT_EQ(pthread_mutex_trylock(&ngx_ext->policy_mutex), EBUSY);
    }

    EXPECT_EQ(bypass("/"), NGX_DONE);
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
    // Holds the regex the matcher thread runs, so it has to outlive that thread and is destroyed
    // after the join.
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

    // Waits up to about five seconds, in steps of 1 ms, for the first match, so that the swaps do
    // not start before the matcher is running.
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

    // The first condition holds whatever the clock says. The deadline limits just the extra
    // rounds, which run while the match count has not moved since the baseline.
    for (int i = 1; i < 2000 || (matches.load() == before
                                 && std::chrono::steady_clock::now()
                                    < give_up);
         i++)
    {
        // A new version each round forces a real compile and swap. The number is also part of the
        // pattern: round 7 installs ^/p7$.
        std::string  v = std::to_string(i);
        last = v;
        apply_policy(url_doc(v, "\"^/p" + v + "$\", \"(x|y)*z{2,5}\""));
        apply_policy(header_doc(v, R"({"A": "^(q|r)+$"})"));
    }

    long  during = matches.load() - before;

    // The thread uses local variables by reference and must be joined before they go. Until then
    // the test uses no ASSERT, because an early return with a joinable std::thread would end the
    // process.
    stop = true;
    loop.join();

    EXPECT_GT(before, 0);
    EXPECT_GT(during, 0) << "the two threads did not overlap";
    EXPECT_EQ(url_count(), 2u);
    // The path comes from the last round, so a match shows that the final swap took effect.
    EXPECT_EQ(bypass(("/p" + last).c_str()), NGX_OK);

    ngx_destroy_pool(pool);
}
