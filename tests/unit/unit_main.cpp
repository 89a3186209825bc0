/*
 * Sets up the parts of nginx's runtime that the modules' code relies on,
 * the way nginx's main() does, then runs the tests.
 */

#include "unit_support.h"

#include <fcntl.h>
#include <unistd.h>


namespace unit {
// Set by main() before the tests run; the helpers in this namespace read them through extern
// declarations.
ngx_log_t *log_ptr;
ngx_cycle_t *cycle_ptr;
int log_fd = -1;
}


int
main(int argc, char **argv)
{
    static ngx_log_t        log;
    static ngx_open_file_t  log_file;
    static ngx_cycle_t      cycle;
    static ngx_conf_t       cf;
    static u_char           hostname[] = "web-01";
    char                    path[] = "/tmp/ngx_ext_unit_log.XXXXXX";
    ngx_uint_t              n;

    ::testing::InitGoogleTest(&argc, argv);

    if (ngx_strerror_init() != NGX_OK) {
        return 1;
    }

    ngx_time_init();
    ngx_regex_init();
    ngx_pid = ngx_getpid();
    // Keeps nginx from repeating warnings and errors on stderr; they go to the log file alone.
    ngx_use_stderr = 0;

    unit::log_fd = mkstemp(path);
    if (unit::log_fd == -1) {
        perror("mkstemp");
        return 1;
    }
    // The name goes at once, but the open descriptor keeps the file usable until the process ends.
    unlink(path);

    log_file.fd = unit::log_fd;
    log_file.name.data = (u_char *) "unit.log";
    log_file.name.len = sizeof("unit.log") - 1;
    log.file = &log_file;
    log.log_level = NGX_LOG_DEBUG;

    // Set before the pool is created, since ngx_create_pool() takes its limit for small
    // allocations from the page size.
    ngx_pagesize = getpagesize();
    ngx_cacheline_size = NGX_CPU_CACHE_LINE;
    // Counts the halvings down to 1: a page of 4096 gives a shift of 12.
    for (n = ngx_pagesize; n >>= 1; ngx_pagesize_shift++) { /* void */ }

    // Numbers the modules and sets ngx_max_module, by which tests size a conf_ctx array.
    if (ngx_preinit_modules() != NGX_OK) {
        return 1;
    }

    cycle.log = &log;
    cycle.pool = ngx_create_pool(16384, &log);
    cycle.hostname.data = hostname;
    cycle.hostname.len = sizeof(hostname) - 1;
    ngx_cycle = &cycle;

    unit::log_ptr = &log;
    unit::cycle_ptr = &cycle;

    // The timer tree must exist before a test adds or deletes a timer.
    ngx_event_timer_init(&log);

    cf.log = &log;
    cf.pool = cycle.pool;
    cf.cycle = &cycle;

    if (init_policy_mutex(&cf) != NGX_OK) {
        return 1;
    }

    if (ngx_ext_peer_init(&ngx_ext->t_peer_stats, &log) != NGX_OK) {
        return 1;
    }

    ngx_ext->t_peer_stats.server.name.data = (u_char *) "default-server";
    ngx_ext->t_peer_stats.server.name.len = sizeof("default-server") - 1;

    ngx_process = NGX_PROCESS_WORKER;

    return RUN_ALL_TESTS();
}
