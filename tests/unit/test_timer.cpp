/*
 * The monitoring timer: what each 5-second tick starts.  The controller
 * refuses, so that each exchange a tick starts has ended, failed, when the
 * tick returns, and none waits behind another.
 */

#include "unit_support.h"

#include <memory>


class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        unit::reset_state();
        ngx_memzero(&tcf_, sizeof(tcf_));
        tcf_.event.handler = ngx_access_log_timer_handler;
        tcf_.event.data = &tcf_;
        tcf_.event.log = unit::log();
        ctl_.reset(new unit::RefusedController());
        ctl_->use();

        /* both reports due at once: the worker's tick counts start at 0 */
        tcf_.stats_period = 1;
        tcf_.hb_period = 1;
        ticks(1);
        tcf_.stats_period = 0;
        tcf_.hb_period = 0;
        ngx_del_timer(&tcf_.event);
        ngx_memzero(&ngx_ext->log_stats, sizeof(ngx_ext->log_stats));
    }

    void TearDown() override {
        if (tcf_.event.timer_set) {
            ngx_del_timer(&tcf_.event);
        }

        ngx_exiting = 0;
        ngx_terminate = 0;
        ngx_quit = 0;
        ngx_process = NGX_PROCESS_WORKER;
        ctl_.reset();
        unit::reset_state();
    }

    /* runs n ticks; returns what each started, S for STATS and H for HB */
    std::vector<std::string> ticks(int n) {
        std::vector<std::string>  out;

        for (int i = 0; i < n; i++) {
            ngx_atomic_uint_t  s, h;

            s = ctl_->count(NGX_EXT_STATUS_REPORTS_FAILED);
            h = ctl_->count(NGX_EXT_STATUS_HEARTBEATS_FAILED);

            ngx_access_log_timer_handler(&tcf_.event);

            s = ctl_->count(NGX_EXT_STATUS_REPORTS_FAILED) - s;
            h = ctl_->count(NGX_EXT_STATUS_HEARTBEATS_FAILED) - h;

            out.push_back(std::string(s, 'S') + std::string(h, 'H'));
        }

        EXPECT_EQ(ctl_->count(NGX_EXT_STATUS_REPORTS_SENT), 0u);
        EXPECT_EQ(ctl_->count(NGX_EXT_STATUS_HEARTBEATS_SENT), 0u);

        return out;
    }

    ngx_ext_access_log_stats_conf_t          tcf_;
    std::unique_ptr<unit::RefusedController>  ctl_;
};


using V = std::vector<std::string>;


TEST_F(Timer, PeriodsRoundUpToWholeTicks)
{
    // At 5000 ms a tick, 7000 takes two ticks and 5000 takes one, so STATS joins HB on ticks 2, 4
    // and 6.
    tcf_.stats_period = 7000;
    tcf_.hb_period = 5000;

    EXPECT_EQ(ticks(6), V({ "H", "SH", "H", "SH", "H", "SH" }));
    EXPECT_TRUE(tcf_.event.timer_set);
}


TEST_F(Timer, ShortPeriodIsOneTickAndDefaultsAreSlow)
{
    tcf_.stats_period = 1000;
    tcf_.hb_period = 1;
    EXPECT_EQ(ticks(2), V({ "SH", "SH" }));

    // Run by hand to bring the counts back to zero in the middle of the test.
    TearDown();
    SetUp();

    // 60000 / 5000 is 12 ticks and 30000 / 5000 is 6, so HB is due at indexes 5 and 11, STATS at
    // 11, and the other ten ticks are empty.
    tcf_.stats_period = 60000;
    tcf_.hb_period = 30000;
    V  t = ticks(12);
    EXPECT_EQ(t[5], "H");
    EXPECT_EQ(t[11], "SH");
    EXPECT_EQ(std::count(t.begin(), t.end(), ""), 10);
}


TEST_F(Timer, ZeroTurnsOneOff)
{
    tcf_.stats_period = 0;
    tcf_.hb_period = 5000;
    EXPECT_EQ(ticks(3), V({ "H", "H", "H" }));

    tcf_.stats_period = 5000;
    tcf_.hb_period = 0;
    EXPECT_EQ(ticks(3), V({ "S", "S", "S" }));
}


TEST_F(Timer, NothingWithoutAServerAndTheCountStandsStill)
{
    tcf_.stats_period = 10000;
    tcf_.hb_period = 10000;

    ngx_str_null(&ngx_ext->remote_logging_stat_server);
    EXPECT_EQ(ticks(5), V({ "", "", "", "", "" }));
    EXPECT_TRUE(tcf_.event.timer_set) << "ticks on without a server";

    ctl_->use();
    EXPECT_EQ(ticks(2), V({ "", "SH" }));
}


/* a server named, but no endpoint installed: the ticks count, nothing starts */

TEST_F(Timer, NothingStartsWithoutAnInstalledEndpoint)
{
    unit::LogCapture  cap;

    tcf_.stats_period = 5000;
    tcf_.hb_period = 10000;

    ngx_ext_controller_init(NULL, NULL);
    EXPECT_EQ(ticks(2), V({ "", "" }));
    EXPECT_EQ(ngx_ext->log_stats.stats_send_fail, 0u);
    EXPECT_EQ(ngx_ext->log_stats.cfg_sync_send_fail, 0u);
    EXPECT_EQ(cap.count("controller"), 0u) << cap.text();
}


/* each exchange a tick starts is told once, and its failure counted */

TEST_F(Timer, EachStartedExchangeFailsOnceAndIsCounted)
{
    unit::LogCapture  cap;

    tcf_.stats_period = 5000;
    tcf_.hb_period = 5000;

    EXPECT_EQ(ticks(3), V({ "SH", "SH", "SH" }));
    EXPECT_EQ(cap.count("[error]"), 6u) << cap.text();
    EXPECT_EQ(cap.count("is down (connect() failed"), 6u) << cap.text();
    EXPECT_EQ(cap.count("[alert]") + cap.count("[crit]"), 0u) << cap.text();

    /* the last report took the earlier failures; its own came after */
    EXPECT_EQ(ngx_ext->log_stats.stats_send_fail, 1u);
    EXPECT_EQ(ngx_ext->log_stats.cfg_sync_send_fail, 1u);
    EXPECT_EQ(ngx_ext->log_stats.transport_init_failed, 2u);
}


TEST_F(Timer, ShutdownEndsTheTimerWithoutStarting)
{
    tcf_.stats_period = 5000;
    tcf_.hb_period = 5000;

    ngx_exiting = 1;
    EXPECT_EQ(ticks(1), V({ "" }));
    EXPECT_FALSE(tcf_.event.timer_set);
    ngx_exiting = 0;

    ngx_quit = 1;
    EXPECT_EQ(ticks(1), V({ "" }));
    EXPECT_FALSE(tcf_.event.timer_set);
    ngx_quit = 0;

    ngx_terminate = 1;
    EXPECT_EQ(ticks(1), V({ "" }));
    EXPECT_FALSE(tcf_.event.timer_set);
}


TEST_F(Timer, ArmedOnlyInAWorkerAndRemovedAtExit)
{
    ngx_http_conf_ctx_t   ctx;
    int                   core_conf;
    void                 *main_conf[2] = { &tcf_, &core_conf };
    std::vector<void *>   conf_ctx(ngx_max_module + 1, nullptr);
    ngx_cycle_t          *cycle = unit::cycle();
    void               ****saved_conf = cycle->conf_ctx;
    ngx_uint_t            saved_index = tapwell.ctx_index;
    ngx_uint_t            saved_core = ngx_http_core_module.ctx_index;

    ASSERT_LT(ngx_http_module.index, conf_ctx.size());

    ngx_memzero(&ctx, sizeof(ctx));
    ctx.main_conf = main_conf;
    tapwell.ctx_index = 0;
    ngx_http_core_module.ctx_index = 1;
    cycle->conf_ctx = (void ****) conf_ctx.data();

    /* the settings the configuration holds are installed at start */
    tcf_.settings.sampling_rate = 42;
    tcf_.settings.stats_server = unit::str("127.0.0.1:9");
    tcf_.settings.num_socket_conns = 1;

    /* no http block: no timer */
    EXPECT_EQ(ngx_tapwell_init_process(cycle), NGX_OK);
    EXPECT_FALSE(tcf_.event.timer_set);

    conf_ctx[ngx_http_module.index] = &ctx;

    struct {
        ngx_uint_t  process;
        bool        installs, arms;
    } const  cases[] = {
        { NGX_PROCESS_MASTER, false, false },
        { NGX_PROCESS_HELPER, false, false },
        { NGX_PROCESS_SINGLE, true, false },
        { NGX_PROCESS_WORKER, true, true },
    };

    for (const auto &c : cases) {
        ngx_process = c.process;
        tcf_.event.handler = NULL;
        ngx_ext->sampling_rate.store(0);

        EXPECT_EQ(ngx_tapwell_init_process(cycle), NGX_OK);
        EXPECT_EQ((bool) tcf_.event.timer_set, c.arms) << c.process;
        EXPECT_EQ(ngx_ext->sampling_rate.load(), c.installs ? 42u : 0u)
            << c.process;
    }

    EXPECT_EQ(tcf_.event.handler, ngx_access_log_timer_handler);
    EXPECT_EQ(tcf_.event.data, &tcf_);
    EXPECT_TRUE(tcf_.event.cancelable);

    ngx_tapwell_exit_process(cycle);
    EXPECT_FALSE(tcf_.event.timer_set);

    cycle->conf_ctx = saved_conf;
    tapwell.ctx_index = saved_index;
    ngx_http_core_module.ctx_index = saved_core;
}


/*
 * The sampler: at 25 percent it takes the 1st, 5th, 9th ... request of
 * each second.  The second is the cached clock, set here by hand.
 */

TEST_F(Timer, SamplerTakesEveryFourthRequestOfEachSecond)
{
    // The clock is pointed at a local variable and must be put back before the test returns.
    volatile ngx_time_t  *saved = ngx_cached_time;
    ngx_time_t            now;
    ngx_http_request_t    r;

    ngx_memzero(&now, sizeof(now));
    ngx_memzero(&r, sizeof(r));
    now.sec = 1000000;
    ngx_cached_time = &now;

    auto  run = [&](int n) {
        std::string  taken;

        for (int i = 0; i < n; i++) {
            taken += should_sample_request(&r) > 0 ? 'x' : '.';
        }

        return taken;
    };

    // 100 / 25 is 4, so of twelve requests the 1st, 5th and 9th are taken.
    ngx_ext->sampling_rate.store(25);
    EXPECT_EQ(run(12), "x...x...x...");

    now.sec++;
    EXPECT_EQ(run(6), "x...x.");

    now.sec++;
    ngx_ext->sampling_rate.store(50);
    EXPECT_EQ(run(6), "x.x.x.");

    // A rate of 0 samples everything, just as 100 does.
    for (ngx_uint_t rate : { 0u, 100u }) {
        now.sec++;
        ngx_ext->sampling_rate.store(rate);
        EXPECT_EQ(run(5), "xxxxx") << rate;
    }

    ngx_cached_time = saved;
}
