/* the statistics report: its request, and what a failed exchange leaves */

#include "unit_support.h"

#include <chrono>


class Stats : public ::testing::Test {
protected:
    void SetUp() override {
        unit::reset_state();
        saved_api_ = remote_stats_api;
        ngx_str_null(&remote_stats_api);
    }

    void TearDown() override {
        remote_stats_api = saved_api_;
        unit::reset_state();
    }

    /* one report built; returns its request, which Content-Length covers */
    unit::HttpRequest report() {
        size_t             n = ngx_ext_form_stats(unit::log());
        std::string        raw = unit::stats_request(n);
        unit::HttpRequest  r = unit::parse_request(raw);

        EXPECT_GT(n, 0u);

        for (const auto &h : r.headers) {
            if (h.first == "Content-Length") {
                EXPECT_EQ(h.second, std::to_string(r.body.size())) << raw;
            }
        }

        return r;
    }

    static unit::JsonValue json(const std::string &body) {
        unit::JsonValue  v;
        std::string      err;

        EXPECT_TRUE(unit::parse_json(body, &v, &err)) << err << ": " << body;

        return v;
    }

    // Returns the first member with that key, or null when it is absent. The pointer leads into v
    // and is good only as long as v lives.
    static const unit::JsonValue *member(const unit::JsonValue &v,
                                         const std::string &key) {
        for (const auto &m : v.members) {
            if (m.first == key) {
                return &m.second;
            }
        }
        return nullptr;
    }

    ngx_str_t  saved_api_;
};


TEST_F(Stats, EmptyPeriodReportsEmptyObjects)
{
    unit::HttpRequest  r = report();

    // Compared as exact text, including the blank after the pid. Counters at zero are left out, so
    // both objects are empty.
    EXPECT_EQ(r.body, "{\"worker\":{\"pid\":" + std::to_string(getpid())
                      + " },\"access\":{},\"auth\":{}}");
    json(r.body);
}


TEST_F(Stats, RequestLineAndHeaders)
{
    ngx_ext->instance_name = unit::str("blue");

    unit::HttpRequest  r = report();

    EXPECT_EQ(r.line, "POST /nginxstats HTTP/1.1");

    std::vector<std::pair<std::string, std::string>>  expect = {
        { "Host", NGX_EXT_SERVICE_HOST },
        { "Content-Type", "application/json" },
        { "Content-Length", std::to_string(r.body.size()) },
        { "X-Qv-Sensor-Host", "web-01" },
        { "X-Qv-Sensor-Instance", "blue" },
    };

    // Comparing the vectors checks the order of the headers as well as their values.
    EXPECT_EQ(r.headers, expect);

    ngx_str_null(&ngx_ext->instance_name);
    remote_stats_api = unit::str("/custom/stats?x=1");

    r = report();

    EXPECT_EQ(r.line, "POST /custom/stats?x=1 HTTP/1.1");
    // One fewer than before: without an instance name that header is left out entirely, not sent
    // empty.
    EXPECT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers.back().first, "X-Qv-Sensor-Host");

    /* an empty value falls back to the default path */
    remote_stats_api.len = 0;
    EXPECT_EQ(report().line, "POST /nginxstats HTTP/1.1");
}


TEST_F(Stats, NonZeroCountersInKeyOrderWithFullValues)
{
    ngx_ext->log_stats.msg_sent = 2147483648UL;
    ngx_ext->log_stats.socket_reads = 18446744073709551615UL;
    ngx_ext->log_stats.get_forwarded_for_failed = 3;
    ngx_ext->log_stats.policy_json_extract_failed = 1;
    ngx_ext->log_stats.http_resp_incomplete = 9;        /* cleared, not reported */
    ngx_ext->auth_stats.req = 5;
    ngx_ext->auth_stats.log_skipped_in_backoff = 6;
    ngx_ext->auth_stats.req_ok = 7;                     /* cleared, not reported */

    unit::HttpRequest  r = report();
    unit::JsonValue    v = json(r.body);

    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[0].first, "worker");
    EXPECT_EQ(member(v.members[0].second, "pid")->number,
              (unsigned long long) getpid());
    EXPECT_EQ(v.members[1].first, "access");
    EXPECT_EQ(v.members[2].first, "auth");

    const auto  &access = v.members[1].second.members;
    ASSERT_EQ(access.size(), 4u) << r.body;
    EXPECT_EQ(access[0].first, "msg_sent");
    EXPECT_EQ(access[0].second.number, 2147483648ULL);
    EXPECT_EQ(access[1].first, "forwarded_for_failed");
    EXPECT_EQ(access[1].second.number, 3u);
    EXPECT_EQ(access[2].first, "socket_reads");
    EXPECT_EQ(access[2].second.number, 18446744073709551615ULL);
    EXPECT_EQ(access[3].first, "policy_json_extract_failed");

    const auto  &auth = v.members[2].second.members;
    ASSERT_EQ(auth.size(), 2u) << r.body;
    EXPECT_EQ(auth[0].first, "reqs");
    EXPECT_EQ(auth[0].second.number, 5u);
    EXPECT_EQ(auth[1].first, "log_skipped_in_backoff");

    EXPECT_NE(r.body.find("\"reqs\":5,\"log_skipped_in_backoff\":6}}"),
              std::string::npos) << r.body;

    /* reported and unreported counters alike start again from zero */
    EXPECT_EQ(ngx_ext->log_stats.get_forwarded_for_failed, 0u);
    EXPECT_EQ(ngx_ext->log_stats.http_resp_incomplete, 0u);
    EXPECT_EQ(ngx_ext->auth_stats.req, 0u);
    EXPECT_EQ(ngx_ext->auth_stats.req_ok, 0u);
}


TEST_F(Stats, EveryKeyOnceWhenEveryCounterIsSet)
{
    ngx_atomic_t  *a = (ngx_atomic_t *) &ngx_ext->log_stats;
    ngx_atomic_t  *b = (ngx_atomic_t *) &ngx_ext->auth_stats;

    for (size_t i = 0; i < sizeof(ngx_ext->log_stats) / sizeof(ngx_atomic_t); i++) {
        a[i] = 4000000000UL + i;
    }

    for (size_t i = 0; i < sizeof(ngx_ext->auth_stats) / sizeof(ngx_atomic_t); i++) {
        b[i] = 1;
    }

    unit::HttpRequest  r = report();
    unit::JsonValue    v = json(r.body);

    EXPECT_EQ(v.members[1].second.members.size(), 68u);
    EXPECT_EQ(v.members[2].second.members.size(), 25u);
    EXPECT_EQ(v.members[1].second.members.front().first, "msg_sent");
    EXPECT_EQ(v.members[1].second.members.back().first,
              "cfg_sync_send_fail");
    EXPECT_EQ(v.members[2].second.members.back().first,
              "log_skipped_in_backoff");
    EXPECT_EQ(member(v.members[1].second, "msg_sent")->number, 4000000000ULL);
    EXPECT_EQ(member(v.members[1].second, "forwarded_proto_failed")->number,
              4000000000ULL + offsetof(ngx_ext_access_log_stats_t,
                                       get_forwarded_proto_failed) / 8);
}


TEST_F(Stats, OversizedNamesAndPathStayInTheBuffers)
{
    unit::LogCapture  cap;
    std::string       instance(40000, 'i');
    std::string       path = "/" + std::string(150, 'p');

    ngx_ext->instance_name = unit::str(instance);
    remote_stats_api = unit::str(path);

    unit::HttpRequest  r = report();

    // The path has 151 characters and is cut to 99, the slash and 98 letters.
    EXPECT_EQ(r.line, "POST " + path.substr(0, 99) + " HTTP/1.1");
    // An instance name that does not fit costs its own header. The header before it is then the
    // last one, and the body is still valid JSON.
    EXPECT_EQ(r.headers.back().first, "X-Qv-Sensor-Host");
    json(r.body);
    EXPECT_EQ(cap.count("does not fit the request buffer"), 1u);

    report();
    // The count is still 1 after a second report with the same name, so the message is not
    // repeated for each report.
    EXPECT_EQ(cap.count("does not fit the request buffer"), 1u);
}


/*
 * Increments made while reports are taken all show up in some report or
 * are still pending afterwards: the read and the reset are one step.
 */

TEST_F(Stats, ResetLosesNoConcurrentIncrement)
{
    const int                  threads = 4, per_thread = 200000;
    std::vector<std::thread>   ts;
    std::atomic<int>           running(threads);
    unsigned long long         hits = 0, reqs = 0;

    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < per_thread; i++) {
                ngx_ext_count(ngx_ext->log_stats.hdr_filter_hit);
                ngx_ext_count(ngx_ext->auth_stats.req);
            }
            running--;
        });
    }

    /* reports are taken while the threads count, bounded in time */
    auto  deadline = std::chrono::steady_clock::now()
                     + std::chrono::seconds(20);

    for (int i = 0; i < 3 || running > 0; i++) {
        unit::JsonValue  v = json(report().body);

        if (auto m = member(v.members[1].second, "hdr_filter_hit")) {
            hits += m->number;
        }

        if (auto m = member(v.members[2].second, "reqs")) {
            reqs += m->number;
        }

        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the counting threads did not end in time";
            break;
        }
    }

    for (auto &t : ts) {
        t.join();
    }

    hits += ngx_ext->log_stats.hdr_filter_hit;
    reqs += ngx_ext->auth_stats.req;

    EXPECT_EQ(hits, (unsigned long long) threads * per_thread);
    EXPECT_EQ(reqs, (unsigned long long) threads * per_thread);
}


/*
 * An exchange that fails at its connect(): the report it took is gone, its
 * failure is counted and goes out with the next one.
 */

TEST_F(Stats, FailedSendsAreCountedAndCarriedToTheNextReport)
{
    ngx_ext_access_log_stats_conf_t  tcf;

    ngx_memzero(&tcf, sizeof(tcf));

    {
        unit::RefusedController  ctl;

        ctl.use();
        ngx_ext->log_stats.tasks_enqueued = 12;

        ngx_access_log_trigger_msg(&tcf, STATS);
        ngx_access_log_trigger_msg(&tcf, HB);

        EXPECT_EQ(ctl.count(NGX_EXT_STATUS_REPORTS_FAILED), 1u);
        EXPECT_EQ(ctl.count(NGX_EXT_STATUS_HEARTBEATS_FAILED), 1u);
    }

    EXPECT_EQ(ngx_ext->log_stats.stats_send_fail, 1u);
    EXPECT_EQ(ngx_ext->log_stats.cfg_sync_send_fail, 1u);
    /* read before the send failed: that period's values are gone */
    EXPECT_EQ(ngx_ext->log_stats.tasks_enqueued, 0u);

    unit::JsonValue  v = json(report().body);
    EXPECT_EQ(member(v.members[1].second, "stats_send_fail")->number, 1u);
    EXPECT_EQ(member(v.members[1].second, "cfg_sync_send_fail")->number, 1u);
    EXPECT_EQ(member(v.members[1].second, "tasks_enqueued"), nullptr);
}
